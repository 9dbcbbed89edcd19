"""The overall test of several groups of units before their pairwise table:
:func:`omnibus` (Kruskal-Wallis and Welch's one-way ANOVA)."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from ._columns import several_groups
from ._comparison import compared_values, tail_probability
from ._networks import Networks
from ._projection import Projection

__all__ = ["omnibus", "OMNIBUS_COLUMNS"]

#: The columns of :func:`omnibus`'s table, in order.
OMNIBUS_COLUMNS = ["k", "H", "p_H", "F", "df1", "df2", "p_F"]


def omnibus(x: Projection | Networks, by: Hashable,
            groups: Sequence[Any] | None = None) -> pd.DataFrame:
    """Test whether any of several groups of units differ, on every axis or connection.

    The overall test to run before :func:`compare`'s pairwise table of three or
    more groups: the Kruskal-Wallis test (ranks) and Welch's one-way analysis of
    variance (means, without assuming equal variances).

    Parameters
    ----------
    x : Projection or Networks
        A projection (one row per axis) or networks (one row per connection).
    by : column name
        A column of the unit table that splits the units into the groups.
    groups : sequence of values, optional
        The groups compared (at least two); default every value of the column.
        Units of other groups take no part.

    Returns
    -------
    pandas.DataFrame
        Indexed by axis or connection name, with columns ``k`` (groups), ``H``
        and ``p_H`` (Kruskal-Wallis, ties corrected, chi-square p with k - 1
        degrees of freedom), ``F``, ``df1``, ``df2`` and ``p_F`` (Welch's ANOVA,
        F p). ``H`` is NaN where every value is tied; ``F`` where a group has
        fewer than two units or no variance. ``.attrs`` holds ``by`` and ``groups``.

    Raises
    ------
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        Fewer than two groups, or a group that is not there.

    Examples
    --------
    >>> import pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"speaker": list("ABCDEFGHI"), "room": list("xxxyyyzzz"),
    ...                       "Claim": [1, 1, 1, 1, 0, 1, 0, 0, 1],
    ...                       "Data": [1, 1, 0, 0, 1, 0, 1, 1, 1],
    ...                       "Question": [0, 1, 1, 1, 1, 1, 1, 0, 1]})
    >>> nets = drem.accumulate(lines, ["Claim", "Data", "Question"], "speaker", window=1)
    >>> drem.omnibus(nets, by="room")[["k", "H", "p_H"]].round(3)
                      k      H    p_H
    Claim & Data      3  2.667  0.264
    Claim & Question  3  0.800  0.670
    Data & Question   3  0.800  0.670
    """
    values, index, units = compared_values(x, by)
    chosen, members = several_groups(units, by, groups)
    samples = [values[rows] for rows in members]
    k = len(samples)
    H = _kruskal_wallis(samples)
    F, df2 = _welch_anova(samples)
    df1 = np.full(len(index), k - 1.0)
    table = pd.DataFrame({"k": k, "H": H, "p_H": tail_probability("chi2", H, df1),
                          "F": F, "df1": df1, "df2": df2,
                          "p_F": tail_probability("f", F, df1, df2)}, index=index)
    table.attrs.update({"by": by, "groups": chosen})
    return table


def _kruskal_wallis(samples: list[np.ndarray]) -> np.ndarray:
    """H of each column, ranks averaged over ties and H divided by the tie
    correction 1 - sum(t^3 - t) / (N^3 - N); NaN where every value is tied."""
    pooled = np.concatenate(samples)
    n = len(pooled)
    ranks = pd.DataFrame(pooled).rank(method="average").to_numpy()
    stops = np.cumsum([len(s) for s in samples])
    sizes = np.array([len(s) for s in samples], dtype=np.float64)
    rank_sums = np.add.reduceat(ranks, stops - sizes.astype(np.int64), axis=0)
    H = 12.0 / (n * (n + 1.0)) * np.sum(rank_sums**2 / sizes[:, None], axis=0) - 3.0 * (n + 1.0)
    ties = np.array([_tie_sum(column) for column in pooled.T])
    correction = 1.0 - ties / (float(n) ** 3 - n)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(correction > 0, H / correction, np.nan)


def _tie_sum(column: np.ndarray) -> float:
    """sum(t^3 - t) over the runs of tied values of a column."""
    _, counts = np.unique(column, return_counts=True)
    counts = counts.astype(np.float64)
    return float(np.sum(counts**3 - counts))


def _welch_anova(samples: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Welch's F of each column and its denominator degrees of freedom:
    weights w_i = n_i / s_i^2, F = [sum w_i (m_i - m_w)^2 / (k - 1)] /
    [1 + 2 (k - 2) / (k^2 - 1) * L], df2 = (k^2 - 1) / (3 L), where
    L = sum (1 - w_i / W)^2 / (n_i - 1) and m_w the weighted mean."""
    k = len(samples)
    sizes = np.array([len(s) for s in samples], dtype=np.float64)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        means = np.array([s.mean(axis=0) for s in samples])
        variances = np.array([s.var(axis=0, ddof=1) if len(s) > 1 else np.full(s.shape[1], np.nan)
                              for s in samples])
        weights = sizes / variances
        total = weights.sum(axis=0)
        weighted_mean = (weights * means).sum(axis=0) / total
        between = (weights * (means - weighted_mean) ** 2).sum(axis=0) / (k - 1)
        lam = ((1 - weights / total) ** 2 / (sizes - 1)).sum(axis=0)
        F = between / (1 + 2 * (k - 2) / (k * k - 1.0) * lam)
        df2 = (k * k - 1.0) / (3 * lam)
    undefined = ~np.all(np.isfinite(weights) & (variances > 0), axis=0)
    F[undefined], df2[undefined] = np.nan, np.nan
    return F, df2
