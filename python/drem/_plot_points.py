"""Units in a projection: :func:`drem.plot.points`, with each group's mean and
its confidence box, and (``networks=True``) each group's mean network drawn
under its units at the projection's fitted node positions."""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
from matplotlib.patches import Rectangle

from _drem import modeling

from ._columns import sorted_values, unit_column
from ._plot_networks import draw_network, layout_of
from ._plot_style import PALETTE, axis_label, group_colors, new_axes, place_legend
from ._projection import Projection
from ._validation import ArgumentError, check_bool, check_int, check_real

__all__ = ["points"]


def points(projection: Projection, by: Hashable | None = None, *, ax: Any = None,
           ci: bool = True, axes: tuple[int | str, int | str] = (0, 1), conf_level: float = 0.95,
           colors: Sequence[Any] | Mapping[Any, Any] | None = None, n_loadings: int = 1,
           size: float = 18, alpha: float = 0.5, networks: bool = False, top: int | None = 10,
           **kwargs: Any) -> Any:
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
    networks : bool, default False
        Also draw each group's mean network (without groups, the mean network)
        under its units, in the group's colour, at the projection's fitted node
        positions (:attr:`drem.Projection.nodes`) and on one scale: a group's
        network lies over its mean point, its edges pulling towards the codes
        that place it there. The networks are the rows the projection was
        fitted on (normalised when it normalised them). The Axes then span the
        nodes too; the units, drawn over the networks, stay in view at their
        own scale in an inset.
    top : int or None, default 10
        With ``networks``: the strongest edges drawn per network (None: all).
    **kwargs
        Passed on to matplotlib's ``Axes.scatter`` for the units (``marker``,
        ``edgecolors``, ...).

    Returns
    -------
    matplotlib.axes.Axes
        One scatter collection per group (label ``"<group> (n=<units>)"``), and
        with ``ci`` one mean marker and one box (a Rectangle patch) per group.
        Axis labels name the axis, its share of the variance and the connections
        loading most on either end. With ``networks``, before those: one
        LineCollection of edges per group, then one scatter collection of the
        code nodes (label ``"_nodes"``); the inset is ``ax.child_axes[0]``.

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
    ci, networks = check_bool("ci", ci), check_bool("networks", networks)
    top = check_int("top", top, low=0, none=True, what="a number of edges >= 0 or None")
    h, v = (projection.axis_position(a, "axes") for a in axes)
    xy = projection.coords[:, [h, v]]
    by = projection.by if by is None else unit_column(projection.units, "by", by)
    groups = _groups(projection.units, by, colors)
    style = {"s": size, "alpha": alpha, "linewidths": 0, **kwargs}
    ax = new_axes(ax)
    if networks:
        _draw_mean_networks(ax, projection, (h, v), by, groups, top)
    _draw_units(ax, xy, groups, style, ci, conf_level, labelled=True)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(axis_label(projection, h, n_loadings))
    ax.set_ylabel(axis_label(projection, v, n_loadings))
    place_legend(ax, f"means, {conf_level:.0%} CI" if ci and by is not None else "")
    if networks:
        _inset_of_units(ax, xy, groups, style, ci, conf_level)
    return ax


class _Group:
    """The units of one group: its name, rows, colour, and whether it has a mean."""

    def __init__(self, name: Any, rows: np.ndarray, color: Any, has_mean: bool) -> None:
        self.name, self.rows, self.color, self.has_mean = name, rows, color, has_mean


def _groups(units: pd.DataFrame, by: Hashable | None, colors: Any) -> list[_Group]:
    """The groups of `by` (sorted, one colour each), or every unit in one group."""
    if by is None:
        return [_Group("units", np.arange(len(units)), PALETTE[0], False)]
    column = units[by]
    _warn_missing_groups(column, by)
    values = column.to_numpy()
    names = sorted_values(list(pd.unique(column.dropna())), "by", by)
    palette = group_colors(names, colors)
    return [_Group(g, np.flatnonzero(values == g), palette[g], True) for g in names]


