"""Networks drawn on code nodes: :func:`drem.plot.network`, :func:`drem.plot.difference`,
and the mean networks :func:`drem.plot.points` draws under the units.

Nodes lie on a circle, at given positions, or at a projection's fitted node
positions (:attr:`drem.Projection.nodes`), in the projection's own space: there
a network's edges pull towards the codes that place its units where they lie.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from matplotlib.collections import LineCollection, PolyCollection
from matplotlib.colors import to_rgba
from matplotlib.lines import Line2D

from _drem import adjacency

from ._columns import sorted_values, two_groups, unit_column
from ._networks import Networks
from ._nodes import centroid_weights, connection_ends
from ._plot_style import PALETTE, group_colors, new_axes
from ._projection import Projection
from ._validation import ArgumentError, check_int, check_real

__all__ = ["network", "difference", "common_scale", "Layout", "layout_of", "draw_network",
           "group_means"]

# Node marker areas (points^2): on a circle, and in a projection's space the
# smallest and the added area of a code that carries all of a network's weight.
_NODE_SIZE = 70
_NODE_SMALLEST, _NODE_SPREAD = 25, 600


@dataclass(frozen=True)
class Layout:
    """Where the nodes go: positions (codes x 2), and whether they lie in a
    projection's space (drawn over its axes) or on a figure of their own."""

    positions: np.ndarray
    in_space: bool


def _circle(n: int) -> np.ndarray:
    """n points on the unit circle, clockwise from the top."""
    angles = np.pi / 2 - 2 * np.pi * np.arange(n) / max(n, 1)
    return np.column_stack([np.cos(angles), np.sin(angles)])


def layout_of(codes: list, positions: Any = None, projection: Any = None,
              axes: Sequence[int | str] = (0, 1)) -> Layout:
    """The nodes of `codes`: at a projection's fitted positions on two of its axes,
    at given positions, or on a circle."""
    if projection is not None:
        if positions is not None:
            raise ArgumentError("give positions or projection, not both: with a projection "
                                "the nodes lie at its fitted positions (projection.nodes)")
        if not isinstance(projection, Projection):
            raise ArgumentError(f"projection must be a drem.Projection, got "
                                f"{type(projection).__name__}")
        if [str(c) for c in projection.networks.codes] != [str(c) for c in codes]:
            raise ArgumentError(f"projection has other codes ({projection.networks.codes}) than "
                                f"the network ({codes})")
        h, v = (projection.axis_position(a, "axes") for a in axes)
        return Layout(projection.nodes.to_numpy()[:, [h, v]], True)
    if positions is None:
        return Layout(_circle(len(codes)), False)
    if isinstance(positions, Mapping):
        missing = [c for c in codes if c not in positions]
        if missing:
            raise ArgumentError(f"positions has no position for code {missing[0]!r}")
        positions = [positions[c] for c in codes]
    xy = np.asarray(positions, dtype=np.float64)
    if xy.shape != (len(codes), 2):
        raise ArgumentError(f"positions must give an (x, y) pair for each of the {len(codes)} "
                            f"codes, got shape {xy.shape}")
    return Layout(xy, False)


def _strongest(weights: np.ndarray, top: int | None) -> np.ndarray:
    """The connections drawn: non-zero, the `top` strongest, weakest first (so
    that the strongest are drawn last, on top)."""
    magnitude = np.where(np.isfinite(weights), np.abs(weights), 0.0)
    order = np.argsort(-magnitude, kind="stable")
    return order[magnitude[order] > 0][:top][::-1]


