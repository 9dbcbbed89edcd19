"""drem.accumulate over a Dask DataFrame: partitions accumulated on the active
scheduler, their unit networks summed on the client.

Windows need whole conversations, so a partition is accumulated only once it
holds every line of its conversations: when the conversation is the index with
known divisions, or when a pass over the conversation columns finds no
conversation in two partitions, the partitions are used as they are; otherwise
the table is shuffled by conversation first, each line carrying its position in
the table so that every partition can be put back in table order.

Imported only when a Dask DataFrame reaches :func:`drem.accumulate`.
"""

from __future__ import annotations

import contextlib
from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd

try:
    import dask
    import dask.dataframe as dd
except ImportError as error:  # pragma: no cover - only without the extra
    raise ImportError("Dask data needs the dask extra: pip install 'drem[dask]'") from error

from ._columns import column_list, require_columns
from .networks import (Networks, _check_settings, _constant_within_units, _KeyCodes,
                       _require_numeric_codes, _sorted_groups, accumulate)

#: The column that carries each line's position in the table through a shuffle.
POSITION = "__drem_position__"
# Lines per partition below 2**40: a position is (partition << 40) + row.
_ROW_BITS = 40


def accumulate_dask(data: Any, codes: Any, units: Any, conversation: Any, *, order: Hashable | None,
                    window: int | None, model: str, alpha: float, binary: bool,
                    progress: bool) -> Networks:
    """:func:`drem.accumulate` for a Dask DataFrame; see its Notes."""
    code_columns = column_list("codes", codes)
    unit_columns = column_list("units", units)
    if conversation is None:
        raise ValueError(
            "conversation must name the conversation column(s) when data is a Dask DataFrame: "
            "windows are formed within conversations, each brought into one partition; for a "
            "table that is one conversation, pass the pandas DataFrame (data.compute())")
    conversation_columns = column_list("conversation", conversation)
    _check_settings(code_columns, unit_columns, window, model, alpha, binary)
    if not isinstance(progress, (bool, np.bool_)):
        raise TypeError(f"progress must be True or False, got {progress!r}")

    # Checked on the (empty) meta frame, before anything is computed.
    order_columns = [] if order is None else [order]
    named = {"codes": code_columns, "units": unit_columns, "conversation": conversation_columns,
             "order": order_columns}
    meta = data._meta
    index_name = meta.index.name
    index_named = (index_name is not None and index_name not in meta.columns
                   and any(index_name in names for names in named.values()))
    if index_named:
        meta = meta.reset_index()
    if POSITION in meta.columns:
        raise ValueError(f"data has a column named {POSITION!r}, which drem uses itself")
    require_columns(meta, named)
    for name in code_columns:
        _require_numeric_codes(meta[name], name)

    settings = {"model": model, "window": window, "alpha": alpha, "binary": binary}
    key_columns = {"units": unit_columns, "conversation": conversation_columns,
                   "order": order_columns}
    if index_named and conversation_columns == [index_name] and data.known_divisions:
        # Divisions put every value of the index in exactly one partition.
        frame, reset_index, positioned = data, True, False
    else:
        frame = data.reset_index() if index_named else data
        reset_index = False
        positioned = _conversations_split(frame, conversation_columns, progress)
        if positioned:
            frame = _shuffled_by_conversation(frame, conversation_columns)
    partition = dask.delayed(_partition_networks, pure=True)
    # The arguments as given, so that the result's settings are those of the pandas path.
    tasks = [partition(part, codes, units, conversation, settings,
                       key_columns, order, reset_index, positioned)
             for part in frame.to_delayed()]
    results = _compute(tasks, progress)
    return _combined(results, code_columns, unit_columns)


def _conversations_split(data: Any, columns: list, progress: bool) -> bool:
    """Whether some conversation has lines in more than one partition."""
    if data.npartitions < 2:
        return False
    unique = dask.delayed(_unique_rows, pure=True)
    keys = _compute([unique(part) for part in data[columns].to_delayed()], progress)
    return bool(pd.concat(keys, ignore_index=True).duplicated().any())


