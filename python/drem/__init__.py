"""drem: numerics for network models of coded discourse data.

The six submodules are those of the extension module ``_drem`` (the same
objects): ``adjacency``, ``normalization``, ``modeling``, ``door``,
``trajectory`` and ``nesting``.
"""

import sys as _sys
from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from _drem import adjacency, door, modeling, nesting, normalization, trajectory

__all__ = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]

try:
    __version__ = _version("drem")
except _PackageNotFoundError:  # running from a source tree without metadata
    __version__ = "0+unknown"

# `import drem.adjacency` and `from drem.modeling import group_stats` work too.
for _name in __all__:
    _sys.modules[f"{__name__}.{_name}"] = globals()[_name]
del _name
