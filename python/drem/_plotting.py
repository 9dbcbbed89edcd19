"""The figures of :mod:`drem.plot`: units in a projection, networks on code
nodes, two groups' difference, groups' paths over time. Only this module
imports matplotlib."""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

try:
    import matplotlib
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch, Rectangle
    from matplotlib.patheffects import withStroke
except ImportError as _error:  # pragma: no cover - exercised by a test with matplotlib hidden
    raise ImportError("drem.plot draws with matplotlib, which is not installed; "
                      "install the extra: pip install 'drem[plot]'") from _error

from _drem import adjacency, modeling

from ._columns import sorted_values, two_groups, unit_column
from ._networks import Networks
from ._paths import Paths
from ._projection import Projection
from ._validation import ArgumentError, check_bool, check_int, check_real

__all__ = ["points", "network", "difference", "paths", "PALETTE"]

#: Group colours, in group order (the groups of a column sorted, or as given).
PALETTE = ("#1f77b4", "#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
           "#a6761d", "#666666")


def _axes(ax: Any) -> Any:
    """`ax`, or the Axes of a new figure."""
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.figure().add_subplot()


def _group_colors(groups: Sequence[Any], colors: Any) -> dict:
    """One colour per group: from `colors` (a sequence in group order, or a mapping
    group -> colour), else from the palette."""
    if colors is None:
        colors = PALETTE
    if isinstance(colors, Mapping):
        missing = [g for g in groups if g not in colors]
        if missing:
            raise ArgumentError(f"colors has no colour for group {missing[0]!r}")
        return {g: colors[g] for g in groups}
    if isinstance(colors, str):
        colors = [colors]
    colors = list(colors)
    if not colors:
        raise ArgumentError("colors must hold at least one colour (a sequence in group order "
                            "or a mapping group -> colour), got an empty sequence")
    return {g: colors[k % len(colors)] for k, g in enumerate(groups)}


# ---------------------------------------------------------------------------
# Units in a projection


def _axis_label(projection: Projection, axis: int, n_loadings: int) -> str:
    """'SVD1 (26.5%): +Claim & Challenge / −Summary & Recap': the axis, its share of
    the variance, and the connections loading most on its positive and negative side."""
    share = projection.explained[axis]
    label = projection.names[axis] + (f" ({share:.1%})" if np.isfinite(share) else "")
    if n_loadings > 0:
        loadings = projection.loadings_frame().iloc[:, axis]
        high = loadings[loadings > 0].nlargest(n_loadings)
        low = loadings[loadings < 0].nsmallest(n_loadings)
        sides = [", ".join(f"{sign}{name}" for name in side.index)
                 for sign, side in (("+", high), ("−", low)) if len(side)]
        label += ": " + " / ".join(sides)
    return label


