import math

import numpy as np

from _drem import adjacency
from bench import Case


def _upper_pairs_by_column(n: int) -> np.ndarray:
    # The lower triangle walked row by row is the upper triangle walked column by
    # column with the indices swapped.
    lower_rows, lower_cols = np.tril_indices(n, -1)
    return np.vstack((lower_cols, lower_rows))


def cases() -> list[Case]:
    return [
        Case("choose_two(5) vs math.comb(5, 2) [call overhead]",
             lambda: adjacency.choose_two(5), lambda: math.comb(5, 2)),
        Case("connection_indices(2000) vs np.tril_indices",
             lambda: adjacency.connection_indices(2000), lambda: _upper_pairs_by_column(2000)),
    ]
