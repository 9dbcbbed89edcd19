import numpy as np

from _drem import trajectory
from bench import Case

polyval = np.polynomial.polynomial.polyval


def _numpy_loocv_fit(points: np.ndarray, max_degree: int = 3) -> dict:
    """Degree by LOOCV as a NumPy user would write it: least squares per degree,
    leverages from the hat matrix diagonal (via QR)."""
    n = len(points)
    t = np.linspace(0.0, 1.0, n)
    xy = points[:, :2]
    best = None
    for d in range(1, min(max_degree, max(n - 2, 1)) + 1):
        X = np.vander(t, d + 1, increasing=True)
        beta, *_ = np.linalg.lstsq(X, xy, rcond=None)
        fitted = X @ beta
        q, _ = np.linalg.qr(X)
        h = np.minimum(np.einsum("ij,ij->i", q, q), 0.9999)
        cv = np.sum(((xy - fitted) / (1.0 - h)[:, None]) ** 2)
        if best is None or cv < best["cv_error"]:
            best = {"degree": d, "coeffs": beta, "cv_error": cv, "fitted_points": fitted}
    return best


def _numpy_inverse_fit(points: np.ndarray, max_degree: int = 3) -> dict:
    """The same with the explicit inverse of X'X serving coefficients and leverages."""
    n = len(points)
    t = np.linspace(0.0, 1.0, n)
    xy = points[:, :2]
    best = None
    for d in range(1, min(max_degree, max(n - 2, 1)) + 1):
        X = np.vander(t, d + 1, increasing=True)
        A_inv = np.linalg.inv(X.T @ X)
        beta = A_inv @ (X.T @ xy)
        fitted = X @ beta
        h = np.minimum(np.sum((X @ A_inv) * X, axis=1), 0.9999)
        cv = np.sum(((xy - fitted) / (1.0 - h)[:, None]) ** 2)
        if best is None or cv < best["cv_error"]:
            best = {"degree": d, "coeffs": beta, "cv_error": cv, "fitted_points": fitted}
    return best


def _check_fit(ours: dict, reference: dict) -> None:
    assert ours["degree"] == reference["degree"]
    np.testing.assert_allclose(np.c_[ours["coeffs_x"], ours["coeffs_y"]], reference["coeffs"],
                               rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(ours["cv_error"], reference["cv_error"], rtol=1e-9)
    np.testing.assert_allclose(ours["fitted_points"], reference["fitted_points"], atol=1e-12)


def cases() -> list[Case]:
    rng = np.random.default_rng(0)
    s = np.linspace(0.0, 1.0, 40)
    points = np.c_[np.cos(3 * s), s**2] + rng.normal(0.0, 0.05, (40, 2))

    cx, cy = np.array([0.5, -1.0, 2.0, 0.25]), np.array([1.0, 0.5, -0.75, 1.5])
    t_eval = np.linspace(-1.0, 2.0, 10**6)
    return [
        Case("fit_poly(40 points, defaults) vs NumPy vander + inv(X'X) + leverages",
             lambda: trajectory.fit_poly(points), lambda: _numpy_inverse_fit(points),
             check=_check_fit, target=0.08),
        Case("fit_poly(40 points, defaults) vs NumPy lstsq + QR leverages",
             lambda: trajectory.fit_poly(points), lambda: _numpy_loocv_fit(points),
             check=_check_fit),
        Case("eval_curve(cubic, 10^6 times) vs polyval x2",
             lambda: trajectory.eval_curve(cx, cy, t_eval),
             lambda: np.stack((polyval(t_eval, cx), polyval(t_eval, cy)), axis=1),
             check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12),
             target=0.8),
    ]
