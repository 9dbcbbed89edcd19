"""Several threads calling the trajectory functions at once, first calls included,
get bit for bit the results of one thread.

The script runs in a fresh interpreter so that the shared quadrature rule is
first needed, and built, while the threads are racing.
"""

import subprocess
import sys

SCRIPT = r"""
import pickle, sys, threading
import numpy as np
from _drem import trajectory as tr

sys.setswitchinterval(1e-6)  # switch threads between nearly every pair of calls

def inputs(seed):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(12, 2)).cumsum(axis=0)
    coeffs = [rng.normal(size=rng.integers(1, 5)) for _ in range(4)]
    times = np.arange(12.0)
    return points, coeffs, times, rng.normal(size=(9, 3)), rng.normal(size=(9, 2))

def calls(seed):
    # Every trajectory function; the quadrature rule is first needed by the first call.
    points, (ax, ay, bx, by), times, X, Y = inputs(seed)
    fit = tr.fit_poly(points, max_degree=4)
    fit_raw = tr.fit_poly(points, times, criterion="aic", basis="raw")
    return [
        tr.integrated_distance(ax, ay, bx, by, -0.5, 2.0),
        tr.lagged_distance(ax, ay, bx, by, 0.3),
        fit, fit_raw,
        tr.eval_curve(fit["coeffs_x"], fit["coeffs_y"], np.linspace(0, 1, 50)),
        tr.eval_derivatives(ax, by, np.linspace(-1, 1, 50)),
        tr.sweep_signed_turn_lags(points, points[::-1].copy(), times, times, 6),
        tr.signed_turn_lag(points, points[::-1].copy(), times, times, 2),
        tr.dist_dist_correlation(X, Y),
    ]

THREADS, ROUNDS, SEEDS = 8, 25, 3
barrier = threading.Barrier(THREADS)
results = [None] * THREADS

def run(i):
    barrier.wait()
    results[i] = [pickle.dumps(calls((i + r) % SEEDS)) for r in range(ROUNDS)]

threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()

# The same calls once more, one after another on this thread.
reference = [pickle.dumps(calls(seed)) for seed in range(SEEDS)]
mismatches = [(i, r) for i in range(THREADS) for r in range(ROUNDS)
              if results[i][r] != reference[(i + r) % SEEDS]]
print(mismatches)
"""


def test_concurrent_calls_match_one_thread_bitwise():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
