"""Checks of the tables and column arguments the analysis layer takes, with
errors that say which argument and column are wrong and what the data holds
instead."""

from __future__ import annotations

import sys
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from ._validation import ArgumentError, check_column_name, describe


def is_dask_frame(data: object) -> bool:
    """Whether `data` is a Dask DataFrame; one can exist only once Dask is imported."""
    frames = sys.modules.get("dask.dataframe")
    return frames is not None and isinstance(data, frames.DataFrame)


def require_frame(argument: str, data: object, dask_hint: str | None = None) -> None:
    """ArgumentError unless `data` is a pandas DataFrame; for a Dask DataFrame the
    message says so and what to do (`dask_hint`, default: compute it)."""
    if isinstance(data, pd.DataFrame):
        return
    if is_dask_frame(data):
        hint = dask_hint or f"pass {argument}.compute() (the lines it needs) instead"
        raise ArgumentError(f"{argument} must be a pandas DataFrame, got a Dask DataFrame: {hint}")
    raise ArgumentError(f"{argument} must be a pandas DataFrame, got {type(data).__name__}")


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
        raise ArgumentError(f"{argument} must be a column name or a list of column names, "
                            f"got {type(value).__name__}")
    if not names:
        raise ArgumentError(f"{argument} must name at least one column")
    for name in names:
        if not isinstance(name, Hashable) or isinstance(name, (list, tuple)):
            raise ArgumentError(f"{argument} must be a column name or a list of column "
                                f"names, got {describe(value)}")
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
                raise ArgumentError(f"{argument} column {name!r} appears more than once in data")


def unit_column(units: pd.DataFrame, argument: str, name: object) -> Hashable:
    """`name`, checked to be one column of a unit table (KeyError naming the
    columns there are otherwise)."""
    name = check_column_name(argument, name)
    if name not in units.columns:
        raise KeyError(f"{argument} column {name!r} not in the unit table; columns are: "
                       f"{listing(units.columns, 'columns', 20)}")
    return name


def sorted_values(values: Sequence, argument: str, name: Hashable) -> list:
    """`values` sorted; ArgumentError naming the column when they cannot be (numbers
    and strings mixed, say)."""
    try:
        return sorted(values)
    except TypeError:
        kinds = sorted({type(v).__name__ for v in values})
        raise ArgumentError(f"{argument} column {name!r} holds values of several kinds "
                            f"({', '.join(kinds)}) that cannot be sorted: make them one type, "
                            "or name the groups (groups=...)") from None


def group_rows(units: pd.DataFrame, by: object, groups: object = None, *,
               count: int | None = None) -> tuple[tuple, tuple]:
    """The groups that column `by` of a unit table splits off, and the rows of
    each: ((g1, g2, ...), (rows of g1, ...)). Without `groups`, every value of the
    column, sorted; `count` requires exactly that many groups."""
    by = unit_column(units, "by", by)
    # One pass numbers the values (NA as -1); the groups are read off the numbers.
    codes, uniques = pd.factorize(hashable_values(units[by]))
    missing = int(np.count_nonzero(codes < 0))
    if missing:
        raise ArgumentError(f"by column {by!r} has {missing} unit(s) without a value "
                            "(NaN/None/NA); fill them, or leave those units out "
                            "(networks.select)")
    present = list(uniques)
    if groups is None:
        chosen = tuple(sorted_values(present, "by", by))
        if count is not None and len(chosen) != count:
            raise ArgumentError(f"by column {by!r} has {len(chosen)} group(s) "
                                f"({listing(chosen)}); exactly {_number(count)} groups are "
                                f"needed: pass groups=({', '.join('abcdefgh'[:count])})")
    else:
        shape = "a pair (a, b)" if count == 2 else "a list"
        if isinstance(groups, (str, bytes)) or not isinstance(groups, (list, tuple)) \
                or (count is not None and len(groups) != count):
            raise ArgumentError(f"groups must be {shape} of values of {by!r}, got "
                                f"{describe(groups)}")
        chosen = tuple(groups)
        for group in chosen:
            if group not in present:
                raise ArgumentError(f"group {group!r} not in by column {by!r}; its values are: "
                                    f"{listing(present)}")
        if len(set(chosen)) != len(chosen):
            raise ArgumentError(f"groups must be {'two ' if count == 2 else ''}different values "
                                f"of {by!r}, got {describe(groups)}")
    return chosen, tuple(np.flatnonzero(codes == present.index(group)) for group in chosen)


def _number(count: int) -> str:
    return {2: "two", 3: "three"}.get(count, str(count))


def several_groups(units: pd.DataFrame, by: object, groups: object) -> tuple[tuple, tuple]:
    """Two or more groups of units that column `by` of a unit table splits off, as
    group_rows gives them: those listed in `groups`, or every value of the column."""
    if isinstance(groups, (list, tuple)) and len(groups) < 2:
        raise ArgumentError(f"groups must be a list of at least two values of {by!r}, got "
                            f"{describe(groups)}")
    chosen, members = group_rows(units, by, groups)
    if len(chosen) < 2:
        raise ArgumentError(f"by column {by!r} has {len(chosen)} group ({listing(chosen)}); "
                            "at least two groups are needed")
    return chosen, members


def two_groups(units: pd.DataFrame, by: object, groups: object) -> tuple[tuple, tuple]:
    """The two groups of units that column `by` of a unit table splits off:
    ((a, b), (rows of a, rows of b)). Without `groups`, the column's two values, sorted."""
    return group_rows(units, by, groups, count=2)
