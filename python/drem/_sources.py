"""The lines of talk behind a unit's connection (:meth:`Networks.lines`).

Only the unit's conversations are read again: their lines are walked as
:func:`accumulate` walked them, and the engine gives every line its own value
for the connection (each line its own "unit", over the connection's two codes
only), the very numbers that were summed into the unit's network.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from . import _engine
from ._columns import column_list, is_dask_frame, listing, require_columns, require_frame
from ._lines import KeyCodes, code_matrix, conversation_ids, sorted_groups, walk_order
from ._models import model_named
from ._nodes import connection_ends
from ._validation import ArgumentError

__all__ = ["connection_lines", "all_connection_lines", "CONTRIBUTION", "WINDOW_LINES",
           "WINDOW_COUNT"]

#: The column of each line's value for the connection.
CONTRIBUTION = "contribution"
#: The column of the other lines of its window that hold one of the two codes.
WINDOW_LINES = "window_lines"
#: How many they are, in the table of every unit's lines.
WINDOW_COUNT = "window_count"
# How far the lines' sum may stray from the accumulated value (rounding only).
_RELATIVE_TOLERANCE = 1e-9


def connection_lines(networks: Any, data: Any, unit: Any, connection: Any) -> pd.DataFrame:
    """See :meth:`drem.Networks.lines`."""
    if networks.settings.get("folded"):
        raise ArgumentError("lines of folded networks: ask the directed networks they were "
                            "folded from, one direction at a time ('A > B', 'B > A')")
    row = _unit_row(networks, unit)
    column, pair = _connection(networks, connection)
    settings = networks.settings
    unit_columns = networks.unit_columns
    conversation = settings.get("conversation")
    conversation_columns = [] if conversation is None else column_list("conversation",
                                                                       conversation)
    order = settings.get("order")
    needed = {"codes": list(networks.codes), "units": unit_columns,
              "conversation": conversation_columns, "order": [] if order is None else [order]}
    lines = _conversations_of(data, needed, unit_columns, row, networks, conversation_columns,
                              unit)
    clash = [c for c in (CONTRIBUTION, WINDOW_LINES) if c in lines.columns]
    if clash:
        raise ArgumentError(f"data has a column named {clash[0]!r}, which lines adds itself: "
                            "rename it")
    own = _is_unit(lines, unit_columns, networks.units.iloc[row])
    keys = KeyCodes(lines)
    conversation_of_line = conversation_ids(keys, conversation_columns, len(lines))
    walk = walk_order(keys, conversation_of_line, order)
    window = settings.get("window")
    window_lines = 0 if window is None or window >= len(lines) else int(window)
    binary = settings.get("binary", True)

    def accumulated(codes: list, unit_of_line: np.ndarray, n_units: int) -> np.ndarray:
        return _accumulated(networks, code_matrix(lines, codes, binary), walk,
                            conversation_of_line, unit_of_line, n_units, window_lines)

    # The unit's network from these lines (the others as a second unit), then every
    # line its own unit over the connection's two codes: its value, as summed.
    network = accumulated(list(networks.codes), np.where(own, 0, 1).astype(np.int64), 2)[0]
    _require_every_line(networks, row, network, unit)
    # Over the two codes alone the connection is the only undirected one; a
    # directed (a, b) is at 0 + 2*1 (a self-connection: one code, one pair).
    codes = [networks.codes[i] for i in dict.fromkeys(pair)]
    values = accumulated(codes, np.arange(len(lines), dtype=np.int64), len(lines))[
        :, 2 if networks.directed and len(codes) == 2 else 0]
    if settings.get("normalized"):
        values = values / np.linalg.norm(network)
    reading = walk if len(walk) else np.arange(len(lines))
    chosen = [i for i in reading if own[i] and values[i] != 0]
    found = lines.iloc[chosen].copy()
    found[CONTRIBUTION] = values[chosen]
    if model_named(settings.get("model", "response")).uses_window:
        # Directed: the talk a line responded to holds the ground code.
        grounds = codes[:1] if networks.directed else codes
        holds = code_matrix(lines, grounds, binary).any(axis=0)
        found[WINDOW_LINES] = _window_partners(lines.index, reading, conversation_of_line, holds,
                                               chosen, window)
    return found


def _accumulated(networks: Any, codes: np.ndarray, walk: np.ndarray, conversation: np.ndarray,
                 unit: np.ndarray, n_units: int, window_lines: int) -> np.ndarray:
    """The engine's networks of the lines as `networks` were accumulated (directed
    or by their model), `unit` numbering the lines' units."""
    settings = networks.settings
    if networks.directed:
        return _engine.accumulate_directed(codes, walk, conversation, unit, n_units,
                                           window_lines)
    return _engine.accumulate_networks(codes, walk, conversation, unit, n_units,
                                       settings.get("model", "response"), window_lines,
                                       float(settings.get("alpha", 0.3)))


