"""What every figure of :mod:`drem.plot` shares: matplotlib itself (imported
here, with the error that names the extra), the group colours and axis labels
(from ``_style``, which the report shares), new Axes and legends."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

try:
    import matplotlib
except ImportError as _error:  # pragma: no cover - exercised by a test with matplotlib hidden
    raise ImportError("drem.plot draws with matplotlib, which is not installed; "
                      "install the extra: pip install 'drem[plot]'") from _error

from ._style import PALETTE, axis_label
from ._validation import ArgumentError

__all__ = ["PALETTE", "new_axes", "group_colors", "axis_label", "place_legend"]

# Legends with more entries than this go outside the Axes, where they hide nothing.
_LEGEND_INSIDE = 6


def new_axes(ax: Any) -> Any:
    """`ax`, or the Axes of a new figure."""
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.figure().add_subplot()


def _palette(n: int) -> list:
    """n distinct colours: the palette, or past its length a colour map's."""
    if n <= len(PALETTE):
        return list(PALETTE)
    cmap = matplotlib.colormaps["tab20" if n <= 20 else "turbo"]
    return [matplotlib.colors.to_hex(c) for c in cmap(np.linspace(0, 1, n) if n > 20
                                                      else np.arange(n) / 20 + 0.025)]


def group_colors(groups: Sequence[Any], colors: Any) -> dict:
    """One colour per group: from `colors` (a sequence in group order, a single
    colour, or a mapping group -> colour), else from the palette (a colour map
    for many groups, so that no two share a colour)."""
    if colors is None:
        colors = _palette(len(groups))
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


def place_legend(ax: Any, title: str = "", **kwargs: Any) -> Any:
    """The Axes' legend of every labelled artist: inside where it fits best, or
    outside on the right when it is long (it would cover the data)."""
    handles, labels = ax.get_legend_handles_labels()
    if not handles:
        return None
    style = {"fontsize": "small", "framealpha": 0.9, **kwargs}
    if len(handles) > _LEGEND_INSIDE:
        legend = ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0,
                           **style)
    else:
        legend = ax.legend(loc="best", **style)
    if title:
        legend.set_title(title, prop={"size": "small"})
    return legend
