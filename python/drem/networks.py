"""Unit networks from a coded table: :func:`accumulate` and :class:`Networks`."""

from __future__ import annotations

import sys
from collections.abc import Hashable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Union

import numpy as np
import pandas as pd

from _drem import adjacency, normalization

from . import _arrow, _engine
from ._columns import column_list, hashable_values, require_columns

__all__ = ["accumulate", "Networks", "MODELS"]

# From this many lines on, the unit table is built while the kernel runs.
_OVERLAP_LINES = 50_000
# The most codes whose response networks can be counted as integers.
_MASK_CODES = 64

#: The ways a line's connections are formed; see :func:`accumulate`.
MODELS = ("response", "pooled", "ema")

Columns = Union[Hashable, Sequence[Hashable]]


class Networks:
    """One network per unit, as accumulated by :func:`accumulate`.

    Attributes
    ----------
    values : numpy.ndarray
        float64, shape (units, connections): row ``u`` is unit ``u``'s network,
        connections in upper-triangle order (as ``connections`` lists them).
    units : pandas.DataFrame
        One row per unit, in the row order of ``values``: the unit columns first,
        then every other non-code column of the data that is constant within
        every unit (a condition, say).
    unit_columns : list
        The columns whose combinations of values are the units.
    codes : list
        The code columns.
    connections : list of str
        The connection names, ``"a & b"`` for codes ``a`` and ``b``.
    settings : dict
        How the networks were made: ``model``, ``window``, ``alpha``, ``binary``,
        ``conversation``, ``order`` (the arguments of :func:`accumulate`) and
        ``normalized``.
    """

    def __init__(self, values: np.ndarray, units: pd.DataFrame, unit_columns: Sequence[Hashable],
                 codes: Sequence[Hashable], settings: dict[str, Any]) -> None:
        self.values = values
        self.units = units
        self.unit_columns = list(unit_columns)
        self.codes = list(codes)
        self.connections = adjacency.connection_names([str(code) for code in self.codes])
        self.settings = dict(settings)

    def __len__(self) -> int:
        return self.values.shape[0]

    def __repr__(self) -> str:
        model = self.settings.get("model")
        window = self.settings.get("window")
        details = f"model={model!r}" + (f", window={window}" if model != "ema" else "")
        if self.settings.get("normalized"):
            details += ", normalized"
        return (f"<Networks: {len(self)} units x {len(self.connections)} connections "
                f"({len(self.codes)} codes), {details}>")

    def unit_index(self) -> pd.Index:
        """The units as a pandas Index (a MultiIndex for several unit columns).

        Returns
        -------
        pandas.Index
            One entry per unit, in the row order of ``values``.
        """
        if len(self.unit_columns) == 1:
            return pd.Index(self.units[self.unit_columns[0]])
        return pd.MultiIndex.from_frame(self.units[self.unit_columns])

    def to_frame(self) -> pd.DataFrame:
        """The networks as a labelled table.

        Returns
        -------
        pandas.DataFrame
            Units x connection names, indexed by the unit keys; a copy of ``values``.
        """
        return pd.DataFrame(self.values.copy(), index=self.unit_index(),
                            columns=pd.Index(self.connections))

    def normalized(self) -> Networks:
        """The networks with every row scaled to length 1.

        Rows are normalised with :func:`drem.normalization.normalize_networks`:
        a unit without connections (or with non-finite values) stays a row of zeros.

        Returns
        -------
        Networks
            A new object; this one is unchanged.
        """
        settings = {**self.settings, "normalized": True}
        return Networks(normalization.normalize_networks(self.values), self.units.copy(),
                        self.unit_columns, self.codes, settings)


