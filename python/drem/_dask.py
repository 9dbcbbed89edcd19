"""drem.accumulate over a Dask DataFrame: partitions accumulated where they are
read, their unit networks kept there, in chunks of units in the order of the
in-memory path; only small summaries reach the client.

Windows need whole conversations, so a partition's networks count only when it
holds every line of its conversations. When the conversation is the index with
known divisions that is known beforehand. Otherwise the partitions are
accumulated as they are, each reporting the range of its conversations (and,
where ranges overlap, the conversations themselves); if one turns up in two
partitions, those results are dropped and the table is shuffled by
conversation and accumulated again, each line carrying its position in the
table so that every partition can be put back in table order.

Units become chunks: when every partition's units come after the previous
partition's (files written a group of conversations at a time), the
partitions' results are the chunks as they are. Otherwise the units' keys (not
their networks) are numbered on the client in sorted order, and each chunk of
that order is summed on the cluster from the pieces of the partitions that
hold its units.

Imported only when a Dask DataFrame reaches :func:`drem.accumulate`.
"""

from __future__ import annotations

import contextlib
import warnings
from collections.abc import Hashable
from dataclasses import dataclass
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
                     sorted_groups)
from ._models import model_named
from ._validation import ArgumentError

__all__ = ["accumulate_dask", "Chunks", "distributed_client", "POSITION"]

#: The column that carries each line's position in the table through a shuffle.
POSITION = "__drem_position__"
# Lines per partition below 2**40: a position is (partition << 40) + row.
_ROW_BITS = 40
# Expressions of Dask's that move lines between partitions, losing table order.
_SHUFFLES = {"SetIndex", "SortValues", "RearrangeByColumn", "Shuffle", "SetPartition",
             "SortIndex"}


@dataclass
class Chunks:
    """Unit networks on the cluster: one persisted result per chunk of units (an
    object with ``units``, a DataFrame, and ``values``, units x connections),
    chunks in unit order; how many units each holds; the unit table's columns
    (unit columns first, then those constant within every unit); and whether the
    values are whole numbers held as narrow unsigned integers."""

    parts: list
    lengths: list
    columns: list
    counts: bool


def accumulate_dask(data: Any, named: dict, *, window: int | None, model: str, alpha: float,
                    binary: bool, directed: bool, progress: bool) -> Chunks:
    """The unit networks of :func:`drem.accumulate` for a Dask DataFrame, kept on
    the cluster, from checked settings; `named` maps each column argument to its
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
            "lines> to read them in their own order", UserWarning, stacklevel=4)

    arguments = {"codes": code_columns, "units": unit_columns,
                 "conversation": conversation_columns, "order": order, "window": window,
                 "model": model, "alpha": alpha, "binary": binary, "directed": directed,
                 "counts": binary and model_named(model).counts}

    def accumulated_partitions(frame: Any, reset_index: bool, positioned: bool) -> tuple:
        # Each partition's networks in the task that makes the partition (a file
        # read, say), so that the frame is neither kept nor moved between tasks.
        # The tasks return _Partition objects, not the frame `meta` describes:
        # they are only ever taken one by one, never assembled into a frame.
        networks = frame.map_partitions(_partition_networks, arguments, reset_index,
                                        positioned, meta=pd.Series(dtype=object),
                                        enforce_metadata=False)
        parts = _persist(networks.to_delayed(), progress)
        return parts, dask.compute(*[dask.delayed(_summary)(p) for p in parts])

    if index_named and conversation_columns == [index_name] and data.known_divisions:
        # Divisions put every value of the index in exactly one partition.
        parts, summaries = accumulated_partitions(data, reset_index=True, positioned=False)
        _require_no_missing_keys(summaries)
    else:
        frame = data.reset_index() if index_named else data
        parts, summaries = accumulated_partitions(frame, reset_index=False, positioned=False)
        _require_no_missing_keys(summaries)
        if _conversations_split(parts, summaries):
            _require_one_type_per_key(summaries, unit_columns + conversation_columns)
            # Only the columns that may still be constant within units are shuffled:
            # a text column, say, is left where it lies.
            needed = frame[_needed_columns(frame, named, summaries)]
            del parts
            parts, summaries = accumulated_partitions(
                _shuffled_by_conversation(needed, conversation_columns), reset_index=False,
                positioned=True)
    return _chunks(parts, summaries, unit_columns, arguments["counts"])


def _was_shuffled(data: Any) -> bool:
    """Whether the frame's expression moves lines between partitions (as far as
    Dask's expression tree tells; False where it tells nothing)."""
    expression = getattr(data, "expr", None)
    try:
        return any(type(node).__name__ in _SHUFFLES for node in expression.walk())
    except Exception:  # an expression of another shape: no warning rather than a failure
        return False


