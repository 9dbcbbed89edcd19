"""Plane curves fitted to points in time order: :func:`fit_curve` and
:class:`Curve`, and how far apart two curves run."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from numpy.polynomial import polynomial as power

from _drem import trajectory

from ._validation import ArgumentError, check_choice, check_int, describe

__all__ = ["fit_curve", "Curve", "CRITERIA", "BASES", "MAX_CURVE_LAG", "check_fitting",
           "check_lags", "points_needed", "fitted_curve"]

#: How :func:`fit_curve` chooses a degree: leave-one-out cross-validation or AIC.
CRITERIA = ("loocv", "aic")
#: The polynomial bases a curve can be fitted in.
BASES = ("orthogonal", "raw")
#: Lags of :meth:`Curve.lagged_distance` lie in [0, MAX_CURVE_LAG): a share of
#: the time range 0 ... 1.
MAX_CURVE_LAG = 0.999
# The kernel takes degrees as 32-bit integers.
_MAX_DEGREE = 2**31 - 1
# Pieces of an integral are halved until halving changes the sum by less than
# this share of the whole integral, or this many times.
_RELATIVE_ERROR = 1e-13
_MAX_HALVINGS = 48


def _times(argument: str, t: object) -> np.ndarray:
    try:
        values = np.array(t, dtype=np.float64)  # a writable copy, as the kernel takes
    except (TypeError, ValueError):
        raise ArgumentError(f"{argument} must be a 1-D sequence of times (numbers), got "
                            f"{describe(t)}") from None
    if values.ndim != 1:
        raise ArgumentError(f"{argument} must be a 1-D sequence of times, got shape "
                            f"{values.shape}")
    return values


class Curve:
    """A plane curve ``(x(t), y(t))``, each coordinate a polynomial in ``t``,
    fitted to points by :func:`fit_curve` (or by :func:`paths`, one per group).

    Attributes
    ----------
    fit : dict
        The result of :func:`drem.trajectory.fit_poly`, unchanged: ``degree``,
        ``coeffs_x``, ``coeffs_y`` (power coefficients in ``t``, constant
        first), ``basis``, ``cv_error``, ``aic``, ``t``, ``fitted_points``, ...
    points : numpy.ndarray
        float64, shape (n, 2): the points the curve was fitted to.
    names : list of str
        The names of the two coordinates (axis names of a projection).
    steps : numpy.ndarray or None
        The step of each point (turn, line, time) for a group's path, else None.

    Examples
    --------
    >>> import numpy as np, drem
    >>> k = np.arange(5.0)
    >>> curve = drem.fit_curve(np.column_stack([k, k**2]), degree=2)
    >>> curve.degree, curve.t.tolist()
    (2, [0.0, 0.25, 0.5, 0.75, 1.0])
    """

    def __init__(self, *, fit: dict, points: Any, names: Sequence[Hashable] = ("x", "y"),
                 steps: Any = None) -> None:
        points = np.asarray(points, dtype=np.float64)
        if points.ndim != 2 or points.shape[1] != 2:
            raise ArgumentError(f"points must have shape (n, 2), got {points.shape}")
        missing = [key for key in ("degree", "coeffs_x", "coeffs_y", "t") if key not in fit]
        if missing:
            raise ArgumentError(f"fit must be a result of drem.trajectory.fit_poly; it has no "
                                f"{missing[0]!r}")
        if len(fit["t"]) != len(points):
            raise ArgumentError(f"fit has {len(fit['t'])} times for {len(points)} points")
        if len(names) != 2:
            raise ArgumentError(f"names must name the two coordinates, got {describe(names)}")
        if steps is not None and len(steps) != len(points):
            raise ArgumentError(f"steps must hold one step per point: {len(steps)} for "
                                f"{len(points)} points")
        self.fit = fit
        self.points = points
        self.names = list(names)
        self.steps = None if steps is None else np.asarray(steps)

    @classmethod
    def _from_fit(cls, fit: dict, points: np.ndarray, names: Sequence[Hashable],
                  steps: np.ndarray | None = None) -> Curve:
        """A curve from the kernel's fit_poly result."""
        return cls(fit=fit, points=points, names=names, steps=steps)

    def __repr__(self) -> str:
        t = self.t
        return (f"<Curve: degree {self.degree} through {len(t)} points, "
                f"t {t.min():g} ... {t.max():g} ({', '.join(map(str, self.names))})>")

    @property
    def degree(self) -> int:
        """The degree of both polynomials."""
        return self.fit["degree"]

    @property
    def coeffs_x(self) -> np.ndarray:
        """The coefficients of ``x(t)``, constant first."""
        return self.fit["coeffs_x"]

    @property
    def coeffs_y(self) -> np.ndarray:
        """The coefficients of ``y(t)``, constant first."""
        return self.fit["coeffs_y"]

    @property
    def t(self) -> np.ndarray:
        """The time of each point, as the fit used it."""
        return self.fit["t"]

    def _eval_times(self, t: object) -> np.ndarray:
        if t is None:
            return self.t.copy()
        if isinstance(t, (int, np.integer)) and not isinstance(t, bool):
            count = check_int("t", t, low=2,
                              what="at least 2 when it is a number of times")
            return np.linspace(self.t.min(), self.t.max(), count)
        return _times("t", t)

    def positions(self, t: object = None) -> pd.DataFrame:
        """The curve's points at given times (:func:`drem.trajectory.eval_curve`).

        Parameters
        ----------
        t : array_like or int, optional
            The times. None: the times of the fitted points; a whole number
            ``n``: ``n`` evenly spaced times from the first to the last of them.

        Returns
        -------
        pandas.DataFrame
            Index ``t``, one column per coordinate (:attr:`names`).

        Raises
        ------
        ValueError
            ``t`` is not 1-D, or a number below 2.

        Examples
        --------
        >>> import numpy as np, drem
        >>> k = np.arange(5.0)
        >>> curve = drem.fit_curve(np.column_stack([k, k**2]), degree=2)   # t = k / 4
        >>> curve.positions([0.5]).round(9)
               x    y
        t
        0.5  2.0  4.0
        """
        times = self._eval_times(t)
        values = trajectory.eval_curve(self.coeffs_x, self.coeffs_y, times)
        return pd.DataFrame(values, index=pd.Index(times, name="t"), columns=pd.Index(self.names))

    def derivatives(self, t: object = None) -> pd.DataFrame:
        """Velocity, speed, acceleration and turning of the curve at given times
        (:func:`drem.trajectory.eval_derivatives`).

        Parameters
        ----------
        t : array_like or int, optional
            As for :meth:`positions`.

        Returns
        -------
        pandas.DataFrame
            Index ``t``; columns ``vx, vy, speed, ax, ay, heading_rate,
            curvature``: the derivatives of x and y in ``t``, the length of the
            velocity, the second derivatives, the cross product ``vx*ay - vy*ax``
            and the signed curvature (positive turning counter-clockwise).

        Raises
        ------
        ValueError
            As for :meth:`positions`.

        Examples
        --------
        >>> import numpy as np, drem
        >>> k = np.arange(5.0)
        >>> curve = drem.fit_curve(np.column_stack([k, k**2]), degree=2)
        >>> curve.derivatives([0.5])[["vx", "vy", "speed"]].round(9)
               vx    vy  speed
        t
        0.5   4.0  16.0  16.492423
        """
        times = self._eval_times(t)
        found = trajectory.eval_derivatives(self.coeffs_x, self.coeffs_y, times)
        return pd.DataFrame({key: value for key, value in found.items() if key != "t"},
                            index=pd.Index(found["t"], name="t"))

    def distance(self, other: Curve, start: float | None = None,
                 end: float | None = None) -> float:
        """The integral of the distance between two curves over a time interval
        (as :func:`drem.trajectory.integrated_distance` defines it), not divided
        by its length.

        Computed to about 1e-12 relative: the interval is split where the curves
        come closest (the distance has a kink where they meet) and every piece
        is halved until the kernel's 32-point rule settles; the rule alone can
        be off by 1e-3 where the curves cross.

        Parameters
        ----------
        other : Curve
        start, end : float, optional
            The interval; default: the times both curves were fitted over (the
            later first time to the earlier last time), 0 ... 1 for curves on
            the default time scale.

        Returns
        -------
        float

        Raises
        ------
        ValueError
            ``start`` not below ``end`` (or not finite), or curves fitted over
            times that do not overlap.

        Examples
        --------
        >>> import numpy as np, drem
        >>> k = np.arange(5.0)
        >>> a = drem.fit_curve(np.column_stack([k, 0 * k]), degree=1)      # (4t, 0)
        >>> b = drem.fit_curve(np.column_stack([k, 0 * k + 3]), degree=1)  # (4t, 3)
        >>> round(a.distance(b), 12)
        3.0
        """
        _require_curve("other", other)
        start = max(self.t.min(), other.t.min()) if start is None else start
        end = min(self.t.max(), other.t.max()) if end is None else end
        if not (np.isfinite(start) and np.isfinite(end)):
            raise ArgumentError(f"start and end must be finite, got {start!r} and {end!r}")
        if not start < end:
            raise ArgumentError(f"start must be below end (the curves' common times), got "
                             f"start={start!r}, end={end!r}")
        dx = power.polysub(self.coeffs_x, other.coeffs_x)
        dy = power.polysub(self.coeffs_y, other.coeffs_y)
        return _integrated_norm(dx, dy, float(start), float(end))

    def lagged_distance(self, leader: Curve, lag: float = 0.0) -> float:
        """How closely this curve retraces ``leader`` a time ``lag`` later
        (as :func:`drem.trajectory.lagged_distance` defines it, computed to about
        1e-12 relative as :meth:`distance` is).

        The mean distance between this curve at ``t`` and the leader at
        ``t - lag``, over ``t`` from ``lag`` to 1: time runs over 0 ... 1 and
        ``lag`` is a share of it.

        Parameters
        ----------
        leader : Curve
        lag : float, default 0.0
            In [0, 0.999).

        Returns
        -------
        float

        Raises
        ------
        ValueError
            ``lag`` outside [0, 0.999).

        Examples
        --------
        >>> import numpy as np, drem
        >>> k = np.arange(5.0)
        >>> leader = drem.fit_curve(np.column_stack([k, 0 * k]), degree=1)       # (4t, 0)
        >>> follower = drem.fit_curve(np.column_stack([k - 1, 0 * k]), degree=1)  # (4t - 1, 0)
        >>> round(follower.lagged_distance(leader, 0.25), 12)
        0.0
        """
        _require_curve("leader", leader)
        lag = float(check_lags([lag])[0])
        dx = power.polysub(self.coeffs_x, _shifted(leader.coeffs_x, lag))
        dy = power.polysub(self.coeffs_y, _shifted(leader.coeffs_y, lag))
        return _integrated_norm(dx, dy, lag, 1.0) / (1.0 - lag)


