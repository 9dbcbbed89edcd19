"""The analysis layer against the vectorised NumPy/pandas a careful user writes."""

import numpy as np
import pandas as pd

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


def cases() -> list[Case]:
    table = synthetic_corpus(LINES)

    def accumulate():
        return drem.accumulate(table, CODE_NAMES, UNITS, "conversation", window=WINDOW).values

    return [
        Case(f"drem.accumulate {LINES} lines, 12 codes, window {WINDOW} vs NumPy/pandas",
             accumulate, lambda: numpy_response_networks(table), repeats=7),
    ]
