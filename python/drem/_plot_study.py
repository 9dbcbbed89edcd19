"""A whole study in one matplotlib figure (:meth:`drem.Study.figure`): the units
with the groups' mean networks in the projection's space, the groups' paths,
each group's mean network and two groups' difference, on one scale."""

from __future__ import annotations

from typing import Any

import matplotlib.pyplot as plt

from ._plot_networks import common_scale, difference, network
from ._plot_paths import paths as draw_paths
from ._plot_points import points
from ._validation import ArgumentError

__all__ = ["study_figure"]

# Panels of one network per row, below the units.
_COLUMNS = 3
# The strongest edges drawn in each network.
_TOP = 8


def study_figure(study: Any, **kwargs: Any) -> Any:
    """See :meth:`drem.Study.figure`."""
    space = study.projection
    if len(space.names) < 2:
        raise ArgumentError("figure draws two axes; the study has one (dims >= 2)")
    by = study.settings["by"]
    groups = study.groups
    networks = [(g, g) for g in groups] if groups else [(None, "all units")]
    panels = len(networks) + (len(groups) == 2)
    rows = -(-panels // _COLUMNS)
    options = {"figsize": (17, 6.3 + 4.9 * rows), "layout": "constrained", **kwargs}
    fig = plt.figure(**options)
    grid = fig.add_gridspec(1 + rows, _COLUMNS, height_ratios=[1.25] + [1] * rows)
    top_span = slice(0, 2) if study.paths is not None else slice(0, _COLUMNS)
    level = f"{study.conf_level:.0%}"
    ax = points(space, by=by, ax=fig.add_subplot(grid[0, top_span]), networks=True, top=_TOP)
    ax.set_title(("Units, group means (" + level + " CI boxes) and their mean networks"
                  if groups else "Units and their mean network")
                 + ", nodes placed where they explain the points (inset: the units up close)",
                 fontsize="medium")
    if study.paths is not None:
        ax = points(space, by=by, ax=fig.add_subplot(grid[0, 2]), alpha=0.25)
        draw_paths(study.paths, ax=ax)
        ax.set_title(f"Each group's mean path over {study.paths.step}", fontsize="medium")
    # The networks as projected (normalised), all on one scale.
    normalized = study.networks.normalized()
    scale = common_scale(normalized, by=by if groups else None)
    for k, (group, title) in enumerate(networks):
        ax = fig.add_subplot(grid[1 + k // _COLUMNS, k % _COLUMNS])
        network(normalized, by=by if groups else None, group=group, top=_TOP, projection=space,
                scale=scale, ax=ax)
        points(space, by=by if groups else None, ax=ax, ci=bool(groups), alpha=0.15, size=8,
               n_loadings=0)
        if ax.get_legend() is not None:
            ax.get_legend().remove()
        if not groups:
            ax.set_title("Mean network of all units", fontsize="medium")
    if len(groups) == 2:
        k = len(networks)
        ax = difference(normalized, by=by, groups=groups, top=10, projection=space,
                        ax=fig.add_subplot(grid[1 + k // _COLUMNS, k % _COLUMNS]))
        ax.set_title(f"{groups[1]} − {groups[0]}: why the groups lie apart", fontsize="medium")
    return fig
