"""Groups of units followed through a projection over time: :func:`paths`,
:class:`Paths`, fitted curves (:func:`fit_curve`, :class:`Curve`) and how two
paths compare (:class:`TurnLags`)."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any, Union

import numpy as np
import pandas as pd

from _drem import normalization, trajectory

from . import _engine
from ._columns import column_list, listing, require_columns
from .networks import (Networks, _conversation_ids, _code_matrix, _KeyCodes,
                       _sorted_groups, _walk)
from .projection import Projection

__all__ = ["paths", "Paths", "fit_curve", "Curve", "TurnLags", "CRITERIA", "BASES", "TIMES"]

#: How :func:`fit_curve` chooses a degree: leave-one-out cross-validation or AIC.
CRITERIA = ("loocv", "aic")
#: The polynomial bases a curve can be fitted in.
BASES = ("orthogonal", "raw")
#: How :func:`paths` places the steps on the curves' time scale.
TIMES = ("scaled", "even")
#: Lags of :meth:`Curve.lagged_distance` lie in [0, MAX_CURVE_LAG): a share of
#: the time range 0 ... 1.
MAX_CURVE_LAG = 0.999
#: The largest ``max_lag`` of :meth:`Paths.turn_lags` (2 * max_lag + 1 lags must
#: fit a 32-bit count).
MAX_TURN_LAG = 2**30 - 1

Columns = Union[Hashable, Sequence[Hashable]]


def _whole_number(value: object) -> bool:
    return not isinstance(value, bool) and isinstance(value, (int, np.integer))


def _choice(argument: str, value: object, allowed: tuple) -> None:
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{argument} must be one of {', '.join(map(repr, allowed))}, "
                         f"got {value!r}")


def _times(argument: str, t: object) -> np.ndarray:
    values = np.array(t, dtype=np.float64)  # a writable copy, as the kernel takes
    if values.ndim != 1:
        raise ValueError(f"{argument} must be a 1-D sequence of times, got shape {values.shape}")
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

    def __init__(self, fit: dict, points: np.ndarray, names: Sequence[Hashable],
                 steps: np.ndarray | None = None) -> None:
        self.fit = fit
        self.points = points
        self.names = list(names)
        self.steps = steps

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
            if t < 2:
                raise ValueError(f"t must be at least 2 when it is a number of times, got {t}")
            return np.linspace(self.t.min(), self.t.max(), int(t))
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
        (:func:`drem.trajectory.integrated_distance`), not divided by its length.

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
            raise ValueError(f"start and end must be finite, got {start!r} and {end!r}")
        if not start < end:
            raise ValueError(f"start must be below end (the curves' common times), got "
                             f"start={start!r}, end={end!r}")
        return trajectory.integrated_distance(self.coeffs_x, self.coeffs_y, other.coeffs_x,
                                              other.coeffs_y, float(start), float(end))

    def lagged_distance(self, leader: Curve, lag: float = 0.0) -> float:
        """How closely this curve retraces ``leader`` a time ``lag`` later
        (:func:`drem.trajectory.lagged_distance`).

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
        lag = _check_lags([lag])[0]
        return trajectory.lagged_distance(self.coeffs_x, self.coeffs_y, leader.coeffs_x,
                                          leader.coeffs_y, lag=lag)


def _require_curve(argument: str, value: object) -> None:
    if not isinstance(value, Curve):
        raise TypeError(f"{argument} must be a drem.Curve, got {type(value).__name__}")


def _check_lags(lags: object) -> np.ndarray:
    values = np.asarray(lags, dtype=np.float64)
    if values.ndim != 1 or len(values) == 0:
        raise ValueError(f"lags must be a non-empty 1-D sequence, got shape {values.shape}")
    bad = ~((values >= 0) & (values < MAX_CURVE_LAG))
    if bad.any():
        raise ValueError(f"lags must lie in [0, {MAX_CURVE_LAG}) (a share of the time range "
                         f"0 ... 1), got {float(values[bad][0])!r}")
    return values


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
    values = np.array(points, dtype=np.float64)
    if values.ndim != 2 or values.shape[1] != 2:
        raise ValueError(f"points must have shape (n, 2), got {values.shape}")
    if not np.isfinite(values).all():
        raise ValueError("points must be finite (no NaN or infinity)")
    _check_fitting(max_degree, degree, criterion, basis)
    times = None
    if t is not None:
        times = _times("t", t)
        if len(times) != len(values):
            raise ValueError(f"t must hold one time per point: {len(times)} times for "
                             f"{len(values)} points")
        if not np.isfinite(times).all():
            raise ValueError("t must be finite (no NaN or infinity)")
    needed = _points_needed(degree)
    if len(values) < needed:
        raise ValueError(f"{len(values)} point(s) are too few: "
                         + ("a curve needs at least 2" if degree is None else
                            f"degree={degree} needs at least {needed}"))
    return _fit(values, times, names, max_degree, degree, criterion, basis)


