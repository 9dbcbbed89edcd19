"""Checks of the column arguments the analysis layer takes, with errors that say
which argument and column are wrong and what the data holds instead."""

from __future__ import annotations

from collections.abc import Hashable, Mapping

import pandas as pd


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


def _listing(columns: pd.Index, limit: int = 20) -> str:
    shown = ", ".join(repr(c) for c in columns[:limit])
    return shown + (f", ... ({len(columns)} columns)" if len(columns) > limit else "")


def require_columns(data: pd.DataFrame, columns: Mapping[str, list]) -> None:
    """KeyError for the first named column that `data` does not have, naming the
    argument it came from; TypeError for a name that matches several columns."""
    for argument, names in columns.items():
        for name in names:
            if name not in data.columns:
                raise KeyError(f"{argument} column {name!r} not in data; columns are: "
                               f"{_listing(data.columns)}")
            if not data.columns.is_unique and isinstance(data[name], pd.DataFrame):
                raise ValueError(f"{argument} column {name!r} appears more than once in data")