def points(projection: Projection, by: Hashable | None = None, *, ax: Any = None,
           ci: bool = True, axes: tuple[int | str, int | str] = (0, 1), conf_level: float = 0.95,
           colors: Sequence[Any] | Mapping[Any, Any] | None = None, n_loadings: int = 1,
           size: float = 18, alpha: float = 0.5, **kwargs: Any) -> Any:
    """Draw the units of a projection, coloured by group, with each group's mean.

    Parameters
    ----------
    projection : Projection
        From :func:`drem.project`; needs at least two axes.
    by : column name, optional
        A column of ``projection.units`` whose values colour the units (sorted,
        one colour each). Default: the column the projection was fitted ``by``,
        if any; else every unit in one colour and no means.
    ax : matplotlib Axes, optional
        Where to draw; default a new figure.
    ci : bool, default True
        Draw each group's mean as a dot with its confidence box: the t interval
        of the mean on each axis (:func:`drem.modeling.mean_ci`).
    axes : pair of int or str, default (0, 1)
        The axes to draw, by position or name (horizontal, vertical).
    conf_level : float, default 0.95
        Confidence level of the boxes, in (0, 1).
    colors : sequence or mapping, optional
        Colours of the groups, in sorted group order or by group.
    n_loadings : int, default 1
        How many of each axis's largest loadings on either side its label
        names (``+`` the positive end, ``−`` the negative end); 0 for none.
    size, alpha : float
        Marker size and opacity of the units.
    **kwargs
        Passed on to matplotlib's ``Axes.scatter`` for the units (``marker``,
        ``edgecolors``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        One scatter collection per group (label ``"<group> (n=<units>)"``), and
        with ``ci`` one mean marker and one box (a Rectangle patch) per group.
        Axis labels name the axis, its share of the variance and the connections
        loading most on either end.

    Raises
    ------
    TypeError
        ``projection`` is not a Projection.
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        An axis that is not there, fewer than two axes, ``conf_level`` outside (0, 1).

    Examples
    --------
    >>> import drem, drem.plot
    >>> from drem.data import load_coded_table
    >>> data = load_coded_table()
    >>> nets = drem.accumulate(data, list(data.columns[4:]), ["conversation", "speaker"],
    ...                        conversation="conversation", order="turn")
    >>> ax = drem.plot.points(drem.project(nets, by="condition"))
    >>> [c.get_label() for c in ax.collections]
    ['control (n=48)', 'scaffold (n=48)']
    """
    if not isinstance(projection, Projection):
        raise ArgumentError(f"projection must be a drem.Projection (from drem.project), got "
                            f"{type(projection).__name__}")
    if len(projection.names) < 2:
        raise ArgumentError("points draws two axes; the projection has one (project with "
                            "dims >= 2)")
    conf_level = check_real("conf_level", conf_level, 0, 1, closed="neither")
    ci = check_bool("ci", ci)
    h, v = (projection.axis_position(a) for a in axes)
    xy = projection.coords[:, [h, v]]
    by = projection.by if by is None else unit_column(projection.units, "by", by)
    style = {"s": size, "alpha": alpha, "linewidths": 0, **kwargs}
    ax = _axes(ax)
    if by is None:
        ax.scatter(xy[:, 0], xy[:, 1], color=PALETTE[0], label=f"units (n={len(xy)})", **style)
    else:
        column = projection.units[by]
        _warn_missing_groups(column, by)
        values = column.to_numpy()
        groups = sorted_values(list(pd.unique(column.dropna())), "by", by)
        palette = _group_colors(groups, colors)
        for group in groups:
            rows = xy[values == group]
            color = palette[group]
            ax.scatter(rows[:, 0], rows[:, 1], color=color, label=f"{group} (n={len(rows)})",
                       **style)
            if ci and len(rows):
                (mx, lo_x, hi_x), (my, lo_y, hi_y) = modeling.mean_ci(rows, conf_level=conf_level)
                if np.all(np.isfinite([lo_x, hi_x, lo_y, hi_y])):
                    ax.add_patch(Rectangle((lo_x, lo_y), hi_x - lo_x, hi_y - lo_y, facecolor=color,
                                           alpha=0.3, edgecolor=color, linewidth=1.5, zorder=3))
                ax.plot([mx], [my], "o", markersize=8, color=color, markeredgecolor="black",
                        zorder=4)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(projection, h, n_loadings))
    ax.set_ylabel(_axis_label(projection, v, n_loadings))
    legend = ax.legend(loc="best", fontsize="small", framealpha=0.9)
    if ci and by is not None:
        legend.set_title(f"means, {conf_level:.0%} CI", prop={"size": "small"})
    return ax


def _warn_missing_groups(column: pd.Series, by: Hashable) -> None:
    """A UserWarning naming how many units are not drawn for want of a group."""
    missing = int(column.isna().sum())
    if missing:
        warnings.warn(f"{missing} unit(s) have no value in by column {by!r} and are not drawn; "
                      "fill the column (or leave those units out with networks.select) to show "
                      "them", UserWarning, stacklevel=3)


# ---------------------------------------------------------------------------
# Networks on code nodes


def _circle(n: int) -> np.ndarray:
    """n points on the unit circle, clockwise from the top."""
    angles = np.pi / 2 - 2 * np.pi * np.arange(n) / max(n, 1)
    return np.column_stack([np.cos(angles), np.sin(angles)])