def draw_network(ax: Any, codes: list, weights: np.ndarray, layout: Layout, *,
                 top: int | None = None, colors: tuple[Any, Any] = (PALETTE[0], PALETTE[1]),
                 width: float = 8.0, scale: float | None = None, nodes: bool = True,
                 edge_alpha: float = 1.0, edge_style: dict | None = None) -> LineCollection:
    """Edges of `weights` (|w| sets width and shade, relative to `scale` or the
    strongest edge; colors[0] for w > 0, colors[1] for w < 0), the strongest
    `top` only, and with `nodes` the labelled code nodes (one scatter collection)."""
    top = check_int("top", top, low=0, none=True, what="a number of edges >= 0 or None")
    xy = layout.positions
    pairs = connection_ends(len(codes), len(weights))
    directed = len(weights) == len(codes) ** 2
    # A self-connection has no edge to draw (its weight shows in the node's size).
    order = [k for k in _strongest(weights, top) if pairs[0, k] != pairs[1, k]]
    magnitude = np.abs(weights[order])
    reference = scale if scale is not None else (magnitude.max() if len(order) else 1.0)
    share = np.clip(magnitude / reference, 0.0, 1.0) if reference > 0 else np.zeros(len(order))
    rgba = np.array([to_rgba(colors[0] if weights[k] > 0 else colors[1])
                     for k in order]).reshape(-1, 4)
    rgba[:, 3] = (0.2 + 0.75 * share) * edge_alpha
    segments = [xy[pairs[:, k]] for k in order]
    if directed:
        segments = _beside(segments, xy)
    edges = LineCollection(segments, linewidths=0.5 + width * share,
                           colors=rgba, capstyle="round", zorder=1, **(edge_style or {}))
    ax.add_collection(edges, autolim=True)
    if nodes:
        _draw_nodes(ax, codes, weights, layout)
    if directed and segments:
        ax.add_collection(_arrowheads(segments, rgba, xy), autolim=False)
    if not layout.in_space:
        _frame_the_circle(ax, xy)
    else:
        ax.autoscale_view()
    return edges


def _span(xy: np.ndarray) -> float:
    """The nodes' extent, the unit of every offset drawn around them."""
    return max(float(np.ptp(xy, axis=0).max()) if len(xy) else 1.0, 1e-12)


def _beside(segments: list, xy: np.ndarray) -> list:
    """Directed edges moved a little to the right of their direction and ended
    short of the response's node: a > b and b > a run side by side, each with
    room for its arrowhead."""
    span = _span(xy)
    moved = []
    for start, end in segments:
        along = end - start
        length = np.hypot(*along) or 1.0
        unit = along / length
        right = np.array([unit[1], -unit[0]]) * 0.012 * span
        moved.append(np.array([start + right + unit * 0.03 * span,
                               end + right - unit * 0.05 * span]))
    return moved


def _arrowheads(segments: list, rgba: np.ndarray, xy: np.ndarray) -> PolyCollection:
    """A small triangle at the response end of each directed edge, in its colour."""
    size = 0.035 * _span(xy)
    triangles = []
    for start, end in segments:
        along = end - start
        unit = along / (np.hypot(*along) or 1.0)
        side = np.array([-unit[1], unit[0]]) * size * 0.45
        tip = end + unit * size * 0.6
        triangles.append([tip, end - unit * size * 0.4 + side, end - unit * size * 0.4 - side])
    return PolyCollection(triangles, facecolors=rgba, edgecolors="none", zorder=2)


def _draw_nodes(ax: Any, codes: list, weights: np.ndarray, layout: Layout) -> None:
    """The code nodes, one scatter collection (sized by each code's share of the
    network's weight in a projection's space), and their names beside them."""
    xy = layout.positions
    if layout.in_space:
        share = centroid_weights(np.abs(np.nan_to_num(weights))[None, :], len(codes))[0]
        sizes = _NODE_SMALLEST + _NODE_SPREAD * np.nan_to_num(share) * 2
    else:
        sizes = np.full(len(codes), _NODE_SIZE)
    ax.scatter(xy[:, 0], xy[:, 1], s=sizes, color="white", edgecolors="0.25", linewidths=1,
               zorder=3, label="_nodes")
    centre = xy.mean(axis=0)
    span = _span(xy)
    for (px, py), name in _node_names(xy, codes, span):
        dx, dy = px - centre[0], py - centre[1]
        norm = np.hypot(dx, dy) or 1.0
        offset = 0.05 * span
        ha = "left" if dx / norm > 0.3 else "right" if dx / norm < -0.3 else "center"
        va = "bottom" if dy / norm > 0.3 else "top" if dy / norm < -0.3 else "center"
        ax.text(px + offset * dx / norm, py + offset * dy / norm, name, ha=ha, va=va,
                fontsize="medium", zorder=4)
    if layout.in_space:
        ax.margins(0.15)  # room for the names of the outermost nodes


