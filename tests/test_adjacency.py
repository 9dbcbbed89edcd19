"""Pair counts, upper-triangle indexing, connection vectors and names."""

import itertools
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


def _pairs_in_upper_triangle_order(n, diagonal=False):
    pairs = itertools.combinations_with_replacement(range(n), 2) if diagonal \
        else itertools.combinations(range(n), 2)
    return sorted(pairs, key=lambda pair: (pair[1], pair[0]))


@pytest.mark.parametrize(
    "v, expected",
    [([1, 2, 3], [2, 3, 6]), ([1, 2, 3, 4], [2, 3, 6, 4, 8, 12]), ([], []), ([5], []),
     ([np.inf, 0, np.nan], [np.nan, np.nan, np.nan])],
    ids=["three", "four", "empty", "one", "non-finite"],
)
def test_code_connections(v, expected):
    out = adjacency.code_connections(np.array(v, dtype=float))
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


def test_code_connections_multiply_each_pair_in_upper_triangle_order():
    v = np.random.default_rng(1).normal(size=9)
    expected = [v[i] * v[j] for i, j in _pairs_in_upper_triangle_order(9)]
    np.testing.assert_array_equal(adjacency.code_connections(v), expected)


@pytest.mark.parametrize(
    "v, diagonal, expected",
    [
        ([1, 2, 3, 4], False, [5]),
        ([1, 2, 3, 4], True, [1, 5, 4]),
        (range(9), False, [4, 8, 12]),
        (range(9), True, [0, 4, 4, 8, 12, 8]),
        ([1, 2, 3], False, [5]),  # n = 2, one zero appended
        ([1, 2, 3, 4, 50], False, [5]),  # surplus values are ignored
        ([1, 2, 3, 4, 50, 60], True, [1, 5, 4]),
        (range(1, 8), False, [6, 10, 6]),  # n = 3: [1..7, 0, 0]
        ([], True, []),
        ([7], True, [7]),
        ([7, 8], True, [7]),
    ],
    ids=["2x2", "2x2-diag", "3x3", "3x3-diag", "len3", "len5", "len6-diag", "len7",
         "empty-diag", "len1-diag", "len2-diag"],
)
def test_fold_directed_network(v, diagonal, expected):
    out = adjacency.fold_directed_network(np.array(v, dtype=float), diagonal)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


@pytest.mark.parametrize("length", [0, 1, 2])
def test_fold_directed_network_without_pairs_raises(length):
    with pytest.raises(IndexError, match=re.escape("trimatu_ind(): requested diagonal is out of bounds")):
        adjacency.fold_directed_network(np.ones(length))


X2 = np.array([[1.0, 2.0], [3.0, 4.0]])
X23 = np.array([[1.0, 2.0, 5.0], [4.0, 6.0, 7.0]])  # [[a, b, e], [d, f, g]]


@pytest.mark.parametrize(
    "x, full, diagonal, expected",
    [
        (X2, True, False, [1, 3, 2, 4]),
        (X2, True, True, [1, 3, 2, 4]),  # diagonal is ignored when full
        (X2, False, False, [2]),
        (X2, False, True, [1, 2, 4]),
        (X23, True, False, [1, 4, 2, 6, 5, 7]),
        (X23, False, True, [1, 2, 6, 5, 7]),  # [a, b, f, e, g]
        (X23.T, False, True, [1, 4, 6]),  # [[a, b], [d, f], [g, h]] gives [a, b, f]
        (np.array([[9.0]]), False, True, [9]),
        (np.zeros((0, 3)), True, False, []),
        (np.zeros((3, 0)), True, False, []),
    ],
    ids=["full", "full-diag-ignored", "upper", "upper-diag", "full-2x3", "upper-diag-2x3",
         "upper-diag-3x2", "upper-diag-1x1", "full-0x3", "full-3x0"],
)
def test_network_to_vector(x, full, diagonal, expected):
    out = adjacency.network_to_vector(x, full, diagonal)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


def test_network_to_vector_reads_only_the_upper_triangle():
    x = np.random.default_rng(2).normal(size=(7, 7))
    pairs = _pairs_in_upper_triangle_order(7)
    np.testing.assert_array_equal(adjacency.network_to_vector(x, False),
                                  [x[i, j] for i, j in pairs])
    x_lower_changed = x + np.tril(np.full((7, 7), np.nan), -1)
    np.testing.assert_array_equal(adjacency.network_to_vector(x_lower_changed, False),
                                  [x[i, j] for i, j in pairs])


@pytest.mark.parametrize(
    "shape, error, message",
    [
        ((2, 3), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((3, 2), RuntimeError, "trimatu(): given matrix must be square sized"),
        ((1, 1), IndexError, "trimatu(): requested diagonal is out of bounds"),
        ((0, 0), IndexError, "trimatu(): requested diagonal is out of bounds"),
    ],
)
def test_network_to_vector_upper_triangle_without_diagonal_needs_a_square_with_pairs(shape, error, message):
    with pytest.raises(error, match=re.escape(message)):
        adjacency.network_to_vector(np.ones(shape), False, False)


@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_directed_network_composes_with_network_to_vector(diagonal):
    n = 6
    x = np.random.default_rng(3).normal(size=(n, n))
    pairs = _pairs_in_upper_triangle_order(n, diagonal)
    expected = [x[i, j] + x[j, i] if i != j else x[i, i] for i, j in pairs]
    folded = adjacency.fold_directed_network(adjacency.network_to_vector(x), diagonal)
    np.testing.assert_array_equal(folded, expected)


@pytest.mark.parametrize(
    "names, diagonal, expected",
    [
        (["X", "Y", "Z"], False, ["X & Y", "X & Z", "Y & Z"]),
        (["X", "Y", "Z"], True, ["X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]),
        ([], False, []),
        ([], True, []),
        (["A"], False, []),
        (["A"], True, ["A & A"]),
        (["A", "A"], False, ["A & A"]),
        (["", "Y"], False, [" & Y"]),
        (["a & b", "c"], False, ["a & b & c"]),
        (["Ärger", "日本"], False, ["Ärger & 日本"]),
    ],
    ids=["three", "three-diag", "empty", "empty-diag", "one", "one-diag", "repeated",
         "empty-name", "separator-in-name", "non-ascii"],
)
def test_connection_names(names, diagonal, expected):
    argument = list(names)
    assert adjacency.connection_names(argument, diagonal) == expected
    assert argument == names


@pytest.mark.parametrize(
    "function, argument, diagonal, limit",
    [
        (adjacency.code_connections, np.zeros(46342), None, "n = 46342 is outside [-46340, 46341]"),
        (adjacency.connection_names, [""] * 46342, False, "n = 46342 is outside [-46340, 46341]"),
        (adjacency.connection_names, [""] * 46341, True, "n = 46341 is outside [-46341, 46340]"),
    ],
    ids=["code_connections", "connection_names", "connection_names-diag"],
)
def test_connection_vectors_beyond_32_bit_pair_counts_raise_overflow(function, argument, diagonal, limit):
    args = (argument,) if diagonal is None else (argument, diagonal)
    with pytest.raises(OverflowError, match=rf"^{function.__name__}: {re.escape(limit)}"):
        function(*args)