def all_connection_lines(networks: Any, data: pd.DataFrame
                         ) -> tuple[pd.DataFrame, np.ndarray | None]:
    """What :meth:`Networks.lines` gives for every unit and connection at once: one
    long table, a row per line and connection it adds to, with the columns
    ``unit`` (the unit's row), ``connection`` (its column), ``line`` (the line's
    position in `data`), ``contribution`` and, for the models with a window,
    ``window_count``; and then the positions in `data` of every row's window
    lines, one row's after another (None without a window). Rows are by unit,
    connection, then the order the lines were read. `data` is the table the
    networks were accumulated from (a pandas DataFrame); every line's value for
    every connection is computed once, lines x connections numbers."""
    require_frame("data", data)
    settings = networks.settings
    conversation = settings.get("conversation")
    conversation_columns = [] if conversation is None else column_list("conversation",
                                                                       conversation)
    order = settings.get("order")
    require_columns(data, {"codes": list(networks.codes), "units": networks.unit_columns,
                           "conversation": conversation_columns,
                           "order": [] if order is None else [order]})
    keys = KeyCodes(data)
    unit, first_lines = sorted_groups(keys, networks.unit_columns)
    conversation_of_line = conversation_ids(keys, conversation_columns, len(data))
    walk = walk_order(keys, conversation_of_line, order)
    window = settings.get("window")
    window_lines = 0 if window is None or window >= len(data) else int(window)
    binary = settings.get("binary", True)
    codes = code_matrix(data, list(networks.codes), binary)
    values = _accumulated(networks, codes, walk, conversation_of_line,
                          np.arange(len(data), dtype=np.int64), len(data), window_lines)
    sums = np.zeros_like(networks.values)
    if len(first_lines) == len(networks):
        np.add.at(sums, unit, values)
    if settings.get("normalized"):
        lengths = np.linalg.norm(sums, axis=1)
        values = values / np.where(lengths > 0, lengths, 1.0)[unit, None]
        sums = sums / np.where(lengths > 0, lengths, 1.0)[:, None]
    scale = max(float(np.abs(networks.values).max(initial=0.0)), 1.0)
    if len(first_lines) != len(networks) or not np.allclose(
            sums, networks.values, rtol=_RELATIVE_TOLERANCE, atol=_RELATIVE_TOLERANCE * scale):
        raise ArgumentError("data is not the table the networks were accumulated from: its "
                            "units' networks differ from theirs")
    reading = walk if len(walk) else np.arange(len(data))
    position = np.empty(len(data), dtype=np.int64)
    position[reading] = np.arange(len(data))
    line, connection = np.nonzero(values)
    ordered = np.lexsort((position[line], connection, unit[line]))
    line, connection = line[ordered], connection[ordered]
    found = pd.DataFrame({"unit": unit[line], "connection": connection, "line": line,
                          CONTRIBUTION: values[line, connection]})
    if not model_named(settings.get("model", "response")).uses_window:
        return found, None
    counts, partners = _all_window_partners(codes, line, connection, reading, position,
                                            conversation_of_line, window, networks)
    found[WINDOW_COUNT] = counts
    return found, partners


