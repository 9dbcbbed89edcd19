"""Codes nested under other codes, and duplicate codes: :func:`nested_codes`."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from _drem import nesting

from ._columns import column_list, is_dask_frame, require_columns, require_frame
from ._lines import code_column_values, require_numeric_codes
from ._validation import ArgumentError, check_int, check_real

__all__ = ["nested_codes", "NestedCodes"]


class NestedCodes:
    """Codes nested under other codes, and duplicate codes, by name.

    Attributes
    ----------
    pairs : pandas.DataFrame
        Columns ``sub, parent, containment``: code ``sub`` is present on at least
        ``threshold`` of its lines only where ``parent`` is too (``containment``
        is that share).
    duplicates : pandas.DataFrame
        Columns ``code1, code2``: codes present on the same lines, both ways.
    cooccurrence : pandas.DataFrame
        Codes x codes: on how many lines both are present (the diagonal: each
        code's lines).
    """

    def __init__(self, *, pairs: pd.DataFrame, duplicates: pd.DataFrame,
                 cooccurrence: pd.DataFrame) -> None:
        for argument, table, columns in [("pairs", pairs, ["sub", "parent", "containment"]),
                                         ("duplicates", duplicates, ["code1", "code2"])]:
            if not isinstance(table, pd.DataFrame) or list(table.columns) != columns:
                raise ArgumentError(f"{argument} must be a DataFrame of columns {columns}")
        if not isinstance(cooccurrence, pd.DataFrame) \
                or cooccurrence.shape[0] != cooccurrence.shape[1]:
            raise ArgumentError("cooccurrence must be a square DataFrame (codes x codes)")
        self.pairs = pairs
        self.duplicates = duplicates
        self.cooccurrence = cooccurrence

    @classmethod
    def _from_kernel(cls, found: Any, names: list) -> NestedCodes:
        """The kernel's result (code positions) labelled with the code names."""
        label = np.array(names, dtype=object)
        return cls(pairs=pd.DataFrame({"sub": label[found.pairs[:, 0]],
                                       "parent": label[found.pairs[:, 1]],
                                       "containment": found.containment}),
                   duplicates=pd.DataFrame({"code1": label[found.duplicates[:, 0]],
                                            "code2": label[found.duplicates[:, 1]]}),
                   cooccurrence=pd.DataFrame(found.cooccurrence, index=pd.Index(names),
                                             columns=pd.Index(names)))

    def __repr__(self) -> str:
        return f"<NestedCodes pairs={len(self.pairs)} duplicates={len(self.duplicates)}>"


def nested_codes(data: pd.DataFrame, codes: Sequence[Hashable], threshold: float = 0.95,
                 min_rows: int = 5) -> NestedCodes:
    """Find codes nested under other codes, and duplicate codes.

    A code is present on a line where its value is finite and above 0. Code
    ``sub`` is nested under ``parent`` when ``parent`` is present on at least
    ``threshold`` of the lines of ``sub``, and ``sub`` is present on at least
    ``min_rows`` lines (:func:`drem.nesting.nesting_candidates`).

    Parameters
    ----------
    data : pandas.DataFrame or dask.dataframe.DataFrame
        One row per line. A Dask DataFrame is counted partition by partition on
        the active scheduler: only codes x codes counts reach the client.
    codes : sequence of column names
        The code columns, numeric or bool (NA counts as absent).
    threshold : float, default 0.95
        In (0, 1].
    min_rows : int, default 5
        At least 0.

    Returns
    -------
    NestedCodes

    Raises
    ------
    KeyError, TypeError, ValueError
        A missing code column; a code column that is not numeric or bool; a code
        named twice; a threshold or min_rows out of range; a Dask DataFrame.

    Examples
    --------
    >>> import pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"Evidence": [1, 1, 1, 1, 1, 1, 0],
    ...                       "Data": [1, 1, 1, 1, 1, 0, 0],
    ...                       "Recap": [1, 1, 1, 1, 1, 0, 0]})
    >>> found = drem.nested_codes(lines, ["Evidence", "Data", "Recap"])
    >>> found.pairs
       sub    parent  containment
    0  Data  Evidence          1.0
    1  Recap  Evidence          1.0
    >>> found.duplicates
      code1  code2
    0  Data  Recap
    """
    dask_frame = is_dask_frame(data)
    if not dask_frame:
        require_frame("data", data)
    names = column_list("codes", codes)
    duplicated = sorted({str(c) for c in names if names.count(c) > 1})
    if duplicated:
        raise ArgumentError(f"codes names a column more than once: {', '.join(duplicated)}")
    require_columns(data, {"codes": names})
    threshold = check_real("threshold", threshold, 0, 1, closed="right")
    # The kernel counts rows in 32 bits.
    min_rows = check_int("min_rows", min_rows, 0, np.iinfo(np.int32).max)
    if dask_frame:
        return _nested_on_the_cluster(data, names, threshold, min_rows)
    found = nesting.nesting_candidates(_code_values(data, names), threshold=threshold,
                                       min_rows=min_rows)
    return NestedCodes._from_kernel(found, names)


def _code_values(data: pd.DataFrame, names: list) -> np.ndarray:
    """Lines x codes, float64, NA as NaN (absent)."""
    matrix = np.empty((len(data), len(names)))
    for j, name in enumerate(names):
        matrix[:, j] = code_column_values(data[name], name)
    return matrix


def _cooccurrence(part: pd.DataFrame, names: list) -> np.ndarray:
    """The kernel's co-occurrence counts of one partition's lines."""
    return nesting.nesting_candidates(_code_values(part, names), threshold=1.0,
                                      min_rows=0).cooccurrence


def _nested_on_the_cluster(data: Any, names: list, threshold: float,
                           min_rows: int) -> NestedCodes:
    """Nested codes of a Dask frame: the co-occurrence counts of each partition,
    summed (codes x codes numbers reach the client), then the kernel's rules."""
    import dask

    for name in names:  # on the (empty) meta frame, before anything is computed
        require_numeric_codes(dask.dataframe.utils.make_meta(data)[name], name)
    count = dask.delayed(_cooccurrence, pure=True)
    counts = dask.compute(*[count(part, names) for part in data[names].to_delayed()])
    cooccurrence = sum(counts, np.zeros((len(names), len(names)), dtype=np.int64))
    return NestedCodes._from_kernel(_candidates(cooccurrence, threshold, min_rows), names)


@dataclass
class _Found:
    """The kernel's result, rebuilt from co-occurrence counts."""

    cooccurrence: np.ndarray
    pairs: np.ndarray
    containment: np.ndarray
    duplicates: np.ndarray


def _candidates(cooc: np.ndarray, threshold: float, min_rows: int) -> _Found:
    """Nested and duplicate codes from co-occurrence counts, by the rules of
    :func:`drem.nesting.nesting_candidates`: duplicates are codes present on the
    same lines; (sub, parent) a pair when the sub has at least `min_rows` lines,
    at least `threshold` of them with the parent, and the parent more lines than
    the two share (in order of sub, then parent)."""
    k = len(cooc)
    twins = np.zeros((k, k), dtype=bool)
    duplicates = []
    for i in range(k):
        for j in range(i + 1, k):
            if cooc[i, i] > 0 and cooc[i, j] == cooc[i, i] == cooc[j, j]:
                duplicates.append((i, j))
                twins[i, j] = twins[j, i] = True
    pairs, containment = [], []
    for i in range(k):
        n = int(cooc[i, i])
        if n == 0 or n < min_rows:
            continue
        for j in range(k):
            if j == i or twins[i, j]:
                continue
            share = float(cooc[i, j]) / float(n)
            if share >= threshold and cooc[i, j] < cooc[j, j]:
                pairs.append((i, j))
                containment.append(share)
    return _Found(cooc, np.array(pairs, dtype=np.int64).reshape(-1, 2),
                  np.array(containment, dtype=np.float64),
                  np.array(duplicates, dtype=np.int64).reshape(-1, 2))
