"""drem.accumulate over a Dask DataFrame: partitions accumulated on the active
scheduler, their unit networks gathered (and summed by unit) on the client.

Windows need whole conversations, so a partition's networks count only when it
holds every line of its conversations. When the conversation is the index with
known divisions that is known beforehand. Otherwise the partitions are
accumulated as they are, each reporting the conversations it holds; if one
turns up in two partitions, those results are dropped and the table is
shuffled by conversation and accumulated again, each line carrying its position
in the table so that every partition can be put back in table order.

Imported only when a Dask DataFrame reaches :func:`drem.accumulate`.
"""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Hashable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import pandas as pd

try:
    import dask
    import dask.dataframe as dd
except ImportError as error:  # pragma: no cover - only without the extra
    raise ImportError("Dask data needs the dask extra: pip install 'drem[dask]'") from error

from . import _arrow
from ._columns import require_columns
from ._lines import (KeyCodes, accumulated, constant_within_units, require_numeric_codes,
                     scratch, sorted_groups)
from ._models import model_named
from ._validation import ArgumentError

#: The column that carries each line's position in the table through a shuffle.
POSITION = "__drem_position__"
# Lines per partition below 2**40: a position is (partition << 40) + row.
_ROW_BITS = 40
# Expressions of Dask's that move lines between partitions, losing table order.
_SHUFFLES = {"SetIndex", "SortValues", "RearrangeByColumn", "Shuffle", "SetPartition",
             "SortIndex"}


def accumulate_dask(data: Any, named: dict, *, window: int | None, model: str, alpha: float,
                    binary: bool, directed: bool,
                    progress: bool) -> tuple[np.ndarray, pd.DataFrame]:
    """The unit networks and unit table of :func:`drem.accumulate` for a Dask
    DataFrame, from checked settings; `named` maps each column argument to its
    column list. See accumulate's Notes."""
    code_columns, unit_columns = named["codes"], named["units"]
    conversation_columns = named["conversation"]
    order = named["order"][0] if named["order"] else None
    if not conversation_columns:
        raise ArgumentError(
            "conversation must name the conversation column(s) when data is a Dask DataFrame: "
            "windows are formed within conversations, each brought into one partition; for a "
            "table that is one conversation, pass the pandas DataFrame (data.compute())")

    # Checked on the (empty) meta frame, before anything is computed.
    meta = dd.utils.make_meta(data)
    index_name = meta.index.name
    index_named = (index_name is not None and index_name not in meta.columns
                   and any(index_name in names for names in named.values()))
    if index_named:
        meta = meta.reset_index()
    if POSITION in meta.columns:
        raise ArgumentError(f"data has a column named {POSITION!r}, which drem uses itself")
    require_columns(meta, named)
    for name in code_columns:
        require_numeric_codes(meta[name], name)
    if order is None and _was_shuffled(data):
        warnings.warn(
            "data was shuffled (set_index, shuffle or sort_values), which does not keep the "
            "lines of a conversation in their order, and no order column is given: windows "
            "are formed in the order the lines now lie; pass order=<a column numbering the "
            "lines> to read them in their own order", UserWarning, stacklevel=3)

    arguments = {"codes": code_columns, "units": unit_columns,
                 "conversation": conversation_columns, "order": order, "window": window,
                 "model": model, "alpha": alpha, "binary": binary, "directed": directed}

    def accumulated_partitions(frame: Any, reset_index: bool, positioned: bool,
                               report: bool) -> list:
        # Each partition's networks in the task that makes the partition (a file
        # read, say), so that the frame is neither kept nor moved between tasks.
        # The tasks return _Partition objects, not the frame `meta` describes:
        # they are only ever taken one by one, never assembled into a frame.
        networks = frame.map_partitions(_partition_networks, arguments, reset_index,
                                        positioned, report, meta=pd.Series(dtype=object),
                                        enforce_metadata=False)
        return _compute(networks.to_delayed(), progress)

    if index_named and conversation_columns == [index_name] and data.known_divisions:
        # Divisions put every value of the index in exactly one partition.
        results = accumulated_partitions(data, reset_index=True, positioned=False, report=False)
    else:
        frame = data.reset_index() if index_named else data
        results = accumulated_partitions(frame, reset_index=False, positioned=False,
                                         report=frame.npartitions > 1)
        _require_no_missing_keys(results)
        if _conversations_split(results):
            _require_one_type_per_key(results, unit_columns + conversation_columns)
            # Only the columns that may still be constant within units are shuffled:
            # a text column, say, is left where it lies.
            needed = frame[_needed_columns(frame, named, results)]
            results = accumulated_partitions(_shuffled_by_conversation(needed,
                                                                       conversation_columns),
                                             reset_index=False, positioned=True, report=False)
    return _combined(results, unit_columns)


