"""Centring, mean confidence intervals, outlier intervals and two-group statistics."""

import math
import re
import zlib

import numpy as np
import pytest
from scipy import special, stats

from _drem import modeling

nan, inf = math.nan, math.inf


# --- center_points -----------------------------------------------------------


def test_center_points_worked_example():
    out = modeling.center_points(np.array([[1.0, 10.0], [3.0, 20.0]]))
    np.testing.assert_array_equal(out, [[-1.0, -5.0], [1.0, 5.0]])


def test_center_points_columns_sum_to_zero():
    values = np.random.default_rng(0).normal(3.0, 10.0, size=(50, 4))
    out = modeling.center_points(values)
    np.testing.assert_allclose(out, values - values.mean(axis=0), atol=1e-13)
    np.testing.assert_allclose(out.sum(axis=0), 0.0, atol=1e-12)


def test_center_points_nan_spoils_only_its_column():
    out = modeling.center_points(np.array([[1.0, nan], [3.0, 2.0]]))
    np.testing.assert_array_equal(out, [[-1.0, nan], [1.0, nan]])


def test_center_points_without_columns():
    assert modeling.center_points(np.empty((4, 0))).shape == (4, 0)


def test_center_points_without_rows_raises_size_error():
    msg = "each_row(): incompatible size; expected 1x3, got 0x3"
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        modeling.center_points(np.empty((0, 3)))


# --- mean_ci -----------------------------------------------------------------

T_975_DF1 = math.tan(0.475 * math.pi)


@pytest.mark.parametrize(
    "points, conf_level, expected",
    [
        ([[0.0], [2.0]], 0.95, [[1.0, 1.0 - T_975_DF1, 1.0 + T_975_DF1]]),
        ([[4.0, -2.0]], 0.95, [[4.0, -inf, inf], [-2.0, -inf, inf]]),
        ([[3.0], [3.0], [3.0]], 0.95, [[3.0, 3.0, 3.0]]),
        ([[0.0], [2.0], [7.0]], 0.0, [[3.0, 3.0, 3.0]]),
        ([[0.0], [2.0], [7.0], [7.0]], 1.0, [[4.0, -inf, inf]]),
        ([[3.0], [3.0]], 1.0, [[3.0, nan, nan]]),  # inf * 0
        ([[0.0], [2.0], [7.0]], nan, [[3.0, nan, nan]]),
        ([[5.0]], nan, [[5.0, -inf, inf]]),
        ([[1.0, nan], [3.0, 2.0]], 0.95, [[2.0, 2.0 - T_975_DF1, 2.0 + T_975_DF1],
                                          [nan, nan, nan]]),
    ],
    ids=["two-points", "one-row", "constant", "level-0", "level-1", "level-1-constant",
         "level-nan", "level-nan-one-row", "nan-value"],
)
def test_mean_ci_worked_examples(points, conf_level, expected):
    out = modeling.mean_ci(np.array(points), conf_level)
    np.testing.assert_allclose(out, expected, rtol=1e-12)


@pytest.mark.parametrize("shape", [(0, 3), (0, 0)])
def test_mean_ci_without_rows_is_all_nan(shape):
    out = modeling.mean_ci(np.empty(shape))
    assert out.shape == (shape[1], 3)
    assert np.isnan(out).all()


def test_mean_ci_negative_level_reverses_the_bounds():
    _, lower, upper = modeling.mean_ci(np.array([[0.0], [2.0], [7.0]]), conf_level=-0.5)[0]
    assert lower > upper


