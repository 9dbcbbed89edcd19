"""Requests too large for memory: a clear exception, never an abort or the OOM killer.

Every case runs in a fresh interpreter whose address space is capped at 1 GiB
above what it uses after import, with a time limit: if a guard regressed, the
allocation or the loop it prevents fails or times out there, and the test
fails instead of taking the machine down.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest


PRELUDE = """
import json, resource, sys
import numpy as np
from _drem import adjacency, normalization, modeling, door, trajectory, nesting

with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 30),) * 2)

def outline(result):
    # Shapes of arrays, values of scalars: enough to tell a correct empty result.
    if isinstance(result, np.ndarray):
        return ["array", str(result.dtype), list(result.shape)]
    if isinstance(result, dict):
        return {key: outline(value) for key, value in result.items()}
    if isinstance(result, (int, float, str, list)):
        return result
    return {name: outline(getattr(result, name))
            for name in dir(result) if not name.startswith("_")}

try:
    outcome = ["ok", outline(eval(sys.argv[1]))]
except Exception as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps(outcome))
"""


def run_capped(expression, timeout=60):
    """The outcome of evaluating `expression` in a capped interpreter."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", PRELUDE, expression], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# A small argument asking for gigabytes: refused up front by the guard, whose
# message names the routine (an allocation failing on its own would not).
GUARDED = [
    ("adjacency.connection_indices(46341)", "connection_indices"),
    ("adjacency.connection_indices(-46340, 0)", "connection_indices"),
    ("adjacency.connection_indices(46340, 1, True)", "connection_indices"),
    ("adjacency.code_connections(np.ones(46341))", "code_connections"),
    ("adjacency.connection_names(['a'] * 46341)", "connection_names"),
    ("adjacency.connection_names(['x' * 100] * 3000, True)", "connection_names"),
    ("trajectory.sweep_signed_turn_lags(np.zeros((1, 2)), np.zeros((1, 2)), np.zeros(1),"
     " np.zeros(1), 1073741823)", "sweep_signed_turn_lags"),
    ("nesting.nesting_candidates(np.empty((0, 50000)))", "nesting_candidates"),
    ("modeling.mean_ci(np.empty((0, 2**30)))", "mean_ci"),
    ("modeling.outlier_ci(np.empty((0, 2**30)))", "outlier_ci"),
    ("modeling.group_stats(np.empty((0, 2**28)), np.empty((0, 1)))", "group_stats"),
    ("nesting.nesting_candidates(np.empty((0, 2**40)))", "nesting_candidates"),
]


@pytest.mark.parametrize("expression, caller", GUARDED, ids=[c for _, c in GUARDED])
def test_oversized_result_raises_memory_error(expression, caller):
    kind, message = run_capped(expression)
    assert kind == "MemoryError"
    assert message.startswith(f"{caller}: the result needs ")
    assert message.endswith(" bytes of memory are available")


def test_limits_beyond_32_bits_raise_overflow_error():
    kind, message = run_capped(
        "trajectory.sweep_signed_turn_lags(np.zeros((1, 2)), np.zeros((1, 2)), np.zeros(1),"
        " np.zeros(1), 1073741824)")
    assert kind == "OverflowError" and "sweep_signed_turn_lags" in message
    assert run_capped("adjacency.connection_indices(46342)")[0] == "OverflowError"


BIG = 2**40  # rows or columns of an array that holds nothing and costs nothing


def empty(shape, dtype="float64"):
    return ["array", dtype, list(shape)]


