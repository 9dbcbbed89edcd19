"""Integrated and lagged curve distances, signed turn lags, distance-distance correlation."""

import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from _drem import trajectory

NODES, WEIGHTS = np.polynomial.legendre.leggauss(32)


def vec(*values):
    return np.array(values, dtype=np.float64)


def curve_at(cx, cy, t):
    """Points of a curve given by ascending power-series coefficients."""
    return np.stack([np.polynomial.polynomial.polyval(t, cx) if len(cx) else 0 * t,
                     np.polynomial.polynomial.polyval(t, cy) if len(cy) else 0 * t], axis=-1)


def gauss_legendre_distance(a, b, t0, t1, shift=0.0):
    """Integral over [t0, t1] of |A(t) - B(t - shift)| by the reference 32-point rule."""
    half, mid = (t1 - t0) / 2, (t1 + t0) / 2
    t = half * NODES + mid
    gaps = curve_at(*a, t) - curve_at(*b, t - shift)
    return half * np.sum(np.hypot(gaps[:, 0], gaps[:, 1]) * WEIGHTS)


# Two cubic curves that cross: a distance that is not a polynomial.
CURVE_A = (vec(0.1, -1.0, 2.0, 0.5), vec(0.3, 0.7, -1.5))
CURVE_B = (vec(-0.4, 0.9), vec(1.0, -2.0, 0.25, 1.0))
ORIGIN = (vec(), vec())


# --- integrated_distance -------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, bounds, expected",
    [
        (CURVE_A, CURVE_A, (0.0, 1.0), 0.0),
        ((vec(0.0), vec()), (vec(3.0), vec(4.0)), (0.0, 1.0), 5.0),
        (ORIGIN, (vec(3.0), vec(4.0)), (-2.0, 0.5), 12.5),
        ((vec(0.0, 0.0, 1.0), vec()), ORIGIN, (0.0, 1.0), 1 / 3),
        (CURVE_A, CURVE_B, (0.5, 0.5), 0.0),
        (CURVE_A, CURVE_B, (1.0, 0.0), 0.0),
        (CURVE_A, CURVE_B, (0.0, -np.inf), 0.0),
    ],
    ids=["identical", "constants-5", "constants-wide", "t-squared", "equal-bounds",
         "reversed-bounds", "reversed-infinite"],
)
def test_integrated_distance_closed_forms(a, b, bounds, expected):
    assert trajectory.integrated_distance(*a, *b, *bounds) == pytest.approx(expected, rel=1e-13, abs=1e-14)


@pytest.mark.parametrize("bounds", [(-1.0, 1.0), (0.0, 1.0), (0.3, 2.5)], ids=str)
def test_integrated_distance_matches_the_reference_rule(bounds):
    expected = gauss_legendre_distance(CURVE_A, CURVE_B, *bounds)
    np.testing.assert_allclose(trajectory.integrated_distance(*CURVE_A, *CURVE_B, *bounds),
                               expected, rtol=1e-13)


@pytest.mark.parametrize(
    "a, bounds",
    [(CURVE_A, (np.nan, 1.0)), (CURVE_A, (0.0, np.nan)), ((vec(np.inf), vec()), (0.0, 1.0)),
     ((vec(0.0, np.nan), vec()), (0.0, 1.0))],
    ids=["nan-start", "nan-end", "inf-coefficient", "nan-coefficient"],
)
def test_integrated_distance_is_not_finite_for_non_finite_input(a, bounds):
    assert not math.isfinite(trajectory.integrated_distance(*a, *CURVE_B, *bounds))