def _symmetric_column(n):
    """n values +1, -1, ... (a 0 last when n is odd): mean exactly 0."""
    column = np.tile([1.0, -1.0], n // 2 + 1)[:n]
    if n % 2:
        column[-1] = 0.0
    return column[:, None]


# Degrees of freedom n - 1 from 1 to 1e6 against SciPy's t quantile. The iteration
# stops once its step in x = df/(df + t^2) is below 1e-13 x, a relative error in t
# of about 0.5e-13 df/t^2 (large near the median and at large df); the lgamma form
# of the incomplete beta adds about eps*df/2.
@pytest.mark.parametrize("n", [2, 3, 5, 11, 31, 101, 1001, 10001, 100001, 1000001])
@pytest.mark.parametrize("conf_level", [0.2, 0.5, 0.9, 0.95, 0.99, 0.999999, -0.5])
def test_mean_ci_quantile_matches_scipy(n, conf_level):
    points = _symmetric_column(n)
    mean, lower, upper = modeling.mean_ci(points, conf_level)[0]
    standard_error = np.std(points, ddof=1) / math.sqrt(n)
    df = n - 1
    expected = stats.t.ppf(1 - (1 - conf_level) * 0.5, df)
    rtol = 1e-12 + 2e-13 * df / expected**2 + 3e-15 * df
    assert mean == 0.0 and lower == -upper
    np.testing.assert_allclose(upper / standard_error, expected, rtol=rtol)


def test_mean_ci_matches_the_t_interval_on_data():
    points = np.random.default_rng(1).normal(2.0, 3.0, size=(25, 3))
    out = modeling.mean_ci(points, 0.9)
    mean = points.mean(axis=0)
    lower, upper = stats.t.interval(0.9, 24, loc=mean, scale=stats.sem(points, axis=0))
    np.testing.assert_allclose(out, np.column_stack([mean, lower, upper]), rtol=1e-12)


# --- outlier_ci --------------------------------------------------------------


@pytest.mark.parametrize(
    "column, factor, bound",
    [
        ([1.0, 2.0, 3.0, 4.0], 1.5, 2.25),
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0], 2.0, 9.0),
        ([7.0, 1.0, 9.0, 3.0, 10.0, 2.0, 5.0, 4.0, 8.0, 6.0], 2.0, 9.0),
        ([1.0, 2.0, 3.0, 4.0], -1.0, -1.5),
        ([1.0, 2.0, 3.0, inf], 1.0, inf),
        ([-inf, 1.0, 2.0, inf], 1.0, inf),
        ([1.0, inf, inf, inf], 1.0, nan),
        ([1.0, 2.0, 3.0, 4.0], nan, nan),
    ],
    ids=["1-4", "1-10", "shuffled", "negative-factor", "inf", "both-infs", "inf-minus-inf",
         "nan-factor"],
)
def test_outlier_ci_worked_examples(column, factor, bound):
    out = modeling.outlier_ci(np.array(column)[:, None], factor)
    np.testing.assert_array_equal(out, [[-bound, bound]])


def test_outlier_ci_one_row_gives_signed_zeros():
    out = modeling.outlier_ci(np.array([[5.0, -2.0]]))
    np.testing.assert_array_equal(out, 0.0)
    np.testing.assert_array_equal(np.signbit(out), [[True, False], [True, False]])


@pytest.mark.parametrize("shape", [(0, 3), (0, 0)])
def test_outlier_ci_without_rows_is_all_nan(shape):
    out = modeling.outlier_ci(np.empty(shape))
    assert out.shape == (shape[1], 2)
    assert np.isnan(out).all()