def _check_fitting(max_degree: object, degree: object, criterion: object, basis: object) -> None:
    _choice("criterion", criterion, CRITERIA)
    _choice("basis", basis, BASES)
    if not _whole_number(max_degree) or max_degree < 1:  # type: ignore[operator]
        raise ValueError(f"max_degree must be a whole number >= 1, got {max_degree!r}")
    if degree is not None and (not _whole_number(degree) or degree < 1):  # type: ignore[operator]
        raise ValueError(f"degree must be a whole number >= 1 or None, got {degree!r}")


def _points_needed(degree: int | None) -> int:
    return 2 if degree is None else degree + 1


def _fit(values: np.ndarray, times: np.ndarray | None, names: list, max_degree: int,
         degree: int | None, criterion: str, basis: str) -> Curve:
    """A curve through checked points."""
    fit = trajectory.fit_poly(values, times, max_degree=int(max_degree),
                              fixed_degree=0 if degree is None else int(degree),
                              criterion=criterion, basis=basis)
    return Curve(fit, values, names)


class TurnLags:
    """How closely one group's path trails or leads another's, step by step
    (:func:`drem.trajectory.sweep_signed_turn_lags` on the raw points).

    At lag ``L`` every point of ``a`` (at step ``s``) is paired with the latest
    point of ``b`` at or before step ``s - L``: a positive lag compares ``a``
    with where ``b`` was ``L`` steps earlier (``a`` trails ``b``), a negative
    one with where ``b`` will be (``a`` leads ``b``).

    Attributes
    ----------
    a, b
        The two groups.
    table : pandas.DataFrame
        Index ``lag`` (whole steps, ``-max_lag ... max_lag``); columns
        ``mean_distance`` (of the pairs) and ``valid_count`` (points of ``a``
        with a partner; 0 with mean distance 0.0 where there is none).
    best_lag : int
        The lag of the smallest mean distance among lags with pairs (the most
        negative of ties; 0 when no lag has pairs).
    min_mean_distance : float
        That smallest mean distance (0.0 when no lag has pairs).

    Examples
    --------
    >>> import drem
    >>> from drem.data import load_coded_table
    >>> table = load_coded_table()
    >>> codes = list(table.columns[4:])
    >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
    ...                        order="turn")
    >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
    >>> lags = found.turn_lags("control", "scaffold", max_lag=3)
    >>> lags
    <TurnLags: 'control' trails 'scaffold' by 3 steps (mean distance 0.2213)>
    >>> lags.table.round(4).loc[[-3, 0, 3]]
         mean_distance  valid_count
    lag
    -3          0.2512           48
     0          0.2289           48
     3          0.2213           45
    """

    def __init__(self, a: Any, b: Any, sweep: dict) -> None:
        self.a = a
        self.b = b
        self.table = pd.DataFrame(
            {"mean_distance": sweep["mean_distances"],
             "valid_count": sweep["valid_counts"].astype(np.int64)},
            index=pd.Index(sweep["lags"].astype(np.int64), name="lag"))
        self.best_lag = int(sweep["best_lag"])
        self.min_mean_distance = float(sweep["min_mean_distance"])

    def __repr__(self) -> str:
        lag = self.best_lag
        how = (f"trails {self.b!r} by {lag} steps" if lag > 0 else
               f"leads {self.b!r} by {-lag} steps" if lag < 0 else f"is in step with {self.b!r}")
        return f"<TurnLags: {self.a!r} {how} (mean distance {self.min_mean_distance:.4g})>"