def _require_curve(argument: str, value: object) -> None:
    if not isinstance(value, Curve):
        raise ArgumentError(f"{argument} must be a drem.Curve, got {type(value).__name__}")


def check_lags(lags: object) -> np.ndarray:
    """Lags as a 1-D float64 array, each in [0, MAX_CURVE_LAG)."""
    try:
        values = np.asarray(lags, dtype=np.float64)
    except (TypeError, ValueError):
        raise ArgumentError(f"lags must be numbers in [0, {MAX_CURVE_LAG}), got "
                            f"{describe(lags)}") from None
    if values.ndim != 1 or len(values) == 0:
        raise ArgumentError(f"lags must be a non-empty 1-D sequence, got shape {values.shape}")
    bad = ~((values >= 0) & (values < MAX_CURVE_LAG))
    if bad.any():
        raise ArgumentError(f"lags must lie in [0, {MAX_CURVE_LAG}) (a share of the time range "
                            f"0 ... 1), got {float(values[bad][0])!r}")
    return values


def _shifted(coeffs: np.ndarray, lag: float) -> np.ndarray:
    """The coefficients of p(t - lag) for those of p(t) (constant first)."""
    result = np.zeros(1)
    for c in coeffs[::-1]:  # Horner: result * (t - lag) + c
        result = power.polyadd(power.polymul(result, [-lag, 1.0]), [c])
    return result


