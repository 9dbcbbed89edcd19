"""Groups of units compared on every axis of a projection or every connection: :func:`compare`."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _drem import modeling

from ._columns import two_groups
from ._networks import Networks
from ._projection import Projection
from ._validation import ArgumentError, check_real

__all__ = ["compare", "COMPARISON_COLUMNS"]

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
        Where both groups are constant (no variance), ``t``, ``df`` and ``p_t`` are
        NaN and ``cohens_d`` is ``+inf`` or ``-inf`` when their values differ (the
        groups are perfectly separated), NaN when they are equal.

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
    values, index, units = _compared_values(x)
    conf_level = check_real("conf_level", conf_level, 0, 1, closed="neither")
    pair, (rows1, rows2) = two_groups(units, by, groups)
    g1, g2 = values[rows1], values[rows2]
    stats = modeling.group_stats(g1, g2)
    ci1 = modeling.mean_ci(g1, conf_level=conf_level)
    ci2 = modeling.mean_ci(g2, conf_level=conf_level)
    table = pd.DataFrame({
        "n1": stats.n1, "n2": stats.n2, "mean1": stats.means[0], "mean2": stats.means[1],
        "ci1_low": ci1[:, 1], "ci1_high": ci1[:, 2], "ci2_low": ci2[:, 1], "ci2_high": ci2[:, 2],
        "t": stats.t, "df": stats.df, "p_t": stats.pvalue_t,
        "cohens_d": _separated_effect(stats), "U": stats.U, "p_U": stats.pvalue_u,
        "effect_r": stats.effect_r,
    }, index=index)
    table.attrs.update({"by": by, "groups": pair})
    return table


def _compared_values(x: object) -> tuple[np.ndarray, pd.Index, pd.DataFrame]:
    """The values compared (units x axes or connections), their labels and the unit table."""
    if isinstance(x, Projection):
        return x.coords, pd.Index(x.names), x.units
    if isinstance(x, Networks):
        return x.values, pd.Index(x.connections), x.units
    # A projection of networks on a cluster brings back only its coordinates.
    for_comparison = getattr(x, "_for_comparison", None)
    if for_comparison is not None:
        return for_comparison()
    raise ArgumentError(f"x must be a drem.Projection or drem.Networks, got {type(x).__name__}")


def _separated_effect(stats: Any) -> np.ndarray:
    """Cohen's d, with the kernel's 0 for groups without variance read as what it
    is: an infinite effect (signed as the difference of the means) where the
    groups are constant at different values, undefined (NaN) where at one value."""
    d = np.array(stats.cohens_d, dtype=np.float64)
    m1, m2 = stats.means
    s1, s2 = stats.sds
    constant = (s1 == 0) & (s2 == 0)
    d[constant] = np.where(m1 > m2, np.inf, np.where(m1 < m2, -np.inf, np.nan))[constant]
    return d