def _positions(codes: list, positions: Any) -> np.ndarray:
    if positions is None:
        return _circle(len(codes))
    if isinstance(positions, Mapping):
        missing = [c for c in codes if c not in positions]
        if missing:
            raise ArgumentError(f"positions has no position for code {missing[0]!r}")
        positions = [positions[c] for c in codes]
    xy = np.asarray(positions, dtype=np.float64)
    if xy.shape != (len(codes), 2):
        raise ArgumentError(f"positions must give an (x, y) pair for each of the {len(codes)} codes, "
                         f"got shape {xy.shape}")
    return xy


def _mean_network(networks: Networks, by: Hashable | None, group: Any) -> tuple[np.ndarray, str]:
    if by is None:
        if group is not None:
            raise ArgumentError("group needs by: the column whose value it is")
        return networks.values.mean(axis=0), "mean network"
    if group is None:
        raise ArgumentError(f"by={by!r} needs group: the value of {by!r} whose units to average")
    units = networks.units
    if by not in units.columns:
        raise KeyError(f"by column {by!r} not in the unit table; columns are: "
                       f"{', '.join(map(repr, units.columns))}")
    rows = (units[by] == group).to_numpy()
    if not rows.any():
        raise ArgumentError(f"group {group!r} not in by column {by!r}; its values are: "
                         f"{', '.join(map(repr, pd.unique(units[by])))}")
    return networks.values[rows].mean(axis=0), f"{group}: mean network"


def _connection_vector(x: Any, codes: Any) -> tuple[np.ndarray, list]:
    if codes is None:
        raise ArgumentError("a connection vector needs codes: the code names of its nodes")
    codes = list(codes)
    k = len(codes) * (len(codes) - 1) // 2
    if isinstance(x, pd.Series):
        names = adjacency.connection_names([str(c) for c in codes])
        if set(x.index) != set(names):
            raise ArgumentError("the Series must be indexed by the connection names of codes "
                             f"({names[:2]}, ...)")
        x = x.reindex(names)
    weights = np.asarray(x, dtype=np.float64)
    if weights.ndim != 1 or len(weights) != k:
        raise ArgumentError(f"a network of {len(codes)} codes has {k} connections; x has shape "
                         f"{weights.shape}")
    return weights, codes


def _draw_network(ax: Any, codes: list, weights: np.ndarray, *, top: int | None,
                  positions: Any, colors: tuple[Any, Any], width: float,
                  node_color: Any, edge_style: dict) -> LineCollection:
    """Edges of `weights` (|w| sets width and shade; colors[0] for w > 0, colors[1]
    for w < 0), the strongest `top` only, over labelled code nodes."""
    xy = _positions(codes, positions)
    top = check_int("top", top, low=0, none=True, what="a number of edges >= 0 or None")
    pairs = adjacency.connection_indices(len(codes))
    magnitude = np.where(np.isfinite(weights), np.abs(weights), 0.0)
    order = np.argsort(-magnitude, kind="stable")
    order = order[magnitude[order] > 0][:top]
    order = order[::-1]  # the strongest drawn last, on top
    largest = magnitude[order].max() if len(order) else 1.0
    share = magnitude[order] / largest
    rgba = np.array([matplotlib.colors.to_rgba(colors[0] if weights[k] > 0 else colors[1])
                     for k in order]).reshape(-1, 4)
    rgba[:, 3] = 0.25 + 0.7 * share
    edges = LineCollection([xy[pairs[:, k]] for k in order], linewidths=0.5 + width * share,
                           colors=rgba, capstyle="round", zorder=1, **edge_style)
    ax.add_collection(edges)
    ax.scatter(xy[:, 0], xy[:, 1], s=70, color=node_color, edgecolors="0.3", linewidths=1,
               zorder=3)
    centre = xy.mean(axis=0)
    span = max(float(np.ptp(xy, axis=0).max()) if len(xy) else 1.0, 1e-12)
    for (px, py), name in zip(xy, codes):
        dx, dy = px - centre[0], py - centre[1]
        norm = np.hypot(dx, dy) or 1.0
        offset = 0.07 * span
        ha = "left" if dx / norm > 0.3 else "right" if dx / norm < -0.3 else "center"
        va = "bottom" if dy / norm > 0.3 else "top" if dy / norm < -0.3 else "center"
        ax.text(px + offset * dx / norm, py + offset * dy / norm, str(name), ha=ha, va=va,
                fontsize="medium", zorder=4)
    margin = 0.35 * span
    ax.set_xlim(xy[:, 0].min() - margin, xy[:, 0].max() + margin)
    ax.set_ylim(xy[:, 1].min() - 0.15 * span, xy[:, 1].max() + 0.15 * span)
    ax.set_aspect("equal")
    ax.axis("off")
    return edges