# Arrays with no elements but a huge extent: a correct (empty) result, or a
# clear OverflowError / ValueError where a count must fit 32 bits, or the error
# the function documents for the shape. Never a crash, hang or huge allocation.
ZERO_SIZE = [
    ("adjacency.network_to_vector(np.empty((BIG, 0)))", [["ok", empty([0])]]),
    ("adjacency.network_to_vector(np.empty((0, BIG)), False, True)", [["ok", empty([0])]]),
    ("adjacency.network_to_vector(np.empty((BIG, 0)), False, False)", [["RuntimeError"]]),
    ("normalization.normalize_networks(np.empty((BIG, 0)))", [["ok", empty([BIG, 0])]]),
    ("normalization.normalize_networks(np.empty((0, BIG)))", [["ok", empty([0, BIG])]]),
    ("normalization.scale_networks(np.empty((BIG, 0)))", [["ok", empty([BIG, 0])]]),
    ("modeling.center_points(np.empty((BIG, 0)))",
     [["ok", empty([BIG, 0])], ["OverflowError"]]),
    ("modeling.center_points(np.empty((0, BIG)))", [["RuntimeError"], ["OverflowError"]]),
    ("modeling.mean_ci(np.empty((BIG, 0)))", [["ok", empty([0, 3])], ["OverflowError"]]),
    ("modeling.mean_ci(np.empty((0, BIG)))", [["OverflowError"], ["MemoryError"]]),
    ("modeling.outlier_ci(np.empty((BIG, 0)))", [["ok", empty([0, 2])], ["OverflowError"]]),
    ("modeling.outlier_ci(np.empty((0, BIG)))", [["OverflowError"], ["MemoryError"]]),
    ("modeling.group_stats(np.empty((BIG, 0)), np.empty((BIG, 0)))", [["OverflowError"]]),
    ("modeling.group_stats(np.empty((0, BIG)), np.empty((0, BIG)))",
     [["OverflowError"], ["MemoryError"]]),
    ("door.lookback_block(np.empty((BIG, 0)))", [["ok", empty([BIG, 0])], ["OverflowError"]]),
    ("door.lookback_block(np.empty((0, BIG)))", [["ok", empty([0, BIG])], ["OverflowError"]]),
    ("door.ema_block(np.empty((BIG, 0)))", [["ok", empty([BIG, 0])], ["OverflowError"]]),
    ("door.ema_block(np.empty((0, BIG)))", [["ok", empty([0, BIG])], ["OverflowError"]]),
    ("trajectory.fit_poly(np.empty((BIG, 0)))", [["ValueError"]]),
    ("trajectory.fit_poly(np.empty((0, BIG)))", [["ValueError"]]),
    ("trajectory.signed_turn_lag(np.empty((BIG, 0)), np.empty((1, 2)), np.empty(0),"
     " np.zeros(1), 0)", [["OverflowError"]]),
    ("trajectory.signed_turn_lag(np.empty((0, BIG)), np.empty((0, BIG)), np.empty(0),"
     " np.empty(0), 0)", [["ok", {"mean_distance": 0.0, "valid_count": 0}]]),
    ("trajectory.sweep_signed_turn_lags(np.empty((1, 2)), np.empty((BIG, 0)), np.zeros(1),"
     " np.empty(0), 1)", [["OverflowError"]]),
    ("trajectory.dist_dist_correlation(np.empty((BIG, 0)), np.empty((BIG, 0)))", [["ok", 0.0]]),
    ("trajectory.dist_dist_correlation(np.empty((0, BIG)), np.empty((0, BIG)))", [["ok", 0.0]]),
    ("nesting.nesting_candidates(np.empty((BIG, 0)))",
     [["ok", {"cooccurrence": empty([0, 0], "int64"), "pairs": empty([0, 2], "int64"),
              "containment": empty([0]), "duplicates": empty([0, 2], "int64")}]]),
]


@pytest.mark.parametrize("expression, outcomes", ZERO_SIZE, ids=[e for e, _ in ZERO_SIZE])
def test_zero_size_arrays_with_huge_extents(expression, outcomes):
    outcome = run_capped(f"(lambda BIG: {expression})({BIG})")
    # Errors are compared by type only; results in full.
    assert outcome[:1] in outcomes or outcome in outcomes, outcome