def _node_names(xy: np.ndarray, codes: list, span: float) -> list:
    """One name per node position: codes that lie at one place (duplicate codes
    do) share a label, "Summary / Recap", instead of printing over each other."""
    places: list = []
    for position, code in zip(xy, codes):
        for place in places:
            if np.allclose(place[0], position, rtol=0, atol=1e-9 * span):
                place[1].append(str(code))
                break
        else:
            places.append((position, [str(code)]))
    return [(tuple(position), " / ".join(names)) for position, names in places]


def _frame_the_circle(ax: Any, xy: np.ndarray) -> None:
    """A network on its own: equal axes around the nodes, room for their names, no frame."""
    span = _span(xy)
    margin = 0.35 * span
    ax.set_xlim(xy[:, 0].min() - margin, xy[:, 0].max() + margin)
    ax.set_ylim(xy[:, 1].min() - 0.15 * span, xy[:, 1].max() + 0.15 * span)
    ax.set_aspect("equal")
    ax.axis("off")


def group_means(values: np.ndarray, units: pd.DataFrame, by: Hashable,
                groups: Sequence[Any] | None = None) -> dict:
    """Each group's mean network (groups: the sorted values of `by`, or those given)."""
    column = units[by]
    if groups is None:
        groups = sorted_values(list(pd.unique(column.dropna())), "by", by)
    return {g: values[(column == g).to_numpy(dtype=bool, na_value=False)].mean(axis=0)
            for g in groups}


def common_scale(networks: Networks, by: Hashable | None = None) -> float:
    """The strongest connection of the mean networks of the groups of `by` (or of
    the mean network): pass it as ``scale`` to every panel that draws one of
    them, so that equal edges look equal across panels.

    Parameters
    ----------
    networks : Networks
        The values as the panels draw them (``networks.normalized()``, say).
    by : column name, optional
        The column whose groups' mean networks are drawn.

    Returns
    -------
    float

    Examples
    --------
    >>> import drem, drem.plot
    >>> from drem.data import load_coded_table
    >>> data = load_coded_table()
    >>> nets = drem.accumulate(data, list(data.columns[4:]), ["conversation", "speaker"],
    ...                        conversation="conversation", order="turn").normalized()
    >>> round(drem.plot.common_scale(nets, by="condition"), 3)
    0.338
    """
    _require_networks(networks)
    if by is None:
        means = [networks.values.mean(axis=0)]
    else:
        means = list(group_means(networks.values, networks.units,
                                 unit_column(networks.units, "by", by)).values())
    largest = max((np.nanmax(np.abs(m)) for m in means if m.size), default=0.0)
    return float(largest) if largest > 0 else 1.0


def _require_networks(networks: object) -> None:
    if not isinstance(networks, Networks):
        raise ArgumentError(f"networks must be drem.Networks (from drem.accumulate), got "
                            f"{type(networks).__name__}")