@pytest.mark.parametrize("n", [2, 3, 7, 100, 1001])
def test_outlier_ci_quartiles_match_numpy_percentile(n):
    rng = np.random.default_rng(n)
    # Column 0 continuous, column 1 with many ties.
    points = np.column_stack([rng.normal(size=n), rng.integers(0, 4, size=n)]).astype(float)
    q1, q3 = np.percentile(points, [25, 75], axis=0, method="linear")
    out = modeling.outlier_ci(points, 1.5)
    np.testing.assert_allclose(out[:, 1], (q3 - q1) * 1.5, rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(out[:, 0], -out[:, 1])


def test_outlier_ci_nan_raises():
    points = np.array([[1.0, 2.0], [3.0, nan], [5.0, 6.0]])
    with pytest.raises(RuntimeError, match=re.escape("sort(): detected NaN")):
        modeling.outlier_ci(points)


# --- group_stats -------------------------------------------------------------

FIELDS = ["n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u",
          "effect_r", "medians"]


def _groups(name):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    if name == "ties":
        return rng.integers(0, 5, (40, 3)).astype(float), rng.integers(1, 6, (30, 3)).astype(float)
    if name == "signed-zeros":  # -0.0 and +0.0 are one tie group
        return rng.choice([-0.0, 0.0, 1.0, -1.0], (40, 3)), rng.choice([-0.0, 0.0, 2.0], (30, 3))
    if name == "one-constant-group":
        return np.full((6, 2), 2.5), rng.normal(size=(9, 2))
    if name == "sizes-2-and-3":
        return rng.normal(size=(2, 4)), rng.normal(1.0, 2.0, size=(3, 4))
    if name == "size-2-vs-large":
        return rng.normal(size=(2, 3)), rng.normal(0.5, 1.0, size=(500, 3))
    if name == "mixed-scales":
        return (rng.normal(0.0, [0.01, 1.0, 100.0], size=(25, 3)),
                rng.normal([0.0, 2.0, -50.0], [0.02, 0.5, 300.0], size=(17, 3)))
    if name == "separated":
        return rng.normal(size=(60, 2)), rng.normal(8.0, 1.0, size=(70, 2))
    if name == "large":
        return rng.normal(size=(2000, 4)), rng.normal(0.05, 1.2, size=(1500, 4))
    if name == "very-large":
        return rng.normal(size=(150000, 1)), rng.normal(0.01, 1.0, size=(120000, 1))
    raise KeyError(name)


# Against SciPy: Welch's t-test, the asymptotic rank-sum test with continuity
# correction, and NumPy's means, medians and standard deviations. Means are summed
# in another order than NumPy's, so t and d near 0 get an absolute tolerance; the
# p-value of t comes from the lgamma form of the incomplete beta, whose relative
# error grows like eps*df.
@pytest.mark.filterwarnings("ignore:Precision loss occurred:RuntimeWarning")  # SciPy, constant group
@pytest.mark.parametrize("name", ["ties", "signed-zeros", "one-constant-group", "sizes-2-and-3", "size-2-vs-large",
                                  "mixed-scales", "separated", "large", "very-large"])
def test_group_stats_matches_scipy(name):
    g1, g2 = _groups(name)
    r = modeling.group_stats(g1, g2)
    welch = stats.ttest_ind(g1, g2, equal_var=False)
    rank_sum = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)

    assert (r.n1, r.n2) == (g1.shape[0], g2.shape[0])
    np.testing.assert_allclose(r.means, [g1.mean(axis=0), g2.mean(axis=0)], rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(r.sds, [g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)],
                               rtol=1e-12)
    # The two middle values are averaged as a + (b - a)/2 here, (a + b)/2 in NumPy.
    scale = max(np.abs(g1).max(), np.abs(g2).max())
    np.testing.assert_allclose(r.medians, [np.median(g1, axis=0), np.median(g2, axis=0)],
                               rtol=0, atol=4e-16 * scale)
    np.testing.assert_allclose(r.t, welch.statistic, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.df, welch.df, rtol=1e-12)
    np.testing.assert_allclose(r.pvalue_t, welch.pvalue, rtol=1e-13 + 2e-14 * welch.df.max())
    np.testing.assert_array_equal(r.U, rank_sum.statistic)
    np.testing.assert_allclose(r.pvalue_u, rank_sum.pvalue, rtol=1e-12)
    np.testing.assert_allclose(r.effect_r, 1 - 2 * rank_sum.statistic / (g1.shape[0] * g2.shape[0]),
                               rtol=1e-14)
    n1, n2 = g1.shape[0], g2.shape[0]
    pooled = np.sqrt(((n1 - 1) * g1.var(axis=0, ddof=1) + (n2 - 1) * g2.var(axis=0, ddof=1))
                     / (n1 + n2 - 2))
    np.testing.assert_allclose(r.cohens_d, (g1.mean(axis=0) - g2.mean(axis=0)) / pooled,
                               rtol=1e-12, atol=1e-12)


