"""Every function under generated arguments.

Each call returns a result of the documented kind, shape and dtype, or raises
one of the exceptions its function documents; the arguments hold exactly
their old bytes afterwards, and no result shares memory with them. One table
entry per function: its argument strategies, its exceptions and a check of
its result.
"""

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

import _drem

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# --- Values -------------------------------------------------------------------

SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                  1e-300, -1e-300, 1e300, -1e300, 1.7976931348623157e308, 1.0, -1.0, 0.5, 2.0]
SPECIAL_FLOATS32 = [float(np.float32(x)) for x in [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45,
                                                   -1e-45, 1e-38, 3e38, 1.0, 2.0]]

floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(), st.integers(-3, 3).map(float))
# Float arguments also take Python ints.
float_args = st.one_of(floats, st.integers(-3, 3))
int32s = st.one_of(st.integers(-3, 10), st.integers(INT32_MIN, INT32_MAX),
                   st.sampled_from([INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX]))
bools = st.booleans()

ELEMENTS = {
    "float64": floats,
    "float32": st.one_of(st.sampled_from(SPECIAL_FLOATS32), st.floats(width=32),
                         st.integers(-3, 3).map(float)),
    "int64": st.one_of(st.integers(-3, 3), st.integers(-(2**63), 2**63 - 1)),
    "int32": st.one_of(st.integers(-3, 3), st.integers(INT32_MIN, INT32_MAX)),
    "uint8": st.integers(0, 255),
    "bool": st.booleans(),
}
# float64 most often: it is the type the functions are declared with.
DTYPES = st.sampled_from(["float64"] * 4 + list(ELEMENTS))


def extents(large=200):
    """0 to 7 mostly, now and then one up to `large`."""
    return st.integers(0, 15).flatmap(
        lambda pick: st.integers(8, large) if pick == 0 else st.integers(0, 7))


def laid_out(values, layout):
    """`values` as a C-ordered, Fortran-ordered, strided or reversed array."""
    if layout == "F":
        return np.asfortranarray(values)
    if layout == "strided":  # every other element of a padded buffer
        buffer = np.zeros(tuple(2 * n + 1 for n in values.shape), values.dtype)
        view = buffer[tuple(slice(None, 2 * n, 2) for n in values.shape)]
        view[...] = values
        return view
    if layout == "reversed":  # negative strides
        return values[::-1].copy()[::-1]
    return np.ascontiguousarray(values)


@st.composite
def arrays(draw, ndim, rows=None, cols=None, large=200):
    shape = (draw(rows if rows is not None else extents(large)),
             draw(cols if cols is not None else extents(large)))[:ndim]
    dtype = draw(DTYPES)
    values = draw(hnp.arrays(dtype, shape, elements=ELEMENTS[dtype]))
    return laid_out(values, draw(st.sampled_from(["C", "C", "F", "strided", "reversed"])))


def matrices(**kw):
    return arrays(2, **kw)


def vectors(length=None, large=200):
    return arrays(1, rows=length, large=large)


def segment_ids():
    return st.lists(int32s, max_size=10)


names = st.text(st.characters(blacklist_categories=("Cs",)), max_size=5)

# --- Result checks -------------------------------------------------------------


def is_array(value, dtype, shape):
    assert isinstance(value, np.ndarray), type(value)
    assert value.dtype == dtype and value.shape == tuple(shape), (value.dtype, value.shape)
    assert value.flags.c_contiguous and value.flags.writeable


def is_float_array(value, shape):
    is_array(value, np.float64, shape)


def pair_count(n, diagonal):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


def has_keys(result, keys):
    assert type(result) is dict and list(result) == keys


def check_count(result, kw):
    assert type(result) is int
    assert result == pair_count(kw["n"], kw.get("diagonal", False))


def check_connection_indices(result, kw):
    rows = 2 if kw.get("row", -1) == -1 else 1
    is_array(result, np.int64, (rows, pair_count(kw["len"], kw.get("diagonal", False))))