def test_concurrent_first_calls_share_one_rule():
    # A fresh process, so that the two threads' calls are the first ones.
    script = textwrap.dedent(
        """
        import threading
        import numpy as np
        from _drem import trajectory

        args = [np.array([0.1, -1.0, 2.0, 0.5]), np.array([0.3, 0.7, -1.5]),
                np.array([-0.4, 0.9]), np.array([1.0, -2.0, 0.25, 1.0])]
        start = threading.Barrier(2)
        results = [None, None]

        def first_call(i):
            start.wait()
            results[i] = trajectory.integrated_distance(*args)

        threads = [threading.Thread(target=first_call, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(repr(results + [trajectory.integrated_distance(*args)]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    first, second, later = eval(out.stdout)
    assert first == second == later
    np.testing.assert_allclose(first, gauss_legendre_distance(CURVE_A, CURVE_B, 0.0, 1.0),
                               rtol=1e-13)


# --- lagged_distance -----------------------------------------------------------------

LINE = (vec(0.0, 1.0), vec())  # (t, 0)


@pytest.mark.parametrize(
    "follower, leader, lag, expected",
    [
        (LINE, LINE, 0.5, 0.5),
        (LINE, LINE, 0.9989, 0.9989),  # the mean over the short interval [lag, 1]
        ((vec(-0.25, 1.0), vec()), LINE, 0.25, 0.0),
        (LINE, LINE, -0.1, 0.0),
        (LINE, LINE, 0.999, 0.0),
        (LINE, LINE, 5.0, 0.0),
        (LINE, LINE, np.nan, 0.0),
        (ORIGIN, (vec(3.0), vec(4.0)), 0.0, 5.0),
        (ORIGIN, (vec(3.0), vec(4.0)), 0.6, 5.0),
        (ORIGIN, (vec(3.0), vec(4.0)), 0.998, 5.0),
    ],
    ids=["half-lag", "just-below-limit", "retraced", "negative", "limit", "beyond", "nan",
         "constants-0", "constants-0.6", "constants-0.998"],
)
def test_lagged_distance_closed_forms(follower, leader, lag, expected):
    assert trajectory.lagged_distance(*follower, *leader, lag) == pytest.approx(expected, abs=1e-12)


def test_lagged_distance_at_lag_zero_is_the_integrated_distance():
    assert (trajectory.lagged_distance(*CURVE_A, *CURVE_B, 0.0)
            == trajectory.integrated_distance(*CURVE_A, *CURVE_B))
    assert trajectory.lagged_distance(*CURVE_A, *CURVE_B) == trajectory.integrated_distance(
        *CURVE_A, *CURVE_B, 0.0, 1.0)


@pytest.mark.parametrize("lag", [0.1, 0.45, 0.9])
def test_lagged_distance_is_the_mean_over_the_shared_interval(lag):
    # The roles are fixed: the leader is evaluated lag earlier than the follower.
    expected = gauss_legendre_distance(CURVE_A, CURVE_B, lag, 1.0, shift=lag) / (1 - lag)
    np.testing.assert_allclose(trajectory.lagged_distance(*CURVE_A, *CURVE_B, lag), expected,
                               rtol=1e-13)


# --- signed_turn_lag / sweep_signed_turn_lags ----------------------------------------

PTS_A = np.array([[0.0, 0.0]])
TIMES_A = vec(5)
PTS_B = np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
TIMES_B = vec(3, 4, 6)


@pytest.mark.parametrize(
    "times_b, delta, mean, count",
    [
        (TIMES_B, 0, 2.0, 1),
        (TIMES_B, 2, 1.0, 1),  # a B time equal to the target counts
        (TIMES_B, -1, 3.0, 1),
        (TIMES_B, 3, 0.0, 0),
        (vec(3, 7, 4), 0, 1.0, 1),  # the scan stops at 7 and never sees 4
        (vec(3, np.nan, 4), 0, 1.0, 1),  # a NaN time stops the scan as well
        (vec(np.nan, 3, 4), 0, 0.0, 0),
    ],
    ids=["delta-0", "delta-2", "delta-minus-1", "delta-3", "unsorted", "nan-time", "nan-first"],
)
def test_signed_turn_lag_worked_example(times_b, delta, mean, count):
    result = trajectory.signed_turn_lag(PTS_A, PTS_B, TIMES_A, times_b, delta)
    assert list(result) == ["mean_distance", "valid_count"]
    assert result == {"mean_distance": mean, "valid_count": count}
    assert type(result["valid_count"]) is int


def test_sweep_worked_example():
    sweep = trajectory.sweep_signed_turn_lags(PTS_A, PTS_B, TIMES_A, TIMES_B, 3)
    assert list(sweep) == ["best_lag", "min_mean_distance", "lags", "mean_distances",
                           "valid_counts"]
    assert (sweep["best_lag"], sweep["min_mean_distance"]) == (2, 1.0)
    for key, expected in [("lags", [-3, -2, -1, 0, 1, 2, 3]),
                          ("mean_distances", [3, 3, 3, 2, 2, 1, 0]),
                          ("valid_counts", [1, 1, 1, 1, 1, 1, 0])]:
        assert sweep[key].dtype == np.float64
        np.testing.assert_array_equal(sweep[key], expected)


def scan_rule(pts_a, pts_b, times_a, times_b, delta):
    """The pairing rule as a plain rescan of B for every point of A."""
    total, count = 0.0, 0
    for j in range(len(pts_a)):
        target = times_a[j] - float(delta)
        k = 0
        while k < len(pts_b) and target >= times_b[k]:
            k += 1
        if k > 0:
            dx, dy = pts_a[j, 0] - pts_b[k - 1, 0], pts_a[j, 1] - pts_b[k - 1, 1]
            total = math.sqrt(dx * dx + dy * dy) + total
            count += 1
    return (total / count if count else 0.0), count


def random_turns(seed, sorted_b, scale=1.0):
    rng = np.random.default_rng(seed)
    pts_a, pts_b = rng.normal(size=(60, 3)), rng.normal(size=(45, 2))
    times_a = rng.integers(0, 40, 60) * scale
    times_b = (rng.integers(0, 40, 45) + rng.choice([0.0, 0.5], 45)) * scale
    if sorted_b:
        times_b.sort()
    times_a[[3, 17]] = [np.nan, np.inf]
    if seed % 2:  # half the cases: a NaN and infinities inside times_b
        times_b[[30, 5, 40]] = [np.nan, -np.inf, np.inf]
    # Surplus times are ignored.
    return pts_a, pts_b, np.append(times_a, [-1e9, 1e9]), np.append(times_b, 0.0)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("sorted_b", [True, False], ids=["sorted", "unsorted"])
# Whole times over few turns, times between wholes, and whole times spread wide.
@pytest.mark.parametrize("scale", [1.0, 0.3, 1000.0], ids=["turns", "fractions", "spread"])
def test_sweep_follows_the_scan_rule_bit_for_bit(seed, sorted_b, scale):
    pts_a, pts_b, times_a, times_b = random_turns(seed, sorted_b, scale)
    max_lag = 12
    expected = [scan_rule(pts_a, pts_b, times_a, times_b, d) for d in range(-max_lag, max_lag + 1)]
    sweep = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, max_lag)
    means, counts = map(np.array, zip(*expected))
    np.testing.assert_array_equal(sweep["mean_distances"], means)
    np.testing.assert_array_equal(sweep["valid_counts"], counts)
    best = np.flatnonzero(counts > 0)[np.argmin(means[counts > 0])]
    assert (sweep["best_lag"], sweep["min_mean_distance"]) == (best - max_lag, means[best])
    for delta in (-max_lag, 0, 5, 2**31 - 1, -(2**31)):
        result = trajectory.signed_turn_lag(pts_a, pts_b, times_a, times_b, delta)
        assert (result["mean_distance"], result["valid_count"]) == scan_rule(
            pts_a, pts_b, times_a, times_b, delta)


@pytest.mark.parametrize(
    "max_lag, lags", [(0, [-1, 0, 1]), (-7, [-1, 0, 1]), (15, range(-15, 16))],
    ids=["zero", "negative", "default"],
)
@pytest.mark.parametrize("empty", ["a", "b"])
def test_sweep_without_points_has_no_pairs(max_lag, lags, empty):
    pts_a = np.empty((0, 2)) if empty == "a" else PTS_A
    pts_b = np.empty((0, 2)) if empty == "b" else PTS_B
    args = (pts_a, pts_b, TIMES_A, TIMES_B)
    sweep = (trajectory.sweep_signed_turn_lags(*args) if max_lag == 15
             else trajectory.sweep_signed_turn_lags(*args, max_lag))
    assert (sweep["best_lag"], sweep["min_mean_distance"]) == (0, 0.0)
    np.testing.assert_array_equal(sweep["lags"], list(lags))
    np.testing.assert_array_equal(sweep["mean_distances"], np.zeros(len(lags)))
    np.testing.assert_array_equal(sweep["valid_counts"], np.zeros(len(lags)))
    assert trajectory.signed_turn_lag(*args, 0) == {"mean_distance": 0.0, "valid_count": 0}


def test_sweep_ties_go_to_the_most_negative_offset_and_nan_means_never_win():
    # A at time 10; B at times 0 and 20. Offsets -1..1 pair A with B row 0, whose
    # distance is NaN; with B row 0 at a finite distance the offsets tie.
    pts_b = np.array([[1.0, 0.0], [9.0, 9.0]])
    times_b = vec(0, 20)
    tied = trajectory.sweep_signed_turn_lags(PTS_A, pts_b, vec(10), times_b, 1)
    assert (tied["best_lag"], tied["min_mean_distance"]) == (-1, 1.0)
    pts_b[0, 1] = np.nan
    never = trajectory.sweep_signed_turn_lags(PTS_A, pts_b, vec(10), times_b, 1)
    assert np.isnan(never["mean_distances"]).all()
    assert (never["best_lag"], never["min_mean_distance"]) == (0, 0.0)


@pytest.mark.parametrize("one_column", ["a", "b"])
def test_turn_lag_single_column_fails_at_the_first_pair(one_column):
    pts_a = PTS_A[:, :1] if one_column == "a" else PTS_A
    pts_b = PTS_B[:, :1] if one_column == "b" else PTS_B
    with pytest.raises(IndexError, match=re.escape("Mat::operator(): index out of bounds")):
        trajectory.signed_turn_lag(pts_a, pts_b, TIMES_A, TIMES_B, 0)
    with pytest.raises(IndexError, match=re.escape("Mat::operator(): index out of bounds")):
        trajectory.sweep_signed_turn_lags(pts_a, pts_b, TIMES_A, TIMES_B)
    # No partner, nothing measured, no error.
    assert trajectory.signed_turn_lag(pts_a, pts_b, TIMES_A, TIMES_B, 3)["valid_count"] == 0


@pytest.mark.parametrize(
    "times_a, times_b, message",
    [
        (vec(), TIMES_B, "times_a has 0 entries but pts_a has 1 rows"),
        (TIMES_A, vec(3, 4), "times_b has 2 entries but pts_b has 3 rows"),
    ],
    ids=["times-a", "times-b"],
)
def test_turn_lag_times_shorter_than_points_raise(times_a, times_b, message):
    with pytest.raises(ValueError, match=re.escape(f"signed_turn_lag: {message}")):
        trajectory.signed_turn_lag(PTS_A, PTS_B, times_a, times_b, 0)
    with pytest.raises(ValueError, match=re.escape(f"sweep_signed_turn_lags: {message}")):
        trajectory.sweep_signed_turn_lags(PTS_A, PTS_B, times_a, times_b)


def test_turn_lag_limits_beyond_32_bits_raise_overflow():
    with pytest.raises(OverflowError, match=re.escape(
            "sweep_signed_turn_lags: max_lag = 1073741824 exceeds 1073741823")):
        trajectory.sweep_signed_turn_lags(PTS_A, PTS_B, TIMES_A, TIMES_B, 2**30)
    # 2^31 rows of no columns cost no memory.
    too_many_rows = np.empty((2**31, 0))
    with pytest.raises(OverflowError, match=re.escape(
            "signed_turn_lag: row count of pts_b 2147483648 exceeds the 32-bit signed limit")):
        trajectory.signed_turn_lag(PTS_A, too_many_rows, TIMES_A, TIMES_B, 0)


# --- dist_dist_correlation -----------------------------------------------------------

RNG = np.random.default_rng(7)
CONFIG = RNG.normal(size=(25, 3))
ROTATION = np.linalg.qr(RNG.normal(size=(3, 3)))[0]


@pytest.mark.parametrize(
    "X, Y, expected",
    [
        (np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]]), np.array([[0.0], [2.0], [1.0]]),
         -math.sqrt(3) / 2),
        (CONFIG, 2 * CONFIG, 1.0),
        (CONFIG, CONFIG @ ROTATION + [5.0, -1.0, 2.0], 1.0),
        (CONFIG[:2], CONFIG[:2] * [1, 2, 3], 0.0),
        (CONFIG, CONFIG[:-1], 0.0),
        (np.ones((6, 2)), CONFIG[:6], 0.0),
        (CONFIG[:6], np.ones((6, 4)), 0.0),
    ],
    ids=["worked-example", "scaled", "rotated-translated", "two-rows", "row-mismatch",
         "constant-x", "constant-y"],
)
def test_dist_dist_correlation_closed_forms(X, Y, expected):
    assert trajectory.dist_dist_correlation(X, Y) == pytest.approx(expected, abs=1e-12)


def test_dist_dist_correlation_matches_pdist_and_corrcoef():
    X, Y = RNG.normal(size=(80, 2)), RNG.normal(size=(80, 5))  # column counts may differ
    expected = np.corrcoef(pdist(X), pdist(Y))[0, 1]
    np.testing.assert_allclose(trajectory.dist_dist_correlation(X, Y), expected, rtol=1e-12)


def test_dist_dist_correlation_with_nan_is_nan():
    X = CONFIG.copy()
    X[4, 1] = np.nan
    assert np.isnan(trajectory.dist_dist_correlation(X, CONFIG))


# --- arguments -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, args",
    [
        (trajectory.integrated_distance, (*CURVE_A, CURVE_B[0], [1.0, 2.0])),
        (trajectory.lagged_distance, (*CURVE_A, *CURVE_B, "0.5")),
        (trajectory.signed_turn_lag, (PTS_A, PTS_B, TIMES_A, TIMES_B)),
        (trajectory.signed_turn_lag, (PTS_A, PTS_B, TIMES_A, TIMES_B, 1.0)),
        (trajectory.sweep_signed_turn_lags, (PTS_A[0], PTS_B, TIMES_A, TIMES_B)),
        (trajectory.dist_dist_correlation, (CONFIG, None)),
    ],
    ids=["list-vector", "str-lag", "missing-delta", "float-delta", "1d-points", "none"],
)
def test_unsuitable_arguments_raise_type_error(function, args):
    with pytest.raises(TypeError):
        function(*args)


def test_no_docstrings():
    for name in ["integrated_distance", "lagged_distance", "signed_turn_lag",
                 "sweep_signed_turn_lags", "dist_dist_correlation"]:
        doc = getattr(trajectory, name).__doc__
        assert doc.startswith(f"{name}(") and "\n" not in doc.strip(), doc