def network(x: Networks | Any, codes: Sequence[Hashable] | None = None, *, ax: Any = None,
            by: Hashable | None = None, group: Any = None, top: int | None = None,
            positions: Any = None, color: Any = None, negative_color: Any = None,
            width: float = 8.0, title: str | None = None, **kwargs: Any) -> Any:
    """Draw a network on its code nodes, edges as wide and dark as they are strong.

    Parameters
    ----------
    x : Networks or array_like or pandas.Series
        Networks: their mean network, over all units or over the units of one
        ``group`` of ``by`` (the values as they are: pass
        ``networks.normalized()`` to average normalised networks). Otherwise one
        value per connection, in upper-triangle order (as
        :func:`drem.adjacency.connection_names` lists them; a Series indexed by
        those names is reordered), with ``codes``.
    codes : sequence of str, optional
        The code names, for a connection vector ``x``.
    ax : matplotlib Axes, optional
        Where to draw; default a new figure.
    by, group : optional
        With Networks: draw the mean of the units whose ``by`` column equals
        ``group``.
    top : int, optional
        Draw only the ``top`` strongest edges (by magnitude); default all edges
        that are not 0.
    positions : array_like (codes, 2) or mapping code -> (x, y), optional
        Node positions; default: on a circle, clockwise from the top, in code order.
    color, negative_color : optional
        Colour of positive edges (default the first palette colour) and of
        negative ones (default the second).
    width : float, default 8
        Line width added to 0.5 for the strongest edge; the others in proportion.
    title : str, optional
        Default: says whose mean network it is, or none for a vector.
    **kwargs
        Passed on to matplotlib's ``LineCollection`` of the edges (``linestyles``,
        ``alpha``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        ``ax.collections[0]`` holds the edges (a LineCollection, one segment per
        edge), ``ax.collections[1]`` the nodes; ``ax.texts`` the code names.

    Raises
    ------
    TypeError
        A connection vector without ``codes``.
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        ``group`` without ``by`` (or the reverse), a group without units, a vector
        of the wrong length, positions of the wrong shape, ``top`` below 0.

    Examples
    --------
    >>> import drem.plot
    >>> ax = drem.plot.network([3.0, 0.0, 1.0], codes=["Claim", "Data", "Question"])
    >>> len(ax.collections[0].get_segments()), [t.get_text() for t in ax.texts]
    (2, ['Claim', 'Data', 'Question'])
    """
    if isinstance(x, Networks):
        if codes is not None:
            raise ArgumentError("codes is for a connection vector; Networks have their own")
        weights, default_title = _mean_network(x, by, group)
        names = list(x.codes)
    else:
        if by is not None or group is not None:
            raise ArgumentError("by and group need Networks, not a connection vector")
        weights, names = _connection_vector(x, codes)
        default_title = None
    ax = _axes(ax)
    _draw_network(ax, names, weights, top=top, positions=positions,
                  colors=(PALETTE[0] if color is None else color,
                          PALETTE[1] if negative_color is None else negative_color),
                  width=width, node_color="white", edge_style=kwargs)
    title = default_title if title is None else title
    if title:
        ax.set_title(title + (f" ({top} strongest connections)" if top is not None and title
                              is default_title else ""), fontsize="medium")
    return ax


