"""Groups of units followed through a projection over time: :func:`paths`,
:class:`Paths`, and how two groups' paths compare (:class:`TurnLags`)."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any, Union

import numpy as np
import pandas as pd

from _drem import normalization, trajectory

from . import _engine, _formatting
from ._columns import column_list, listing, require_columns, require_frame
from ._curves import Curve, check_fitting, check_lags, fitted_curve, points_needed
from ._lines import KeyCodes, code_matrix, conversation_ids, sorted_groups, walk_order
from ._networks import Networks
from ._projection import Projection
from ._validation import ArgumentError, check_choice, check_column_name, check_int

__all__ = ["paths", "Paths", "TurnLags", "TIMES", "MAX_TURN_LAG"]

#: How :func:`paths` places the steps on the curves' time scale.
TIMES = ("scaled", "even")
#: The largest ``max_lag`` of :meth:`Paths.turn_lags` (2 * max_lag + 1 lags must
#: fit a 32-bit count).
MAX_TURN_LAG = 2**30 - 1

Columns = Union[Hashable, Sequence[Hashable]]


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

    def __init__(self, *, a: Any, b: Any, table: pd.DataFrame, best_lag: int,
                 min_mean_distance: float) -> None:
        if not isinstance(table, pd.DataFrame) \
                or list(table.columns) != ["mean_distance", "valid_count"]:
            raise ArgumentError("table must be a DataFrame of columns 'mean_distance' and "
                                "'valid_count', indexed by lag")
        self.a = a
        self.b = b
        self.table = table
        self.best_lag = int(best_lag)
        self.min_mean_distance = float(min_mean_distance)

    @classmethod
    def _from_sweep(cls, a: Any, b: Any, sweep: dict) -> TurnLags:
        """The kernel's sweep_signed_turn_lags result, labelled."""
        table = pd.DataFrame({"mean_distance": sweep["mean_distances"],
                              "valid_count": sweep["valid_counts"].astype(np.int64)},
                             index=pd.Index(sweep["lags"].astype(np.int64), name="lag"))
        return cls(a=a, b=b, table=table, best_lag=sweep["best_lag"],
                   min_mean_distance=sweep["min_mean_distance"])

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

    def __init__(self, *, points: pd.DataFrame, curves: dict, names: list, by: list,
                 step: Hashable, time: str, projection: Projection) -> None:
        if not isinstance(projection, Projection):
            raise ArgumentError(f"projection must be drem.Projection, got "
                                f"{type(projection).__name__}")
        missing = [c for c in [*by, step, *names] if c not in points.columns]
        if missing:
            raise ArgumentError(f"points must hold the by, step and axis columns; "
                                f"{missing[0]!r} is not there")
        if not all(isinstance(curve, Curve) for curve in curves.values()):
            raise ArgumentError("curves must map each group to a drem.Curve")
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

    def as_text(self) -> str:
        """A short summary: each group's curve and where it starts and ends.

        Returns
        -------
        str
        """
        return _formatting.paths_text(self)

    def _repr_html_(self) -> str:
        return _formatting.paths_html(self)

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
        num = check_int("num", num, low=2)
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
        values = check_lags(np.linspace(0.0, 0.5, 26) if lags is None else lags)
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
        max_lag = check_int("max_lag", max_lag, 1, MAX_TURN_LAG,
                            what=f"a whole number of steps from 1 to {MAX_TURN_LAG}")
        first, second = self.curve(a), self.curve(b)
        sweep = trajectory.sweep_signed_turn_lags(first.points, second.points,
                                                  np.array(first.steps, dtype=np.float64),
                                                  np.array(second.steps, dtype=np.float64),
                                                  max_lag=int(max_lag))
        return TurnLags._from_sweep(a, b, sweep)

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
                raise ArgumentError(f"there are {len(self.groups)} groups "
                                 f"({listing(self.groups)}); name two: compare(a, b)")
            a, b = self.groups
        elif a is None or b is None:
            raise ArgumentError("compare needs both groups a and b, or neither")
        return {"distance": self.distance(a, b), "lagged": self.lagged_distances(a, b, lags),
                "turn_lags": self.turn_lags(a, b, max_lag)}


def _axis_positions(projection: Projection, dims: object) -> list[int]:
    names = projection.names
    if isinstance(dims, (str, bytes)) or not isinstance(dims, (list, tuple)) or len(dims) != 2:
        raise ArgumentError(f"dims must be a pair of axes (positions or names of {names}), "
                            f"got {dims!r}")
    positions = []
    for axis in dims:
        if isinstance(axis, str) and axis not in names:
            raise ArgumentError(f"dims: {axis!r} is not an axis of the projection (positions "
                                f"0 to {len(names) - 1} or names {names})")
        positions.append(projection.axis_position(axis, "dims"))
    if positions[0] == positions[1]:
        raise ArgumentError(f"dims must be two different axes, got {dims!r}")
    return positions


