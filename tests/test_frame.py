"""The module frame: submodules, argument conversion, exception translation, stubs."""

import difflib
import importlib
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import _drem
import drem

SUBMODULES = {
    "adjacency": "Adjacency utilities: upper-triangle conversions, index helpers",
    "normalization": "Row-wise L2 normalization",
    "modeling": "Centering, confidence intervals and two-group statistics",
    "door": "Door temporal pooling and EMA smoothing",
    "trajectory": "Parametric curve fitting, derivatives, distance, and following",
    "nesting": "Nested-code candidates: which codes are coded on lines that also carry another",
}

REGISTRATION_ORDER = {
    "adjacency": ["choose_two", "n_connections", "connection_indices", "code_connections",
                  "fold_directed_network", "network_to_vector", "connection_names"],
    "normalization": ["normalize_networks", "scale_networks"],
    "modeling": ["center_points", "mean_ci", "outlier_ci", "GroupStatsResult", "group_stats"],
    "door": ["lookback_block", "ema_block"],
    "trajectory": ["fit_poly", "eval_curve", "eval_derivatives", "integrated_distance",
                   "lagged_distance", "signed_turn_lag", "sweep_signed_turn_lags",
                   "dist_dist_correlation"],
    "nesting": ["NestingCandidatesResult", "nesting_candidates"],
}


def test_module_docstring_and_submodule_order():
    assert _drem.__doc__ == "drem — Python bindings for libdrem numerics"
    names = [k for k, v in vars(_drem).items() if type(v) is type(_drem)]
    assert names == list(SUBMODULES)


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_is_importable_and_documented(name):
    sub = importlib.import_module(f"_drem.{name}")
    assert sub is getattr(_drem, name)
    assert sub.__doc__ == SUBMODULES[name]
    assert sys.modules[f"_drem.{name}"] is sub
    assert getattr(drem, name) is sub
    assert importlib.import_module(f"drem.{name}") is sub


@pytest.mark.parametrize("name", SUBMODULES)
def test_functions_registered_in_order(name):
    public = [k for k in vars(getattr(_drem, name)) if not k.startswith("_")]
    assert public == REGISTRATION_ORDER[name]


def test_version():
    assert isinstance(drem.__version__, str) and drem.__version__[0].isdigit()


n_connections = _drem.adjacency.n_connections


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((4, True), {}, 10),
        ((), {"n": 4, "diagonal": True}, 10),
        ((np.int64(3),), {}, 3),  # __index__ objects are ints
        ((True,), {}, 0),  # True counts as 1
        ((-1, True), {}, 0),
    ],
    ids=["positional", "keywords", "numpy-int", "bool-as-int", "negative"],
)
def test_scalar_arguments_accepted(args, kwargs, expected):
    assert n_connections(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((4, 1), {}),  # bools are exactly True or False
        ((4, np.True_), {}),
        ((3.0,), {}),  # no float for an int
        ((2**31,), {}),  # ints are 32-bit
        ((-(2**31) - 1,), {}),
        ((None,), {}),
        ((), {}),  # missing argument
        ((4,), {"nope": True}),  # unknown keyword
        ((4, True, 1), {}),  # surplus argument
    ],
    ids=["int-for-bool", "numpy-bool", "float-for-int", "int32-max+1", "int32-min-1",
         "none", "missing", "unknown-keyword", "surplus"],
)
def test_unsuitable_scalar_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        n_connections(*args, **kwargs)


def test_library_errors_are_translated_with_their_message():
    with pytest.raises(OverflowError, match=r"^choose_two: n = 46342 is outside \[-46340, 46341\]"):
        _drem.adjacency.choose_two(46342)


STUB_DIR = pathlib.Path(_drem.__file__).parent / "_drem"
REFERENCE_STUBS = pathlib.Path(__file__).parent / "stubs"


def test_generated_stubs_match_the_reference():
    # After a deliberate change, review the difference and refresh with `make stubs`.
    assert (STUB_DIR / "py.typed").exists()
    assert (pathlib.Path(drem.__file__).parent / "py.typed").exists()
    for name in ["__init__", *SUBMODULES]:
        generated = (STUB_DIR / f"{name}.pyi").read_text().splitlines(keepends=True)
        reference = (REFERENCE_STUBS / f"{name}.pyi.ref").read_text().splitlines(keepends=True)
        assert generated == reference, "".join(difflib.unified_diff(reference, generated, name))