def _unique_rows(part: pd.DataFrame) -> pd.DataFrame:
    return part.drop_duplicates()


def _shuffled_by_conversation(data: Any, columns: list) -> Any:
    """`data` shuffled so that each conversation lies in one partition, every line
    carrying its position in the table."""
    meta = data._meta.assign(**{POSITION: np.empty(0, dtype=np.int64)})
    with_position = dask.delayed(_with_position, pure=True)
    positioned = dd.from_delayed([with_position(part, i) for i, part in enumerate(data.to_delayed())],
                                 meta=meta, verify_meta=False)
    # The peer-to-peer shuffle needs a distributed scheduler; local ones shuffle by tasks.
    method = "p2p" if _distributed_client() is not None else "tasks"
    return positioned.shuffle(on=columns, npartitions=data.npartitions,
                              shuffle_method=method)


def _with_position(part: pd.DataFrame, partition: int) -> pd.DataFrame:
    if len(part) >= 1 << _ROW_BITS:
        raise ValueError(f"a partition of {len(part)} lines is too large; repartition the data")
    position = (np.int64(partition) << _ROW_BITS) + np.arange(len(part), dtype=np.int64)
    return part.assign(**{POSITION: position})


class _MissingKeys:
    """What a partition reports instead of networks when key columns hold missing values."""

    def __init__(self, counts: dict[tuple[str, Hashable], int]) -> None:
        self.counts = counts


def _partition_networks(part: pd.DataFrame, codes: Any, units: Any, conversation: Any,
                        settings: dict, key_columns: dict[str, list], order: Hashable | None,
                        reset_index: bool, positioned: bool) -> Networks | _MissingKeys:
    """One partition's unit networks (it holds whole conversations), or the
    missing values of its key columns."""
    if reset_index:
        part = part.reset_index()
    if positioned:
        part = part.sort_values(POSITION, kind="stable").drop(columns=POSITION)
    counts = {(argument, name): int(part[name].isna().sum())
              for argument, names in key_columns.items() for name in names}
    if any(counts.values()):
        return _MissingKeys(counts)
    return accumulate(part, codes, units, conversation, order=order, **settings)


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
    """The distributed Client that dask.compute would use now, if any."""
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    try:
        from distributed import Client
    except ImportError:
        return None
    return client if isinstance(client, Client) else None


def _combined(results: list, codes: list, unit_columns: list) -> Networks:
    """The partitions' networks summed by unit, units in sorted order of their keys
    and with the columns constant within every unit over all partitions."""
    missing = [r for r in results if isinstance(r, _MissingKeys)]
    for argument, name in missing[0].counts if missing else ():
        count = sum(r.counts[(argument, name)] for r in missing)
        if count:
            raise ValueError(
                f"{argument} column {name!r} has {count} missing value(s) (NaN/None/NA); "
                "fill them or drop those rows first")
    # A column is a candidate when it is constant within every unit of every
    # partition; it is kept when the partitions also agree on each unit's value.
    first = results[0].units.columns
    candidates = [c for c in first if all(c in r.units.columns for r in results)]
    table = pd.concat([r.units[candidates] for r in results], ignore_index=True)
    unit, first_lines = _sorted_groups(_KeyCodes(table), unit_columns)
    kept = [c for c in candidates[len(unit_columns):]
            if _constant_within_units(table[c], unit, first_lines)]
    if np.array_equal(unit, np.arange(len(unit))):
        # Every unit in one partition, partitions in unit order (conversations
        # partitioned in order, units within them): the networks as they come.
        values = np.concatenate([r.values for r in results])
    else:
        values = np.zeros((len(first_lines), results[0].values.shape[1]))
        start = 0
        for r in results:
            stop = start + len(r)
            values[unit[start:stop]] += r.values  # a unit appears once per partition
            start = stop
    units_table = table[unit_columns + kept].iloc[first_lines].reset_index(drop=True)
    return Networks(values, units_table, unit_columns, codes, results[0].settings)