def _persist(tasks: list, progress: bool) -> list:
    """`tasks` computed on the active scheduler and kept where they were
    computed (on the workers of a distributed client), as Delayed objects."""
    client = distributed_client()
    bar: Any = contextlib.nullcontext()
    if progress and client is None:
        from dask.diagnostics import ProgressBar
        bar = ProgressBar()
    with bar:
        parts = list(dask.persist(*tasks))
    if progress and client is not None:
        # A widget in a notebook; elsewhere a text bar that returns once every
        # partition is done.
        from distributed import progress as progress_bar
        progress_bar(parts)
    return parts


def distributed_client() -> Any:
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


# ---------------------------------------------------------------------------
# One partition, on a worker


class _MissingKeys:
    """What a partition reports instead of networks when key columns hold missing values."""

    def __init__(self, counts: dict[tuple[str, Hashable], int]) -> None:
        self.counts = counts


class _Partition:
    """A partition's unit table and unit networks, and its conversations' keys.

    Networks of counts (binary codes in the models that count: sums of 0/1
    values, whole numbers) are kept in the narrowest unsigned integer type that
    holds them exactly, a fraction of the float64 bytes.
    """

    def __init__(self, units: pd.DataFrame, values: np.ndarray, counts: bool,
                 conversations: pd.DataFrame, conversation_range: pd.DataFrame) -> None:
        self.units = units
        self.conversations = conversations
        self.conversation_range = conversation_range
        self.values = narrowed(values) if counts and values.dtype.kind == "f" else values

    def __len__(self) -> int:
        return len(self.units)


def narrowed(counts: np.ndarray) -> np.ndarray:
    """Whole numbers >= 0 in the narrowest unsigned type that holds them."""
    largest = counts.max(initial=0)
    for dtype in (np.uint8, np.uint16, np.uint32):
        if largest <= np.iinfo(dtype).max:
            return counts.astype(dtype)
    return counts


