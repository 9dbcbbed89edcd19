"""What the figures (``drem.plot``, matplotlib) and the interactive report
(Bokeh) share, without importing either: the group colours and the axis titles."""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["PALETTE", "axis_label"]

#: Group colours, in group order (the groups of a column sorted, or as given);
#: more groups than colours here take evenly spaced colours of a colour map.
PALETTE = ("#1f77b4", "#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
           "#a6761d", "#666666")


def axis_label(projection: Any, axis: int, n_loadings: int) -> str:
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