def test_group_stats_worked_example():
    r = modeling.group_stats(np.array([[1.0], [2.0], [3.0]]), np.array([[4.0], [5.0], [6.0]]))
    t = -3 / math.sqrt(2 / 3)
    np.testing.assert_allclose(r.t, [t], rtol=1e-15)
    np.testing.assert_array_equal(r.df, [4.0])
    np.testing.assert_allclose(r.pvalue_t, [2 * stats.t.sf(-t, 4)], rtol=1e-13)
    np.testing.assert_allclose(r.pvalue_t, [0.0213116], rtol=1e-5)
    np.testing.assert_array_equal(r.cohens_d, [-3.0])
    np.testing.assert_array_equal(r.U, [0.0])
    np.testing.assert_array_equal(r.effect_r, [1.0])
    np.testing.assert_allclose(r.pvalue_u, [special.erfc(4 / math.sqrt(5.25) / math.sqrt(2))],
                               rtol=1e-15)
    np.testing.assert_array_equal(r.means, [[2.0], [5.0]])
    np.testing.assert_array_equal(r.medians, [[2.0], [5.0]])
    np.testing.assert_array_equal(r.sds, [[1.0], [1.0]])


# Degenerate groups, where the statistics are defined here and SciPy's are NaN or
# differ: field -> expected value for the single dimension.
@pytest.mark.parametrize(
    "g1, g2, expected",
    [
        ([[1.0]], [[2.0], [4.0], [9.0]],
         dict(means=[[1.0], [5.0]], medians=[[1.0], [4.0]], sds=[[nan], [math.sqrt(13.0)]],
              t=[nan], df=[nan], pvalue_t=[nan], cohens_d=[nan], U=[0.0],
              effect_r=[1.0])),
        ([[1.0]], [[2.0]],
         dict(t=[nan], cohens_d=[nan], U=[0.0], pvalue_u=[1.0], effect_r=[1.0])),
        ([[3.0]], [[2.0]], dict(U=[1.0], pvalue_u=[1.0], effect_r=[-1.0])),
        ([[1.0], [1.0]], [[2.0], [2.0], [2.0]],
         dict(t=[nan], df=[nan], pvalue_t=[nan], cohens_d=[0.0], sds=[[0.0], [0.0]], U=[0.0])),
        ([[5.0], [5.0]], [[5.0], [5.0], [5.0]],
         dict(t=[nan], cohens_d=[0.0], U=[3.0], pvalue_u=[1.0], effect_r=[0.0])),
    ],
    ids=["sizes-1-and-3", "sizes-1-and-1", "sizes-1-and-1-reversed", "both-constant",
         "all-equal"],
)
def test_group_stats_degenerate_groups(g1, g2, expected):
    r = modeling.group_stats(np.array(g1), np.array(g2))
    for field, value in expected.items():
        np.testing.assert_allclose(getattr(r, field), value, rtol=1e-15, err_msg=field)


def test_group_stats_rank_sum_of_size_1_and_3_matches_scipy():
    r = modeling.group_stats(np.array([[1.0]]), np.array([[2.0], [4.0], [9.0]]))
    reference = stats.mannwhitneyu([1.0], [2.0, 4.0, 9.0], method="asymptotic")
    np.testing.assert_allclose(r.pvalue_u, [reference.pvalue], rtol=1e-14)


@pytest.mark.parametrize(
    "g1, g2",
    [(np.empty((0, 3)), np.ones((4, 3))), (np.ones((4, 3)), np.empty((0, 3))),
     (np.empty((0, 3)), np.full((2, 3), nan)), (np.empty((0, 3)), np.empty((5, 1)))],
    ids=["g1-empty", "g2-empty", "g2-nan", "g2-fewer-columns"],
)
def test_group_stats_with_an_empty_group_is_all_nan(g1, g2):
    r = modeling.group_stats(g1, g2)
    assert (r.n1, r.n2) == (g1.shape[0], g2.shape[0])
    for field in FIELDS[2:]:
        value = getattr(r, field)
        assert value.shape[-1] == 3 and np.isnan(value).all(), field
    assert r.means.shape == r.sds.shape == r.medians.shape == (2, 3)


