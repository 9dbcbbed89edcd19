"""Pair counts, upper-triangle indexing, connection vectors and names."""

import re

import numpy as np
import pytest

from _drem import adjacency


@pytest.mark.parametrize(
    "n, expected", [(0, 0), (1, 0), (2, 1), (5, 10), (-3, 6), (46341, 1073720970), (-46340, 1073720970)]
)
def test_choose_two(n, expected):
    assert adjacency.choose_two(n) == expected


@pytest.mark.parametrize(
    "n, diagonal, expected",
    [(4, False, 6), (4, True, 10), (0, True, 0), (-1, True, 0), (46340, True, 1073720970),
     (-46341, True, 1073720970), (46341, False, 1073720970)],
)
def test_n_connections(n, diagonal, expected):
    assert adjacency.n_connections(n, diagonal) == expected


@pytest.mark.parametrize(
    "function, args, limit",
    [
        (adjacency.choose_two, (46342,), "[-46340, 46341]"),
        (adjacency.choose_two, (-46341,), "[-46340, 46341]"),
        (adjacency.n_connections, (46341, True), "[-46341, 46340]"),
        (adjacency.n_connections, (-46342, True), "[-46341, 46340]"),
        (adjacency.n_connections, (2**31 - 1,), "[-46340, 46341]"),
        (adjacency.connection_indices, (46342,), "[-46340, 46341]"),
        (adjacency.connection_indices, (46341, 0, True), "[-46341, 46340]"),
    ],
)
def test_pair_counts_beyond_32_bits_raise_overflow(function, args, limit):
    with pytest.raises(OverflowError, match=rf"^{function.__name__}: .*{re.escape(limit)}"):
        function(*args)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((3,), [[0, 0, 1], [1, 2, 2]]),
        ((3, -1, True), [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]]),
        ((3, 0), [[0, 0, 1]]),
        ((3, 1), [[1, 2, 2]]),
        ((3, 1, True), [[0, 1, 1, 2, 2, 2]]),
        ((3, 5), [[0, 0, 0]]),
        ((1, -1, True), [[0], [0]]),
        ((-2,), [[0, 0, 0], [0, 0, 0]]),
        ((-2, 0), [[0, 0, 0]]),
    ],
)
def test_connection_indices(args, expected):
    out = adjacency.connection_indices(*args)
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.int64))


@pytest.mark.parametrize("n", [0, 1])
def test_connection_indices_without_pairs(n):
    assert adjacency.connection_indices(n).shape == (2, 0)


@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_indices_follow_the_upper_triangle_order(diagonal):
    n = 9
    rows, cols = adjacency.connection_indices(n, diagonal=diagonal)
    positions = cols * (cols + 1) // 2 + rows if diagonal else cols * (cols - 1) // 2 + rows
    np.testing.assert_array_equal(positions, np.arange(adjacency.n_connections(n, diagonal)))
    np.testing.assert_array_equal(np.sort(rows * n + cols), np.sort(np.ravel_multi_index(
        np.triu_indices(n, 0 if diagonal else 1), (n, n))))