def accumulate(data: pd.DataFrame, codes: Sequence[Hashable], units: Columns,
               conversation: Columns | None = None, *, order: Hashable | None = None,
               window: int | None = 4, model: str = "response", alpha: float = 0.3,
               binary: bool = True, progress: bool = False) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Every line gets a value for each pair of codes, formed from its own codes and
    those of the lines just before it in its conversation (its window); a unit's
    network is the sum of the values of its lines.

    Parameters
    ----------
    data : pandas.DataFrame or dask.dataframe.DataFrame
        One row per line of talk or text. Never modified. A Dask DataFrame is
        computed partition by partition on the active scheduler, with the same
        result (see Notes).
    codes : sequence of column names
        The code columns (at least two): numeric or bool, nullable dtypes
        included (NA counts as 0).
    units : column name or list of column names
        A unit is one combination of these columns' values (a speaker in a
        conversation, say).
    conversation : column name or list of column names, optional
        A conversation is one combination of these columns' values; windows never
        reach across conversations. Without it the whole table is one conversation.
        Lines of a conversation need not be next to each other in the table.
    order : column name, optional
        Orders the lines within each conversation (ties keep table order);
        without it, table order.
    window : int or None, default 4
        Lines per window: the line itself and the ``window - 1`` lines before it.
        None: every earlier line of the conversation.
    model : {"response", "pooled", "ema"}, default "response"
        With ``c_i`` the codes of line ``i`` and ``W(i)`` its window:

        - ``"response"``: line ``i`` connects its own codes with those of its
          window. With ``s`` the element-wise maximum (binary codes) or sum of
          ``c_j`` over ``W(i)``, the value of pair ``(a, b)`` is
          ``c_i[a]*s[b] + s[a]*c_i[b] - c_i[a]*c_i[b]``: for binary codes, 1 when
          one code is on the line and the other on the line or in its window.
        - ``"pooled"``: the within-line connections ``c_j[a]*c_j[b]`` summed over
          ``W(i)`` (:func:`drem.door.lookback_block` over
          :func:`drem.adjacency.code_connections`).
        - ``"ema"``: the within-line connections smoothed along the conversation,
          ``x_i = p_i*alpha + (1 - alpha)*x_(i-1)``, restarting at its first line
          (:func:`drem.door.ema_block`); ``window`` is not used.
    alpha : float, default 0.3
        The weight of the current line in the ``"ema"`` model, in (0, 1].
    binary : bool, default True
        True: a code is 1 on a line where its value is finite and above 0, else 0.
        False: the values themselves (NA as 0); they must be finite and >= 0.
    progress : bool, default False
        Dask data only: show Dask's progress bar while the partitions are computed.

    Returns
    -------
    Networks
        ``values`` (units x connections), ``units`` (one row per unit, in the order
        of ``data.groupby(units, sort=True)``; units without lines do not appear).

    Raises
    ------
    KeyError
        A column that is not in ``data``.
    TypeError
        ``data`` is not a DataFrame, or a code column is not numeric or bool.
    ValueError
        Fewer than two codes, ``window`` below 1, an unknown ``model``, ``alpha``
        outside (0, 1], missing values in a unit, conversation or order column, or
        (with ``binary=False``) a negative or infinite code value; with a Dask
        DataFrame, ``conversation`` left out.

    Notes
    -----
    With a Dask DataFrame (``pip install drem[dask]``), every partition is
    accumulated on its own and the unit networks are summed on the client, in
    the unit order of the pandas path. Windows need whole conversations: drem
    accumulates the partitions as they are when ``conversation`` is the frame's
    index with known divisions (``data.set_index("conversation")``, or
    ``dask.dataframe.read_parquet(path, index="conversation",
    calculate_divisions=True)`` over files written in conversation order), or
    when no conversation turns out to lie in two partitions (files written one
    group of conversations at a time, say); otherwise it shuffles the table by
    conversation and accumulates it again, which costs a good deal more: write
    each conversation into one file. Every partition reads every column of the
    frame (those constant within units join the unit table): read only the
    columns wanted (``read_parquet(path, columns=[...])``) from files that
    hold more, the text of each line, say. Text key columns stored as categories
    (``astype("category")`` before writing) are read and grouped faster than
    strings; Arrow-backed columns (``dtype_backend="pyarrow"``) are read
    straight from their Arrow buffers. Without ``order``, lines are read in
    table order: partition by partition, each in row order. ``conversation``
    is required with Dask data: for a table that is one conversation, pass
    ``data.compute()``.

    Examples
    --------
    >>> import pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"speaker": ["A", "B", "A"],
    ...                       "Claim": [1, 0, 0], "Data": [0, 1, 0], "Question": [0, 0, 1]})
    >>> nets = drem.accumulate(lines, ["Claim", "Data", "Question"], units="speaker", window=2)
    >>> nets
    <Networks: 2 units x 3 connections (3 codes), model='response', window=2>
    >>> nets.to_frame()
             Claim & Data  Claim & Question  Data & Question
    speaker
    A                 0.0               0.0              1.0
    B                 1.0               0.0              0.0
    """
    if _is_dask_frame(data):
        from ._dask import accumulate_dask  # dask is imported only for Dask data
        return accumulate_dask(data, codes, units, conversation, order=order, window=window,
                               model=model, alpha=alpha, binary=binary, progress=progress)
    _require_frame(data)
    code_columns = column_list("codes", codes)
    unit_columns = column_list("units", units)
    conversation_columns = [] if conversation is None else column_list("conversation", conversation)
    _check_settings(code_columns, unit_columns, window, model, alpha, binary)
    require_columns(data, {"codes": code_columns, "units": unit_columns,
                           "conversation": conversation_columns,
                           "order": [] if order is None else [order]})

    values, units_table, _ = _accumulated(data, code_columns, unit_columns, conversation_columns,
                                          order, window, model, alpha, binary,
                                          threaded=len(data) >= _OVERLAP_LINES)
    settings = {"model": model, "window": window, "alpha": alpha, "binary": binary,
                "conversation": conversation, "order": order, "normalized": False}
    return Networks(values, units_table, unit_columns, code_columns, settings)


def _accumulated(data: pd.DataFrame, code_columns: list, unit_columns: list,
                 conversation_columns: list, order: Hashable | None, window: int | None,
                 model: str, alpha: float, binary: bool, threaded: bool,
                 counts: bool = False) -> tuple[np.ndarray, pd.DataFrame, np.ndarray]:
    """The unit networks and unit table of checked arguments, and each line's
    conversation number. With `counts`, networks of the response model over
    binary codes come as counts in the narrowest unsigned integer type that
    holds them (the same numbers, a fraction of the bytes)."""
    # With `threaded`, the second core works beside the first: it builds the code
    # matrix while the keys are numbered, then runs the kernel (without the
    # interpreter lock) while the unit table is built. No step reads what
    # another writes.
    with _Helper(threaded) as helper:
        codes_ready = helper.submit(_code_matrix, data, code_columns, binary)
        keys = _KeyCodes(data)
        unit, first_lines = _sorted_groups(keys, unit_columns)
        conversation_ids = _conversation_ids(keys, conversation_columns, len(data))
        walk = _walk(keys, conversation_ids, order)
        if counts and binary and model == "response" and len(code_columns) <= _MASK_CODES:
            networks = helper.submit(_engine.accumulate_counts, codes_ready.result(), walk,
                                     conversation_ids, unit, len(first_lines), window or 0)
        else:
            networks = helper.submit(_engine.accumulate_networks, codes_ready.result(), walk,
                                     conversation_ids, unit, len(first_lines), model,
                                     window or 0, float(alpha))
        units_table = _unit_table(data, code_columns, unit_columns, unit, first_lines)
        values = networks.result()
    return values, units_table, conversation_ids


class _Helper:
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

    def __enter__(self) -> _Helper:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._pool is not None:
            self._pool.shutdown()


def _scratch(n: int, dtype: str) -> np.ndarray:
    """An uninitialised array of n elements for large temporaries: from drem's
    allocator, which keeps recently freed blocks on huge pages, where NumPy's
    would often map fresh pages (a Dask worker hands freed memory straight back)."""
    return _engine.scratch(n, dtype)


def _code_matrix(data: pd.DataFrame, codes: list, binary: bool) -> np.ndarray:
    """Codes x lines, a row per code column: presence as bytes (an eighth of the
    memory), or float64 values."""
    matrix = _scratch(len(codes) * len(data), "uint8" if binary else "float64").reshape(
        len(codes), len(data))
    for j, name in enumerate(codes):
        _fill_code_values(data[name], name, binary, matrix[j])
    return matrix


def _is_dask_frame(data: object) -> bool:
    """Whether `data` is a Dask DataFrame; one can exist only once Dask is imported."""
    frames = sys.modules.get("dask.dataframe")
    return frames is not None and isinstance(data, frames.DataFrame)


def _require_frame(data: object) -> None:
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame, got {type(data).__name__}")


def _check_settings(codes: list, units: list, window: object, model: object, alpha: object,
                    binary: object) -> None:
    if len(codes) < 2:
        raise ValueError(f"codes must name at least two code columns, got {len(codes)}")
    duplicates = sorted({str(c) for c in codes if codes.count(c) > 1})
    if duplicates:
        raise ValueError(f"codes names a column more than once: {', '.join(duplicates)}")
    both = [c for c in units if c in codes]
    if both:
        raise ValueError(f"column {both[0]!r} is given both as a code and as a unit column")
    if window is not None and (isinstance(window, bool) or not isinstance(window, (int, np.integer))
                               or window < 1):
        raise ValueError(f"window must be a positive number of lines or None, got {window!r}")
    if window is not None and window > np.iinfo(np.int32).max:
        raise ValueError(f"window must be at most {np.iinfo(np.int32).max} lines, got {window}")
    if model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, got {model!r}")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.integer, np.floating)) \
            or not 0 < alpha <= 1:
        raise ValueError(f"alpha must be a number in (0, 1], got {alpha!r}")
    if not isinstance(binary, (bool, np.bool_)):
        raise TypeError(f"binary must be True or False, got {binary!r}")


def _require_numeric_codes(column: pd.Series, name: Hashable) -> None:
    dtype = column.dtype
    if not (pd.api.types.is_bool_dtype(dtype) or (pd.api.types.is_numeric_dtype(dtype)
                                                   and not pd.api.types.is_complex_dtype(dtype))):
        raise TypeError(f"code column {name!r} must be numeric or bool, got dtype {dtype}")


def code_column_values(column: pd.Series, name: Hashable) -> np.ndarray:
    """A code column as float64 values, NA as NaN; TypeError naming a column that
    is not numeric or bool."""
    _require_numeric_codes(column, name)
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _fill_code_values(column: pd.Series, name: Hashable, binary: bool, out: np.ndarray) -> None:
    """A code column as line values in `out`: 0/1 presence (a value finite and above
    0), or the values themselves with NA as 0."""
    _require_numeric_codes(column, name)
    if binary and _arrow.fill_presence(column, out):
        return
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":  # no NA, nothing infinite
        values = column.to_numpy()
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


class _KeyCodes:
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
            try:
                codes, uniques = pd.factorize(hashable_values(column), sort=True)
            except TypeError as error:
                raise TypeError(f"{argument} column {name!r} holds values that cannot be "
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
            mixed = _scratch(len(codes), "int64")
            np.multiply(combined, n_values, out=mixed)
            combined, count = np.add(mixed, codes, out=mixed), count * n_values
        return combined, count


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
        widened, count = _scratch(len(codes), "int64"), len(dtype.categories)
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


def _sorted_groups(keys: _KeyCodes, columns: list) -> tuple[np.ndarray, np.ndarray]:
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


def _conversation_ids(keys: _KeyCodes, columns: list, n_lines: int) -> np.ndarray:
    if not columns:
        return np.zeros(n_lines, dtype=np.int64)
    return keys.combined("conversation", columns)[0]


def _walk(keys: _KeyCodes, conversation: np.ndarray, order: Hashable | None) -> np.ndarray:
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


def _constant_within_units(column: pd.Series, unit: np.ndarray, first_lines: np.ndarray) -> bool:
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


def _unit_table(data: pd.DataFrame, codes: list, unit_columns: list, unit: np.ndarray,
                first_lines: np.ndarray) -> pd.DataFrame:
    others = [name for name in data.columns if name not in codes and name not in unit_columns]
    kept = [name for name in others if _constant_within_units(data[name], unit, first_lines)]
    table = data[unit_columns + kept].iloc[first_lines]
    return table.reset_index(drop=True)