def test_group_stats_ignores_extra_columns_of_g2():
    g1, g2 = _groups("ties")
    wide = np.column_stack([g2, np.full(len(g2), nan)])
    r, reference = modeling.group_stats(g1, wide), modeling.group_stats(g1, g2)
    for field in FIELDS[2:]:
        np.testing.assert_array_equal(getattr(r, field), getattr(reference, field))


def test_group_stats_is_independent_of_row_order():
    g1, g2 = _groups("ties")
    rng = np.random.default_rng(5)
    a = modeling.group_stats(g1, g2)
    b = modeling.group_stats(rng.permutation(g1), rng.permutation(g2))
    for field in ["U", "pvalue_u", "effect_r", "medians"]:
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))


@pytest.mark.parametrize(
    "g1, g2, error, msg",
    [
        ([[1.0, 2.0], [3.0, nan]], [[1.0, 2.0]], RuntimeError, "median(): detected NaN"),
        ([[1.0, 2.0]], [[1.0, 2.0], [inf, nan]], RuntimeError, "median(): detected NaN"),
        ([[1.0, 2.0]], [[1.0]], IndexError, "Mat::col(): index out of bounds"),
    ],
    ids=["nan-in-g1", "nan-in-g2", "g2-fewer-columns"],
)
def test_group_stats_errors(g1, g2, error, msg):
    with pytest.raises(error, match=re.escape(msg)):
        modeling.group_stats(np.array(g1), np.array(g2))


def test_group_stats_infinite_values_are_ranked():
    r = modeling.group_stats(np.array([[1.0], [inf]]), np.array([[2.0], [3.0]]))
    np.testing.assert_array_equal(r.means[0], [inf])
    np.testing.assert_array_equal(r.U, [2.0])
    assert np.isnan(r.t).all() and np.isnan(r.cohens_d).all()


# --- GroupStatsResult --------------------------------------------------------


@pytest.fixture
def result():
    return modeling.group_stats(np.arange(6.0).reshape(3, 2), np.ones((5, 2)))


def test_group_stats_result_attributes_in_order(result):
    names = [k for k in vars(modeling.GroupStatsResult) if not k.startswith("_")]
    assert names == FIELDS
    assert type(result.n1) is int and (result.n1, result.n2) == (3, 5)
    assert repr(result) == "<GroupStatsResult n1=3 n2=5>"


def test_group_stats_result_arrays_are_stored_objects(result):
    assert result.t is result.t and result.medians is result.medians
    result.U[0] = 42.0
    assert result.U[0] == 42.0


@pytest.mark.parametrize("field", ["n1", "t", "medians"])
def test_group_stats_result_is_read_only(result, field):
    with pytest.raises(AttributeError):
        setattr(result, field, 0)


def test_group_stats_result_has_no_constructor():
    with pytest.raises(TypeError):
        modeling.GroupStatsResult()


# --- 32-bit counts -----------------------------------------------------------

TOO_MANY = 2**31


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: modeling.mean_ci(np.empty((TOO_MANY, 0))), "mean_ci: row count 2147483648"),
        (lambda: modeling.mean_ci(np.empty((0, TOO_MANY))), "mean_ci: column count 2147483648"),
        (lambda: modeling.outlier_ci(np.empty((0, TOO_MANY))),
         "outlier_ci: column count 2147483648"),
        (lambda: modeling.group_stats(np.empty((TOO_MANY, 0)), np.empty((1, 0))),
         "group_stats: row count of g1 2147483648"),
        (lambda: modeling.group_stats(np.empty((1, 0)), np.empty((TOO_MANY, 0))),
         "group_stats: row count of g2 2147483648"),
    ],
    ids=["mean_ci-rows", "mean_ci-columns", "outlier_ci-columns", "group_stats-g1",
         "group_stats-g2"],
)
def test_counts_beyond_32_bits_raise_overflow(call, msg):
    with pytest.raises(OverflowError, match=re.escape(msg) + ".* 2147483647"):
        call()