def _all_window_partners(codes: np.ndarray, line: np.ndarray, connection: np.ndarray,
                         reading: np.ndarray, position: np.ndarray, conversation: np.ndarray,
                         window: int | None, networks: Any) -> tuple[np.ndarray, np.ndarray]:
    """For each (line, connection), how many of the other lines of its window hold
    one of the connection's two codes (directed: its ground code), and those lines
    one after another (in the order read): the rule of :func:`_window_partners`, a
    window offset at a time."""
    read_conversation = conversation[reading]
    starts = np.maximum.accumulate(np.where(
        np.r_[True, read_conversation[1:] != read_conversation[:-1]], np.arange(len(reading)), 0))
    pairs = connection_ends(len(networks.codes), len(networks.connections))
    at = position[line]
    first = starts[at]
    if window is not None:
        first = np.maximum(first, at - (window - 1))
    reach = int((at - first).max(initial=0))
    held = codes != 0
    # Directed, the talk a line responded to holds the ground code.
    a, b = pairs[0, connection], pairs[0 if networks.directed else 1, connection]
    chosen = np.zeros((len(line), reach), dtype=bool)
    partner = np.zeros((len(line), reach), dtype=np.int64)
    for d in range(reach, 0, -1):   # the earliest line of the window first
        before = at - d
        inside = before >= first
        candidate = reading[np.where(inside, before, 0)]
        column = reach - d
        partner[:, column] = candidate
        chosen[:, column] = inside & (held[a, candidate] | held[b, candidate])
    return chosen.sum(axis=1), partner[chosen]


def _unit_row(networks: Any, unit: Any) -> int:
    """The row of a unit given by its key; KeyError naming it otherwise."""
    index = networks.unit_index()
    try:
        row = index.get_loc(unit)
    except (KeyError, TypeError, pd.errors.InvalidIndexError):
        row = None
    if not isinstance(row, (int, np.integer)):
        shape = "a tuple of " + ", ".join(map(str, networks.unit_columns)) \
            if len(networks.unit_columns) > 1 else f"a value of {networks.unit_columns[0]!r}"
        raise KeyError(f"unit {unit!r} is not one of the {len(index)} units ({shape}); units "
                       f"are: {listing(list(index), 'units')}")
    return int(row)


def _connection(networks: Any, connection: Any) -> tuple[int, tuple[int, int]]:
    """The column of a connection given by name ("A & B", or "A > B" directed) or as
    a pair of codes (in either order; directed: ground, response), and its two
    codes' positions; KeyError naming it otherwise."""
    n_codes, n_connections = len(networks.codes), len(networks.connections)
    if isinstance(connection, str):
        if connection in networks.connections:
            k = networks.connections.index(connection)
            first, second = (int(i) for i in connection_ends(n_codes, n_connections)[:, k])
            return k, (first, second)
    elif isinstance(connection, (tuple, list)) and len(connection) == 2:
        codes = [str(c) for c in networks.codes]
        a, b = (str(c) for c in connection)
        if a in codes and b in codes and networks.directed:
            first, second = codes.index(a), codes.index(b)
            return first + n_codes * second, (first, second)
        if a in codes and b in codes and a != b:
            first, second = sorted((codes.index(a), codes.index(b)))
            names = f"{codes[first]} & {codes[second]}"
            return networks.connections.index(names), (first, second)
    raise KeyError(f"connection {connection!r} is not one of the networks' connections: give "
                   f"a name such as {networks.connections[0]!r} or a pair of two codes of "
                   f"{listing(list(networks.codes), 'codes')}")