def difference(networks: Networks, by: Hashable, groups: Sequence[Any] | None = None, *,
               ax: Any = None, top: int | None = None, positions: Any = None,
               colors: Sequence[Any] | None = None, width: float = 8.0, **kwargs: Any) -> Any:
    """Draw the difference of two groups' mean networks, coloured by which is stronger.

    The network ``mean(b) - mean(a)`` for ``groups=(a, b)``: an edge in the
    colour of ``b`` where the connection is stronger in ``b``, in the colour of
    ``a`` where it is stronger in ``a``, as wide and dark as the difference is
    large.

    Parameters
    ----------
    networks : Networks
        The values as they are: pass ``networks.normalized()`` to compare
        normalised networks.
    by : column name
        A column of ``networks.units`` that splits the units into the groups.
    groups : pair of values, optional
        ``(a, b)``; default the column's two values, sorted (as :func:`drem.compare`
        and :func:`drem.project` take them).
    ax : matplotlib Axes, optional
        Where to draw; default a new figure.
    top : int, optional
        Only the ``top`` largest differences.
    positions : optional
        Node positions, as for :func:`network`.
    colors : pair, optional
        Colours of ``a`` and ``b``; default the palette's first two, the colours
        :func:`points` gives the two groups.
    width : float, default 8
        As for :func:`network`.
    **kwargs
        Passed on to matplotlib's ``LineCollection`` of the edges.

    Returns
    -------
    matplotlib.axes.Axes
        Edges, nodes and labels as :func:`network` draws them, and a legend with
        one entry per group ("stronger in <group>").

    Raises
    ------
    TypeError
        ``networks`` is not Networks.
    KeyError, ValueError
        As :func:`drem.compare`: an unknown ``by``, not two groups.

    Examples
    --------
    >>> import drem, drem.plot
    >>> from drem.data import load_coded_table
    >>> data = load_coded_table()
    >>> nets = drem.accumulate(data, list(data.columns[4:]), ["conversation", "speaker"],
    ...                        conversation="conversation", order="turn")
    >>> ax = drem.plot.difference(nets.normalized(), by="condition", top=8)
    >>> len(ax.collections[0].get_segments()), [t.get_text() for t in ax.get_legend().get_texts()]
    (8, ['stronger in control', 'stronger in scaffold'])
    """
    if not isinstance(networks, Networks):
        raise ArgumentError(f"networks must be drem.Networks (from drem.accumulate), got "
                            f"{type(networks).__name__}")
    (a, b), (rows_a, rows_b) = two_groups(networks.units, by, groups)
    weights = networks.values[rows_b].mean(axis=0) - networks.values[rows_a].mean(axis=0)
    palette = _group_colors([a, b], colors)
    ax = _axes(ax)
    _draw_network(ax, list(networks.codes), weights, top=top, positions=positions,
                  colors=(palette[b], palette[a]), width=width, node_color="white",
                  edge_style=kwargs)
    handles = [Line2D([], [], color=palette[g], linewidth=4, label=f"stronger in {g}")
               for g in (a, b)]
    ax.legend(handles=handles, loc="lower center", bbox_to_anchor=(0.5, -0.12), ncol=2,
              fontsize="small", frameon=False)
    ax.set_title(f"{b} − {a}" + (f" ({top} largest differences)" if top is not None else ""),
                 fontsize="medium")
    return ax


# ---------------------------------------------------------------------------
# Paths over time


def _count(argument: str, value: object) -> int:
    return check_int(argument, value, low=0)


def _along(length: np.ndarray, shares: np.ndarray) -> np.ndarray:
    """Indices of the grid points at given shares of a path's length (`length`:
    running length from 0)."""
    total = length[-1]
    if total <= 0:
        return np.zeros(len(shares), dtype=np.int64)
    return np.minimum(np.searchsorted(length, shares * total), len(length) - 1)


def _step_text(value: Any) -> str:
    return f"{value:g}" if isinstance(value, (float, np.floating)) else str(value)


