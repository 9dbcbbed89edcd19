"""Threads: drem releases the interpreter lock while it works, and several
threads calling every function at once, first calls included, get bit for bit
the results of one thread.

The scripts run in a fresh interpreter so that the shared quadrature rule is
first needed, and built, while the threads are racing.
"""

import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import pickle, sys, threading
import numpy as np
from _drem import adjacency as ad, door, modeling as mo, nesting as ne, normalization as no
from _drem import trajectory as tr

sys.setswitchinterval(1e-6)  # switch threads between nearly every pair of calls

def inputs(seed):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(12, 2)).cumsum(axis=0)
    coeffs = [rng.normal(size=rng.integers(1, 5)) for _ in range(4)]
    times = np.arange(12.0)
    # Large enough for blocks of the huge-page path (4 MiB and more) to be shared.
    block = rng.poisson(2.0, size=(3000, 200 + seed)).astype(float)
    return points, coeffs, times, rng.normal(size=(9, 3)), rng.normal(size=(9, 2)), block

def fields(result):
    return [result.__getstate__(), repr(result)]

def calls(seed):
    # Every function; the quadrature rule is first needed by the first call.
    points, (ax, ay, bx, by), times, X, Y, block = inputs(seed)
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
        ad.choose_two(seed + 40), ad.n_connections(seed + 9, True),
        ad.connection_indices(seed + 700), ad.code_connections(block[0]),
        ad.fold_directed_network(block[0, :196]), ad.network_to_vector(X.T @ X, False),
        ad.connection_names([f"c{i}" for i in range(seed + 30)], True),
        no.normalize_networks(block), no.scale_networks(block),
        mo.center_points(block), mo.mean_ci(block[:50]), mo.outlier_ci(block[:50], 2.0),
        fields(mo.group_stats(block[:40], block[40:100])),
        door.lookback_block(block, 5, True, True, list(range(3000))[::-1]),
        door.ema_block(block, 0.3, [i // 7 for i in range(3000)]),
        fields(ne.nesting_candidates(block[:, :20], 0.9, 1)),
    ]

THREADS, ROUNDS, SEEDS = 6, 6, 3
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


def run_script(script, *args, env=None):
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_concurrent_calls_match_one_thread_bitwise():
    assert run_script(SCRIPT) == "[]"


# A thread counting in Python, handing the lock on after each step, while the
# main thread makes long calls: with the lock held throughout a call it could
# not count during it (the switch interval is far longer than the test).
COUNTING = r"""
import sys, threading, time
import numpy as np
from _drem import door, normalization, trajectory

rng = np.random.default_rng(0)
long_calls = {
    "normalize_networks": lambda: normalization.normalize_networks(rng.random((8000, 2000))),
    "ema_block": lambda: door.ema_block(rng.random((8000, 2000))),
    "dist_dist_correlation": lambda: trajectory.dist_dist_correlation(
        rng.random((6000, 10)), rng.random((6000, 2))),
}
call = long_calls[sys.argv[1]]
call()  # first-use costs out of the way
sys.setswitchinterval(30)
count, started, stop = 0, threading.Event(), False

def counter():
    global count
    started.set()
    while not stop:
        count += 1
        time.sleep(0)

thread = threading.Thread(target=counter)
thread.start()
started.wait()
before = count
call()
during = count - before
stop = True
thread.join()
print(during)
"""


@pytest.mark.parametrize("function", ["normalize_networks", "ema_block", "dist_dist_correlation"])
def test_other_threads_run_while_a_call_works(function):
    # One thread per call, so that the counter has a core of its own.
    env = dict(os.environ, DREM_NUM_THREADS="1")
    assert int(run_script(COUNTING, function, env=env)) > 10


# The library's BLAS runs on the calling thread: importing it leaves no BLAS
# worker (OpenBLAS starts its own as it is loaded, spinning for a while), and a
# fit large enough for a shared product starts none (blocks are not kept here,
# so that no trimming thread starts either).
BLAS_THREADS = r"""
import os
import numpy as np

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
from _drem import trajectory
after_import = threads()
points = np.random.default_rng(0).normal(size=(200_000, 2)).cumsum(axis=0)
trajectory.fit_poly(points, np.linspace(0.0, 1.0, len(points)))
print(before, after_import, threads())
"""


def test_library_blas_starts_no_threads():
    env = dict(os.environ, DREM_BLOCK_CACHE="0")
    before, after_import, after_fit = map(int, run_script(BLAS_THREADS, env=env).split())
    assert after_import == before
    assert after_fit == before


def _blas_thread_counts():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    return [info["num_threads"] for info in threadpoolctl.threadpool_info()
            if info["user_api"] == "blas"]


def test_one_blas_thread_inside_and_counts_restored_after_the_last_user_leaves():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import threading

    from drem._threads import one_blas_thread

    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
        before = _blas_thread_counts()
        assert max(before) == 2
        first_inside, second_inside, first_left = (threading.Event() for _ in range(3))
        seen = {}

        def first():
            with one_blas_thread():
                with one_blas_thread():  # nested
                    first_inside.set()
                    second_inside.wait()
                seen["nested left"] = _blas_thread_counts()
            first_left.set()

        def second():
            first_inside.wait()
            with one_blas_thread():
                second_inside.set()
                first_left.wait()
                seen["other left"] = _blas_thread_counts()

        threads = [threading.Thread(target=first), threading.Thread(target=second)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        ones = [1] * len(before)
        assert seen == {"nested left": ones, "other left": ones}
        assert _blas_thread_counts() == before
