"""The analysis layer against the vectorised NumPy/pandas a careful user writes."""

import numpy as np
import pandas as pd
from scipy import stats

import drem
from _drem import adjacency
from bench import Case
from corpus import CODE_NAMES, synthetic_corpus

LINES, WINDOW = 200_000, 4
UNITS = ["conversation", "speaker"]


def numpy_response_networks(table: pd.DataFrame) -> np.ndarray:
    """Shifted maxima within conversations, pair products, np.add.reduceat by unit."""
    codes = table[CODE_NAMES].to_numpy() > 0
    conversation = table["conversation"].to_numpy()
    window = codes.copy()
    for lag in range(1, WINDOW):
        same = conversation[lag:] == conversation[:-lag]
        window[lag:] |= codes[:-lag] & same[:, None]
    a, b = adjacency.connection_indices(len(CODE_NAMES))
    c, s = codes.astype(np.float64), window.astype(np.float64)
    values = c[:, a] * s[:, b] + s[:, a] * c[:, b] - c[:, a] * c[:, b]
    unit = table.groupby(UNITS, sort=True).ngroup().to_numpy()
    by_unit = np.argsort(unit, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(unit[by_unit]) != 0])
    return np.add.reduceat(values[by_unit], starts, axis=0)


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


def cases() -> list[Case]:
    table = synthetic_corpus(LINES)

    def accumulate():
        return drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW).values

    return [
        Case(f"drem.accumulate {LINES} lines, 12 codes, window {WINDOW} vs NumPy/pandas",
             accumulate, lambda: numpy_response_networks(table), repeats=7, target=0.1),
        Case(f"study: accumulate -> project -> compare, {LINES} lines vs NumPy/pandas/SciPy",
             lambda: drem_study(table), lambda: numpy_study(table), check=same_study, repeats=7,
             target=0.1),
    ]