def _partition_networks(part: pd.DataFrame, arguments: dict, reset_index: bool,
                        positioned: bool) -> _Partition | _MissingKeys:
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
    conversations, span = _distinct_conversations(part, arguments["conversation"],
                                                  conversation_ids)
    return _Partition(units, values, arguments["counts"], conversations, span)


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
                            conversation_ids: np.ndarray) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The key of every conversation of the partition, once (taken where a run of
    lines of one conversation starts), in sorted order, and the first and last of
    them (the conversation numbers number the keys in that order)."""
    if not len(part):
        return part[columns].iloc[:0], part[columns].iloc[:0]
    starts = np.flatnonzero(conversation_ids[1:] != conversation_ids[:-1]) + 1
    runs = np.concatenate(([0], starts))
    _, first_runs = np.unique(conversation_ids[runs], return_index=True)
    heads = part[columns].iloc[runs[first_runs]].reset_index(drop=True)
    return heads, heads.iloc[[0, -1]].reset_index(drop=True)


@dataclass
class _Summary:
    """What the client learns of a partition: its units, the first and last of
    them, its unit table's columns and the kinds of its key values, the first and
    last of its conversations, or the missing values of its key columns."""

    length: int
    ends: pd.DataFrame | None
    columns: list
    kinds: dict
    conversation_range: pd.DataFrame | None
    missing: dict | None = None


def _summary(part: _Partition | _MissingKeys) -> _Summary:
    if isinstance(part, _MissingKeys):
        return _Summary(0, None, [], {}, None, part.counts)
    units = part.units
    kinds = {c: pd.api.types.infer_dtype(units[c], skipna=True) for c in units.columns}
    ends = units.iloc[[0, -1]] if len(units) else None
    span = part.conversation_range if len(part.conversation_range) else None
    return _Summary(len(units), ends, list(units.columns), kinds, span)


def _require_no_missing_keys(summaries: tuple) -> None:
    missing = [s.missing for s in summaries if s.missing is not None]
    for argument, name in missing[0] if missing else ():
        count = sum(counts[(argument, name)] for counts in missing)
        if count:
            raise ArgumentError(
                f"{argument} column {name!r} has {count} missing value(s) (NaN/None/NA); "
                "fill them or drop those rows first")


def _require_one_type_per_key(summaries: tuple, columns: list) -> None:
    """ArgumentError for a key column whose values are of one type in some
    partitions and of another in others (the shuffle by conversation could not
    bring them together)."""
    present = [s for s in summaries if s.length]
    for name in columns:
        kinds = {s.kinds[name] for s in present if name in s.kinds}
        if len(kinds) > 1:
            raise ArgumentError(
                f"key column {name!r} holds values of different kinds in different "
                f"partitions ({', '.join(sorted(kinds))}): make it one type in every "
                f"partition (data[{name!r}].astype(str), say)")


# ---------------------------------------------------------------------------
# Conversations split between partitions: shuffled by conversation


def _in_sequence(ends: list[pd.DataFrame], columns: list) -> bool:
    """Whether the key ranges (first and last key, each sorted within its piece)
    follow one another without overlap in some order of the pieces: then no key
    is in two pieces. Decided on those keys alone."""
    if len(ends) < 2:
        return True
    table = pd.concat(ends, ignore_index=True)
    try:
        rank, _ = KeyCodes(table).combined("keys", columns)
    except (TypeError, ValueError):  # keys that cannot be compared: not known to follow
        return False
    firsts, lasts = rank[0::2], rank[1::2]
    by_first = np.argsort(firsts, kind="stable")
    return bool(np.all(firsts[by_first][1:] > lasts[by_first][:-1]))


def _conversations_split(parts: list, summaries: tuple) -> bool:
    """Whether some conversation has lines in more than one partition: decided on
    each partition's first and last conversation when their ranges do not
    overlap, otherwise on every partition's conversations."""
    ranges = [s.conversation_range for s in summaries if s.conversation_range is not None]
    columns = list(ranges[0].columns) if ranges else []
    if _in_sequence(ranges, columns):
        return False
    keys = dask.compute(*[dask.delayed(lambda p: p.conversations)(p) for p in parts])
    return bool(pd.concat(keys, ignore_index=True).duplicated().any())


def _needed_columns(frame: Any, named: dict, summaries: tuple) -> list:
    """The frame's columns that an argument names or that are constant within the
    units of every partition (a column varying within part of a unit varies
    within the unit)."""
    arguments = {name for names in named.values() for name in names}
    return [c for c in frame.columns
            if c in arguments or all(c in s.columns for s in summaries if s.length)]


def _shuffled_by_conversation(data: Any, columns: list) -> Any:
    """`data` shuffled so that each conversation lies in one partition, every line
    carrying its position in the table."""
    meta = dd.utils.make_meta(data).assign(**{POSITION: np.empty(0, dtype=np.int64)})
    with_position = dask.delayed(_with_position, pure=True)
    parts = [with_position(part, i) for i, part in enumerate(data.to_delayed())]
    positioned = dd.from_delayed(parts, meta=meta, verify_meta=False)
    # The peer-to-peer shuffle needs a distributed scheduler; local ones shuffle by tasks.
    method = "p2p" if distributed_client() is not None else "tasks"
    return positioned.shuffle(on=columns, npartitions=data.npartitions,
                              shuffle_method=method)


def _with_position(part: pd.DataFrame, partition: int) -> pd.DataFrame:
    if len(part) >= 1 << _ROW_BITS:
        raise ArgumentError(f"a partition of {len(part)} lines is too large; repartition the "
                            "data")
    position = (np.int64(partition) << _ROW_BITS) + np.arange(len(part), dtype=np.int64)
    return part.assign(**{POSITION: position})


# ---------------------------------------------------------------------------
# Chunks of units


