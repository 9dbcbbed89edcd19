"""drem: network models of coded discourse data.

The analysis layer turns a coded table into a study: :func:`accumulate` builds
unit networks (:class:`Networks`), :func:`project` places them in a space of a
few axes (:class:`Projection`), :func:`compare` compares groups of units (and
:func:`omnibus` tests several at once),
:func:`paths` follows groups of units through that space over time as fitted
curves (:class:`Paths`, :class:`Curve`, :func:`fit_curve`), and
:func:`nested_codes` finds codes nested in other codes; :func:`study` runs
them all on a coded table (:class:`Study`: its summary, figure and interactive
report). ``drem.plot`` draws
them (matplotlib, the optional extra ``drem[plot]``): it is imported on first use
(``import drem.plot``, ``from drem import plot`` or ``drem.plot``), never by
``import drem``. A bad argument raises :class:`ArgumentError`, which is both a
ValueError and a TypeError; :data:`MODELS` lists the ways a line's connections
are formed.

The six kernel submodules are those of the extension module ``_drem`` (the same
objects): ``adjacency``, ``normalization``, ``modeling``, ``door``,
``trajectory`` and ``nesting``.
"""

import sys as _sys
from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

# Re-exported by name ("x as x"), so that type checkers see them through
# `from drem import ...` whatever they make of the computed __all__ below.
from _drem import adjacency as adjacency
from _drem import door as door
from _drem import modeling as modeling
from _drem import nesting as nesting
from _drem import normalization as normalization
from _drem import trajectory as trajectory

from ._comparison import compare
from ._curves import Curve, fit_curve
from ._models import MODELS
from ._nested import NestedCodes, nested_codes
from ._accumulate import accumulate
from ._networks import Networks
from ._omnibus import omnibus
from ._paths import Paths, TurnLags, paths
from ._projection import Projection, project
from ._study import Study, study
from ._validation import ArgumentError

_KERNEL_SUBMODULES = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]
__all__ = [*_KERNEL_SUBMODULES, "accumulate", "Networks", "project", "Projection", "compare",
           "omnibus", "nested_codes", "NestedCodes", "paths", "Paths", "fit_curve", "Curve",
           "TurnLags", "study", "Study", "ArgumentError", "MODELS"]

try:
    __version__ = _version("drem")
except _PackageNotFoundError:  # running from a source tree without metadata
    __version__ = "0+unknown"

# `import drem.adjacency` and `from drem.modeling import group_stats` work too.
for _name in _KERNEL_SUBMODULES:
    _sys.modules[f"{__name__}.{_name}"] = globals()[_name]
del _name


def __getattr__(name: str):
    # drem.plot on first use: importing drem never imports matplotlib; likewise
    # DistributedNetworks, which imports Dask.
    import importlib

    if name == "plot":
        return importlib.import_module(f"{__name__}.plot")
    if name in ("DistributedNetworks", "DistributedProjection"):
        return getattr(importlib.import_module(f"{__name__}._distributed"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