def _was_shuffled(data: Any) -> bool:
    """Whether the frame's expression moves lines between partitions (as far as
    Dask's expression tree tells; False where it tells nothing)."""
    expression = getattr(data, "expr", None)
    try:
        return any(type(node).__name__ in _SHUFFLES for node in expression.walk())
    except Exception:  # an expression of another shape: no warning rather than a failure
        return False


def _require_one_type_per_key(results: list, columns: list) -> None:
    """ArgumentError for a key column whose values are of one type in some
    partitions and of another in others (the shuffle by conversation could not
    bring them together)."""
    pieces = [r for r in results if len(r)]
    for name in columns:
        if not all(name in r.units.columns for r in pieces):
            continue
        kinds = {pd.api.types.infer_dtype(r.units[name], skipna=True) for r in pieces}
        if len(kinds) > 1:
            raise ArgumentError(
                f"key column {name!r} holds values of different kinds in different "
                f"partitions ({', '.join(sorted(kinds))}): make it one type in every "
                f"partition (data[{name!r}].astype(str), say)")


def _needed_columns(frame: Any, named: dict, results: list) -> list:
    """The frame's columns that an argument names or that are constant within the
    units of every partition's result (a column varying within part of a unit
    varies within the unit)."""
    arguments = {name for names in named.values() for name in names}
    return [c for c in frame.columns
            if c in arguments or all(c in r.units.columns for r in results)]


def _conversations_split(results: list) -> bool:
    """Whether some conversation has lines in more than one partition."""
    reports = [r.conversations for r in results if r.conversations is not None]
    if len(reports) < 2:
        return False
    return bool(pd.concat(reports, ignore_index=True).duplicated().any())


def _shuffled_by_conversation(data: Any, columns: list) -> Any:
    """`data` shuffled so that each conversation lies in one partition, every line
    carrying its position in the table."""
    meta = dd.utils.make_meta(data).assign(**{POSITION: np.empty(0, dtype=np.int64)})
    with_position = dask.delayed(_with_position, pure=True)
    positioned = dd.from_delayed([with_position(part, i) for i, part in enumerate(data.to_delayed())],
                                 meta=meta, verify_meta=False)
    # The peer-to-peer shuffle needs a distributed scheduler; local ones shuffle by tasks.
    method = "p2p" if _distributed_client() is not None else "tasks"
    return positioned.shuffle(on=columns, npartitions=data.npartitions,
                              shuffle_method=method)


def _with_position(part: pd.DataFrame, partition: int) -> pd.DataFrame:
    if len(part) >= 1 << _ROW_BITS:
        raise ArgumentError(f"a partition of {len(part)} lines is too large; repartition the "
                            "data")
    position = (np.int64(partition) << _ROW_BITS) + np.arange(len(part), dtype=np.int64)
    return part.assign(**{POSITION: position})


class _MissingKeys:
    """What a partition reports instead of networks when key columns hold missing values."""

    def __init__(self, counts: dict[tuple[str, Hashable], int]) -> None:
        self.counts = counts


