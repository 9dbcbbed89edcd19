"""Arrow-backed columns (pandas ``ArrowDtype``, as ``read_parquet(...,
dtype_backend="pyarrow")`` gives them) read chunk by chunk straight from their
Arrow buffers, never through Python objects or a float64 copy.

Each function returns None for a column it does not handle, and the caller
takes its general path. pyarrow is imported only once such a column is seen
(a column cannot be Arrow-backed without it).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from . import _engine


def _chunks(column: pd.Series) -> Any:
    """The column's pyarrow ChunkedArray, or None for a column not backed by Arrow."""
    if not isinstance(column.dtype, pd.ArrowDtype):
        return None
    return column.array.__arrow_array__()


def null_count(column: pd.Series) -> int | None:
    """The missing values of an Arrow-backed column, as Arrow keeps their count
    (what ``isna`` finds: a NaN is a value); None for any other column."""
    chunked = _chunks(column)
    return None if chunked is None else chunked.null_count


def _fill_by_chunk(chunked: Any, out: np.ndarray, convert: Callable[[Any], Any]) -> np.ndarray:
    """`out` filled with each chunk's values, converted, one chunk after the other."""
    start = 0
    for chunk in chunked.chunks:
        out[start:start + len(chunk)] = convert(chunk)
        start += len(chunk)
    return out


def _int64_array(n: int) -> np.ndarray:
    """Room for n int64 values, from drem's blocks (see networks._scratch)."""
    return _engine.scratch(n, "int64")


def fill_presence(column: pd.Series, out: np.ndarray) -> bool:
    """Writes a bool column's values as 0/1 into `out` (uint8, NA as 0); False
    (nothing written) for any other column."""
    chunked = _chunks(column)
    if chunked is None:
        return False
    import pyarrow as pa
    if not pa.types.is_boolean(chunked.type):
        return False
    _fill_by_chunk(chunked, out, _present_bits)
    return True


def _present_bits(chunk: Any) -> np.ndarray:
    """A bool chunk's values as 0/1 bytes, NA as 0: its bits (ANDed with the validity
    bits where some are missing), unpacked by NumPy, ten times faster than a cast."""
    validity, data = chunk.buffers()
    first, n = chunk.offset, len(chunk)
    # The bytes that hold bits first .. first + n - 1 of both bitmaps.
    covering = slice(first // 8, (first + n + 7) // 8)
    bits = np.frombuffer(data, dtype=np.uint8)[covering]
    if validity is not None and chunk.null_count:
        bits = bits & np.frombuffer(validity, dtype=np.uint8)[covering]
    return np.unpackbits(bits, bitorder="little")[first % 8:first % 8 + n]


def integer_values(column: pd.Series) -> np.ndarray | None:
    """An integer column without missing values as int64; None for any other
    column. Unsigned values beyond int64 are not taken either."""
    chunked = _chunks(column)
    if chunked is None:
        return None
    import pyarrow as pa
    kind = chunked.type
    if not pa.types.is_integer(kind) or chunked.null_count or kind == pa.uint64():
        return None
    return _fill_by_chunk(chunked, _int64_array(len(chunked)), lambda chunk: chunk.to_numpy())


def dictionary_ranks(column: pd.Series) -> tuple[np.ndarray, int] | None:
    """A dictionary-encoded column of strings or integers as int64 ranks of its values in
    ascending order (the order of ``groupby(sort=True)``; equal values, equal ranks),
    missing values as -1, and the number of ranks; None for any other column."""
    chunked = _chunks(column)
    if chunked is None:
        return None
    import pyarrow as pa
    import pyarrow.compute as pc
    kind = chunked.type
    if not pa.types.is_dictionary(kind):
        return None
    values_type = kind.value_type
    if not (pa.types.is_string(values_type) or pa.types.is_large_string(values_type)
            or pa.types.is_integer(values_type)):
        return None
    chunked = chunked.unify_dictionaries()  # one dictionary: indices mean the same everywhere
    if chunked.num_chunks == 0:
        return np.empty(0, dtype=np.int64), 0
    dictionary = chunked.chunk(0).dictionary
    if dictionary.null_count:
        return None
    # The rank of each dictionary entry, taken at every index (a missing index
    # gives a missing rank, then -1).
    ranks = pc.subtract(pc.rank(dictionary, sort_keys="ascending", tiebreaker="dense").cast(
        pa.int64()), 1)
    codes = _fill_by_chunk(chunked, _int64_array(len(chunked)), lambda chunk: pc.fill_null(
        pc.take(ranks, chunk.indices), -1).to_numpy())
    return codes, int(pc.max(ranks).as_py() if len(ranks) else -1) + 1