def _step_values(data: pd.DataFrame, step: Hashable) -> np.ndarray:
    column = data[step]
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype) \
            or pd.api.types.is_complex_dtype(dtype):
        raise ArgumentError(f"step column {step!r} must be numeric (turn, line or time "
                            f"numbers), got dtype {dtype}")
    values = column.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        raise ArgumentError(f"step column {step!r} has {int(bad.sum())} missing or infinite "
                            "value(s); fill them or drop those rows first")
    if len(values) and not np.isfinite(values.max() - values.min()):
        raise ArgumentError(f"step column {step!r} spans more than the largest float "
                            f"({values.min():g} to {values.max():g}); rescale it")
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
    require_frame("data", data, dask_hint="paths follows every unit step by step in memory; "
                  "pass the lines of the units wanted, computed (data.compute())")
    if not isinstance(projection, Projection):
        raise ArgumentError(f"projection must be drem.Projection (from drem.project), got "
                            f"{type(projection).__name__}")
    networks = projection.networks
    settings = networks.settings
    by_columns = column_list("by", by)
    conversation = settings.get("conversation")
    conversation_columns = [] if conversation is None else column_list("conversation", conversation)
    order = settings.get("order")
    if step is None:
        step = order
    else:
        check_column_name("step", step)
    check_choice("time", time, TIMES)
    check_fitting(max_degree, degree, criterion, basis)
    axes = _axis_positions(projection, dims)
    require_columns(data, {"codes": networks.codes, "units": networks.unit_columns,
                           "conversation": conversation_columns,
                           "order": [] if order is None else [order], "by": by_columns,
                           "step": [] if step is None else [step]})

    keys = KeyCodes(data)
    unit, first_lines = sorted_groups(keys, networks.unit_columns)
    group_of_line, _ = keys.combined("by", by_columns)
    varies = group_of_line != group_of_line[first_lines][unit]
    if varies.any():
        line = int(np.flatnonzero(varies)[0])
        raise ArgumentError(f"by {by!r} varies within unit "
                         f"{tuple(data[networks.unit_columns].iloc[line])!r}: the groups must be "
                         "columns constant within every unit (a condition, or the unit columns)")
    conversation_of_line = conversation_ids(keys, conversation_columns, len(data))
    walk = walk_order(keys, conversation_of_line, order)
    reading = walk if len(walk) else np.arange(len(data))
    if step is None:  # each line's position in its conversation, as read
        steps = np.empty(len(data))
        read_conversation = conversation_of_line[reading]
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
    read_steps, read_conversation = steps[reading], conversation_of_line[reading]
    falls = (read_steps[1:] < read_steps[:-1]) & (read_conversation[1:] == read_conversation[:-1])
    if falls.any():
        line = int(reading[1:][falls][0])
        raise ArgumentError(
            f"step column {step_name!r} is not in the order the networks read the lines "
            f"(order={order!r}): it falls at row {data.index[line]!r}, so the lines up to a "
            "step are not the first lines of their conversation; accumulate the networks "
            f"with order={step_name!r}, or sort the table")
    points = _group_points(data, networks, projection, axes, keys, unit, len(first_lines),
                           conversation_of_line, walk, step_of_line, len(step_values),
                           group_of_line[first_lines])
    return _fitted_paths(data, projection, axes, by_columns, first_lines, group_of_line,
                         step_name, step_values, points, time,
                         dict(max_degree=max_degree, degree=degree, criterion=criterion,
                              basis=basis))


def _group_points(data: pd.DataFrame, networks: Networks, projection: Projection,
                  axes: list[int], keys: KeyCodes, unit: np.ndarray, n_units: int,
                  conversation_of_line: np.ndarray, walk: np.ndarray, step_of_line: np.ndarray,
                  n_steps: int, unit_key: np.ndarray) -> tuple[np.ndarray, ...]:
    """Every group's mean position after every step at which it has lines:
    (group number, step number, positions (n, 2), unit counts), by step."""
    settings = networks.settings
    binary = settings.get("binary", True)
    codes = code_matrix(data, networks.codes, binary)
    pair_of_line, pairs = pd.factorize(unit * n_steps + step_of_line, sort=True)
    pair_networks = _engine.accumulate_networks(
        codes, walk, conversation_of_line, pair_of_line.astype(np.int64), len(pairs),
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
        raise ArgumentError(f"the points table would have two columns named {clash[0]!r}: "
                            "rename the by or step column")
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
    needed = points_needed(degree)
    short = [keys[g] for g in range(len(keys)) if starts[g + 1] - starts[g] < needed]
    if short:
        raise ArgumentError(
            f"{len(short)} group(s) have fewer than the {needed} points (steps with lines) a "
            f"curve needs{'' if degree is None else f' of degree {degree}'}: "
            f"{listing(short)}; drop their lines from data first")
    curves, times = {}, np.empty(len(group))
    for g, key in enumerate(keys):
        rows = slice(starts[g], starts[g + 1])
        steps = step_values[step_number[rows]]
        t = (steps - first) / (last - first) if time == "scaled" else None
        curve = fitted_curve(np.array(position[rows]), t, names, **fitting)
        curve.steps = steps
        curves[key] = curve
        times[rows] = curve.t
    table = key_table.iloc[group].reset_index(drop=True)
    table[step_name] = step_values[step_number]
    for j, name in enumerate(names):
        table[name] = position[:, j]
    table["t"] = times
    table["n_units"] = count
    return Paths(points=table, curves=curves, names=names, by=by, step=step_name, time=time,
                 projection=projection)
