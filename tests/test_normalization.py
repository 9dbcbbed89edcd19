"""Row-wise L2 normalisation and scaling by the largest row norm."""

import numpy as np
import pytest

from _drem import normalization

nan, inf = np.nan, np.inf


@pytest.mark.parametrize(
    "m, expected",
    [
        ([[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),  # 3/5 and 4/5 correctly rounded
        ([[-3, 4], [-0.0, 0]], [[-0.6, 0.8], [0, 0]]),  # a zero row comes back as +0
        ([[1, nan], [2, 0]], [[0, 0], [1, 0]]),
        ([[inf, 1], [0, -2]], [[0, 0], [0, -1]]),
        ([[nan, nan]], [[0, 0]]),
        ([[-inf, -inf]], [[0, 0]]),
    ],
    ids=["3-4-5", "signs", "nan-row", "inf-row", "all-nan", "all-inf"],
)
def test_normalize_networks(m, expected):
    out = normalization.normalize_networks(np.array(m, dtype=float))
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(np.signbit(out), np.signbit(expected))


@pytest.mark.parametrize("entry", [1e-200, 1e200, -1e-200])
def test_normalize_networks_rescales_rows_that_underflow_or_overflow(entry):
    out = normalization.normalize_networks(np.full((1, 2), entry))
    half_root = np.copysign(1 / np.sqrt(2), entry)
    assert np.all(np.abs(out - half_root) <= np.spacing(abs(half_root)))


def test_normalize_networks_matches_unit_rows():
    m = np.random.default_rng(4).normal(size=(50, 77))
    out = normalization.normalize_networks(m)
    np.testing.assert_allclose(out, m / np.linalg.norm(m, axis=1, keepdims=True), rtol=1e-14, atol=0)


@pytest.mark.parametrize(
    "m, expected",
    [
        ([[3, 4], [1, 0]], [[0.6, 0.8], [0.2, 0]]),
        ([[3, 4], [nan, 1]], [[0.6, 0.8], [nan, 0.2]]),
        ([[inf, 0], [3, 4]], [[inf, 0], [0.6, 0.8]]),
        ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
        ([[nan, 1]], [[nan, 1]]),  # no finite norm: unchanged
        ([[1e200, 1e200], [1e200, 0]], [[1 / np.sqrt(2), 1 / np.sqrt(2)], [1 / np.sqrt(2), 0]]),
    ],
    ids=["3-4-5", "nan-row", "inf-row", "all-zero", "no-finite-norm", "huge-rows"],
)
def test_scale_networks(m, expected):
    out = normalization.scale_networks(np.array(m, dtype=float))
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


def test_scale_networks_divides_by_the_largest_row_norm():
    m = np.random.default_rng(5).normal(size=(40, 33))
    out = normalization.scale_networks(m)
    np.testing.assert_allclose(out, m / np.linalg.norm(m, axis=1).max(), rtol=1e-14, atol=0)


@pytest.mark.parametrize("function", [normalization.normalize_networks, normalization.scale_networks])
@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (3, 0)])
def test_empty_matrices_keep_their_shape(function, shape):
    assert function(np.zeros(shape)).shape == shape