def _integrated_norm(dx: np.ndarray, dy: np.ndarray, start: float, end: float) -> float:
    """The integral of |(dx(t), dy(t))| over [start, end] for polynomials dx, dy.

    The kernel's rule (32 Gauss-Legendre points) is exact for polynomials, but
    the norm has a kink where the curves meet and bends sharply where they
    pass close: there the rule alone is off by up to 1e-3. So the interval is
    split at the minima of the squared norm (the real roots of its derivative)
    and every piece is halved until halving no longer changes its sum.
    """
    if not start < end:
        return 0.0
    squared = power.polyadd(power.polymul(dx, dx), power.polymul(dy, dy))
    slope = power.polyder(squared)
    cuts = [start, end]
    if len(np.trim_zeros(slope, "b")) > 1:
        roots = power.polyroots(np.trim_zeros(slope, "b"))
        real = roots[np.abs(roots.imag) <= 1e-9 * np.maximum(1.0, np.abs(roots.real))].real
        cuts += [r for r in real if start < r < end]
    cuts = sorted(cuts)
    empty = np.zeros(0)

    def rule(a: float, b: float) -> float:
        return trajectory.integrated_distance(dx, dy, empty, empty, a, b)

    pieces = [rule(a, b) for a, b in zip(cuts[:-1], cuts[1:])]
    scale = abs(sum(pieces))
    tolerance = _RELATIVE_ERROR * scale if scale > 0 else 0.0
    total = 0.0
    stack = [(a, b, whole, 0) for (a, b), whole in zip(zip(cuts[:-1], cuts[1:]), pieces)]
    while stack:
        a, b, whole, depth = stack.pop()
        middle = 0.5 * (a + b)
        left, right = rule(a, middle), rule(middle, b)
        if abs(left + right - whole) <= tolerance or depth >= _MAX_HALVINGS \
                or not a < middle < b:
            total += left + right
        else:
            stack += [(a, middle, left, depth + 1), (middle, b, right, depth + 1)]
    return total