class Paths:
    """Groups of units followed over time in a projection, as made by :func:`paths`.

    Attributes
    ----------
    points : pandas.DataFrame
        One row per group and step, by group then step: the ``by`` columns, the
        step column, one column per axis (:attr:`names`), ``t`` (the step on the
        curves' time scale) and ``n_units`` (units of the group with lines so far).
    curves : dict
        Group -> :class:`Curve` fitted to that group's points (keys are values
        of ``by``, tuples for several columns).
    names : list of str
        The two axis names.
    by : list
        The columns whose values are the groups.
    step : str
        The name of the step column in :attr:`points`.
    time : {"scaled", "even"}
        How steps were placed on the time scale (see :func:`paths`).
    projection : Projection
        The space the paths run in.

    Examples
    --------
    >>> import drem
    >>> from drem.data import load_coded_table
    >>> table = load_coded_table()
    >>> codes = list(table.columns[4:])
    >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
    ...                        order="turn")
    >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
    >>> found.points.head(3).round(4)
      condition  turn    DIFF    SVD2       t  n_units
    0   control     1 -0.0898 -0.0396  0.0000       16
    1   control     2 -0.1339 -0.0726  0.0213       32
    2   control     3 -0.1474 -0.1015  0.0426       42
    >>> found.curves["control"]
    <Curve: degree 3 through 48 points, t 0 ... 1 (DIFF, SVD2)>
    """

    def __init__(self, points: pd.DataFrame, curves: dict, names: list, by: list,
                 step: Hashable, time: str, projection: Projection) -> None:
        self.points = points
        self.curves = curves
        self.names = names
        self.by = by
        self.step = step
        self.time = time
        self.projection = projection

    def __repr__(self) -> str:
        steps = self.points[self.step]
        return (f"<Paths: {len(self.curves)} group(s) of {', '.join(map(repr, self.by))} over "
                f"{steps.nunique()} step(s) of {self.step!r} ({', '.join(self.names)})>")

    @property
    def groups(self) -> list:
        """The groups, in the order of :attr:`points`."""
        return list(self.curves)

    def curve(self, group: Any) -> Curve:
        """The fitted curve of one group.

        Parameters
        ----------
        group
            A value of ``by`` (a tuple for several columns).

        Returns
        -------
        Curve

        Raises
        ------
        KeyError
            A group without a path, naming the groups there are.

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> found.curve("control")
        <Curve: degree 3 through 48 points, t 0 ... 1 (DIFF, SVD2)>
        """
        try:
            return self.curves[group]
        except (KeyError, TypeError):
            raise KeyError(f"group {group!r} has no path; the groups are: "
                           f"{listing(self.groups)}") from None

    def fitted(self, num: int = 100) -> pd.DataFrame:
        """Every group's fitted curve on a fine grid, with its direction: what a
        drawing of the paths needs beside :attr:`points`.

        Parameters
        ----------
        num : int, default 100
            Times per group, evenly spaced over the group's own times.

        Returns
        -------
        pandas.DataFrame
            The ``by`` columns, ``t``, the two axis columns and the velocity
            ``vx``, ``vy`` (the direction of travel).

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> found.fitted(3).round(3)
          condition    t   DIFF   SVD2     vx     vy
        0   control  0.0 -0.113 -0.027 -1.151 -1.433
        1   control  0.5 -0.247 -0.260  0.300  0.273
        2   control  1.0 -0.127  0.020 -0.130  0.620
        3  scaffold  0.0 -0.057 -0.089 -0.344 -1.883
        4  scaffold  0.5  0.009 -0.278  0.391  0.608
        5  scaffold  1.0  0.113  0.000 -0.197 -0.016
        """
        frames = []
        for group, curve in self.curves.items():
            position = curve.positions(num)
            derivative = curve.derivatives(position.index.to_numpy())
            frame = position.reset_index()
            frame["vx"], frame["vy"] = derivative["vx"].to_numpy(), derivative["vy"].to_numpy()
            keys = group if len(self.by) > 1 else (group,)
            frames.append(pd.concat([pd.DataFrame([keys] * len(frame), columns=self.by), frame],
                                    axis=1))
        return pd.concat(frames, ignore_index=True)

    def distance(self, a: Any, b: Any) -> float:
        """The integrated distance between two groups' curves over their common
        times (:meth:`Curve.distance`).

        Parameters
        ----------
        a, b
            Two groups.

        Returns
        -------
        float

        Raises
        ------
        KeyError
            A group without a path.

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> round(found.distance("control", "scaffold"), 4)
        0.2299
        """
        return self.curve(a).distance(self.curve(b))

    def lagged_distances(self, a: Any, b: Any, lags: Any = None) -> pd.DataFrame:
        """How closely each of two groups retraces the other after a lag
        (:meth:`Curve.lagged_distance`).

        Parameters
        ----------
        a, b
            Two groups.
        lags : array_like, optional
            Lags in [0, 0.999), shares of the time range 0 ... 1 (with
            ``time="scaled"``, ``lag * (last step - first step)`` steps).
            Default: 0, 0.02, ..., 0.5.

        Returns
        -------
        pandas.DataFrame
            Index ``lag``; column ``a``: ``a`` following ``b``; column ``b``:
            ``b`` following ``a`` (columns named by the groups).

        Raises
        ------
        KeyError
            A group without a path.
        ValueError
            A lag outside [0, 0.999).

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> found.lagged_distances("control", "scaffold", [0, 0.1]).round(4)
        follower  control  scaffold
        lag
        0.0        0.2299    0.2299
        0.1        0.2185    0.2681
        """
        values = _check_lags(np.linspace(0.0, 0.5, 26) if lags is None else lags)
        first, second = self.curve(a), self.curve(b)
        return pd.DataFrame(
            {a: [first.lagged_distance(second, lag) for lag in values],
             b: [second.lagged_distance(first, lag) for lag in values]},
            index=pd.Index(values, name="lag")).rename_axis(columns="follower")

    def turn_lags(self, a: Any, b: Any, max_lag: int = 15) -> TurnLags:
        """Whether group ``a`` trails or leads group ``b``, in whole steps, on
        the raw points (see :class:`TurnLags`).

        Parameters
        ----------
        a, b
            Two groups.
        max_lag : int, default 15
            Lags from ``-max_lag`` to ``max_lag`` steps, ``max_lag >= 1``.

        Returns
        -------
        TurnLags

        Raises
        ------
        KeyError
            A group without a path.
        ValueError
            ``max_lag`` below 1 or above 2**30 - 1.

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> found.turn_lags("scaffold", "control", max_lag=3).best_lag
        -3
        """
        if not _whole_number(max_lag) or not 1 <= max_lag <= MAX_TURN_LAG:
            raise ValueError(f"max_lag must be a whole number of steps from 1 to {MAX_TURN_LAG}, "
                             f"got {max_lag!r}")
        first, second = self.curve(a), self.curve(b)
        sweep = trajectory.sweep_signed_turn_lags(first.points, second.points,
                                                  np.array(first.steps, dtype=np.float64),
                                                  np.array(second.steps, dtype=np.float64),
                                                  max_lag=int(max_lag))
        return TurnLags(a, b, sweep)

    def compare(self, a: Any = None, b: Any = None, *, lags: Any = None,
                max_lag: int = 15) -> dict:
        """Two groups' paths compared in every way at once.

        Parameters
        ----------
        a, b
            Two groups; default: the two groups there are, in order.
        lags : array_like, optional
            As for :meth:`lagged_distances`.
        max_lag : int, default 15
            As for :meth:`turn_lags`.

        Returns
        -------
        dict
            ``"distance"``: :meth:`distance` (float); ``"lagged"``:
            :meth:`lagged_distances` (DataFrame); ``"turn_lags"``:
            :meth:`turn_lags` (:class:`TurnLags`).

        Raises
        ------
        ValueError
            No groups given when there are not exactly two; errors of the three.
        KeyError
            A group without a path.

        Examples
        --------
        >>> import drem
        >>> from drem.data import load_coded_table
        >>> table = load_coded_table()
        >>> codes = list(table.columns[4:])
        >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
        ...                        order="turn")
        >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
        >>> result = found.compare()
        >>> round(result["distance"], 4)
        0.2299
        >>> result["lagged"].loc[[0.0, 0.2]].round(4)     # control retraces scaffold
        follower  control  scaffold
        lag
        0.0        0.2299    0.2299
        0.2        0.2146    0.3058
        >>> result["turn_lags"]
        <TurnLags: 'control' trails 'scaffold' by 10 steps (mean distance 0.2131)>
        """
        if a is None and b is None:
            if len(self.groups) != 2:
                raise ValueError(f"there are {len(self.groups)} groups "
                                 f"({listing(self.groups)}); name two: compare(a, b)")
            a, b = self.groups
        elif a is None or b is None:
            raise ValueError("compare needs both groups a and b, or neither")
        return {"distance": self.distance(a, b), "lagged": self.lagged_distances(a, b, lags),
                "turn_lags": self.turn_lags(a, b, max_lag)}


