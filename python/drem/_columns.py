"""Checks of the column arguments the analysis layer takes, with errors that say
which argument and column are wrong and what the data holds instead."""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd


def hashable_values(column: pd.Series) -> Any:
    """What factorises fastest: Python-stored strings as their object array."""
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype) and dtype.storage == "python":
        return column.to_numpy()
    return column


def column_list(argument: str, value: object) -> list:
    """A column name, or a list or tuple of them, as a list."""
    if isinstance(value, (list, tuple)):
        names = list(value)
    elif isinstance(value, Hashable) and value is not None:
        names = [value]
    else:
        raise TypeError(f"{argument} must be a column name or a list of column names, "
                        f"got {type(value).__name__}")
    if not names:
        raise ValueError(f"{argument} must name at least one column")
    return names


def listing(items: Sequence, what: str = "values", limit: int = 10) -> str:
    """The first `limit` items, repr'd, for an error message."""
    shown = ", ".join(repr(item) for item in items[:limit])
    return shown + (f", ... ({len(items)} {what})" if len(items) > limit else "")


def require_columns(data: pd.DataFrame, columns: Mapping[str, list]) -> None:
    """KeyError for the first named column that `data` does not have, naming the
    argument it came from; TypeError for a name that matches several columns."""
    for argument, names in columns.items():
        for name in names:
            if name not in data.columns:
                raise KeyError(f"{argument} column {name!r} not in data; columns are: "
                               f"{listing(data.columns, 'columns', 20)}")
            if not data.columns.is_unique and isinstance(data[name], pd.DataFrame):
                raise ValueError(f"{argument} column {name!r} appears more than once in data")


def two_groups(units: pd.DataFrame, by: Hashable, groups: object) -> tuple[tuple, tuple]:
    """The two groups of units that column `by` of a unit table splits off:
    ((a, b), (rows of a, rows of b)). Without `groups`, the column's two values, sorted."""
    if by not in units.columns:
        raise KeyError(f"by column {by!r} not in the unit table; columns are: "
                       f"{listing(units.columns, 'columns', 20)}")
    # One pass numbers the values (NA as -1); the groups are read off the numbers.
    codes, uniques = pd.factorize(hashable_values(units[by]))
    missing = int(np.count_nonzero(codes < 0))
    if missing:
        raise ValueError(f"by column {by!r} has {missing} unit(s) without a value (NaN/None/NA)")
    present = list(uniques)
    if groups is None:
        if len(present) != 2:
            raise ValueError(f"by column {by!r} has {len(present)} group(s) "
                             f"({listing(sorted(present))}); exactly two groups are "
                             "needed: pass groups=(a, b)")
        pair = tuple(sorted(present))
    else:
        if isinstance(groups, (str, bytes)) or not isinstance(groups, (list, tuple)) \
                or len(groups) != 2:
            raise ValueError(f"groups must be a pair (a, b) of values of {by!r}, got {groups!r}")
        pair = tuple(groups)
        for group in pair:
            if group not in present:
                raise ValueError(f"group {group!r} not in by column {by!r}; its values are: "
                                 f"{listing(present)}")
        if pair[0] == pair[1]:
            raise ValueError(f"groups must be two different values of {by!r}, got {groups!r}")
    return pair, tuple(np.flatnonzero(codes == present.index(group)) for group in pair)