def _is_unit(lines: pd.DataFrame, unit_columns: list, unit_row: pd.Series) -> np.ndarray:
    """Whether each line belongs to the unit."""
    own = np.ones(len(lines), dtype=bool)
    for name in unit_columns:
        own &= (lines[name] == unit_row[name]).to_numpy(dtype=bool, na_value=False)
    return own


def _conversations_of(data: Any, needed: dict, unit_columns: list, row: int, networks: Any,
                      conversation_columns: list, unit: Any) -> pd.DataFrame:
    """The lines of the unit's conversations, as a pandas DataFrame (a Dask frame
    is filtered on the cluster and only those lines computed)."""
    dask_frame = is_dask_frame(data)
    if not dask_frame:
        require_frame("data", data)
    require_columns(data, needed)
    unit_row = networks.units.iloc[row]
    own = True
    for name in unit_columns:
        own = own & (data[name] == unit_row[name])
    if not conversation_columns:
        lines = data.compute() if dask_frame else data
        if not _is_unit(lines, unit_columns, unit_row).any():
            raise ArgumentError(f"data holds no line of unit {unit!r}: "
                                "pass the table the networks were accumulated from")
    else:
        keys = data[own][conversation_columns]
        # The unit's own lines are few: their keys are deduplicated in memory (a Dask
        # drop_duplicates would shuffle).
        keys = (keys.compute() if dask_frame else keys).drop_duplicates()
        if len(keys) == 0:
            raise ArgumentError(f"data holds no line of unit {unit!r}: pass the "
                                "table the networks were accumulated from (or the lines of the "
                                "unit's conversations)")
        inside = _in_conversations(data, conversation_columns, keys)
        lines = data[inside].compute() if dask_frame else data[inside]
    return lines


def _in_conversations(data: Any, columns: list, keys: pd.DataFrame) -> Any:
    """A mask of the lines of the conversations whose keys are given."""
    if len(columns) == 1:
        return data[columns[0]].isin(keys[columns[0]].tolist())
    inside = False
    for key in keys.itertuples(index=False):
        match = True
        for name, value in zip(columns, key):
            match = match & (data[name] == value)
        inside = inside | match
    return inside


def _require_every_line(networks: Any, row: int, found: np.ndarray, unit: Any) -> None:
    """ArgumentError when the lines given do not add up to the unit's network: some
    of its conversations' lines are missing (or other lines are there)."""
    expected = networks.values[row]
    if networks.settings.get("normalized"):
        length = np.linalg.norm(found)
        found = found / length if length > 0 else found
    scale = max(float(np.abs(expected).max(initial=0.0)), 1.0)
    if not np.allclose(found, expected, rtol=_RELATIVE_TOLERANCE,
                       atol=_RELATIVE_TOLERANCE * scale):
        raise ArgumentError(
            f"data does not hold every line of unit {unit!r}'s conversations: its network "
            "from these lines differs from the accumulated one; pass the table the networks "
            "were accumulated from, or a subset holding all the lines of the unit's "
            "conversations")


def _window_partners(labels: pd.Index, reading: np.ndarray, conversation: np.ndarray,
                     holds: np.ndarray, chosen: list, window: int | None) -> list:
    """For each chosen line, the index labels of the other lines of its window (the
    lines before it in its conversation, as read) that hold one of the two codes."""
    position = np.empty(len(reading), dtype=np.int64)
    position[reading] = np.arange(len(reading))
    read_conversation = conversation[reading]
    starts = np.maximum.accumulate(np.where(
        np.r_[True, read_conversation[1:] != read_conversation[:-1]], np.arange(len(reading)), 0))
    holders = np.flatnonzero(holds[reading])  # reading positions of lines with either code
    partners = []
    for line in chosen:
        at = position[line]
        first = starts[at] if window is None else max(starts[at], at - (window - 1))
        lo, hi = np.searchsorted(holders, [first, at])
        partners.append(list(labels[reading[holders[lo:hi]]]))
    return partners
