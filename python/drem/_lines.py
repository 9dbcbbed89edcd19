"""The line table as drem reads it: key columns numbered, the order in which
lines are read, the code matrix, the unit table, and the engine call that
accumulates unit networks from them.

Shared by :func:`drem.accumulate` (pandas and Dask partitions) and
:func:`drem.paths`; it imports neither.
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np
import pandas as pd

from . import _arrow, _engine
from ._columns import hashable_values
from ._models import model_named
from ._validation import ArgumentError

__all__ = ["accumulated", "code_matrix", "code_column_values", "require_numeric_codes",
           "KeyCodes", "sorted_groups", "conversation_ids", "walk_order",
           "constant_within_units", "unit_table", "Helper", "scratch", "OVERLAP_LINES",
           "MASK_CODES"]

# From this many lines on, the unit table is built while the kernel runs on a
# second thread. Below, the second thread costs more than it gives when another
# process holds the other core (200,000 lines: 22 ms idle but 41 ms with the
# other core busy, against 27 and 28 ms on one thread); from here on it pays
# idle and costs nothing busy (500,000 lines: 40 and 61 ms, against 61 and 61).
OVERLAP_LINES = 500_000
# The most codes whose response networks can be counted as integers.
MASK_CODES = 64


def accumulated(data: pd.DataFrame, code_columns: list, unit_columns: list,
                conversation_columns: list, order: Hashable | None, window: int | None,
                model: str, alpha: float, binary: bool, threaded: bool,
                counts: bool = False,
                directed: bool = False) -> tuple[np.ndarray, pd.DataFrame, np.ndarray]:
    """The unit networks and unit table of checked arguments, and each line's
    conversation number. With `counts`, networks of a model the engine counts
    as integers, over binary codes, come as counts in the narrowest unsigned
    integer type that holds them (the same numbers, a fraction of the bytes).
    `directed`: the directed form of the (response) model, over ordered pairs."""
    # A window longer than the table is every earlier line: the same networks.
    window_lines = 0 if window is None or window >= len(data) else int(window)
    # With `threaded`, the second core works beside the first: it builds the code
    # matrix while the keys are numbered, then runs the kernel (without the
    # interpreter lock) while the unit table is built. No step reads what
    # another writes.
    with Helper(threaded) as helper:
        codes_ready = helper.submit(code_matrix, data, code_columns, binary)
        keys = KeyCodes(data)
        unit, first_lines = sorted_groups(keys, unit_columns)
        conversation = conversation_ids(keys, conversation_columns, len(data))
        walk = walk_order(keys, conversation, order)
        if directed:
            networks = helper.submit(_engine.accumulate_directed, codes_ready.result(), walk,
                                     conversation, unit, len(first_lines), window_lines)
        elif counts and binary and model_named(model).integer_kernel \
                and len(code_columns) <= MASK_CODES:
            networks = helper.submit(_engine.accumulate_counts, codes_ready.result(), walk,
                                     conversation, unit, len(first_lines), window_lines)
        else:
            networks = helper.submit(_engine.accumulate_networks, codes_ready.result(), walk,
                                     conversation, unit, len(first_lines), model,
                                     window_lines, float(alpha))
        units_table = unit_table(data, code_columns, unit_columns, unit, first_lines)
        values = networks.result()
    return values, units_table, conversation


class Helper:
    """A second thread for large calls, or the calling thread itself."""

    def __init__(self, threaded: bool) -> None:
        self._pool = ThreadPoolExecutor(max_workers=1) if threaded else None

    def submit(self, function: Any, *arguments: Any) -> Future:
        if self._pool is not None:
            return self._pool.submit(function, *arguments)
        done: Future = Future()
        try:
            done.set_result(function(*arguments))
        except BaseException as error:  # handed over as a pool's future would
            done.set_exception(error)
        return done

    def __enter__(self) -> Helper:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._pool is not None:
            self._pool.shutdown()


def scratch(n: int, dtype: str) -> np.ndarray:
    """An uninitialised array of n elements for large temporaries: from drem's
    allocator, which keeps recently freed blocks on huge pages, where NumPy's
    would often map fresh pages (a Dask worker hands freed memory straight back)."""
    return _engine.scratch(n, dtype)


def code_matrix(data: pd.DataFrame, codes: list, binary: bool) -> np.ndarray:
    """Codes x lines, a row per code column: presence as bytes (an eighth of the
    memory), or float64 values."""
    matrix = scratch(len(codes) * len(data), "uint8" if binary else "float64").reshape(
        len(codes), len(data))
    for j, name in enumerate(codes):
        _fill_code_values(data[name], name, binary, matrix[j])
    return matrix


def require_numeric_codes(column: pd.Series, name: Hashable) -> None:
    dtype = column.dtype
    if not (pd.api.types.is_bool_dtype(dtype) or (pd.api.types.is_numeric_dtype(dtype)
                                                   and not pd.api.types.is_complex_dtype(dtype))):
        raise ArgumentError(f"code column {name!r} must be numeric or bool, got dtype {dtype}")
def code_column_values(column: pd.Series, name: Hashable) -> np.ndarray:
    """A code column as float64 values, NA as NaN; TypeError naming a column that
    is not numeric or bool."""
    require_numeric_codes(column, name)
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _fill_code_values(column: pd.Series, name: Hashable, binary: bool, out: np.ndarray) -> None:
    """A code column as line values in `out`: 0/1 presence (a value finite and above
    0), or the values themselves with NA as 0."""
    require_numeric_codes(column, name)
    if binary and _arrow.fill_presence(column, out):
        return
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":  # no NA, nothing infinite
        values = column.to_numpy()
        if binary and dtype.kind == "b":  # presence is the bools' own bytes: a copy
            np.copyto(out.view(np.bool_), values)
            return
        if binary:
            np.greater(values, 0, out=out.view(np.bool_))
            return
        values = values.astype(np.float64)
    else:
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        if binary:
            np.logical_and(values > 0, values < np.inf, out=out.view(np.bool_))
            return
    bad = (values < 0) | np.isinf(values)
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"code column {name!r} holds {int(bad.sum())} negative or infinite value(s) "
            f"(first: {values[first]} at row {column.index[first]!r}); with binary=False "
            "code values must be finite and >= 0")
    out[:] = values
    out[np.isnan(values)] = 0.0


class KeyCodes:
    """Integer codes of key columns, each column factorised once per call.

    Codes number a column's values in sorted order, so that combining them in
    mixed radix numbers combinations in lexicographic order, as
    ``groupby(sort=True)`` orders its groups. A missing value is a ValueError
    naming the column: rows are never dropped silently, as a plain groupby would.
    """

    def __init__(self, data: pd.DataFrame) -> None:
        self._data = data
        self._codes: dict[Any, tuple[np.ndarray, int]] = {}

    def column(self, argument: str, name: Hashable) -> tuple[np.ndarray, int]:
        if name not in self._codes:
            column = self._data[name]
            dense = _dense_integers(column) or _dense_categories(column, argument, name)
            if dense is not None:
                codes, first = _engine.dense_ranks(*dense)
                self._codes[name] = (codes, len(first))
                return self._codes[name]
            if argument == "order":
                _require_one_kind(column, name)
            try:
                codes, uniques = pd.factorize(hashable_values(column), sort=True)
            except TypeError as error:
                raise ArgumentError(f"{argument} column {name!r} holds values that cannot be "
                                    f"compared: {error}") from error
            _require_no_missing(argument, name, codes)
            self._codes[name] = (codes.astype(np.int64, copy=False), len(uniques))
        return self._codes[name]

    def combined(self, argument: str, names: list) -> tuple[np.ndarray, int]:
        """Codes of the combinations of `names`' values, in lexicographic order,
        and the number of possible codes (they lie in [0, count))."""
        combined, count = self.column(argument, names[0])
        for name in names[1:]:
            codes, n_values = self.column(argument, name)
            if count * n_values >= 2**62:   # keep the mixed radix inside int64
                combined, uniques = pd.factorize(combined, sort=True)
                count = len(uniques)
            mixed = scratch(len(codes), "int64")
            np.multiply(combined, n_values, out=mixed)
            combined, count = np.add(mixed, codes, out=mixed), count * n_values
        return combined, count


def _require_one_kind(column: pd.Series, name: Hashable) -> None:
    """ArgumentError for an order column of values of several kinds (numbers and
    strings, say): sorted together, their order would mean nothing."""
    if column.dtype != object:
        return
    kind = pd.api.types.infer_dtype(column, skipna=True)
    if kind.startswith("mixed"):
        kinds = sorted({type(v).__name__ for v in column.dropna().head(10_000)})
        raise ArgumentError(f"order column {name!r} holds values of several kinds "
                            f"({', '.join(kinds)}); it must order the lines: make it one type "
                            "(numbers or times)")


# Integers spanning at most this many values per line (or _DENSE_FLOOR in all)
# are numbered through a table of every possible value (_engine.dense_ranks),
# several times faster than hashing them; wider ranges are hashed.
_DENSE_PER_LINE = 2
_DENSE_FLOOR = 1 << 16


def _dense_span(n_lines: int, low: int, high: int) -> bool:
    return high - low < max(_DENSE_PER_LINE * n_lines, _DENSE_FLOOR)


def _require_no_missing(argument: str, name: Hashable, codes: np.ndarray) -> None:
    """ValueError naming a key column whose codes mark missing values (-1)."""
    missing = int(np.count_nonzero(codes < 0))
    if missing:
        raise ValueError(
            f"{argument} column {name!r} has {missing} missing value(s) (NaN/None/NA) "
            f"in {len(codes)} rows; fill them or drop those rows first")


def _dense_categories(column: pd.Series, argument: str,
                      name: Hashable) -> tuple[np.ndarray, int, int] | None:
    """(codes as int64, 0, number of codes) for a categorical column, whose codes
    rank values as ``groupby(sort=True)`` orders them, or an Arrow dictionary
    column, ranked by value, with no more codes than a table holds; ValueError
    naming a column with missing values; None otherwise."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        if not _dense_span(len(column), 0, len(dtype.categories) - 1):
            return None
        codes = column.cat.codes.to_numpy()
        widened, count = scratch(len(codes), "int64"), len(dtype.categories)
        widened[:] = codes
    else:
        ranked = _arrow.dictionary_ranks(column)
        if ranked is None or not _dense_span(len(column), 0, ranked[1] - 1):
            return None
        widened, count = ranked
    _require_no_missing(argument, name, widened)
    return widened, 0, max(count, 1)