def paths(paths: Paths, *, ax: Any = None, groups: Sequence[Any] | None = None,
          colors: Sequence[Any] | Mapping[Any, Any] | None = None, points: bool = True,
          arrows: int = 3, labels: int | Sequence[Any] = 4, num: int = 200,
          linewidth: float = 2.2, size: float = 3.0, **kwargs: Any) -> Any:
    """Draw groups' fitted paths over time, with their direction and a few steps
    labelled, over their raw points.

    Each group's curve (:attr:`drem.Paths.curves`) is drawn as a line in the
    group's colour, with arrowheads pointing the way it travels and a few of its
    steps marked and numbered (the first as ``"<step column> <value>"``). Drawn
    into the Axes of :func:`points` for the same projection, the groups keep
    the colours :func:`points` gives them: both take the palette in sorted group
    order.

    Parameters
    ----------
    paths : Paths
        From :func:`drem.paths`.
    ax : matplotlib Axes, optional
        Where to draw (say the Axes :func:`points` returned); default a new figure.
    groups : sequence, optional
        The groups to draw (values of ``paths.by``, tuples for several columns);
        default all. A group keeps its colour whichever others are drawn.
    colors : sequence or mapping, optional
        Colours of the groups, in the order of ``paths.groups`` or by group.
    points : bool, default True
        Also draw each group's raw points (:attr:`drem.Paths.points`), small
        and faint.
    arrows : int, default 3
        Arrowheads per path, pointing the way it goes: at the middles of as many
        equal stretches of its length (between the step labels); 0 for none.
    labels : int or sequence, default 4
        A number of steps to label per path (the first and the last among them,
        the others evenly spaced along its length, each the group's step nearest
        that place), or the step values to label (those a group has).
    num : int, default 200
        Points on each drawn curve (at least 2).
    linewidth : float, default 2.2
        Width of the paths.
    size : float, default 3
        Marker size of the raw points.
    **kwargs
        Passed on to matplotlib's ``Axes.plot`` for the paths' lines
        (``linestyle``, ``alpha``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        Per group, in order: a line for the path (label ``"<group> path"``),
        with ``points`` a line of markers for the raw points (no legend entry),
        and with labels a line of markers at the labelled steps; the arrowheads
        are FancyArrowPatch patches and the step labels annotations in
        ``ax.texts``. Empty axis labels are set as :func:`points` sets them; the
        legend is redrawn with every labelled artist, keeping its title.

    Raises
    ------
    TypeError
        ``paths`` is not Paths, ``labels`` neither a number nor a sequence.
    KeyError
        A group in ``groups`` without a path.
    ValueError
        ``arrows`` or ``labels`` below 0, ``num`` below 2, a group with no
        colour in a mapping ``colors``.

    Examples
    --------
    >>> import drem, drem.plot
    >>> from drem.data import load_coded_table
    >>> data = load_coded_table()
    >>> nets = drem.accumulate(data, list(data.columns[4:]), ["conversation", "speaker"],
    ...                        conversation="conversation", order="turn")
    >>> space = drem.project(nets, by="condition")
    >>> ax = drem.plot.points(space)
    >>> ax = drem.plot.paths(drem.paths(data, space, "condition"), ax=ax)
    >>> [t.get_text() for t in ax.get_legend().get_texts()]
    ['control (n=48)', 'scaffold (n=48)', 'control path', 'scaffold path']
    >>> [t.get_text() for t in ax.texts][:4]
    ['turn 1', '9', '33', '48']
    """
    if not isinstance(paths, Paths):
        raise ArgumentError(f"paths must be drem.Paths (from drem.paths), got "
                        f"{type(paths).__name__}")
    n_arrows = _count("arrows", arrows)
    if isinstance(labels, (int, np.integer)) and not isinstance(labels, bool):
        n_labels, chosen = _count("labels", labels), None
    elif isinstance(labels, Sequence | np.ndarray) and not isinstance(labels, (str, bytes)):
        n_labels, chosen = 0, list(labels)
    else:
        raise ArgumentError(f"labels must be a number of steps or a sequence of steps to label, "
                        f"got {labels!r}")
    num = check_int("num", num, low=2)
    palette = _group_colors(paths.groups, colors)
    drawn = paths.groups if groups is None else list(groups)
    curves = {g: paths.curve(g) for g in drawn}
    ax = _axes(ax)
    # Lengths and directions are measured on axes scaled to the drawn extent, so
    # that "evenly along the path" and "beside the path" hold on the figure.
    extent = np.vstack([np.zeros((0, 2))] + [c.positions(num).to_numpy() for c in curves.values()]
                       + [c.points for c in curves.values()])
    span = np.ptp(extent, axis=0) if len(extent) else np.ones(2)
    span[~(span > 0)] = 1.0
    for group, curve in curves.items():
        color = palette[group]
        name = ", ".join(map(str, group)) if isinstance(group, tuple) else str(group)
        grid = curve.positions(num)
        times, xy = grid.index.to_numpy(), grid.to_numpy()
        velocity = curve.derivatives(times)[["vx", "vy"]].to_numpy()
        ax.plot(xy[:, 0], xy[:, 1], **{"color": color, "linewidth": linewidth,
                                        "label": f"{name} path", "solid_capstyle": "round",
                                        "zorder": 5, **kwargs})
        if points:
            ax.plot(curve.points[:, 0], curve.points[:, 1], "o", markersize=size, color=color,
                    alpha=0.45, markeredgewidth=0, zorder=4, label="_raw points")
        length = np.r_[0.0, np.cumsum(np.hypot(*(np.diff(xy, axis=0) / span).T))]
        for k in _along(length, (np.arange(n_arrows) + 0.5) / max(n_arrows, 1)):
            direction = velocity[k] / span
            if not np.hypot(*direction) > 0:
                continue
            tail = xy[k] - 1e-3 * velocity[k] / np.hypot(*direction)
            ax.add_patch(FancyArrowPatch(tail, xy[k], arrowstyle="-|>,head_length=0.6,head_width=0.3",
                                         color=color, mutation_scale=6 * linewidth, linewidth=0,
                                         shrinkA=0, shrinkB=0, zorder=6))
        steps = curve.steps if curve.steps is not None else np.arange(1, len(curve.t) + 1)
        if chosen is None:
            # The step nearest each place, found by time along the fitted grid.
            places = times[_along(length, np.linspace(0, 1, n_labels))] if n_labels > 1 else \
                times[:n_labels]
            picked = np.unique([np.argmin(np.abs(curve.t - t)) for t in places]).astype(int)
        else:
            picked = np.flatnonzero(np.isin(steps, chosen))
        if not len(picked):
            continue
        # Marks on the group's points at those steps (where the fitted curve
        # smooths them away, the mark shows where the group was).
        at = curve.points[picked]
        heading = curve.derivatives(curve.t[picked])[["vx", "vy"]].to_numpy() / span
        ax.plot(at[:, 0], at[:, 1], "o", markersize=5, markerfacecolor="white",
                markeredgecolor=color, markeredgewidth=1.5, zorder=6, label="_step marks")
        for j, (k, (px, py)) in enumerate(zip(picked, at)):
            hx, hy = heading[j]
            norm = np.hypot(hx, hy)
            nx, ny = (-hy / norm, hx / norm) if norm > 0 else (0.0, 1.0)  # left of travel
            text = _step_text(steps[k])
            if j == 0:
                text = f"{paths.step} {text}"
            ax.annotate(text, (px, py), xytext=(8 * nx, 8 * ny), textcoords="offset points",
                        ha="left" if nx > 0.3 else "right" if nx < -0.3 else "center",
                        va="bottom" if ny > 0.3 else "top" if ny < -0.3 else "center",
                        color=color, fontsize="small", fontweight="bold", zorder=7,
                        path_effects=[withStroke(linewidth=2.5, foreground="white")])
    projection = paths.projection
    if not ax.get_xlabel():
        ax.set_xlabel(_axis_label(projection, projection.names.index(paths.names[0]), 1))
    if not ax.get_ylabel():
        ax.set_ylabel(_axis_label(projection, projection.names.index(paths.names[1]), 1))
    old = ax.get_legend()
    title = old.get_title().get_text() if old is not None else ""
    if ax.get_legend_handles_labels()[0]:
        legend = ax.legend(loc="best", fontsize="small", framealpha=0.9)
        if title:
            legend.set_title(title, prop={"size": "small"})
    return ax
