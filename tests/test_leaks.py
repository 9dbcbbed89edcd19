"""Memory stays flat over many calls, failing ones included, result arrays own
their memory, and results free their arrays when they are collected."""

import gc
import itertools
import os
import resource
import subprocess
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

import _drem
from _drem import adjacency, door, modeling, nesting, normalization, trajectory

rng = np.random.default_rng(3)
M = rng.normal(size=(8, 6))
V = rng.normal(size=40)
PTS = rng.normal(size=(10, 2))
TIMES = np.arange(10.0)


# (function, positional arguments, keyword arguments, exception it raises or None).
# Arrays of a few dozen doubles: a lost buffer per call shows as megabytes.
MIX = [
    (adjacency.connection_indices, (12,), {}, None),
    (adjacency.code_connections, (V,), {}, None),
    (adjacency.fold_directed_network, (V,), {"diagonal": True}, None),
    (adjacency.fold_directed_network, (V[:1],), {}, IndexError),
    (adjacency.network_to_vector, (M,), {"full": False}, RuntimeError),
    (adjacency.connection_names, (["alpha", "beta", "a much longer code name", "d"],), {}, None),
    (adjacency.choose_two, (50000,), {}, OverflowError),
    (adjacency.code_connections, ([1.0, 2.0],), {}, TypeError),
    (normalization.normalize_networks, (M,), {}, None),
    (normalization.scale_networks, (M.T,), {}, None),  # converted to C order first
    (trajectory.fit_poly, (PTS,), {}, None),
    (trajectory.fit_poly, (PTS[:1],), {}, ValueError),
    (trajectory.fit_poly, (PTS,), {"basis": "other"}, ValueError),
    (trajectory.eval_derivatives, (V[:4], V[4:8], V), {}, None),
    (trajectory.integrated_distance, (V[:3], V[3:5], V[:2], V[5:9]), {}, None),
    (trajectory.sweep_signed_turn_lags, (PTS, PTS, TIMES, TIMES), {}, None),
    (trajectory.signed_turn_lag, (PTS, PTS, TIMES[:3], TIMES), {"delta": 1}, ValueError),
    (trajectory.signed_turn_lag, (PTS[:, :1], PTS, TIMES, TIMES), {"delta": 0}, IndexError),
    (trajectory.dist_dist_correlation, (M, M[:, :2]), {}, None),
    (nesting.nesting_candidates, (M > 0,), {"min_rows": 1}, None),
    (nesting.nesting_candidates, (M,), {"threshold": 0.0}, ValueError),
    # Refused by the memory guard before anything is allocated.
    (nesting.nesting_candidates, (np.empty((0, 2**31)),), {}, MemoryError),
    (modeling.center_points, (M,), {}, None),
    (modeling.center_points, (M[:0],), {}, RuntimeError),
    (modeling.mean_ci, (M,), {}, None),
    (modeling.outlier_ci, (M,), {}, None),
    (modeling.outlier_ci, (np.full((3, 2), np.nan),), {}, RuntimeError),
    (modeling.group_stats, (M, M[:5]), {}, None),
    (modeling.group_stats, (M, M[:, :2]), {}, IndexError),
    (door.lookback_block, (M,), {"lookback_size": 3, "segment_ids": [1, 1, 2, 2, 2, 3, 3, 3]}, None),
    (door.ema_block, (M,), {"alpha": 0.3}, None),
]


def run_mix(calls):
    for i in range(calls):
        function, args, kwargs, error = MIX[i % len(MIX)]
        if error is None:
            function(*args, **kwargs)
        else:
            try:
                function(*args, **kwargs)
            except error:
                pass
            else:
                raise AssertionError(f"{function.__name__} did not raise {error.__name__}")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def test_many_calls_leave_memory_flat():
    run_mix(20_000)  # warm-up: caches, allocator arenas, the quadrature rule
    gc.collect()
    tracemalloc.start()
    try:
        python_before, rss_before = tracemalloc.get_traced_memory()[0], resident_bytes()
        run_mix(100_000)
        gc.collect()
        python_after, rss_after = tracemalloc.get_traced_memory()[0], resident_bytes()
    finally:
        tracemalloc.stop()
    # One object lost per call would be megabytes on either side. AddressSanitizer's
    # quarantine holds freed blocks back (tens of MiB, more or less full depending on
    # the tests run before), so there the resident size says nothing.
    assert python_after - python_before < 256 * 1024
    if os.environ.get("DREM_SANITIZED") != "1":
        assert rss_after - rss_before < 4 * 1024 * 1024


