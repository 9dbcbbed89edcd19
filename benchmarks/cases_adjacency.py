import math

import numpy as np

from _drem import adjacency
from bench import Case


def _upper_pairs_by_column(n: int) -> np.ndarray:
    # The lower triangle walked row by row is the upper triangle walked column by
    # column with the indices swapped.
    lower_rows, lower_cols = np.tril_indices(n, -1)
    return np.vstack((lower_cols, lower_rows))


def _upper_triangle_by_column(x: np.ndarray) -> np.ndarray:
    # np.triu_indices lists the pairs row by row; the same pairs column by column
    # are the lower triangle of the transpose.
    return x.T[np.tril_indices(len(x), -1)]


def _pairwise_products(v: np.ndarray) -> np.ndarray:
    return _upper_triangle_by_column(np.outer(v, v))


def cases() -> list[Case]:
    rng = np.random.default_rng(0)
    network = rng.normal(size=(3000, 3000))
    codes = rng.normal(size=2000)
    return [
        Case("choose_two(5) vs math.comb(5, 2) [call overhead]",
             lambda: adjacency.choose_two(5), lambda: math.comb(5, 2), target=1.5),
        Case("connection_indices(2000) vs np.tril_indices",
             lambda: adjacency.connection_indices(2000), lambda: _upper_pairs_by_column(2000),
             target=0.41),
        Case("network_to_vector(3000x3000, full=False) vs triu indexing",
             lambda: adjacency.network_to_vector(network, full=False),
             lambda: _upper_triangle_by_column(network), repeats=7),
        Case("code_connections(2000) vs np.outer + triu indexing",
             lambda: adjacency.code_connections(codes), lambda: _pairwise_products(codes)),
    ]