def _dense_integers(column: pd.Series) -> tuple[np.ndarray, int, int] | None:
    """(values as int64, low, span) for an integer column without missing values
    (plain or Arrow-backed) whose values lie in a range short enough for a
    table; None otherwise."""
    dtype = column.dtype
    if len(column) == 0:
        return None
    if isinstance(dtype, np.dtype) and dtype.kind in "iu":
        values = column.to_numpy()
    else:
        values = _arrow.integer_values(column)
        if values is None:
            return None
    low, high = int(values.min()), int(values.max())
    if high > np.iinfo(np.int64).max or not _dense_span(len(values), low, high):
        return None
    return values.astype(np.int64, copy=False), low, high - low + 1


def sorted_groups(keys: KeyCodes, columns: list) -> tuple[np.ndarray, np.ndarray]:
    """Each line's unit number, units numbered in sorted order of their keys, and
    each unit's first line."""
    combined, count = keys.combined("units", columns)
    if _dense_span(len(combined), 0, count - 1):
        unit, first_lines = _engine.dense_ranks(combined, 0, max(count, 1))
        return unit, first_lines
    # Numbered by first appearance, a group's first line is where its number
    # first exceeds every number before it.
    appearance, uniques = pd.factorize(combined)
    appearance = appearance.astype(np.int64, copy=False)
    running_max = np.maximum.accumulate(appearance)
    is_first = np.empty(len(appearance), dtype=bool)
    is_first[:1] = True
    np.greater(running_max[1:], running_max[:-1], out=is_first[1:])
    first_lines = np.flatnonzero(is_first)
    by_key = np.argsort(uniques, kind="stable")
    rank = np.empty_like(by_key)
    rank[by_key] = np.arange(len(by_key))
    return rank[appearance], first_lines[by_key]


