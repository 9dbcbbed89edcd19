"""Figures of a study: units in a projection, networks on code nodes, two groups'
difference, groups' paths over time.

Every function draws into the Axes ``ax`` (a keyword argument; a new figure
when None) and returns it, so figures are composed and styled with matplotlib
as usual::

    import drem.plot            # or: from drem import plot

    ax = drem.plot.points(projection, networks=True)
    drem.plot.network(networks, by="condition", group="scaffold", projection=projection)
    drem.plot.difference(networks, by="condition", projection=projection)
    drem.plot.paths(drem.paths(data, projection, by="condition"), ax=ax)

With ``projection=`` networks are drawn in the projection's space, their nodes at
its fitted positions (:attr:`drem.Projection.nodes`), so that they lie over the
units they explain.

matplotlib is the optional extra ``drem[plot]``; importing this module imports it,
``import drem`` does not.
"""

# First: without matplotlib it raises the ImportError that names the extra.
from ._plot_style import PALETTE  # isort: skip

from ._plot_networks import common_scale, difference, network
from ._plot_paths import paths
from ._plot_points import points

__all__ = ["points", "network", "difference", "paths", "common_scale", "PALETTE"]
