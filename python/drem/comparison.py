"""Two groups of units compared, and nested codes: :func:`compare`, :func:`nested_codes`."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _drem import modeling, nesting

from ._columns import column_list, require_columns, two_groups
from .networks import Networks, code_column_values
from .projection import Projection

__all__ = ["compare", "nested_codes", "NestedCodes", "COMPARISON_COLUMNS"]

#: The columns of :func:`compare`'s table, in order.
COMPARISON_COLUMNS = ["n1", "n2", "mean1", "mean2", "ci1_low", "ci1_high", "ci2_low", "ci2_high",
                      "t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r"]


def compare(x: Projection | Networks, by: Hashable, groups: Sequence[Any] | None = None, *,
            conf_level: float = 0.95) -> pd.DataFrame:
    """Compare two groups of units on every axis of a projection or every connection.

    Parameters
    ----------
    x : Projection or Networks
        A projection (one row per axis) or networks (one row per connection, the
        values as they are: normalise first with :meth:`Networks.normalized` when
        wanted).
    by : column name
        A column of the unit table that splits the units into the groups.
    groups : pair of values, optional
        The groups ``(a, b)``; group 1 is ``a``. Default: the column's two values,
        sorted.
    conf_level : float, default 0.95
        Confidence level of the intervals of the group means, in (0, 1).

    Returns
    -------
    pandas.DataFrame
        Indexed by axis or connection name, with columns ``n1, n2`` (group sizes),
        ``mean1, mean2``, ``ci1_low, ci1_high, ci2_low, ci2_high`` (t intervals of
        the means, :func:`drem.modeling.mean_ci`), ``t, df, p_t`` (Welch's t-test),
        ``cohens_d``, ``U, p_U`` (Wilcoxon rank-sum test) and ``effect_r`` (the
        rank-biserial correlation), from :func:`drem.modeling.group_stats`.
        ``t`` and ``cohens_d`` are positive where group 1 has the larger mean;
        ``effect_r`` has the opposite sign: it is positive where group 2 tends to
        have the larger values (``1 - 2 U / (n1 n2)``, with ``U`` counting the
        pairs in which group 1 is larger). ``.attrs`` holds ``by`` and ``groups``.

    Raises
    ------
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        ``conf_level`` outside (0, 1); ``by`` without exactly two groups (and no
        ``groups``), or a group that is not there.

    Examples
    --------
    >>> import pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"speaker": list("ABCDEF"), "condition": list("xxxyyy"),
    ...                       "Claim": [1, 1, 1, 1, 0, 1], "Data": [1, 1, 0, 0, 1, 0],
    ...                       "Question": [0, 1, 1, 1, 1, 1]})
    >>> nets = drem.accumulate(lines, ["Claim", "Data", "Question"], "speaker", window=1)
    >>> table = drem.compare(nets, by="condition")
    >>> table[["n1", "n2", "mean1", "mean2", "t"]].round(3)
                      n1  n2  mean1  mean2    t
    Claim & Data       3   3  0.667  0.000  2.0
    Claim & Question   3   3  0.667  0.667  0.0
    Data & Question    3   3  0.333  0.333  0.0
    """
    if isinstance(x, Projection):
        values, index, units = x.coords, pd.Index(x.names), x.units
    elif isinstance(x, Networks):
        values, index, units = x.values, pd.Index(x.connections), x.units
    else:
        raise TypeError(f"x must be a drem.Projection or drem.Networks, got {type(x).__name__}")
    if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float, np.number)) \
            or not 0 < conf_level < 1:
        raise ValueError(f"conf_level must be a number in (0, 1), got {conf_level!r}")
    pair, (rows1, rows2) = two_groups(units, by, groups)
    g1, g2 = values[rows1], values[rows2]
    stats = modeling.group_stats(g1, g2)
    ci1 = modeling.mean_ci(g1, conf_level=float(conf_level))
    ci2 = modeling.mean_ci(g2, conf_level=float(conf_level))
    table = pd.DataFrame({
        "n1": stats.n1, "n2": stats.n2, "mean1": stats.means[0], "mean2": stats.means[1],
        "ci1_low": ci1[:, 1], "ci1_high": ci1[:, 2], "ci2_low": ci2[:, 1], "ci2_high": ci2[:, 2],
        "t": stats.t, "df": stats.df, "p_t": stats.pvalue_t, "cohens_d": stats.cohens_d,
        "U": stats.U, "p_U": stats.pvalue_u, "effect_r": stats.effect_r,
    }, index=index)
    table.attrs.update({"by": by, "groups": pair})
    return table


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

    def __init__(self, pairs: pd.DataFrame, duplicates: pd.DataFrame,
                 cooccurrence: pd.DataFrame) -> None:
        self.pairs = pairs
        self.duplicates = duplicates
        self.cooccurrence = cooccurrence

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
    data : pandas.DataFrame
        One row per line.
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
        A missing code column; a code column that is not numeric or bool; a
        threshold or min_rows out of range.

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
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame, got {type(data).__name__}")
    names = column_list("codes", codes)
    require_columns(data, {"codes": names})
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.number)):
        raise TypeError(f"threshold must be a number in (0, 1], got {threshold!r}")
    if isinstance(min_rows, bool) or not isinstance(min_rows, (int, np.integer)):
        raise TypeError(f"min_rows must be a whole number >= 0, got {min_rows!r}")
    matrix = np.empty((len(data), len(names)))
    for j, name in enumerate(names):
        matrix[:, j] = code_column_values(data[name], name)
    found = nesting.nesting_candidates(matrix, threshold=float(threshold), min_rows=int(min_rows))
    label = np.array(names, dtype=object)
    pairs = pd.DataFrame({"sub": label[found.pairs[:, 0]], "parent": label[found.pairs[:, 1]],
                          "containment": found.containment})
    duplicates = pd.DataFrame({"code1": label[found.duplicates[:, 0]],
                               "code2": label[found.duplicates[:, 1]]})
    cooccurrence = pd.DataFrame(found.cooccurrence, index=pd.Index(names), columns=pd.Index(names))
    return NestedCodes(pairs, duplicates, cooccurrence)