def _mean_network(networks: Networks, by: Hashable | None, group: Any) -> tuple[np.ndarray, str]:
    if by is None:
        if group is not None:
            raise ArgumentError("group needs by: the column whose value it is")
        return networks.values.mean(axis=0), "mean network"
    if group is None:
        raise ArgumentError(f"by={by!r} needs group: the value of {by!r} whose units to average")
    by = unit_column(networks.units, "by", by)
    rows = (networks.units[by] == group).to_numpy(dtype=bool, na_value=False)
    if not rows.any():
        raise ArgumentError(f"group {group!r} not in by column {by!r}; its values are: "
                            f"{', '.join(map(repr, pd.unique(networks.units[by])))}")
    return networks.values[rows].mean(axis=0), f"{group}: mean network"


def _group_color(networks: Networks, by: Hashable, group: Any) -> Any:
    """The colour :func:`drem.plot.points` gives a group: by its place among the
    column's sorted values."""
    groups = sorted_values(list(pd.unique(networks.units[by].dropna())), "by", by)
    return group_colors(groups, None)[group]


def _connection_vector(x: Any, codes: Any) -> tuple[np.ndarray, list]:
    if codes is None:
        raise ArgumentError("a connection vector needs codes: the code names of its nodes")
    codes = list(codes)
    k = len(codes) * (len(codes) - 1) // 2
    if not isinstance(x, pd.Series) and np.size(x) == len(codes) ** 2:
        k = len(codes) ** 2  # directed: ordered pairs at a + k*b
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


def _scale(scale: object) -> float | None:
    return check_real("scale", scale, 0, None, closed="neither", none=True,
                      what="a positive number (the value drawn at full width) or None")