def _axis_positions(projection: Projection, dims: object) -> list[int]:
    names = projection.names
    if isinstance(dims, (str, bytes)) or not isinstance(dims, (list, tuple)) or len(dims) != 2:
        raise ValueError(f"dims must be a pair of axes (positions or names of {names}), "
                         f"got {dims!r}")
    positions = []
    for axis in dims:
        if _whole_number(axis) and 0 <= axis < len(names):
            positions.append(int(axis))
        elif isinstance(axis, str) and axis in names:
            positions.append(names.index(axis))
        else:
            raise ValueError(f"dims: {axis!r} is not an axis of the projection (positions 0 to "
                             f"{len(names) - 1} or names {names})")
    if positions[0] == positions[1]:
        raise ValueError(f"dims must be two different axes, got {dims!r}")
    return positions


def _step_values(data: pd.DataFrame, step: Hashable) -> np.ndarray:
    column = data[step]
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype) \
            or pd.api.types.is_complex_dtype(dtype):
        raise TypeError(f"step column {step!r} must be numeric (turn, line or time numbers), "
                        f"got dtype {dtype}")
    values = column.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(f"step column {step!r} has {int(bad.sum())} missing or infinite "
                         "value(s); fill them or drop those rows first")
    return values


def paths(data: pd.DataFrame, projection: Projection, by: Columns, step: Hashable | None = None,
          *, dims: Sequence[int | str] = (0, 1), time: str = "scaled", max_degree: int = 3,
          degree: int | None = None, criterion: str = "loocv",
          basis: str = "orthogonal") -> Paths:
    """Follow groups of units through a projection over time, and fit a curve to
    each group's path.

    After every step ``s`` of the step column (a turn, line or time), each unit's
    cumulative network is the network :func:`accumulate` makes from the lines
    with step ``<= s``, with the settings of ``projection.networks`` (codes, unit
    and conversation columns, order, window, model, alpha, binary; normalised
    when they were). It is placed with :meth:`Projection.transform`, and a group's point at step ``s`` is the
    mean position of its units that have lines so far. A group has one point per
    step at which one of its units has a line (its position changes at no other
    step); a curve is then fitted to its points (:func:`fit_curve`).

    Parameters
    ----------
    data : pandas.DataFrame
        The coded lines: those the projection was fitted on, or new ones with the
        same columns (placed in the same space). Never modified.
    projection : Projection
        From :func:`project`.
    by : column name or list of column names
        The groups: columns constant within every unit (a condition; the unit
        columns themselves to follow each unit).
    step : column name, optional
        A numeric column ordering the lines. Default: the networks' ``order``
        column; without one, each line's position in its conversation (1, 2,
        ...), in a column named ``"step"``.
    dims : pair of int or str, default (0, 1)
        The two axes the paths run on, by position or name.
    time : {"scaled", "even"}, default "scaled"
        How steps become the curves' times ``t``. ``"scaled"``: ``t = (s -
        first) / (last - first)``, with the first and last step of all groups, so
        that every group's curve shares one clock on 0 ... 1. ``"even"``: each
        group's points evenly spaced over 0 ... 1 whatever their steps
        (:func:`drem.trajectory.fit_poly` without ``t``). The two agree when every
        group has the same, evenly spaced steps. Lags of
        :meth:`Paths.lagged_distances` are shares of this time range.
    max_degree, degree, criterion, basis
        How the curves are fitted (:func:`fit_curve`).

    Returns
    -------
    Paths

    Raises
    ------
    KeyError
        A column not in ``data``.
    TypeError
        ``projection`` is not a Projection, ``step`` is not numeric.
    ValueError
        ``by`` varies within a unit, missing step values, unknown ``time``,
        ``criterion`` or ``basis``, bad ``dims``, or a group with fewer points
        than a curve needs.

    Examples
    --------
    >>> import drem
    >>> from drem.data import load_coded_table
    >>> table = load_coded_table()
    >>> codes = list(table.columns[4:])
    >>> nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
    ...                        order="turn")
    >>> found = drem.paths(table, drem.project(nets, by="condition"), "condition")
    >>> found
    <Paths: 2 group(s) of 'condition' over 48 step(s) of 'turn' (DIFF, SVD2)>
    >>> found.points.columns.tolist()
    ['condition', 'turn', 'DIFF', 'SVD2', 't', 'n_units']
    >>> found.curves["scaffold"]
    <Curve: degree 3 through 48 points, t 0 ... 1 (DIFF, SVD2)>
    """
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame, got {type(data).__name__}")
    if not isinstance(projection, Projection):
        raise TypeError(f"projection must be drem.Projection (from drem.project), got "
                        f"{type(projection).__name__}")
    networks = projection.networks
    settings = networks.settings
    by_columns = column_list("by", by)
    conversation = settings.get("conversation")
    conversation_columns = [] if conversation is None else column_list("conversation", conversation)
    order = settings.get("order")
    if step is None:
        step = order
    _choice("time", time, TIMES)
    _check_fitting(max_degree, degree, criterion, basis)
    axes = _axis_positions(projection, dims)
    require_columns(data, {"codes": networks.codes, "units": networks.unit_columns,
                           "conversation": conversation_columns,
                           "order": [] if order is None else [order], "by": by_columns,
                           "step": [] if step is None else [step]})

    keys = _KeyCodes(data)
    unit, first_lines = _sorted_groups(keys, networks.unit_columns)
    group_of_line, _ = keys.combined("by", by_columns)
    varies = group_of_line != group_of_line[first_lines][unit]
    if varies.any():
        line = int(np.flatnonzero(varies)[0])
        raise ValueError(f"by {by!r} varies within unit "
                         f"{tuple(data[networks.unit_columns].iloc[line])!r}: the groups must be "
                         "columns constant within every unit (a condition, or the unit columns)")
    conversation_ids = _conversation_ids(keys, conversation_columns, len(data))
    walk = _walk(keys, conversation_ids, order)
    reading = walk if len(walk) else np.arange(len(data))
    if step is None:  # each line's position in its conversation, as read
        steps = np.empty(len(data))
        read_conversation = conversation_ids[reading]
        starts = np.r_[True, read_conversation[1:] != read_conversation[:-1]]
        run_start = np.maximum.accumulate(np.where(starts, np.arange(len(data)), 0))
        steps[reading] = np.arange(len(data)) - run_start + 1
        step_name: Hashable = "step"
    else:
        steps = _step_values(data, step)
        step_name = step
    step_values, step_of_line = np.unique(steps, return_inverse=True)
    if step is None or pd.api.types.is_integer_dtype(data[step].dtype):
        step_values = step_values.astype(np.int64)

    # Lines with step <= s are a prefix of every conversation's reading order when
    # steps never fall along it: each line's connections are then those it has in
    # the whole table, and running sums of the (unit, step) networks are the
    # networks accumulate makes from those lines.
    read_steps, read_conversation = steps[reading], conversation_ids[reading]
    falls = (read_steps[1:] < read_steps[:-1]) & (read_conversation[1:] == read_conversation[:-1])
    if falls.any():
        line = int(reading[1:][falls][0])
        raise ValueError(
            f"step column {step_name!r} is not in the order the networks read the lines "
            f"(order={order!r}): it falls at row {data.index[line]!r}, so the lines up to a "
            "step are not the first lines of their conversation; accumulate the networks "
            f"with order={step_name!r}, or sort the table")
    points = _group_points(data, networks, projection, axes, keys, unit, len(first_lines),
                           conversation_ids, walk, step_of_line, len(step_values),
                           group_of_line[first_lines])
    return _fitted_paths(data, projection, axes, by_columns, first_lines, group_of_line,
                         step_name, step_values, points, time,
                         dict(max_degree=max_degree, degree=degree, criterion=criterion,
                              basis=basis))


