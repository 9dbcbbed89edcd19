"""Groups of units compared on every axis of a projection or every connection:
:func:`compare`; for a projection fitted on a numeric variable, each axis's
correlation with it."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from itertools import combinations
from typing import Any

import numpy as np
import pandas as pd

from _drem import modeling, normalization

from . import _engine
from ._adjust import ADJUSTMENTS, holm
from ._columns import several_groups
from ._networks import Networks
from ._projection import Projection, numeric_variable
from ._validation import ArgumentError, check_choice, check_int, check_real, check_seed

__all__ = ["compare", "compared_values", "tail_probability", "COMPARISON_COLUMNS",
           "CORRELATION_COLUMNS"]

#: The columns of :func:`compare`'s table, in order.
COMPARISON_COLUMNS = ["n1", "n2", "mean1", "mean2", "ci1_low", "ci1_high", "ci2_low", "ci2_high",
                      "t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r"]
#: The columns of :func:`compare`'s table for a projection fitted on a numeric variable.
CORRELATION_COLUMNS = ["n", "r", "t", "df", "p_t"]


def compare(x: Projection | Networks, by: Hashable, groups: Sequence[Any] | None = None, *,
            conf_level: float = 0.95, adjust: str | None = None, permutations: int = 0,
            seed: int | None = None) -> pd.DataFrame:
    """Compare groups of units on every axis of a projection or every connection.

    Parameters
    ----------
    x : Projection or Networks
        A projection (one row per axis) or networks (one row per connection, the
        values as they are: normalise first with :meth:`Networks.normalized` when
        wanted).
    by : column name
        A column of the unit table that splits the units into the groups; for a
        projection fitted on a numeric variable (``project(..., by=...)`` with
        a numeric column), that variable: then each axis is correlated with it.
    groups : sequence of values, optional
        The groups, in order: ``(a, b)`` makes ``a`` group 1; three or more are
        compared pair by pair. Default: every value of the column, sorted.
    conf_level : float, default 0.95
        Confidence level of the intervals of the group means, in (0, 1).
    adjust : {"holm", "bh"}, optional
        Adds ``p_t_adj`` and ``p_U_adj``: ``p_t`` and ``p_U`` adjusted by Holm's
        method (family-wise error) or Benjamini and Hochberg's (false discovery
        rate) over all rows of the table: every connection, or every axis, of
        every pair of groups. NaN p-values are left out of the family.
    permutations : int, default 0
        With N > 0, adds ``p_perm``: the share of N random relabellings of the
        units (group sizes kept) whose ``|t|`` is at least the observed one,
        counted as ``(1 + count) / (N + 1)`` (the smallest possible value is
        ``1 / (N + 1)``). For a projection fitted on these groups (``project(...,
        by=...)``, the ``"DIFF"`` axis), every relabelling refits that axis
        first, so that ``p_perm`` is an honest test of the fitted axis, where its
        ``p_t`` is optimistic: the axis was built to separate the groups. (The
        axes across it carry no difference of the groups' means, whatever the
        labels, so refitting them changes nothing: their ``p_perm`` is 1.) For a
        numeric variable the values are shuffled over the units, the ``"REG"``
        axis is refitted and ``|r|`` is the statistic. Run in drem's engine:
        a thousand relabellings of tens of thousands of units take seconds.
    seed : int, optional
        Seed of the relabellings, a whole number >= 0: the same seed gives the
        same ``p_perm``. Default: fresh randomness.

    Returns
    -------
    pandas.DataFrame
        Two groups: indexed by axis or connection name, with columns ``n1, n2``
        (group sizes), ``mean1, mean2``, ``ci1_low, ci1_high, ci2_low, ci2_high``
        (t intervals of the means, :func:`drem.modeling.mean_ci`), ``t, df, p_t``
        (Welch's t-test), ``cohens_d``, ``U, p_U`` (Wilcoxon rank-sum test) and
        ``effect_r`` (the rank-biserial correlation), from
        :func:`drem.modeling.group_stats`. ``t`` and ``cohens_d`` are positive
        where group 1 has the larger mean; ``effect_r`` has the opposite sign: it
        is positive where group 2 tends to have the larger values
        (``1 - 2 U / (n1 n2)``, with ``U`` counting the pairs in which group 1 is
        larger). Where both groups are constant (no variance), ``t``, ``df`` and
        ``p_t`` are NaN and ``cohens_d`` is ``+inf`` or ``-inf`` when their values
        differ (the groups are perfectly separated), NaN when they are equal.

        Three or more groups: one row per pair of groups and per axis or
        connection, indexed by ``group1``, ``group2`` and the name (pairs in the
        order of ``groups``; within a pair, the axes or connections in order),
        with the same columns and ``p_t_holm``, ``p_U_holm``: Holm's adjustment
        over the pairs of each axis or connection. :func:`omnibus` gives the
        overall test first.

        A numeric variable: indexed by axis name, with columns ``n``, ``r``
        (Pearson's correlation of the axis with the variable), ``t``, ``df`` and
        ``p_t`` (``t = r sqrt(df / (1 - r^2))``, ``df = n - 2``, two-sided p from
        the t distribution).

        Then ``p_perm`` and ``p_t_adj, p_U_adj`` (or ``p_t_adj`` alone) when
        asked for. ``.attrs`` holds ``by`` and ``groups`` (None for a variable).

    Raises
    ------
    KeyError
        ``by`` is not a column of the unit table.
    ValueError
        ``conf_level`` outside (0, 1), an unknown ``adjust``, ``permutations`` or
        ``seed`` not a whole number >= 0; ``by`` with fewer than two groups, a
        group that is not there; for a variable, ``groups`` or missing values.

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
    >>> drem.compare(nets, by="condition", adjust="holm")["p_t_adj"].round(3).tolist()
    [0.551, 1.0, 1.0]
    """
    values, index, units = compared_values(x, by)
    conf_level = check_real("conf_level", conf_level, 0, 1, closed="neither")
    adjust = None if adjust is None else check_choice("adjust", adjust, list(ADJUSTMENTS))
    permutations = check_int("permutations", permutations, low=0)
    seed = check_seed("seed", seed)
    variable = getattr(x, "variable", None)
    if variable is not None and by == variable:
        if groups is not None:
            raise ArgumentError(f"groups is for groups of units; the projection was fitted on "
                                f"{by!r} as a numeric variable, which compare correlates with "
                                "each axis")
        table = _correlation_table(x, values, index, units, permutations, seed)
        attrs: dict[str, Any] = {"by": by, "groups": None}
    else:
        chosen, members = several_groups(units, by, groups)
        table = _pairs_table(x, values, index, by, chosen, members, conf_level, permutations,
                             seed)
        attrs = {"by": by, "groups": chosen}
    if adjust is not None:
        for column in ("p_t", "p_U"):
            if column in table.columns:
                table[f"{column}_adj"] = ADJUSTMENTS[adjust](table[column].to_numpy())
    table.attrs.update(attrs)
    return table


def compared_values(x: object, by: Any) -> tuple[np.ndarray, pd.Index, pd.DataFrame]:
    """The values compared (units x axes or connections), their labels and the unit
    table (of a projection on a cluster, only its column `by`)."""
    if isinstance(x, Projection):
        return x.coords, pd.Index(x.names), x.units
    if isinstance(x, Networks):
        return x.values, pd.Index(x.connections), x.units
    # A projection of networks on a cluster brings back only its coordinates.
    for_comparison = getattr(x, "_for_comparison", None)
    if for_comparison is not None:
        return for_comparison(by)
    raise ArgumentError(f"x must be a drem.Projection or drem.Networks, got {type(x).__name__}")


def tail_probability(name: str, x: Any, df1: Any, df2: Any = 0.0) -> np.ndarray:
    """Upper-tail probabilities from the engine's distributions, element by
    element: "t" (two-sided), "chi2" or "f"."""
    x = np.array(x, dtype=np.float64)  # a writable copy, as the engine takes
    df1, df2 = (np.array(np.broadcast_to(np.asarray(d, dtype=np.float64), x.shape))
                for d in (df1, df2))
    return _engine.distribution_sf(name, x, df1, df2)


def _pair_table(values: np.ndarray, rows1: np.ndarray, rows2: np.ndarray, index: pd.Index,
                conf_level: float) -> pd.DataFrame:
    """Today's two-group table of one pair of groups."""
    # take: several times faster than indexing with [] on a large 2-d array
    g1, g2 = values.take(rows1, axis=0), values.take(rows2, axis=0)
    stats = modeling.group_stats(g1, g2)
    ci1 = modeling.mean_ci(g1, conf_level=conf_level)
    ci2 = modeling.mean_ci(g2, conf_level=conf_level)
    return pd.DataFrame({
        "n1": stats.n1, "n2": stats.n2, "mean1": stats.means[0], "mean2": stats.means[1],
        "ci1_low": ci1[:, 1], "ci1_high": ci1[:, 2], "ci2_low": ci2[:, 1], "ci2_high": ci2[:, 2],
        "t": stats.t, "df": stats.df, "p_t": stats.pvalue_t,
        "cohens_d": _separated_effect(stats), "U": stats.U, "p_U": stats.pvalue_u,
        "effect_r": stats.effect_r,
    }, index=index)


def _pairs_table(x: Projection | Networks, values: np.ndarray, index: pd.Index, by: Hashable,
                 chosen: tuple, members: tuple, conf_level: float, permutations: int,
                 seed: int | None) -> pd.DataFrame:
    """The table of every pair of groups: as it is for two, stacked with Holm's
    adjustment over the pairs for more."""
    pairs = list(combinations(range(len(chosen)), 2))
    seeds = np.random.SeedSequence(seed).generate_state(len(pairs), np.uint64)
    tables = []
    for (i, j), pair_seed in zip(pairs, seeds):
        table = _pair_table(values, members[i], members[j], index, conf_level)
        if permutations:
            table["p_perm"] = _pair_p_perm(x, values, by, (chosen[i], chosen[j]),
                                           (members[i], members[j]), permutations,
                                           int(pair_seed))
        tables.append(table)
    if len(pairs) == 1:
        return tables[0]
    stacked = pd.concat(tables, ignore_index=True)
    stacked.index = pd.MultiIndex.from_arrays(
        [np.repeat([chosen[i] for i, _ in pairs], len(index)),
         np.repeat([chosen[j] for _, j in pairs], len(index)),
         np.tile(index.to_numpy(), len(pairs))], names=["group1", "group2", None])
    position = stacked.columns.get_loc("effect_r") + 1
    for offset, column in enumerate(("p_t", "p_U")):
        adjusted = stacked.groupby(level=2, sort=False)[column].transform(
            lambda p: holm(p.to_numpy()))
        stacked.insert(position + offset, f"{column}_holm", adjusted.to_numpy())
    return stacked


def _fitted_rows(projection: Any) -> np.ndarray:
    """The rows the projection's axes were fitted to: its networks, normalised as
    fitted. ArgumentError for a projection whose networks lie on a cluster."""
    if not isinstance(projection, Projection):
        raise ArgumentError("permutations refit the projection's first axis to every "
                            "relabelling, which needs the networks in memory: compare "
                            "projection.compute() (or leave permutations out)")
    values = projection.networks.values
    rows = normalization.normalize_networks(values) if projection.normalize else values
    return np.ascontiguousarray(rows, dtype=np.float64)


def _p_perm(observed: np.ndarray, at_least: np.ndarray, permutations: int) -> np.ndarray:
    """(1 + count) / (N + 1), NaN where the statistic is undefined."""
    p = (1.0 + at_least) / (permutations + 1.0)
    p[np.isnan(observed)] = np.nan
    return p


_NO_LABELS = np.empty(0, dtype=np.int64)
_NO_VALUES = np.empty(0, dtype=np.float64)


def _pair_p_perm(x: Projection | Networks, values: np.ndarray, by: Hashable, pair: tuple,
                 rows: tuple, permutations: int, seed: int) -> np.ndarray:
    """p_perm of one pair of groups: the first axis refitted to every relabelling
    where the projection was fitted on this pair, the values as they are
    otherwise (and on the axes across a fitted one, along which the groups'
    means coincide by construction: every relabelling separates them as well)."""
    labels = np.full(len(values), -1, dtype=np.int64)
    labels[rows[0]], labels[rows[1]] = 0, 1
    refit = getattr(x, "by", None) == by and getattr(x, "groups", None) is not None \
        and set(x.groups) == set(pair)
    fixed = values[:, 1:] if refit else values
    p = [_p_perm(*_engine.permuted("t", np.ascontiguousarray(fixed, np.float64), labels,
                                   _NO_VALUES, permutations, seed), permutations)]
    if refit:
        p.insert(0, _p_perm(*_engine.permuted("group_axis", _fitted_rows(x), labels, _NO_VALUES,
                                              permutations, seed), permutations))
    return np.concatenate(p)


def _correlation_table(projection: Any, coords: np.ndarray, index: pd.Index,
                       units: pd.DataFrame, permutations: int,
                       seed: int | None) -> pd.DataFrame:
    """Pearson's r of each axis (the coordinates) with the projection's numeric
    variable, its t-test, and (with permutations) p_perm with the axis refitted to
    every shuffle."""
    y = numeric_variable(units, projection.variable)
    n = len(y)
    dy, dc = y - y.mean(), coords - coords.mean(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = (dc.T @ dy) / np.sqrt(np.sum(dc * dc, axis=0) * (dy @ dy))
        df = np.full(len(r), n - 2.0)
        t = r * np.sqrt(df / (1.0 - r * r))
    p = tail_probability("t", t, df)
    p[np.isinf(t)] = 0.0  # a perfect correlation
    table = pd.DataFrame({"n": n, "r": r, "t": t, "df": df, "p_t": p}, index=index)
    if permutations:
        # The variable's axis refitted to every shuffle; the axes across it (to
        # which the variable is uncorrelated by construction) as they are.
        state = int(np.random.SeedSequence(seed).generate_state(1, np.uint64)[0])
        y = np.array(y, dtype=np.float64)
        refitted = _engine.permuted("variable_axis", _fitted_rows(projection), _NO_LABELS, y,
                                    permutations, state)
        across = _engine.permuted("r", np.ascontiguousarray(coords[:, 1:], np.float64),
                                  _NO_LABELS, y, permutations, state)
        table["p_perm"] = np.concatenate([_p_perm(*refitted, permutations),
                                          _p_perm(*across, permutations)])
    return table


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