# A user's code: arrays of any real dtype where float64 is declared, dict keys
# and result attributes with their types; and three planted mistakes.
TYPED_SAMPLE = """
import numpy as np
import drem
from drem import adjacency, modeling, nesting, trajectory

ints = np.arange(12).reshape(6, 2)
fit = trajectory.fit_poly(ints, np.arange(6))
degree: int = fit["degree"]
curve = trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], np.linspace(0.0, 1.0, 5))
speed = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], fit["t"])["speed"].max()
means = modeling.group_stats(ints, ints.astype(np.float32)).means
rows: int = means.shape[0] + int(means.sum())
sweep = trajectory.sweep_signed_turn_lags(ints, ints, np.arange(6), np.arange(6.0), max_lag=2)
best: int = sweep["best_lag"] + trajectory.signed_turn_lag(ints, ints, np.arange(6), np.arange(6), 1)["valid_count"]
pairs = nesting.nesting_candidates(ints > 3).pairs.tolist()
k: int = drem.adjacency.n_connections(4, diagonal=True)
idx = adjacency.connection_indices(k)
names: list[str] = adjacency.connection_names(["a", "b"])

misspelt = fit["degre"]
listed = trajectory.fit_poly([[1.0, 2.0], [3.0, 4.0]])
wrong: str = adjacency.choose_two(3)
"""