def _group_points(data: pd.DataFrame, networks: Networks, projection: Projection,
                  axes: list[int], keys: _KeyCodes, unit: np.ndarray, n_units: int,
                  conversation_ids: np.ndarray, walk: np.ndarray, step_of_line: np.ndarray,
                  n_steps: int, unit_key: np.ndarray) -> tuple[np.ndarray, ...]:
    """Every group's mean position after every step at which it has lines:
    (group number, step number, positions (n, 2), unit counts), by step."""
    settings = networks.settings
    binary = settings.get("binary", True)
    codes = _code_matrix(data, networks.codes, binary)
    pair_of_line, pairs = pd.factorize(unit * n_steps + step_of_line, sort=True)
    pair_networks = _engine.accumulate_networks(
        codes, walk, conversation_ids, pair_of_line.astype(np.int64), len(pairs),
        settings.get("model", "response"), settings.get("window") or 0,
        float(settings.get("alpha", 0.3)))
    pair_unit, pair_step = pairs // n_steps, pairs % n_steps

    group_of_unit, _ = pd.factorize(unit_key, sort=True)
    by_group = np.argsort(group_of_unit, kind="stable")
    members = np.split(by_group, np.flatnonzero(np.diff(group_of_unit[by_group])) + 1)
    running = np.zeros((n_units, pair_networks.shape[1]))
    position = np.zeros((n_units, 2))
    seen = np.zeros(n_units, dtype=bool)
    groups, step_numbers, means, counts = [], [], [], []
    by_step = np.argsort(pair_step, kind="stable")
    bounds = np.searchsorted(pair_step[by_step], np.arange(n_steps + 1))
    for k in range(n_steps):
        rows = by_step[bounds[k]:bounds[k + 1]]
        moved = pair_unit[rows]
        running[moved] += pair_networks[rows]
        placed = running[moved]
        if settings.get("normalized"):  # as the projected networks were made
            placed = normalization.normalize_networks(placed)
        position[moved] = projection.transform(placed)[:, axes]
        seen[moved] = True
        for g in np.unique(group_of_unit[moved]):
            present = members[g][seen[members[g]]]
            groups.append(g)
            step_numbers.append(k)
            means.append(position[present].mean(axis=0))
            counts.append(len(present))
    return (np.array(groups, dtype=np.int64), np.array(step_numbers, dtype=np.int64),
            np.array(means).reshape(-1, 2), np.array(counts, dtype=np.int64))


