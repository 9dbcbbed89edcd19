"""Groups' paths over time: :func:`drem.plot.paths`."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from matplotlib.patches import FancyArrowPatch
from matplotlib.patheffects import withStroke

from ._paths import Paths
from ._plot_networks import layout_of, draw_network
from ._plot_style import axis_label, group_colors, new_axes, place_legend
from ._validation import ArgumentError, check_bool, check_int

__all__ = ["paths"]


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
          linewidth: float = 2.2, size: float = 3.0, nodes: bool = False,
          **kwargs: Any) -> Any:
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
    palette = group_colors(paths.groups, colors)
    drawn = paths.groups if groups is None else list(groups)
    curves = {g: paths.curve(g) for g in drawn}
    ax = new_axes(ax)
    if check_bool("nodes", nodes):
        codes = list(paths.projection.networks.codes)
        layout = layout_of(codes, projection=paths.projection, axes=paths.names)
        draw_network(ax, codes, np.ones(len(paths.projection.networks.connections)), layout,
                     top=0)
    # Lengths and directions are measured on axes scaled to the drawn extent, so
    # that "evenly along the path" and "beside the path" hold on the figure.
    extent = np.vstack([np.zeros((0, 2))] + [c.positions(num).to_numpy() for c in curves.values()]
                       + [c.points for c in curves.values()])
    span = np.ptp(extent, axis=0) if len(extent) else np.ones(2)
    span[~(span > 0)] = 1.0
    labels_of_paths: list = []
    for group, curve in curves.items():
        color = palette[group]
        name = ", ".join(map(str, group)) if isinstance(group, tuple) else str(group)
        grid = curve.positions(num)
        times, xy = grid.index.to_numpy(), grid.to_numpy()
        ax.plot(xy[:, 0], xy[:, 1], **{"color": color, "linewidth": linewidth,
                                        "label": f"{name} path", "solid_capstyle": "round",
                                        "zorder": 5, **kwargs})
        if points:
            ax.plot(curve.points[:, 0], curve.points[:, 1], "o", markersize=size, color=color,
                    alpha=0.45, markeredgewidth=0, zorder=4, label="_raw points")
        length = np.r_[0.0, np.cumsum(np.hypot(*(np.diff(xy, axis=0) / span).T))]
        velocity = curve.derivatives(times)[["vx", "vy"]].to_numpy()
        _draw_arrows(ax, xy, velocity, length, span, n_arrows, color, linewidth)
        picked = _labelled_steps(curve, times, length, n_labels, chosen)
        labels_of_paths.append(_label_steps(ax, curve, picked, span, color, paths.step))
    if chosen is None:  # steps the user named are all kept
        _drop_overlapping(ax, [label for labels in labels_of_paths for label in labels])
    for labels, (group, curve) in zip(labels_of_paths, curves.items()):
        _mark_steps(ax, [label.point for label in labels if label.kept], palette[group])
    projection = paths.projection
    if not ax.get_xlabel():
        ax.set_xlabel(axis_label(projection, projection.names.index(paths.names[0]), 1))
    if not ax.get_ylabel():
        ax.set_ylabel(axis_label(projection, projection.names.index(paths.names[1]), 1))
    old = ax.get_legend()
    place_legend(ax, old.get_title().get_text() if old is not None else "")
    return ax


def _draw_arrows(ax: Any, xy: np.ndarray, velocity: np.ndarray, length: np.ndarray,
                 span: np.ndarray, count: int, color: Any, linewidth: float) -> None:
    """Arrowheads at the middles of `count` equal stretches of a path's length,
    pointing the way it runs."""
    for k in _along(length, (np.arange(count) + 0.5) / max(count, 1)):
        direction = velocity[k] / span
        if not np.hypot(*direction) > 0:
            continue
        tail = xy[k] - 1e-3 * velocity[k] / np.hypot(*direction)
        ax.add_patch(FancyArrowPatch(tail, xy[k], arrowstyle="-|>,head_length=0.6,head_width=0.3",
                                     color=color, mutation_scale=6 * linewidth, linewidth=0,
                                     shrinkA=0, shrinkB=0, zorder=6))


def _labelled_steps(curve: Any, times: np.ndarray, length: np.ndarray, count: int,
                    chosen: list | None) -> np.ndarray:
    """The positions of a curve's points to label: the steps chosen, or `count`
    steps nearest even places along its length (the first and last among them)."""
    steps = _steps(curve)
    if chosen is not None:
        return np.flatnonzero(np.isin(steps, chosen))
    places = times[_along(length, np.linspace(0, 1, count))] if count > 1 else times[:count]
    return np.unique([np.argmin(np.abs(curve.t - t)) for t in places]).astype(int)


def _steps(curve: Any) -> np.ndarray:
    return curve.steps if curve.steps is not None else np.arange(1, len(curve.t) + 1)


@dataclass
class _StepLabel:
    """A step's number beside a group's point, and how much it matters (the ends
    of a path first: they say where it starts and where it arrives)."""

    text: Any
    point: np.ndarray
    priority: int
    kept: bool = True


def _label_steps(ax: Any, curve: Any, picked: np.ndarray, span: np.ndarray, color: Any,
                 step_name: Any) -> list[_StepLabel]:
    """The picked steps' numbers, each on the left of the way the path runs, the
    first named by the step column."""
    steps = _steps(curve)
    heading = curve.derivatives(curve.t[picked])[["vx", "vy"]].to_numpy() / span
    labels = []
    for j, k in enumerate(picked):
        px, py = curve.points[k]
        hx, hy = heading[j]
        norm = np.hypot(hx, hy)
        nx, ny = (-hy / norm, hx / norm) if norm > 0 else (0.0, 1.0)  # left of travel
        text = _step_text(steps[k])
        if j == 0:
            text = f"{step_name} {text}"
        artist = ax.annotate(
            text, (px, py), xytext=(8 * nx, 8 * ny), textcoords="offset points",
            ha="left" if nx > 0.3 else "right" if nx < -0.3 else "center",
            va="bottom" if ny > 0.3 else "top" if ny < -0.3 else "center",
            color=color, fontsize="small", fontweight="bold", zorder=7,
            path_effects=[withStroke(linewidth=2.5, foreground="white")])
        labels.append(_StepLabel(artist, curve.points[k], 0 if j in (0, len(picked) - 1) else 1))
    return labels


def _mark_steps(ax: Any, points: list, color: Any) -> None:
    """Marks on a group's points at its labelled steps: where the fitted curve
    smooths them away, the mark shows where the group was."""
    if points:
        at = np.array(points)
        ax.plot(at[:, 0], at[:, 1], "o", markersize=5, markerfacecolor="white",
                markeredgecolor=color, markeredgewidth=1.5, zorder=6, label="_step marks")


def _drop_overlapping(ax: Any, labels: list[_StepLabel]) -> None:
    """Removes each step label that would overlap one kept before it, the paths'
    ends before the steps between. Needs a canvas that can measure text (Agg and
    the other raster and vector backends can); without one every label stays."""
    get_renderer = getattr(ax.figure.canvas, "get_renderer", None)
    if get_renderer is None or len(labels) < 2:
        return
    ax.autoscale_view()  # where the labels will be drawn
    renderer = get_renderer()
    kept: list = []
    for label in sorted(labels, key=lambda label: label.priority):
        box = label.text.get_window_extent(renderer).expanded(1.15, 1.3)
        if any(box.overlaps(other) for other in kept):
            label.text.remove()
            label.kept = False
        else:
            kept.append(box)
