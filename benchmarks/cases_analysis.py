"""The analysis layer against the vectorised NumPy/pandas a careful user writes."""

import warnings

import numpy as np
import pandas as pd
from scipy import stats

import drem
from _drem import adjacency
from bench import Case
from corpus import CODE_NAMES, synthetic_corpus

LINES, WINDOW = 200_000, 4
# The synthetic corpus has a unit without connections; drem's warning is not news here.
warnings.filterwarnings("ignore", message=".*units have no connections")
UNITS = ["conversation", "speaker"]


def numpy_response_networks(table: pd.DataFrame) -> np.ndarray:
    """Shifted maxima within conversations, pair products, np.add.reduceat by unit."""
    a, b = adjacency.connection_indices(len(CODE_NAMES))
    c, s = window_codes(table)
    values = c[:, a] * s[:, b] + s[:, a] * c[:, b] - c[:, a] * c[:, b]
    unit = table.groupby(UNITS, sort=True).ngroup().to_numpy()
    by_unit = np.argsort(unit, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(unit[by_unit]) != 0])
    return np.add.reduceat(values[by_unit], starts, axis=0)


def window_codes(table: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """Each line's codes and its window's (shifted maxima within conversations), as float64."""
    codes = table[CODE_NAMES].to_numpy() > 0
    conversation = table["conversation"].to_numpy()
    window = codes.copy()
    for lag in range(1, WINDOW):
        same = conversation[lag:] == conversation[:-lag]
        window[lag:] |= codes[:-lag] & same[:, None]
    return codes.astype(np.float64), window.astype(np.float64)


def numpy_directed_networks(table: pd.DataFrame) -> np.ndarray:
    """The window's codes times the line's, every ordered pair at a + k*b (one
    einsum), summed by unit with np.add.reduceat."""
    c, s = window_codes(table)
    k = len(CODE_NAMES)
    values = np.einsum("ia,ib->iba", s, c).reshape(len(c), k * k)
    unit = table.groupby(UNITS, sort=True).ngroup().to_numpy()
    by_unit = np.argsort(unit, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(unit[by_unit]) != 0])
    return np.add.reduceat(values[by_unit], starts, axis=0)


def numpy_fitted_axis_permutations(table: pd.DataFrame, permutations: int) -> np.ndarray:
    """p_perm of the two axes of the group projection: the group axis refitted
    to every relabelling of the units (the axis through the two group means),
    the second axis (the first singular vector across it) as fitted; Welch's t."""
    networks = numpy_response_networks(table)
    condition = table.groupby(UNITS, sort=True)["condition"].first().to_numpy() == "scaffold"
    norms = np.linalg.norm(networks, axis=1, keepdims=True)
    rows = np.divide(networks, norms, out=np.zeros_like(networks), where=norms > 0)
    centred = rows - rows.mean(axis=0)
    first = rows[condition].mean(axis=0) - rows[~condition].mean(axis=0)
    first /= np.linalg.norm(first)
    v = first.copy()
    v[0] += 1.0 if first[0] >= 0 else -1.0
    others = (np.eye(len(v)) - 2.0 * np.outer(v, v) / (v @ v))[:, 1:]
    second = others @ np.linalg.eigh(others.T @ (centred.T @ centred) @ others)[1][:, -1]
    across = centred @ second

    def welch(labels: np.ndarray) -> np.ndarray:
        axis = rows[labels].mean(axis=0) - rows[~labels].mean(axis=0)
        coords = np.column_stack([centred @ (axis / np.linalg.norm(axis)), across])
        return np.abs(stats.ttest_ind(coords[labels], coords[~labels], equal_var=False).statistic)

    observed = welch(condition)
    rng = np.random.default_rng(0)
    reached = sum(welch(rng.permutation(condition)) >= observed * (1 - 1e-10)
                  for _ in range(permutations))
    return (1 + reached) / (permutations + 1)


def numpy_study(table: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """Networks, normalised and centred, SVD with a sign fix, then Welch's t and the
    rank-sum test of the two conditions on each axis, with t intervals of the means."""
    networks = numpy_response_networks(table)
    condition = table.groupby(UNITS, sort=True)["condition"].first().to_numpy()
    norms = np.linalg.norm(networks, axis=1, keepdims=True)
    rows = np.divide(networks, norms, out=np.zeros_like(networks), where=norms > 0)
    centred = rows - rows.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    axes = vt[:2].T
    axes = axes * np.sign(axes[np.abs(axes).argmax(axis=0), [0, 1]])
    coords = centred @ axes
    g1, g2 = coords[condition == "control"], coords[condition == "scaffold"]
    welch = stats.ttest_ind(g1, g2, equal_var=False)
    ranks = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    intervals = [stats.t.interval(0.95, len(g) - 1, g.mean(axis=0), stats.sem(g)) for g in (g1, g2)]
    return coords, np.vstack([welch.statistic, welch.pvalue, ranks.pvalue, *intervals[0],
                              *intervals[1]])


def drem_study(table: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    networks = drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW)
    projection = drem.project(networks)
    compared = drem.compare(projection, by="condition")
    return projection.coords, compared[["t", "p_t", "p_U", "ci1_low", "ci1_high", "ci2_low",
                                        "ci2_high"]].to_numpy().T


def same_study(ours, theirs) -> None:
    np.testing.assert_allclose(ours[0], theirs[0], atol=1e-10)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-8)


PERMUTATIONS = 999


def cases() -> list[Case]:
    table = synthetic_corpus(LINES)

    def accumulate():
        return drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW).values

    def directed():
        return drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW,
                               directed=True).values

    networks = drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW)

    def fitted_axis_permutations():
        fitted = drem.project(networks, by="condition")
        return drem.compare(fitted, "condition", permutations=PERMUTATIONS, seed=0)["p_perm"]

    def same_p_perm(ours, theirs) -> None:
        # Two sets of random relabellings: the same smallest p where the groups
        # separate, estimates of one p elsewhere.
        np.testing.assert_allclose(ours.to_numpy(), theirs, atol=0.05)

    return [
        Case(f"drem.accumulate {LINES} lines, 12 codes, window {WINDOW} vs NumPy/pandas",
             accumulate, lambda: numpy_response_networks(table), repeats=7, target=0.1),
        Case(f"drem.accumulate directed {LINES} lines, 12 codes, window {WINDOW} vs NumPy/pandas",
             directed, lambda: numpy_directed_networks(table), repeats=7, target=0.1),
        Case(f"compare p_perm: {len(networks)} units, {PERMUTATIONS} relabellings of a fitted "
             "axis (refitted) vs NumPy/SciPy", fitted_axis_permutations,
             lambda: numpy_fitted_axis_permutations(table, PERMUTATIONS), check=same_p_perm,
             repeats=3),
        Case(f"study: accumulate -> project -> compare, {LINES} lines vs NumPy/pandas/SciPy",
             lambda: drem_study(table), lambda: numpy_study(table), check=same_study, repeats=7,
             target=0.1),
    ]