def conversation_ids(keys: KeyCodes, columns: list, n_lines: int) -> np.ndarray:
    if not columns:
        return np.zeros(n_lines, dtype=np.int64)
    return keys.combined("conversation", columns)[0]


def walk_order(keys: KeyCodes, conversation: np.ndarray, order: Hashable | None) -> np.ndarray:
    """The lines in the order they are read: conversation by conversation, each in
    `order` (stable), or table order. Empty where that is table order itself."""
    if order is None:
        if len(conversation) < 2 or bool(np.all(conversation[1:] >= conversation[:-1])):
            return np.empty(0, dtype=np.int64)
        return np.argsort(conversation, kind="stable").astype(np.int64, copy=False)
    position, _ = keys.column("order", order)
    return np.lexsort((position, conversation)).astype(np.int64, copy=False)


# Lines looked at first when asking whether a column is constant within units.
_HEAD_LINES = 4096


def _comparable_values(column: pd.Series) -> Any:
    """The column as values that are equal where the column's are, NA included:
    codes for categorical and Arrow dictionary columns (NA as -1), plain arrays,
    or what factorises fastest."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        return column.cat.codes.to_numpy()
    if isinstance(column.dtype, np.dtype):
        return column.to_numpy()
    ranked = _arrow.dictionary_ranks(column)
    if ranked is not None:
        return ranked[0]
    values = _arrow.integer_values(column)
    return hashable_values(column) if values is None else values


def constant_within_units(column: pd.Series, unit: np.ndarray, first_lines: np.ndarray) -> bool:
    """Whether every line holds its unit's first line's value (NA counting as a value)."""
    values = _comparable_values(column)
    if isinstance(values, np.ndarray) and values.dtype.kind in "biufcmMO":
        if values.dtype.kind != "O":
            equal_nan = values.dtype.kind not in "biu"
            # Most varying columns (a line number, say) differ within the first units.
            head = unit[:_HEAD_LINES]
            if not np.array_equal(values[:_HEAD_LINES], values[first_lines[head]],
                                  equal_nan=equal_nan):
                return False
            return bool(np.array_equal(values, values[first_lines][unit], equal_nan=equal_nan))
        firsts = values[first_lines][unit]
        try:
            same = np.asarray(values == firsts, dtype=bool)
        except (TypeError, ValueError):  # values whose == is not a plain bool
            same = None
        if same is not None:
            differ = ~same
            return bool(pd.isna(values[differ]).all() and pd.isna(firsts[differ]).all())
    codes, _ = pd.factorize(values)  # NA is -1: constant NA counts as constant
    return bool(np.array_equal(codes, codes[first_lines][unit]))


def unit_table(data: pd.DataFrame, codes: list, unit_columns: list, unit: np.ndarray,
               first_lines: np.ndarray) -> pd.DataFrame:
    """The unit columns of each unit's first line, and every other column (not a
    code) that is constant within every unit. Columns whose name the table holds
    twice are left out, with a warning: which of them would be meant is unclear."""
    named = set(codes) | set(unit_columns)
    twice = [name for name in data.columns[data.columns.duplicated()].unique()
             if name not in named]
    if twice:
        warnings.warn(f"data has {len(twice)} column name(s) used for several columns "
                      f"({', '.join(map(repr, twice[:5]))}); they are left out of the unit "
                      "table: rename them to keep them", UserWarning, stacklevel=4)
    others = [name for name in data.columns
              if name not in named and name not in twice]
    kept = [name for name in others if constant_within_units(data[name], unit, first_lines)]
    table = data[unit_columns + kept].iloc[first_lines]
    return table.reset_index(drop=True)