def check_fold(result, kw):
    n = math.floor(math.sqrt(len(kw["v"])) + 0.5)
    is_float_array(result, (pair_count(n, kw.get("diagonal", False)),))


def check_network_to_vector(result, kw):
    p, q = kw["x"].shape
    if kw.get("full", True):
        length = p * q
    elif kw.get("diagonal", False):
        length = sum(min(j + 1, p) for j in range(q))
    else:
        length = pair_count(q, False)
    is_float_array(result, (length,))


def check_names(result, kw):
    v = list(kw["v"])
    assert type(result) is list and len(result) == pair_count(len(v), kw.get("diagonal", False))
    assert all(type(name) is str for name in result)
    if len(v) >= 2:
        assert result[0] == (f"{v[0]} & {v[0]}" if kw.get("diagonal", False) else f"{v[0]} & {v[1]}")


def check_group_stats(result, kw):
    assert type(result).__name__ == "GroupStatsResult"
    (n1, d), n2 = kw["g1"].shape, kw["g2"].shape[0]
    assert (result.n1, result.n2) == (n1, n2)
    for name in ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"]:
        is_float_array(getattr(result, name), (d,))
    for name in ["means", "sds", "medians"]:
        is_float_array(getattr(result, name), (2, d))


FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]


def check_fit(result, kw):
    has_keys(result, FIT_KEYS)
    d, fitted = result["degree"], len(result["coeffs_x"]) > 0
    assert type(d) is int and type(result["cv_error"]) is float and type(result["aic"]) is float
    n = kw["points"].shape[0]
    orthogonal = fitted and result["basis"] == "orthogonal"
    assert result["basis"] == (kw.get("basis", "orthogonal") if fitted else "orthogonal")
    is_float_array(result["coeffs_x"], (d + 1 if fitted else 0,))
    is_float_array(result["coeffs_y"], (d + 1 if fitted else 0,))
    is_float_array(result["basis_alpha"], (d if orthogonal else 0,))
    is_float_array(result["basis_norm2"], (d + 2 if orthogonal else 0,))
    is_float_array(result["t"], (n if fitted else 0,))
    is_float_array(result["fitted_points"], (n, 2) if fitted else (0, 0))


DERIVATIVE_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def check_derivatives(result, kw):
    has_keys(result, DERIVATIVE_KEYS)
    for key in DERIVATIVE_KEYS:
        is_float_array(result[key], kw["t_eval"].shape)


def check_distance(result, kw):
    assert type(result) is float and not result < 0


def check_turn_lag(result, kw):
    has_keys(result, ["mean_distance", "valid_count"])
    assert type(result["mean_distance"]) is float and type(result["valid_count"]) is int
    assert 0 <= result["valid_count"] <= kw["pts_a"].shape[0]


