"""Curve fitting with degree selection, curve evaluation and derivatives."""

import math
import re

import numpy as np
import pytest

from _drem import trajectory

fit_poly = trajectory.fit_poly
eval_curve = trajectory.eval_curve
eval_derivatives = trajectory.eval_derivatives

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]
DERIVATIVE_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
DEGREE_TOO_HIGH = "orthogonal polynomial degree must be less than number of unique time points."


def reference_scores(points, t, d):
    """LOOCV and AIC of one degree from NumPy least squares and the hat matrix."""
    X = np.vander(t, d + 1, increasing=True)
    H = X @ np.linalg.pinv(X)
    h = np.clip(np.diag(H), 0, 0.9999)
    e = points[:, :2] - H @ points[:, :2]
    cv = np.sum((e / (1 - h)[:, None]) ** 2)
    n = len(t)
    sigma2 = max(np.sum(e**2) / (2 * n), 1e-12)
    return cv, 4 * (d + 1) + n * math.log(sigma2)


def noisy_curve(seed, n=8):
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, n)
    return np.c_[np.sin(3 * t), t**2, rng.normal(size=n)] + rng.normal(0, 0.05, (n, 3))


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("criterion", ["loocv", "aic"])
@pytest.mark.parametrize("seed", range(6))
def test_selection_matches_numpy_reference(seed, criterion, basis):
    points = noisy_curve(seed)
    fit = fit_poly(points, criterion=criterion, basis=basis)
    t = fit["t"]
    scores = {d: reference_scores(points, t, d) for d in (1, 2, 3)}
    pick = 0 if criterion == "loocv" else 1
    best = min(scores, key=lambda d: scores[d][pick])
    assert fit["degree"] == best
    np.testing.assert_allclose([fit["cv_error"], fit["aic"]], scores[best], rtol=1e-9)
    for column, key in enumerate(["coeffs_x", "coeffs_y"]):
        expected = np.polynomial.polynomial.polyfit(t, points[:, column], best)
        np.testing.assert_allclose(fit[key], expected, rtol=1e-9, atol=1e-10)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_result_dictionary_layout(basis):
    fit = fit_poly(noisy_curve(0, n=6), fixed_degree=2, basis=basis)
    assert list(fit) == FIT_KEYS
    assert type(fit["degree"]) is int and fit["basis"] == basis
    assert type(fit["cv_error"]) is float and type(fit["aic"]) is float
    n_alpha, n_norm2 = (2, 4) if basis == "orthogonal" else (0, 0)
    shapes = {"coeffs_x": (3,), "coeffs_y": (3,), "basis_alpha": (n_alpha,),
              "basis_norm2": (n_norm2,), "t": (6,), "fitted_points": (6, 2)}
    for key, shape in shapes.items():
        assert fit[key].dtype == np.float64 and fit[key].shape == shape, key


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_exact_parabola_gives_its_power_coefficients(basis):
    k = np.arange(5.0)
    fit = fit_poly(np.c_[k, k**2], fixed_degree=2, basis=basis)
    np.testing.assert_allclose(fit["coeffs_x"], [0, 4, 0], atol=1e-12)
    np.testing.assert_allclose(fit["coeffs_y"], [0, 0, 16], atol=1e-12)
    if basis == "orthogonal":  # R's poly() parameters for t = 0, 1/4, ..., 1
        np.testing.assert_allclose(fit["basis_alpha"], [0.5, 0.5], rtol=1e-14)
        np.testing.assert_allclose(fit["basis_norm2"], [1, 5, 5 / 8, 7 / 128], rtol=1e-14)


def test_two_points_fit_a_line_exactly():
    fit = fit_poly(np.array([[1.0, 2.0], [3.0, -1.0]]))
    assert fit["degree"] == 1
    assert fit["cv_error"] == pytest.approx(0, abs=1e-20)
    assert fit["aic"] == pytest.approx(8 + 2 * math.log(1e-12), rel=1e-15)
    np.testing.assert_allclose(fit["coeffs_x"], [1, 2], atol=1e-14)


@pytest.mark.parametrize(
    "n, kwargs, degree",
    [
        (5, {}, 3),  # degrees 1 to 3 evaluated; the cubic fits exactly
        (3, {}, 1),  # degree 1 only, although a parabola would fit
        (10, {"fixed_degree": 2, "max_degree": 7}, 2),
        (10, {"max_degree": 2}, 2),
    ],
    ids=["five-points", "three-points", "fixed", "max-degree"],
)
def test_degree_range(n, kwargs, degree):
    t = np.linspace(0, 1, n)
    points = np.c_[t**3 - t, (2 * t - 1) ** 2] if n <= 5 else np.c_[t**3, t**4]
    assert fit_poly(points, **kwargs)["degree"] == degree


