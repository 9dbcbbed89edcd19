"""Lookback window pooling and EMA smoothing of blocks of connection counts."""

import itertools
import re

import numpy as np
import pytest

from _drem import door

SEGMENTATIONS = {
    "no-segments": lambda n: [],
    "segments": lambda n: list(np.repeat([3, 1, 3, 3, 7, 1, 2], [5, 9, 1, 20, 3, 12, n - 50])),
    "short-list-ignored": lambda n: [1, 2] * ((n - 1) // 2),
    "long-list-cut": lambda n: list(np.repeat([0, 1, 0, 5], [14, 14, n - 28, 6])),
}


def assert_bits_equal(actual, expected):
    """Equal NaN positions and identical bits (sign of zero included) elsewhere."""
    assert actual.shape == expected.shape and actual.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    present = ~np.isnan(expected)
    np.testing.assert_array_equal(actual[present].view(np.uint64), expected[present].view(np.uint64))


def lookback_reference(block, lookback_size=20, aggregate_mean=False, weighting_linear=False,
                       segment_ids=()):
    """Every output row folded afresh from its window, row by row, as the rules state."""
    n, m = block.shape
    out = np.zeros((n, m))
    window = lookback_size if lookback_size > 0 else 1
    segmented = 0 < len(segment_ids) and len(segment_ids) >= n
    for i in range(n):
        start = max(0, i - window + 1)
        if segmented:
            for j in range(i, start - 1, -1):
                if segment_ids[j] != segment_ids[i]:
                    start = j + 1
                    break
        total, weight = np.zeros(m), np.zeros(m)
        for j in range(start, i + 1):
            w = float(j - start + 1) if weighting_linear else 1.0
            present = ~np.isnan(block[j])
            total[present] = block[j][present] * w + total[present]
            weight[present] = weight[present] + w
        if aggregate_mean:
            with np.errstate(invalid="ignore", divide="ignore"):
                out[i] = np.where(weight > 0, total / weight, np.nan)
        else:
            out[i] = total
    return out


def ema_reference(block, alpha=0.1, segment_ids=()):
    alpha = max(alpha, 1e-6) if alpha < 1 else 1.0
    n = block.shape[0]
    segmented = 0 < len(segment_ids) and len(segment_ids) >= n
    out = block.copy()
    for i in range(1, n):
        if segmented and segment_ids[i] != segment_ids[i - 1]:
            continue  # restart: the raw row stays
        previous = out[i - 1]
        x = np.where(np.isnan(block[i]), previous, block[i])
        fresh = x * alpha
        out[i] = (1 - alpha) * previous + fresh
    return out


@pytest.fixture(scope="module")
def noisy_block():
    """Values over six orders of magnitude (so the order of additions shows), 15% NaN."""
    rng = np.random.default_rng(5)
    block = rng.standard_normal((60, 4)) * 10.0 ** rng.uniform(-3, 3, (60, 4))
    block[rng.random(block.shape) < 0.15] = np.nan
    block[10:16, 2] = np.nan  # a window with nothing to pool
    return block


@pytest.mark.parametrize("segmentation", SEGMENTATIONS)
@pytest.mark.parametrize("aggregate_mean, weighting_linear",
                         list(itertools.product([False, True], repeat=2)),
                         ids=["sum", "linear-sum", "mean", "linear-mean"])
@pytest.mark.parametrize("lookback_size", [20, 1, 3, 7, 100, 0, -2])
def test_lookback_block_matches_row_by_row_rules_bit_for_bit(
        noisy_block, lookback_size, aggregate_mean, weighting_linear, segmentation):
    segment_ids = SEGMENTATIONS[segmentation](noisy_block.shape[0])
    before = noisy_block.copy()
    out = door.lookback_block(noisy_block, lookback_size, aggregate_mean, weighting_linear,
                              segment_ids)
    assert_bits_equal(out, lookback_reference(noisy_block, lookback_size, aggregate_mean,
                                              weighting_linear, segment_ids))
    assert_bits_equal(noisy_block, before)


def test_lookback_block_defaults_sum_the_last_20_rows_with_nan_as_zero():
    rng = np.random.default_rng(1)
    counts = rng.integers(0, 50, (300, 6)).astype(float)
    counts[rng.random(counts.shape) < 0.2] = np.nan
    padded = np.vstack([np.zeros((19, 6)), np.nan_to_num(counts)])
    expected = np.lib.stride_tricks.sliding_window_view(padded, 20, axis=0).sum(axis=-1)
    np.testing.assert_array_equal(door.lookback_block(counts), expected)


nan = np.nan


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        ([1, 2, 3], dict(lookback_size=3, weighting_linear=True), [1, 5, 14]),
        ([1, 2, 3], dict(lookback_size=3, weighting_linear=True, aggregate_mean=True),
         [1, 5 / 3, 14 / 6]),
        ([1, 2, 3], dict(lookback_size=2, weighting_linear=True), [1, 5, 8]),
        ([1, 2, 3], dict(lookback_size=2, weighting_linear=True, aggregate_mean=True),
         [1, 5 / 3, 8 / 3]),
        ([1, 2, 3, 4], dict(segment_ids=[1, 1, 2, 2]), [1, 3, 3, 7]),
        ([1, 2, 4], dict(segment_ids=[1, 2, 1]), [1, 2, 4]),
        ([1, 2, 4], dict(segment_ids=[1, 2]), [1, 3, 7]),
        ([1, nan, 4], dict(lookback_size=0), [1, 0, 4]),
        ([1, nan, 4], dict(lookback_size=-5, aggregate_mean=True), [1, nan, 4]),
        ([nan, nan, 4], dict(aggregate_mean=True), [nan, nan, 4]),
        ([nan, nan, 4], dict(), [0, 0, 4]),
        ([2, 4, nan, 9], dict(aggregate_mean=True), [2, 3, 3, 5]),
        ([np.inf, 1, -np.inf], dict(), [np.inf, np.inf, nan]),
        ([np.inf, 1, -np.inf], dict(lookback_size=2, aggregate_mean=True), [np.inf, np.inf, -np.inf]),
    ],
    ids=["linear-sum", "linear-mean", "linear-window-2", "linear-mean-window-2", "segments",
         "returning-id-starts-segment", "short-ids-ignored", "window-0-sum", "window-neg-mean",
         "all-nan-mean", "all-nan-sum", "mean-skips-nan", "inf-sum", "inf-mean"],
)
def test_lookback_block_worked_examples(values, kwargs, expected):
    out = door.lookback_block(np.array(values, dtype=float)[:, None], **kwargs)
    np.testing.assert_allclose(out[:, 0], expected, rtol=1e-15)