def network(x: Networks | Any, codes: Sequence[Hashable] | None = None, *, ax: Any = None,
            by: Hashable | None = None, group: Any = None, projection: Projection | None = None,
            axes: Sequence[int | str] = (0, 1), top: int | None = None, positions: Any = None,
            color: Any = None, negative_color: Any = None, width: float = 8.0,
            scale: float | None = None, title: str | None = None, **kwargs: Any) -> Any:
    """Draw a network on its code nodes, edges as wide and dark as they are strong.

    Parameters
    ----------
    x : Networks or array_like or pandas.Series
        Networks: their mean network, over all units or over the units of one
        ``group`` of ``by`` (the values as they are: pass
        ``networks.normalized()`` to average normalised networks). Otherwise one
        value per connection, in upper-triangle order (as
        :func:`drem.adjacency.connection_names` lists them; a Series indexed by
        those names is reordered), with ``codes``. Directed networks (or a
        vector of codes² values, ordered pairs at ``a + k*b``) are drawn with
        arrows from ground to response, the two directions of a pair side by
        side; self-connections show only in the nodes' sizes.
    codes : sequence of str, optional
        The code names, for a connection vector ``x``.
    ax : matplotlib Axes, optional
        Where to draw; default a new figure.
    by, group : optional
        With Networks: draw the mean of the units whose ``by`` column equals
        ``group``, by default in the colour :func:`points` gives that group.
    projection : Projection, optional
        Draw the network in this projection's space: nodes at its fitted
        positions (:attr:`drem.Projection.nodes`) on two of its ``axes``, over
        the Axes' own scales, so that it lies over the points :func:`points`
        draws there (a group's mean network over its mean point); each node as
        large as its code's share of the network's weight. Without it the nodes
        lie on a circle (or at ``positions``), on a frameless figure.
    axes : pair of int or str, default (0, 1)
        With ``projection``: the axes drawn, as for :func:`points`.
    top : int, optional
        Draw only the ``top`` strongest edges (by magnitude); default all edges
        that are not 0.
    positions : array_like (codes, 2) or mapping code -> (x, y), optional
        Node positions; default: on a circle, clockwise from the top, in code order.
    color, negative_color : optional
        Colour of positive edges (default the group's colour, or the first
        palette colour) and of negative ones (default the second).
    width : float, default 8
        Line width added to 0.5 for an edge at full strength; the others in
        proportion.
    scale : float, optional
        The value drawn at full width and shade; default this network's
        strongest edge. Give several panels one scale (:func:`common_scale`) to
        compare them by eye.
    title : str, optional
        Default: says whose mean network it is, or none for a vector.
    **kwargs
        Passed on to matplotlib's ``LineCollection`` of the edges (``linestyles``,
        ``alpha``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        ``ax.collections[0]`` holds the edges (a LineCollection, one segment per
        edge), ``ax.collections[1]`` the nodes (one scatter collection, offsets
        at the node positions), and for directed networks
        ``ax.collections[2]`` the arrowheads; ``ax.texts`` the code names.

    Raises
    ------
    TypeError
        A connection vector without ``codes``.
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        ``group`` without ``by`` (or the reverse), a group without units, a vector
        of the wrong length, positions of the wrong shape or with a projection,
        a projection of other codes, ``top`` below 0, ``scale`` not positive.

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
        if color is None and by is not None:
            color = _group_color(x, by, group)
    else:
        if by is not None or group is not None:
            raise ArgumentError("by and group need Networks, not a connection vector")
        weights, names = _connection_vector(x, codes)
        default_title = None
    layout = layout_of(names, positions, projection, axes)
    ax = new_axes(ax)
    draw_network(ax, names, weights, layout, top=top,
                 colors=(PALETTE[0] if color is None else color,
                         PALETTE[1] if negative_color is None else negative_color),
                 width=width, scale=_scale(scale), edge_style=kwargs)
    title = default_title if title is None else title
    if title:
        ax.set_title(title + (f" ({top} strongest connections)" if top is not None and title
                              is default_title else ""), fontsize="medium")
    return ax


def difference(networks: Networks, by: Hashable, groups: Sequence[Any] | None = None, *,
               ax: Any = None, projection: Projection | None = None,
               axes: Sequence[int | str] = (0, 1), top: int | None = None,
               positions: Any = None, colors: Sequence[Any] | None = None, width: float = 8.0,
               scale: float | None = None, **kwargs: Any) -> Any:
    """Draw the difference of two groups' mean networks, coloured by which is stronger.

    The network ``mean(b) - mean(a)`` for ``groups=(a, b)``: an edge in the
    colour of ``b`` where the connection is stronger in ``b``, in the colour of
    ``a`` where it is stronger in ``a``, as wide and dark as the difference is
    large. In a projection's space it shows why the two groups lie apart:
    ``b``'s edges pull towards the codes on ``b``'s side.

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
    projection, axes : optional
        Draw in a projection's space, as for :func:`network`.
    top : int, optional
        Only the ``top`` largest differences.
    positions : optional
        Node positions, as for :func:`network`.
    colors : pair, optional
        Colours of ``a`` and ``b``; default the colours :func:`points` gives the
        two groups.
    width, scale : optional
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
    _require_networks(networks)
    (a, b), (rows_a, rows_b) = two_groups(networks.units, by, groups)
    weights = networks.values[rows_b].mean(axis=0) - networks.values[rows_a].mean(axis=0)
    if colors is None:
        palette = {g: _group_color(networks, by, g) for g in (a, b)}
    else:
        palette = group_colors([a, b], colors)
    layout = layout_of(list(networks.codes), positions, projection, axes)
    ax = new_axes(ax)
    draw_network(ax, list(networks.codes), weights, layout, top=top,
                 colors=(palette[b], palette[a]), width=width, scale=_scale(scale),
                 edge_style=kwargs)
    handles = [Line2D([], [], color=palette[g], linewidth=4, label=f"stronger in {g}")
               for g in (a, b)]
    if layout.in_space:
        ax.legend(handles=handles, loc="best", fontsize="small", framealpha=0.9)
    else:
        ax.legend(handles=handles, loc="lower center", bbox_to_anchor=(0.5, -0.12), ncol=2,
                  fontsize="small", frameon=False)
    ax.set_title(f"{b} − {a}" + (f" ({top} largest differences)" if top is not None else ""),
                 fontsize="medium")
    return ax