def test_stubs_type_a_users_code(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    sample = tmp_path / "sample.py"
    sample.write_text(TYPED_SAMPLE)
    out, _, status = mypy.run(["--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                               "--strict", str(sample)])
    errors = [line for line in out.splitlines() if ": error:" in line]
    lines = TYPED_SAMPLE.splitlines()
    assert sorted(lines[int(e.split(":")[1]) - 1].split(" =")[0] for e in errors) == \
        ["listed", "misspelt", "wrong: str"], out
    assert 'has no key "degre"' in out and status == 1


# Array arguments: integer-valued data, so every accepted dtype holds it exactly.
MATRIX = np.array([[3.0, 4.0, 0.0], [1.0, -2.0, 2.0], [0.0, 0.0, 5.0]])
VECTOR = np.array([1.0, -2.0, 3.0, 4.0])
ARRAY_CALLS = {
    "normalize_networks": (_drem.normalization.normalize_networks, MATRIX),
    "network_to_vector-upper": (lambda x: _drem.adjacency.network_to_vector(x, False), MATRIX),
    "code_connections": (_drem.adjacency.code_connections, VECTOR),
}


def _read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("call", ARRAY_CALLS)
@pytest.mark.parametrize(
    "convert",
    [lambda a: a.astype(np.int64), lambda a: a.astype(np.float32), np.asfortranarray,
     lambda a: np.repeat(a, 2, axis=-1)[..., ::2]],
    ids=["int64", "float32", "fortran-order", "non-contiguous"],
)
def test_arrays_are_converted_to_their_float64_equal(call, convert):
    function, data = ARRAY_CALLS[call]
    np.testing.assert_array_equal(function(convert(data)), function(data))


def _misaligned(array):
    """The same values at an odd address, as in a buffer sliced at any byte or unpickled."""
    buffer = np.zeros(array.nbytes + 1, np.uint8)
    view = buffer[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    assert view.flags.c_contiguous and view.flags.writeable and not view.flags.aligned
    return view


# Each way an argument enters the library: copied (a matrix, a vector) or read
# in place (rows, a vector, int64 values). Reading a misaligned double or int64
# is undefined behaviour, which the sanitized build (make sanitize-python) stops at.
MISALIGNED_CALLS = {
    "matrix-copied": lambda given: _drem.modeling.center_points(given(MATRIX)),
    "vector-copied": lambda given: _drem.adjacency.code_connections(given(VECTOR)),
    "vector-in-place": lambda given: _drem.trajectory.eval_curve(VECTOR, VECTOR, given(VECTOR)),
    "rows-in-place": lambda given: _drem.normalization.normalize_networks(given(MATRIX)),
    "int64-in-place": lambda given: np.concatenate(
        drem._engine.dense_ranks(given(np.array([3, 1, 3, 2])), 0, 4)),
}


@pytest.mark.parametrize("call", MISALIGNED_CALLS)
def test_misaligned_arrays_give_the_same_results(call):
    np.testing.assert_array_equal(MISALIGNED_CALLS[call](_misaligned),
                                  MISALIGNED_CALLS[call](lambda array: array))


@pytest.mark.parametrize(
    "function, argument",
    [
        (_drem.normalization.normalize_networks, MATRIX.tolist()),
        (_drem.normalization.normalize_networks, VECTOR),
        (_drem.adjacency.code_connections, MATRIX),
        (_drem.normalization.normalize_networks, _read_only(MATRIX)),
        (_drem.adjacency.code_connections, _read_only(VECTOR)),
        (_drem.normalization.normalize_networks, None),
        (_drem.adjacency.connection_names, "XY"),
    ],
    ids=["nested-list", "1-d-for-matrix", "2-d-for-vector", "read-only-matrix",
         "read-only-vector", "none", "str-for-names"],
)
def test_unsuitable_arguments_raise_type_error(function, argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(argument)


def test_a_tuple_is_a_sequence_of_str():
    assert _drem.adjacency.connection_names(("X", "Y")) == ["X & Y"]


@pytest.mark.parametrize("call", ARRAY_CALLS)
def test_arguments_are_kept_and_results_are_new(call):
    function, data = ARRAY_CALLS[call]
    argument = data.copy()
    out = function(argument)
    np.testing.assert_array_equal(argument, data)
    assert not np.shares_memory(out, argument)


def test_armadillo_errors_arrive_unprinted(capfd):
    # Armadillo's own bounds check stays on and speaks only through the exception.
    with pytest.raises(IndexError, match=re.escape("trimatu_ind(): requested diagonal is out of bounds")):
        _drem.adjacency.fold_directed_network(np.array([1.0]))
    assert capfd.readouterr() == ("", "")


def test_results_without_numpy_raise_import_error_unprinted():
    # Results are NumPy arrays: where NumPy cannot be imported, each call that
    # makes one says so, nothing is printed, and other calls still work.
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import _drem\n"
            "for _ in range(2):\n"
            "    try: _drem.adjacency.connection_indices(3)\n"
            "    except ImportError as error: print(type(error).__name__)\n"
            "print(_drem.adjacency.choose_two(5))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ModuleNotFoundError\n" * 2 + "10\n", "")


def test_linear_algebra_runs_on_the_system_openblas():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    _drem.trajectory.fit_poly(np.random.default_rng(0).random((10, 2)))  # inverts a matrix
    ours = [lib for lib in threadpoolctl.threadpool_info()
            if "site-packages" not in lib["filepath"]]  # NumPy brings its own copy
    assert ours and all(lib["internal_api"] == "openblas" for lib in ours), ours


# Both boundary copies transpose in tiles with ragged edges; a window of one
# row passes every (non-NaN, non-negative-zero) value through unchanged, so any
# element landing in the wrong place shows.
@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (5, 3), (8, 8), (517, 9), (9, 517), (1030, 13)],
                         ids=str)
def test_every_element_keeps_its_place_through_the_boundary(shape):
    m = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape)
    np.testing.assert_array_equal(_drem.door.lookback_block(m, 1), m)


def test_large_results_stay_intact_while_later_calls_reuse_memory():
    # Large buffers released by one call serve the next ones; a result still
    # held must never be among them.
    rng = np.random.default_rng(1)
    inputs = [rng.random((700, 1000)) for _ in range(4)]  # 5.6 MB each
    held = [_drem.normalization.scale_networks(m) for m in inputs]
    snapshots = [result.copy() for result in held]
    for _ in range(3):
        for m in inputs:
            _drem.normalization.normalize_networks(m)
    for result, snapshot in zip(held, snapshots):
        np.testing.assert_array_equal(result, snapshot)


RESULTS = {
    "GroupStatsResult": lambda: _drem.modeling.group_stats(MATRIX, MATRIX[:2] * 2),
    "NestingCandidatesResult": lambda: _drem.nesting.nesting_candidates(
        np.array([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [0.0, 1.0, 0.0]]), min_rows=1),
}


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS)
def test_results_pickle_to_equal_objects(make):
    result = make()
    copy = pickle.loads(pickle.dumps(result))
    assert type(copy) is type(result) and repr(copy) == repr(result)
    for name, value in vars(type(result)).items():
        if isinstance(value, property):
            expected, got = getattr(result, name), getattr(copy, name)
            if isinstance(expected, np.ndarray):
                assert got.dtype == expected.dtype
                np.testing.assert_array_equal(got, expected)
            else:
                assert got == expected


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS)
def test_result_classes_have_no_public_constructor(make):
    result = make()
    with pytest.raises(TypeError, match="no constructor"):
        type(result)()
    # Unpickling fills only a new, empty instance: a live result cannot be overwritten.
    state = result.__getstate__()
    with pytest.raises(TypeError, match="incompatible function arguments"), \
            pytest.warns(RuntimeWarning, match="already-initialized"):
        result.__setstate__(state)