@pytest.mark.parametrize("segmentation", SEGMENTATIONS)
@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.97, 1.0, 3.0, nan, 0.0, -1.0])
def test_ema_block_matches_row_by_row_rules_bit_for_bit(noisy_block, alpha, segmentation):
    block = noisy_block.copy()
    block[0, 3] = 1.5  # one column without NaN in its first row stays finite
    segment_ids = SEGMENTATIONS[segmentation](block.shape[0])
    before = block.copy()
    out = door.ema_block(block, alpha, segment_ids)
    assert_bits_equal(out, ema_reference(block, alpha, segment_ids))
    assert_bits_equal(block, before)


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        ([0, 10, 10], dict(), [0, 1, 1.9]),
        ([0, 10, 10], dict(alpha=0.5, segment_ids=[1, 1, 2]), [0, 5, 10]),
        ([0, 10, 10], dict(alpha=0.5, segment_ids=[1, 1]), [0, 5, 7.5]),
        ([4, nan, 8], dict(alpha=0.5), [4, 4, 6]),
        ([nan, 3, 5], dict(alpha=0.5), [nan, nan, nan]),
        ([nan, 3, 5], dict(alpha=0.5, segment_ids=[1, 2, 2]), [nan, 3, 4]),
        ([2, nan, 5], dict(alpha=1.0), [2, 2, 5]),
        ([2, nan, 5], dict(alpha=7.0), [2, 2, 5]),
        ([2, nan, 5], dict(alpha=nan), [2, 2, 5]),
        ([0, 10], dict(alpha=0.0), [0, 1e-5]),
        ([0, 10], dict(alpha=-3.0), [0, 1e-5]),
        ([7], dict(), [7]),
    ],
    ids=["default-alpha", "segment-restart", "short-ids-ignored", "nan-carried", "nan-first-row",
         "nan-until-restart", "alpha-1", "alpha-above-1", "alpha-nan", "alpha-0", "alpha-negative",
         "one-row"],
)
def test_ema_block_worked_examples(values, kwargs, expected):
    out = door.ema_block(np.array(values, dtype=float)[:, None], **kwargs)
    np.testing.assert_allclose(out[:, 0], expected, rtol=1e-12)


@pytest.mark.parametrize("function", [door.lookback_block, door.ema_block])
@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_blocks_give_empty_results(function, shape):
    out = function(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64


@pytest.mark.parametrize("function", [door.lookback_block, door.ema_block])
@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**31)], ids=["rows", "columns"])
def test_blocks_beyond_32_bit_extents_raise_overflow(function, shape):
    with pytest.raises(OverflowError, match=rf"^{function.__name__}: .*{re.escape('32-bit')}"):
        function(np.empty(shape))


block = np.ones((3, 2))


@pytest.mark.parametrize(
    "function, kwargs",
    [
        (door.lookback_block, dict(aggregate_mean=1)),
        (door.lookback_block, dict(weighting_linear=np.True_)),
        (door.lookback_block, dict(lookback_size=2**31)),
        (door.lookback_block, dict(lookback_size=2.0)),
        (door.lookback_block, dict(segment_ids=[1, 2, 2**31])),
        (door.lookback_block, dict(segment_ids=None)),
        (door.ema_block, dict(segment_ids=[1, 2, -(2**31) - 1])),
        (door.ema_block, dict(segment_ids=[1.0, 2.0, 3.0])),
        (door.ema_block, dict(alpha="0.5")),
    ],
    ids=["int-for-mean", "numpy-bool-for-linear", "window-beyond-32-bit", "float-window",
         "id-beyond-32-bit", "ids-none", "id-below-32-bit", "float-ids", "str-alpha"],
)
def test_unsuitable_arguments_raise_type_error(function, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(block, **kwargs)


def test_docstrings():
    assert door.lookback_block.__doc__.endswith(
        "Apply sliding lookback window pool over a block of connection counts.")
    assert door.ema_block.__doc__.endswith(
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.")