class _Partition:
    """What a partition sends back: its unit table, its unit networks, and (when
    asked) the distinct keys of its conversations.

    Networks of counts (binary codes in the models that count: sums of 0/1
    values, whole numbers) travel in the narrowest unsigned integer type that
    holds them exactly, a fraction of the float64 bytes; the client widens them
    as it places them in the result.
    """

    def __init__(self, units: pd.DataFrame, values: np.ndarray, counts: bool,
                 conversations: pd.DataFrame | None) -> None:
        self.units = units
        self.conversations = conversations
        self.values = _narrowed(values) if counts and values.dtype.kind == "f" else values

    def __len__(self) -> int:
        return len(self.units)


def _narrowed(counts: np.ndarray) -> np.ndarray:
    largest = counts.max(initial=0)
    for dtype in (np.uint8, np.uint16, np.uint32):
        if largest <= np.iinfo(dtype).max:
            return counts.astype(dtype)
    return counts


def _partition_networks(part: pd.DataFrame, arguments: dict, reset_index: bool,
                        positioned: bool, report: bool) -> _Partition | _MissingKeys:
    """One partition's unit networks (valid when it holds whole conversations),
    or the missing values of its key columns."""
    if reset_index:
        part = part.reset_index()
    if positioned:
        part = part.sort_values(POSITION, kind="stable").drop(columns=POSITION)
    order = arguments["order"]
    key_columns = {"units": arguments["units"], "conversation": arguments["conversation"],
                   "order": [] if order is None else [order]}
    counts = {(argument, name): _missing(part[name])
              for argument, names in key_columns.items() for name in names}
    if any(counts.values()):
        return _MissingKeys(counts)
    # One thread: the worker's other cores run other partitions.
    values, units, conversation_ids = accumulated(
        part, arguments["codes"], arguments["units"], arguments["conversation"], order,
        arguments["window"], arguments["model"], arguments["alpha"], arguments["binary"],
        threaded=False, counts=True, directed=arguments["directed"])
    conversations = (_distinct_conversations(part, arguments["conversation"], conversation_ids)
                     if report else None)
    is_count = arguments["binary"] and model_named(arguments["model"]).counts
    return _Partition(units, values, is_count, conversations)


