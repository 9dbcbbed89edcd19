"""Figures of a study: units in a projection, networks on code nodes, two groups'
difference, groups' paths over time.

Every function draws into the Axes ``ax`` (a new figure when None) and returns
it, so figures are composed and styled with matplotlib as usual::

    import drem.plot            # or: from drem import plot

    ax = drem.plot.points(projection)
    drem.plot.network(networks, by="condition", group="scaffold")
    drem.plot.difference(networks, by="condition")
    drem.plot.paths(drem.paths(data, projection, by="condition"), ax=ax)

matplotlib is the optional extra ``drem[plot]``; importing this module imports it,
``import drem`` does not.
"""

from ._plotting import PALETTE, difference, network, paths, points

__all__ = ["points", "network", "difference", "paths", "PALETTE"]