F8, I8 = np.dtype(np.float64), np.dtype(np.int64)
# Results holding several arrays: dicts and result records, with each array's
# dtype and shape (empty ones included).
OWNED = [
    (lambda: trajectory.fit_poly(PTS, fixed_degree=2),
     {"coeffs_x": (F8, (3,)), "coeffs_y": (F8, (3,)), "basis_alpha": (F8, (2,)),
      "basis_norm2": (F8, (4,)), "t": (F8, (10,)), "fitted_points": (F8, (10, 2))}),
    (lambda: trajectory.fit_poly(PTS, fixed_degree=12),  # no degree fitted
     {"coeffs_x": (F8, (0,)), "basis_alpha": (F8, (0,)), "t": (F8, (0,)),
      "fitted_points": (F8, (0, 0))}),
    (lambda: trajectory.eval_derivatives(V[:4], V[4:8], V[:1]),
     {key: (F8, (1,)) for key in ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]}),
    (lambda: trajectory.sweep_signed_turn_lags(PTS, PTS, TIMES, TIMES),
     {"lags": (F8, (31,)), "mean_distances": (F8, (31,)), "valid_counts": (F8, (31,))}),
    (lambda: nesting.nesting_candidates(M > 0, min_rows=1),
     {"cooccurrence": (I8, (6, 6)), "pairs": (I8, (3, 2)), "containment": (F8, (3,)),
      "duplicates": (I8, (0, 2))}),
    (lambda: modeling.group_stats(M, M[:5]), {"t": (F8, (6,)), "means": (F8, (2, 6))}),
]


@pytest.mark.parametrize("call, layout", OWNED, ids=["fit_poly", "fit_poly-unfitted",
                         "eval_derivatives", "sweep_signed_turn_lags", "nesting_candidates",
                         "group_stats"])
def test_result_arrays_own_their_memory(call, layout):
    result = call()
    item = result.get if isinstance(result, dict) else lambda key: getattr(result, key)
    arrays = {key: item(key) for key in layout}
    for key, array in arrays.items():
        assert type(array) is np.ndarray and (array.dtype, array.shape) == layout[key], key
        assert array.flags.c_contiguous and array.flags.writeable, key
        # Not a view of another array: the memory is the array's own, kept by its base.
        assert array.base is not None and not isinstance(array.base, np.ndarray), key
    for (a, first), (b, second) in itertools.combinations(arrays.items(), 2):
        assert not np.shares_memory(first, second), (a, b)


RESULT_CLASSES = [
    ("nesting", "nesting_candidates", (M > 0,), ["cooccurrence", "pairs", "containment", "duplicates"]),
    ("modeling", "group_stats", (M, M[:5]),
     ["t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r", "medians"]),
]


@pytest.mark.parametrize("submodule, name, args, attributes", RESULT_CLASSES,
                         ids=[c[1] for c in RESULT_CLASSES])
def test_result_objects_free_their_arrays(submodule, name, args, attributes):
    result = getattr(getattr(_drem, submodule), name)(*args)
    refs = [weakref.ref(getattr(result, attribute)) for attribute in attributes]
    # An array taken from the result outlives it, intact.
    kept = getattr(result, attributes[0])
    expected = kept.copy()
    del result
    gc.collect()
    np.testing.assert_array_equal(kept, expected)
    assert sum(ref() is None for ref in refs) == len(refs) - 1
    del kept
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_plain_results_free_their_arrays():
    fit = trajectory.fit_poly(PTS)
    arrays = [value for value in fit.values() if isinstance(value, np.ndarray)]
    arrays.append(normalization.normalize_networks(M))
    arrays.append(adjacency.connection_indices(5))
    del fit
    refs = [weakref.ref(array) for array in arrays]
    del arrays
    gc.collect()
    assert all(ref() is None for ref in refs)


# Large calls, then idleness: the blocks kept for reuse are handed back after a
# second. Resident memory is measured in a fresh interpreter against the
# moment before the calls; the inputs and results are freed first.
IDLE = r"""
import gc, resource, sys, time
import numpy as np
from _drem import door, normalization

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()

normalization.normalize_networks(np.ones((10, 10)))
before = resident()
m = np.random.default_rng(0).random((12_000, 1_200))  # 115 MB
for _ in range(3):
    r = normalization.normalize_networks(m)
    r = door.ema_block(m)
del m, r
gc.collect()
busy = resident()
time.sleep(float(sys.argv[1]))
print((busy - before) >> 20, (resident() - before) >> 20)
"""


@pytest.mark.measures_memory
@pytest.mark.parametrize("cache", ["default", "0"])
def test_idle_process_keeps_no_large_blocks(cache):
    env = dict(os.environ)
    if cache != "default":
        env["DREM_BLOCK_CACHE"] = cache
    done = subprocess.run([sys.executable, "-c", IDLE, "1.6"], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    busy_mib, idle_mib = map(int, done.stdout.split())
    assert idle_mib <= 64
    # Kept blocks are what the second of idleness hands back, and all the cache keeps.
    assert busy_mib > 200 if cache == "default" else busy_mib <= 64


# Both extension modules allocate through the one core library of the process:
# a block released by one module's result is the block the other's next result
# of that size gets. Run in a fresh interpreter, whose cache holds nothing else.
ONE_CACHE = r"""
from _drem import adjacency
from drem import _engine

def address(array):
    return array.__array_interface__["data"][0]

pairs = adjacency.connection_indices(1000)  # 2 x 499500 int64: 8 MB, a kept block
first = address(pairs)
del pairs
scratch = _engine.scratch(2 * 499500, "int64")
second = address(scratch)
del scratch
print(first == second == address(adjacency.connection_indices(1000)))
"""


def test_both_modules_share_one_block_cache():
    env = {key: value for key, value in os.environ.items() if key != "DREM_BLOCK_CACHE"}
    done = subprocess.run([sys.executable, "-c", ONE_CACHE], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