def _missing(column: pd.Series) -> int:
    """The missing values of a column; none in plain integer and bool columns."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":
        return 0
    if isinstance(dtype, pd.CategoricalDtype):
        return int(np.count_nonzero(column.cat.codes.to_numpy() < 0))
    counted = _arrow.null_count(column)
    return int(column.isna().sum()) if counted is None else counted


def _distinct_conversations(part: pd.DataFrame, columns: list,
                            conversation_ids: np.ndarray) -> pd.DataFrame:
    """The key of every conversation of the partition, once: taken where a run of
    lines of one conversation starts."""
    starts = np.flatnonzero(conversation_ids[1:] != conversation_ids[:-1]) + 1
    heads = part[columns].iloc[np.concatenate(([0], starts)) if len(part) else []]
    return heads.drop_duplicates().reset_index(drop=True)


def _compute(tasks: list, progress: bool) -> list:
    """The results of `tasks` on the active scheduler. On a distributed client each
    result is fetched as soon as it is ready (after the progress bar, if shown), so
    that workers do not keep them."""
    client = _distributed_client()
    if client is None:
        bar: Any = contextlib.nullcontext()
        if progress:
            from dask.diagnostics import ProgressBar
            bar = ProgressBar()
        with bar:
            return list(dask.compute(*tasks))
    from distributed import as_completed
    futures = client.compute(tasks)
    if progress:
        # A widget in a notebook; elsewhere a text bar that returns once every
        # partition is done (their results then wait on the workers until fetched).
        from distributed import progress as progress_bar
        progress_bar(futures)
    where = {future.key: i for i, future in enumerate(futures)}
    results: list = [None] * len(futures)
    pending = as_completed(futures, with_results=True)
    del futures
    for future, result in pending:
        results[where[future.key]] = result
        future.release()
    return results


def _distributed_client() -> Any:
    """The distributed Client that dask.compute would use now, if any: the
    default client, unless another scheduler is configured."""
    scheduler = dask.config.get("scheduler", None)
    if scheduler not in (None, "dask.distributed", "distributed"):
        return None
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):  # no distributed, or no client
        return None


def _require_no_missing_keys(results: list) -> None:
    missing = [r for r in results if isinstance(r, _MissingKeys)]
    for argument, name in missing[0].counts if missing else ():
        count = sum(r.counts[(argument, name)] for r in missing)
        if count:
            raise ArgumentError(
                f"{argument} column {name!r} has {count} missing value(s) (NaN/None/NA); "
                "fill them or drop those rows first")


def _combined(results: list, unit_columns: list) -> tuple[np.ndarray, pd.DataFrame]:
    """The partitions' networks summed by unit, units in sorted order of their keys
    and with the columns constant within every unit over all partitions."""
    _require_no_missing_keys(results)
    # A column is a candidate when it is constant within every unit of every
    # partition; it is kept when the partitions also agree on each unit's value.
    first = results[0].units.columns
    candidates = [c for c in first if all(c in r.units.columns for r in results)]
    pieces = [r for r in results if len(r)] or results[:1]
    table = pd.concat([r.units[candidates] for r in pieces], ignore_index=True)
    n_connections = results[0].values.shape[1]
    if _units_in_order(pieces, unit_columns):
        # Every unit in one partition, the partitions in unit order (files written
        # a group of conversations at a time, units within them): the networks as
        # they come, and a column constant in each partition is constant overall.
        values = scratch(len(table) * n_connections, "float64").reshape(len(table), n_connections)
        _place_one_after_another(pieces, values)
        units_table = table
    else:
        unit, first_lines = sorted_groups(KeyCodes(table), unit_columns)
        kept = [c for c in candidates[len(unit_columns):]
                if constant_within_units(table[c], unit, first_lines)]
        values = scratch(len(first_lines) * n_connections, "float64").reshape(
            len(first_lines), n_connections)
        values.fill(0.0)
        start = 0
        for r in pieces:
            stop = start + len(r)
            values[unit[start:stop]] += r.values  # a unit appears once per partition
            start = stop
        units_table = table[unit_columns + kept].iloc[first_lines].reset_index(drop=True)
    return values, units_table


def _place_one_after_another(pieces: list, values: np.ndarray) -> None:
    """The pieces' networks, widened to float64, one after the other in `values`:
    on every core (NumPy's copy releases the interpreter lock), since filling
    the fresh pages of a large result takes much of the client's time."""
    stops = np.cumsum([len(r) for r in pieces])

    def place(i: int) -> None:
        values[stops[i] - len(pieces[i]):stops[i]] = pieces[i].values

    with ThreadPoolExecutor(max_workers=min(len(pieces), os.cpu_count() or 1)) as pool:
        list(pool.map(place, range(len(pieces))))


def _units_in_order(pieces: list, unit_columns: list) -> bool:
    """Whether the partitions' units, each partition's sorted, are in sorted order
    one partition after the other, no unit in two: each partition's last unit
    comes before the next one's first. Decided on those units alone, when every
    partition has the same unit column types (so that each orders its units as
    the whole would)."""
    if len(pieces) == 1:
        return True
    dtypes = [tuple(r.units[c].dtype for c in unit_columns) for r in pieces]
    if any(d != dtypes[0] for d in dtypes[1:]):
        return False
    ends = pd.concat([r.units[unit_columns].iloc[[0, -1]] for r in pieces], ignore_index=True)
    try:
        order, _ = KeyCodes(ends).combined("units", unit_columns)
    except TypeError:  # keys that cannot be compared: the general path says so
        return False
    lasts, firsts = order[1:-1:2], order[2::2]
    return bool(np.all(lasts < firsts))
