"""The demo's coded-discourse data set, shipped as ``coded_discourse.csv``.

``load_coded_table()`` reads it as a pandas DataFrame (for the analysis layer;
``text=True`` keeps the words of each line),
``load_coded_lines()`` into NumPy arrays; ``drem.data.generate`` rebuilds the
file deterministically from its seed.
"""

import csv
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .generate import CSV_PATH, META, TEXT

__all__ = ["CodedLines", "load_coded_lines", "load_coded_table"]


@dataclass(frozen=True)
class CodedLines:
    """Lines of talk in file order (sorted by conversation, then turn)."""

    code_names: list       # the code columns, in file order
    codes: np.ndarray      # (lines, codes) float64, 0/1
    conversation: np.ndarray  # (lines,) str
    condition: np.ndarray  # (lines,) str
    speaker: np.ndarray    # (lines,) str
    turn: np.ndarray       # (lines,) int64


def load_coded_table(path=CSV_PATH, text=False):
    """The coded lines as a pandas DataFrame: one row per line, the columns
    conversation, condition, speaker, turn, then one 0/1 column per code; with
    ``text=True`` also the last column, ``text``: the words of each line."""
    import pandas as pd

    table = pd.read_csv(path)
    if tuple(table.columns[: len(META)]) != META:
        raise ValueError(f"{Path(path).name}: the first columns must be {', '.join(META)}")
    if not text and TEXT in table.columns:
        table = table.drop(columns=TEXT)
    return table


def load_coded_lines(path=CSV_PATH):
    """Read a coded-lines CSV with the columns conversation, condition, speaker, turn, then
    codes (and a last column text, left out)."""
    with open(path, newline="", encoding="utf-8") as handle:
        reader = csv.reader(handle)
        header = next(reader)
        rows = list(reader)
    if header and header[-1] == TEXT:
        header, rows = header[:-1], [row[:-1] for row in rows]
    if tuple(header[: len(META)]) != META:
        raise ValueError(f"{Path(path).name}: the first columns must be {', '.join(META)}")
    columns = list(zip(*rows)) if rows else [()] * len(header)
    codes = np.array(columns[len(META):], dtype=np.float64).T.reshape(len(rows), len(header) - len(META))
    return CodedLines(
        code_names=header[len(META):],
        codes=codes,
        conversation=np.array(columns[0], dtype=str),
        condition=np.array(columns[1], dtype=str),
        speaker=np.array(columns[2], dtype=str),
        turn=np.array(columns[3], dtype=np.int64),
    )