def fit_curve(points: Any, t: Any = None, *, max_degree: int = 3, degree: int | None = None,
              criterion: str = "loocv", basis: str = "orthogonal") -> Curve:
    """Fit a plane curve to points in time order (:func:`drem.trajectory.fit_poly`).

    x(t) and y(t) are fitted as polynomials of one degree by least squares; the
    degree is chosen from 1 to ``max_degree`` (at most ``n - 2``) by ``criterion``,
    or fixed with ``degree``.

    Parameters
    ----------
    points : array_like or pandas.DataFrame
        Shape (n, 2), finite, n >= 2: x in the first column, y in the second. A
        DataFrame's column names become the curve's :attr:`~Curve.names`
        (default ``"x"``, ``"y"``).
    t : array_like, optional
        The time of each point (n finite values). Default: evenly spaced from 0
        to 1 (``k / (n - 1)``).
    max_degree : int, default 3
        The highest degree tried.
    degree : int, optional
        Fit this degree only (n must be at least ``degree + 1``).
    criterion : {"loocv", "aic"}, default "loocv"
        Leave-one-out cross-validation error or Akaike's information criterion.
    basis : {"orthogonal", "raw"}, default "orthogonal"
        The polynomial basis of the least-squares fit; the coefficients are
        powers of ``t`` either way.

    Returns
    -------
    Curve

    Raises
    ------
    ValueError
        Points not of shape (n, 2) or not finite, fewer points than the degree
        needs, ``t`` not of n finite values, a degree below 1, an unknown
        ``criterion`` or ``basis``.

    Examples
    --------
    >>> import numpy as np, drem
    >>> k = np.arange(5.0)
    >>> curve = drem.fit_curve(np.column_stack([k, k**2]), degree=2)
    >>> curve
    <Curve: degree 2 through 5 points, t 0 ... 1 (x, y)>
    >>> np.allclose(curve.coeffs_y, [0, 0, 16])        # y = 16 t**2
    True
    """
    names: list = ["x", "y"]
    if isinstance(points, pd.DataFrame):
        names = list(points.columns)
    try:
        values = np.array(points, dtype=np.float64)
    except (TypeError, ValueError):
        raise ArgumentError(f"points must be numbers of shape (n, 2), got "
                            f"{describe(points)}") from None
    if values.ndim != 2 or values.shape[1] != 2:
        raise ArgumentError(f"points must have shape (n, 2), got {values.shape}")
    if not np.isfinite(values).all():
        raise ArgumentError("points must be finite (no NaN or infinity)")
    check_fitting(max_degree, degree, criterion, basis)
    times = None
    if t is not None:
        times = _times("t", t)
        if len(times) != len(values):
            raise ArgumentError(f"t must hold one time per point: {len(times)} times for "
                                f"{len(values)} points")
        if not np.isfinite(times).all():
            raise ArgumentError("t must be finite (no NaN or infinity)")
        if len(times) and not np.ptp(times) > 0:
            raise ArgumentError("t must hold at least two different times: a curve runs "
                                "over a time range")
    needed = points_needed(degree)
    if len(values) < needed:
        raise ArgumentError(f"{len(values)} point(s) are too few: "
                            + ("a curve needs at least 2" if degree is None else
                               f"degree={degree} needs at least {needed}"))
    return fitted_curve(values, times, names, max_degree, degree, criterion, basis)


def check_fitting(max_degree: object, degree: object, criterion: object, basis: object) -> None:
    """ArgumentError for fitting settings out of range."""
    check_choice("criterion", criterion, CRITERIA)
    check_choice("basis", basis, BASES)
    check_int("max_degree", max_degree, 1, _MAX_DEGREE)
    check_int("degree", degree, 1, _MAX_DEGREE, none=True)


def points_needed(degree: int | None) -> int:
    """Points a curve of `degree` needs (None: of the lowest degree, 1)."""
    return 2 if degree is None else degree + 1


def fitted_curve(values: np.ndarray, times: np.ndarray | None, names: list, max_degree: int,
                 degree: int | None, criterion: str, basis: str) -> Curve:
    """A curve through checked points; ArgumentError where the fit overflows
    (times or points too far apart for powers of them)."""
    with np.errstate(all="ignore"):
        fit = trajectory.fit_poly(values, times, max_degree=int(max_degree),
                                  fixed_degree=0 if degree is None else int(degree),
                                  criterion=criterion, basis=basis)
    if not (np.isfinite(fit["coeffs_x"]).all() and np.isfinite(fit["coeffs_y"]).all()):
        raise ArgumentError("the fitted coefficients are not finite: the times or points span "
                            "too wide a range for a polynomial; rescale them (times to "
                            "0 ... 1, say)")
    return Curve._from_fit(fit, values, names)