def _draw_units(ax: Any, xy: np.ndarray, groups: list, style: dict, ci: bool,
                conf_level: float, labelled: bool) -> None:
    """Each group's units, and with `ci` its mean with its confidence box."""
    for group in groups:
        rows = xy[group.rows]
        label = f"{group.name} (n={len(rows)})" if labelled else "_units"
        ax.scatter(rows[:, 0], rows[:, 1], color=group.color, label=label, zorder=2, **style)
        if ci and group.has_mean and len(rows):
            (mx, lo_x, hi_x), (my, lo_y, hi_y) = modeling.mean_ci(rows, conf_level=conf_level)
            if np.all(np.isfinite([lo_x, hi_x, lo_y, hi_y])):
                ax.add_patch(Rectangle((lo_x, lo_y), hi_x - lo_x, hi_y - lo_y,
                                       facecolor=group.color, alpha=0.3, edgecolor=group.color,
                                       linewidth=1.5, zorder=3))
            ax.plot([mx], [my], "o", markersize=8, color=group.color, markeredgecolor="black",
                    zorder=4)


def _draw_mean_networks(ax: Any, projection: Projection, axes: tuple[int, int],
                        by: Hashable | None, groups: list, top: int | None) -> None:
    """Each group's mean network (of the rows as projected) at the fitted nodes,
    on one scale, faint enough for the units to show over them; the nodes once."""
    codes = list(projection.networks.codes)
    layout = layout_of(codes, projection=projection, axes=axes)
    rows = projection._weights(projection.networks.values)
    means = [rows[group.rows].mean(axis=0) for group in groups]
    scale = max((float(np.nanmax(np.abs(m))) for m in means if len(m)), default=1.0) or 1.0
    for group, mean in zip(groups, means):
        draw_network(ax, codes, mean, layout, top=top, colors=(group.color, group.color),
                     width=6.0, scale=scale, nodes=False, edge_alpha=0.55)
    draw_network(ax, codes, np.mean(means, axis=0), layout, top=0, nodes=True)


def _inset_of_units(ax: Any, xy: np.ndarray, groups: list, style: dict, ci: bool,
                    conf_level: float) -> Any:
    """The units at their own scale in an inset, in the corner of the Axes that
    covers the fewest nodes, with the region it shows marked."""
    inset = ax.inset_axes(_free_corner(ax), zorder=6)
    _draw_units(inset, xy, groups, style, ci, conf_level, labelled=False)
    inset.tick_params(labelsize="x-small")
    inset.set_facecolor((1, 1, 1, 0.92))
    ax.indicate_inset_zoom(inset, edgecolor="0.4")
    return inset


def _free_corner(ax: Any) -> list[float]:
    """The Axes-relative bounds of the corner (a third of the width, two fifths of
    the height) that holds the fewest nodes."""
    to_axes = ax.transData + ax.transAxes.inverted()
    marks = np.vstack([to_axes.transform(c.get_offsets()) for c in ax.collections
                       if c.get_label() == "_nodes"] or [np.zeros((0, 2))])
    # Room is left on the inset's left and below it for its own tick labels.
    corners = [[0.07, 0.56, 0.32, 0.4], [0.66, 0.56, 0.32, 0.4], [0.07, 0.08, 0.32, 0.4],
               [0.66, 0.08, 0.32, 0.4]]

    def crowding(corner: list[float]) -> int:
        x0, y0, w, h = corner
        inside = (marks[:, 0] > x0 - 0.05) & (marks[:, 0] < x0 + w + 0.05) \
            & (marks[:, 1] > y0 - 0.05) & (marks[:, 1] < y0 + h + 0.05)
        return int(inside.sum())

    return min(corners, key=crowding)


def _warn_missing_groups(column: pd.Series, by: Hashable) -> None:
    """A UserWarning naming how many units are not drawn for want of a group."""
    missing = int(column.isna().sum())
    if missing:
        warnings.warn(f"{missing} unit(s) have no value in by column {by!r} and are not drawn; "
                      "fill the column (or leave those units out with networks.select) to show "
                      "them", UserWarning, stacklevel=4)