def _fitted_paths(data: pd.DataFrame, projection: Projection, axes: list[int], by: list,
                  first_lines: np.ndarray, group_of_line: np.ndarray, step_name: Hashable,
                  step_values: np.ndarray, points: tuple[np.ndarray, ...], time: str,
                  fitting: dict) -> Paths:
    names = [projection.names[a] for a in axes]
    columns = [*by, step_name, *names, "t", "n_units"]
    clash = sorted({str(c) for c in columns if columns.count(c) > 1})
    if clash:
        raise ValueError(f"the points table would have two columns named {clash[0]!r}: rename "
                         "the by or step column")
    group, step_number, position, count = points
    order = np.lexsort((step_number, group))
    group, step_number, position, count = (group[order], step_number[order], position[order],
                                           count[order])
    # The groups' keys, numbered as in _group_points (sorted).
    unit_key = group_of_line[first_lines]
    _, first_unit = np.unique(pd.factorize(unit_key, sort=True)[0], return_index=True)
    key_table = data[by].iloc[first_lines[first_unit]].reset_index(drop=True)
    keys = [tuple(row) if len(by) > 1 else row[0] for row in key_table.itertuples(index=False)]

    first, last = step_values[0], step_values[-1]
    starts = np.searchsorted(group, np.arange(len(keys) + 1))
    degree = fitting["degree"]
    needed = _points_needed(degree)
    short = [keys[g] for g in range(len(keys)) if starts[g + 1] - starts[g] < needed]
    if short:
        raise ValueError(
            f"{len(short)} group(s) have fewer than the {needed} points (steps with lines) a "
            f"curve needs{'' if degree is None else f' of degree {degree}'}: "
            f"{listing(short)}; drop their lines from data first")
    curves, times = {}, np.empty(len(group))
    for g, key in enumerate(keys):
        rows = slice(starts[g], starts[g + 1])
        steps = step_values[step_number[rows]]
        t = (steps - first) / (last - first) if time == "scaled" else None
        curve = _fit(np.array(position[rows]), t, names, **fitting)
        curve.steps = steps
        curves[key] = curve
        times[rows] = curve.t
    table = key_table.iloc[group].reset_index(drop=True)
    table[step_name] = step_values[step_number]
    for j, name in enumerate(names):
        table[name] = position[:, j]
    table["t"] = times
    table["n_units"] = count
    return Paths(table, curves, names, by, step_name, time, projection)
