"""Two threads calling one large function at once, against the same two calls
one after the other: the interpreter lock is released while drem works, so on
two cores the pair takes well under the time of the sequence (target 0.7).
Each call is kept to one thread (DREM_NUM_THREADS=1) for these cases: the
routines that share a large call between the cores would otherwise already
keep both busy alone."""

import contextlib
import os
import threading

import numpy as np

from _drem import door, normalization, trajectory
from bench import Case


@contextlib.contextmanager
def _one_thread_per_call():
    previous = os.environ.get("DREM_NUM_THREADS")
    os.environ["DREM_NUM_THREADS"] = "1"
    try:
        yield
    finally:
        if previous is None:
            del os.environ["DREM_NUM_THREADS"]
        else:
            os.environ["DREM_NUM_THREADS"] = previous


def _at_once(call, arguments):
    results = [None] * len(arguments)

    def run(i):
        results[i] = call(*arguments[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(arguments))]
    with _one_thread_per_call():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return results


def _one_after_the_other(call, arguments):
    with _one_thread_per_call():
        return [call(*a) for a in arguments]


def _same(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def cases() -> list[Case]:
    rng = np.random.default_rng(0)
    calls = {
        "normalize_networks(20000x1225)": (
            normalization.normalize_networks, [(rng.normal(size=(20000, 1225)),) for _ in range(2)]),
        "ema_block(200000x300)": (
            door.ema_block, [(rng.poisson(3.0, (200_000, 300)).astype(float), 0.1) for _ in range(2)]),
        "dist_dist_correlation(3000 rows)": (
            trajectory.dist_dist_correlation,
            [(rng.normal(size=(3000, 20)), rng.normal(size=(3000, 2))) for _ in range(2)]),
    }
    return [
        Case(f"2 threads: {name} vs one after the other, 1 thread per call",
             lambda call=call, arguments=arguments: _at_once(call, arguments),
             lambda call=call, arguments=arguments: _one_after_the_other(call, arguments),
             check=_same, repeats=7, target=0.7)
        for name, (call, arguments) in calls.items()
    ]