def check_sweep(result, kw):
    has_keys(result, ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"])
    m = max(kw.get("max_lag", 15), 1)
    for key in ["lags", "mean_distances", "valid_counts"]:
        is_float_array(result[key], (2 * m + 1,))
    np.testing.assert_array_equal(result["lags"], np.arange(-m, m + 1))
    assert type(result["best_lag"]) is int and -m <= result["best_lag"] <= m


def check_correlation(result, kw):
    assert type(result) is float and (math.isnan(result) or abs(result) <= 1 + 1e-9)


def check_nesting(result, kw):
    assert type(result).__name__ == "NestingCandidatesResult"
    k = kw["codes"].shape[1]
    is_array(result.cooccurrence, np.int64, (k, k))
    np.testing.assert_array_equal(result.cooccurrence, result.cooccurrence.T)
    is_array(result.pairs, np.int64, (len(result.pairs), 2))
    is_float_array(result.containment, (len(result.pairs),))
    is_array(result.duplicates, np.int64, (len(result.duplicates), 2))


def same_shape(name):
    return lambda result, kw: is_float_array(result, kw[name].shape)


def rows_by(columns):
    return lambda result, kw: is_float_array(result, (kw["points"].shape[1], columns))


# --- Arguments that belong together --------------------------------------------


@st.composite
def turn_lag_arguments(draw):
    """Point sets with times vectors mostly long enough, now and then one short."""
    kw = {}
    for points, times in [("pts_a", "times_a"), ("pts_b", "times_b")]:
        kw[points] = draw(matrices(rows=extents(60), cols=st.integers(0, 3)))
        n = kw[points].shape[0]
        kw[times] = draw(vectors(length=st.integers(max(n - 1, 0), n + 2)))
    return kw


@st.composite
def fit_arguments(draw):
    points = draw(matrices(rows=extents(30), cols=st.integers(0, 3)))
    n = points.shape[0]
    return {"points": points,
            "t": draw(st.one_of(st.none(), vectors(length=st.sampled_from([n, n, 0, n + 1])))),
            "max_degree": draw(int32s), "fixed_degree": draw(int32s),
            "criterion": draw(st.sampled_from(["loocv", "aic", "", "AIC"])),
            "basis": draw(st.sampled_from(["orthogonal", "raw", "Raw", ""]))}


@st.composite
def two_groups(draw):
    g1 = draw(matrices())
    cols = st.sampled_from([g1.shape[1]] * 3 + [max(g1.shape[1] - 1, 0), g1.shape[1] + 1])
    return {"g1": g1, "g2": draw(matrices(cols=cols))}


def with_defaults(required, optional=None):
    """Keyword arguments; optional ones may be left to their defaults."""
    return st.fixed_dictionaries(required, optional=optional or {})


# --- The table -----------------------------------------------------------------


@dataclass
class Case:
    function: str  # "submodule.name"
    arguments: st.SearchStrategy  # dicts of keyword arguments
    raises: tuple
    check: Callable


four_vectors = {name: vectors() for name in ["coeffs_ax", "coeffs_ay", "coeffs_bx", "coeffs_by"]}
curve = {"coeffs_x": vectors(), "coeffs_y": vectors(), "t_eval": vectors()}
# Counts near the pair limit ask for gigabytes (test_oversized); beyond it they fail fast.
lengths = st.one_of(st.integers(-300, 300), st.integers(46342, INT32_MAX),
                    st.integers(INT32_MIN, -46342))
# Sweeps beyond a few thousand offsets are long runs (test_oversized); the largest fail fast.
max_lags = st.one_of(st.integers(-5, 40), st.sampled_from([INT32_MIN, 1073741824, INT32_MAX]))

CASES = [
    Case("adjacency.choose_two", with_defaults({"n": int32s}), (OverflowError,), check_count),
    Case("adjacency.n_connections", with_defaults({"n": int32s}, {"diagonal": bools}),
         (OverflowError,), check_count),
    Case("adjacency.connection_indices",
         with_defaults({"len": lengths}, {"row": int32s, "diagonal": bools}),
         (OverflowError,), check_connection_indices),
    Case("adjacency.code_connections", with_defaults({"v": vectors()}), (),
         lambda result, kw: is_float_array(result, (pair_count(len(kw["v"]), False),))),
    Case("adjacency.fold_directed_network", with_defaults({"v": vectors()}, {"diagonal": bools}),
         (IndexError,), check_fold),
    Case("adjacency.network_to_vector",
         with_defaults({"x": matrices()}, {"full": bools, "diagonal": bools}),
         (IndexError, RuntimeError), check_network_to_vector),
    Case("adjacency.connection_names",
         with_defaults({"v": st.one_of(st.lists(names, max_size=7), st.lists(names, max_size=200),
                                       st.lists(names, max_size=7).map(tuple))},
                       {"diagonal": bools}),
         (), check_names),
    Case("normalization.normalize_networks", with_defaults({"m": matrices()}), (),
         same_shape("m")),
    Case("normalization.scale_networks", with_defaults({"m": matrices()}), (), same_shape("m")),
    Case("modeling.center_points", with_defaults({"values": matrices()}), (RuntimeError,),
         same_shape("values")),
    Case("modeling.mean_ci", with_defaults({"points": matrices()}, {"conf_level": float_args}),
         (), rows_by(3)),
    Case("modeling.outlier_ci", with_defaults({"points": matrices()}, {"iqr_factor": float_args}),
         (RuntimeError,), rows_by(2)),
    Case("modeling.group_stats", two_groups(), (RuntimeError, IndexError), check_group_stats),
    Case("door.lookback_block",
         with_defaults({"block": matrices()},
                       {"lookback_size": int32s, "aggregate_mean": bools,
                        "weighting_linear": bools, "segment_ids": segment_ids()}),
         (), same_shape("block")),
    Case("door.ema_block",
         with_defaults({"block": matrices()}, {"alpha": float_args, "segment_ids": segment_ids()}),
         (), same_shape("block")),
    Case("trajectory.fit_poly", fit_arguments(), (ValueError, RuntimeError), check_fit),
    Case("trajectory.eval_curve", with_defaults(curve), (),
         lambda result, kw: is_float_array(result, (len(kw["t_eval"]), 2))),
    Case("trajectory.eval_derivatives", with_defaults(curve), (), check_derivatives),
    Case("trajectory.integrated_distance",
         with_defaults(four_vectors, {"t_start": float_args, "t_end": float_args}), (),
         check_distance),
    Case("trajectory.lagged_distance",
         with_defaults({"coeffs_fol_x": vectors(), "coeffs_fol_y": vectors(),
                        "coeffs_ldr_x": vectors(), "coeffs_ldr_y": vectors()},
                       {"lag": st.one_of(float_args, st.floats(0, 1))}),
         (), check_distance),
    Case("trajectory.signed_turn_lag",
         st.tuples(turn_lag_arguments(), int32s).map(lambda a: {**a[0], "delta": a[1]}),
         (IndexError, ValueError), check_turn_lag),
    Case("trajectory.sweep_signed_turn_lags",
         st.tuples(turn_lag_arguments(), st.none() | max_lags).map(
             lambda a: a[0] if a[1] is None else {**a[0], "max_lag": a[1]}),
         (IndexError, ValueError, OverflowError), check_sweep),
    Case("trajectory.dist_dist_correlation",
         st.one_of(with_defaults({"X": matrices(), "Y": matrices()}),
                   extents().flatmap(lambda n: with_defaults(
                       {"X": matrices(rows=st.just(n)), "Y": matrices(rows=st.just(n))}))),
         (), check_correlation),
    Case("nesting.nesting_candidates",
         with_defaults({"codes": matrices()}, {"threshold": float_args, "min_rows": int32s}),
         (ValueError,), check_nesting),
]


def resolve(path):
    submodule, name = path.split(".")
    return getattr(getattr(_drem, submodule), name)


# --- Argument snapshots ---------------------------------------------------------


def owner(array):
    """The array that owns the memory of `array` (itself, or the base of a view)."""
    while isinstance(array.base, np.ndarray):
        array = array.base
    return array


def snapshot(value):
    """What a call must leave as it was (scalars are immutable)."""
    if isinstance(value, np.ndarray):
        return (value.shape, value.strides, value.dtype, owner(value).tobytes(order="A"))
    if isinstance(value, (list, tuple)):
        return type(value), list(value)
    return None


def result_arrays(result):
    if isinstance(result, np.ndarray):
        yield result
    elif isinstance(result, dict):
        for value in result.values():
            yield from result_arrays(value)
    elif type(result).__name__.endswith("Result"):
        for name in dir(result):
            if not name.startswith("_"):
                yield from result_arrays(getattr(result, name))


@pytest.mark.parametrize("case", CASES, ids=[case.function for case in CASES])
def test_any_arguments_give_a_documented_outcome(case):
    function = resolve(case.function)

    @given(case.arguments)
    def run(kw):
        before = {name: snapshot(value) for name, value in kw.items()}
        try:
            with np.errstate(all="ignore"):
                result = function(**kw)
        except case.raises:
            result = None
        for name, value in kw.items():
            assert snapshot(value) == before[name], f"argument {name} was modified"
        if result is None:
            return
        case.check(result, kw)
        for array in result_arrays(result):
            for value in kw.values():
                if isinstance(value, np.ndarray):
                    assert not np.may_share_memory(array, value)

    run()