@pytest.mark.parametrize(
    "kwargs",
    [{"fixed_degree": 5}, {"max_degree": 0}, {"max_degree": -3, "basis": "cubic"}],
    ids=["fixed-above-n-1", "max-zero", "invalid-basis-unchecked"],
)
def test_empty_degree_range_returns_initial_record(kwargs):
    fit = fit_poly(noisy_curve(1, n=5), **kwargs)
    assert list(fit) == FIT_KEYS
    assert (fit["degree"], fit["basis"], fit["cv_error"], fit["aic"]) == (1, "orthogonal", 0.0, 0.0)
    for key in ["coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"]:
        assert fit[key].shape == (0,), key
    assert fit["fitted_points"].shape == (0, 0)


GRID = np.array([0, 0.25, 0.5, 0.75, 1])


@pytest.mark.parametrize(
    "t, expected",
    [
        ((), GRID),
        ((None,), GRID),
        ((np.arange(3.0),), GRID),
        ((np.array([3.0, 1.0, 4.0, 1.5, 9.0]),), [3.0, 1.0, 4.0, 1.5, 9.0]),
    ],
    ids=["omitted", "none", "other-length", "unsorted-kept"],
)
def test_time_values(t, expected):
    fit = fit_poly(noisy_curve(2, n=5), *t, fixed_degree=1)
    np.testing.assert_array_equal(fit["t"], expected)


def test_grid_ends_exactly_at_one():
    assert fit_poly(np.zeros((7, 2)))["t"][-1] == 1.0  # 6 * (1/6) rounds below 1


@pytest.mark.parametrize("criterion", ["loocv", "", "AIC", "bic"])
def test_only_aic_selects_by_aic(criterion):
    points = noisy_curve(1)  # AIC picks degree 3, LOOCV degree 2
    by_aic = fit_poly(points, criterion="aic")
    fit = fit_poly(points, criterion=criterion)
    assert (by_aic["degree"], fit["degree"]) == (3, 2)
    assert fit["aic"] > by_aic["aic"] and fit["cv_error"] < by_aic["cv_error"]


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_nan_in_points_keeps_the_start_degree(criterion):
    points = noisy_curve(4)
    points[3, 1] = np.nan
    fit = fit_poly(points, criterion=criterion)
    assert fit["degree"] == 1
    assert math.isnan(fit["cv_error"])
    assert fit["aic"] == pytest.approx(8 + 8 * math.log(1e-12))


def test_repeated_times_reject_degree_at_distinct_count():
    t = np.array([0.0, 0.0, 1.0, 1.0, 0.0])
    # Degree 1 succeeds, degree 2 fails: the call fails as a whole.
    with pytest.raises(ValueError, match=re.escape(DEGREE_TOO_HIGH)):
        fit_poly(noisy_curve(5, n=5), t)
    assert fit_poly(noisy_curve(5, n=5), t, max_degree=1)["degree"] == 1


def test_singular_raw_design_falls_back_to_pseudo_inverse(capfd):
    points = noisy_curve(6, n=5)
    fit = fit_poly(points, np.full(5, 2.0), basis="raw")
    expected = np.tile(points[:, :2].mean(axis=0), (5, 1))
    np.testing.assert_allclose(fit["fitted_points"], expected, rtol=1e-12)
    assert capfd.readouterr() == ("", "")  # no warning from the linear algebra


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros((1, 2)),), {}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((np.zeros((5, 1)),), {"max_degree": 0}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((np.zeros((5, 2)),), {"basis": "Orthogonal"}, ValueError,
         "basis must be 'orthogonal' or 'raw'."),
        ((np.zeros((3, 2)), np.array([0.0, np.nan, 1.0])), {}, RuntimeError,
         "unique(): detected NaN"),
        ((np.zeros((3, 2)), np.array([0.0, 1e-7, 2e-7])), {"fixed_degree": 2}, ValueError,
         DEGREE_TOO_HIGH),
    ],
    ids=["one-point", "one-column", "basis-case", "nan-time", "tiny-time-scale"],
)
def test_fit_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        fit_poly(*args, **kwargs)


def test_nan_time_spreads_in_raw_basis():
    fit = fit_poly(np.ones((3, 2)), np.array([0.0, np.nan, 1.0]), basis="raw")
    assert np.isnan(fit["fitted_points"]).all()


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_eval_curve_reproduces_fitted_points(basis):
    points = noisy_curve(7, n=12)
    t = np.sort(np.random.default_rng(7).uniform(-1, 3, 12))
    fit = fit_poly(points, t, max_degree=5, basis=basis)
    curve = eval_curve(fit["coeffs_x"], fit["coeffs_y"], fit["t"])
    np.testing.assert_allclose(curve, fit["fitted_points"], rtol=1e-12, atol=1e-12)