def _chunks(parts: list, summaries: tuple, unit_columns: list, counts: bool) -> Chunks:
    """The partitions' networks as chunks of units in sorted order of their keys,
    with the columns constant within every unit over all partitions: the
    partitions themselves when their units follow one another, otherwise summed
    by unit on the cluster."""
    # A column is a candidate when it is constant within every unit of every
    # partition; it is kept when the partitions also agree on each unit's value.
    present = [(p, s) for p, s in zip(parts, summaries) if s.length]
    if not present:
        return Chunks(parts[:1], [0], list(summaries[0].columns) or unit_columns, counts)
    candidates = [c for c in present[0][1].columns if all(c in s.columns for _, s in present)]
    same_types = len({tuple(s.kinds[c] for c in unit_columns) for _, s in present}) == 1
    if same_types and _in_partition_order(present, unit_columns):
        # Every unit in one partition, the partitions in unit order (files written
        # a group of conversations at a time, units within them): the networks as
        # they lie, and a column constant in each partition is constant overall.
        return Chunks([p for p, _ in present], [s.length for _, s in present], candidates,
                      counts)
    return _summed_by_unit(present, unit_columns, candidates, counts)


def _in_partition_order(present: list, unit_columns: list) -> bool:
    """Whether each partition's units (sorted within it) all come after the
    previous partition's: then no unit is in two partitions, and the partitions
    in turn hold the units in order. Decided on their first and last units."""
    ends = pd.concat([s.ends[unit_columns] for _, s in present], ignore_index=True)
    try:
        rank, _ = KeyCodes(ends).combined("units", unit_columns)
    except (TypeError, ValueError):  # keys that cannot be compared: the general path says so
        return False
    return bool(np.all(rank[2::2] > rank[1:-1:2]))


def _summed_by_unit(present: list, unit_columns: list, candidates: list, counts: bool) -> Chunks:
    """Chunks of the units in sorted order of their keys, each summed on the
    cluster from the pieces of the partitions that hold its units (in partition
    order, as the in-memory path adds them). Only the units' keys come to the
    client, to number them."""
    keys = dask.compute(*[dask.delayed(lambda p: p.units[unit_columns])(p) for p, _ in present])
    try:
        unit, first_lines = sorted_groups(KeyCodes(pd.concat(keys, ignore_index=True)),
                                          unit_columns)
    except TypeError as error:
        raise ArgumentError(f"units columns hold values that cannot be compared across "
                            f"partitions: {error}") from error
    n_units = len(first_lines)
    bounds = np.unique(np.linspace(0, n_units, len(present) + 1).round().astype(np.int64))
    stops = np.cumsum([s.length for _, s in present])
    ids = np.split(unit, stops[:-1])
    combine = dask.delayed(_combined_chunk, pure=True)
    chunks = []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        pieces = [(p, i) for (p, _), i in zip(present, ids) if ((i >= lo) & (i < hi)).any()]
        chunks.append(combine(int(lo), int(hi), pieces, unit_columns, candidates, counts))
    chunks = list(dask.persist(*chunks))
    kept_each = dask.compute(*[dask.delayed(lambda c: c.kept)(c) for c in chunks])
    kept = [c for c in candidates[len(unit_columns):] if all(c in k for k in kept_each)]
    return Chunks(chunks, list(np.diff(bounds)), unit_columns + kept, counts)


class _Chunk:
    """Units lo .. hi - 1 (in sorted order of their keys) summed from their pieces:
    their unit table, networks, and the candidate columns constant within them."""

    def __init__(self, units: pd.DataFrame, values: np.ndarray, kept: list) -> None:
        self.units = units
        self.values = values
        self.kept = kept

    def __len__(self) -> int:
        return len(self.units)


def _combined_chunk(lo: int, hi: int, pieces: list, unit_columns: list, candidates: list,
                    counts: bool) -> _Chunk:
    """The networks of units lo .. hi - 1 summed over the partitions' pieces of
    them, in partition order; each unit's row of the unit table from its first
    piece; the candidate columns constant within every unit."""
    tables, ids = [], []
    n_connections = pieces[0][0].values.shape[1]
    values = np.zeros((hi - lo, n_connections))
    for part, unit in pieces:
        inside = (unit >= lo) & (unit < hi)
        local = unit[inside] - lo
        values[local] += part.values[inside]  # a unit appears once per partition
        tables.append(part.units[candidates].iloc[np.flatnonzero(inside)])
        ids.append(local)
    table = pd.concat(tables, ignore_index=True)
    local = np.concatenate(ids)
    _, first_lines = np.unique(local, return_index=True)
    kept = [c for c in candidates[len(unit_columns):]
            if constant_within_units(table[c], local, first_lines)]
    units = table.iloc[first_lines].reset_index(drop=True)
    return _Chunk(units, narrowed(values) if counts else values, kept)