def test_eval_curve_matches_numpy_polyval():
    rng = np.random.default_rng(8)
    cx, cy, t = rng.normal(size=4), rng.normal(size=2), rng.uniform(-2, 2, 50)
    expected = np.c_[np.polynomial.polynomial.polyval(t, cx),
                     np.polynomial.polynomial.polyval(t, cy)]
    np.testing.assert_allclose(eval_curve(cx, cy, t), expected, rtol=1e-13, atol=1e-14)


def test_eval_curve_uses_running_powers_not_horner():
    # t^2 overflows under a zero coefficient: 0 * inf is NaN.
    curve = eval_curve(np.array([1.0, 0.0, 0.0]), np.array([1.0]), np.array([1e200]))
    assert math.isnan(curve[0, 0]) and curve[0, 1] == 1.0


@pytest.mark.parametrize(
    "cx, cy, t, expected",
    [
        # y = x^2 traced forwards, at its vertex and at x = 1
        ([0, 1], [0, 0, 1], 0.0, dict(vx=1, vy=0, speed=1, ax=0, ay=2, heading_rate=2,
                                        curvature=2)),
        ([0, 1], [0, 0, 1], 1.0, dict(vx=1, vy=2, speed=math.sqrt(5), ax=0, ay=2,
                                        heading_rate=2, curvature=2 / 5**1.5)),
        # ... and backwards: turning clockwise
        ([0, -1], [0, 0, 1], 1.0, dict(vx=-1, vy=2, speed=math.sqrt(5), ax=0, ay=2,
                                         heading_rate=-2, curvature=-2 / 5**1.5)),
        ([3], [], 0.5, dict(vx=0, vy=0, speed=0, ax=0, ay=0, heading_rate=0, curvature=0)),
        ([1, 2], [5, 0, 0, 1], 0.0, dict(vx=2, vy=0, speed=2, ax=0, ay=0, heading_rate=0,
                                          curvature=0)),
        # a cusp: both velocities vanish
        ([0, 0, 0, 1], [0, 0, 1], 0.0, dict(vx=0, vy=0, speed=0, ax=0, ay=2, heading_rate=0,
                                             curvature=0)),
        # speed 1e-5: its cube is below 1e-12, so no curvature, but the heading rate stays
        ([0, 1e-5], [0, 0, 1], 0.0, dict(vx=1e-5, vy=0, speed=1e-5, ax=0, ay=2,
                                          heading_rate=2e-5, curvature=0)),
    ],
    ids=["parabola-vertex", "parabola-x1", "backwards", "constant-and-empty",
         "line-and-cubic", "cusp", "slow"],
)
def test_eval_derivatives(cx, cy, t, expected):
    result = eval_derivatives(np.array(cx, float), np.array(cy, float), np.array([t]))
    assert list(result) == DERIVATIVE_KEYS
    assert result["t"][0] == t
    for key, value in expected.items():
        assert result[key][0] == pytest.approx(value, rel=1e-14, abs=1e-300), key


def test_derivatives_match_numpy_polyder():
    rng = np.random.default_rng(9)
    cx, cy, t = rng.normal(size=5), rng.normal(size=4), rng.uniform(-2, 2, 30)
    result = eval_derivatives(cx, cy, t)
    P = np.polynomial.polynomial
    for key, c, order in [("vx", cx, 1), ("vy", cy, 1), ("ax", cx, 2), ("ay", cy, 2)]:
        np.testing.assert_allclose(result[key], P.polyval(t, P.polyder(c, order)),
                                   rtol=1e-12, atol=1e-12, err_msg=key)


def test_empty_evaluation_times():
    empty = np.empty(0)
    assert eval_curve(np.ones(2), np.ones(3), empty).shape == (0, 2)
    result = eval_derivatives(np.ones(2), np.ones(3), empty)
    assert [v.shape for v in result.values()] == [(0,)] * 8


@pytest.mark.parametrize(
    "call",
    [lambda: fit_poly(None), lambda: eval_curve(np.ones(1), None, np.ones(1)),
     lambda: eval_derivatives(np.ones(1), np.ones(1), None)],
    ids=["fit-points", "eval-curve", "eval-derivatives"],
)
def test_none_only_accepted_for_times(call):
    with pytest.raises(TypeError):
        call()


def test_docstrings():
    assert fit_poly.__doc__.endswith(
        "\n\nFit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.")
    assert "t: ndarray[dtype=float64, shape=(*), order='C', device='cpu'] | None = None" \
        in fit_poly.__doc__
    for function in (eval_curve, eval_derivatives):
        assert "\n" not in function.__doc__.strip()

