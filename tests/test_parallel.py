"""Large calls share their work between threads: the results are the same bits
whatever the number of threads, on both sides of the size from which a call
uses them (DREM_NUM_THREADS sets the number; it is read at every large call).
"""

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from _drem import door, modeling, normalization, trajectory

THREAD_COUNTS = ["1", "2", "3"]


def per_thread_count(monkeypatch, call):
    results = []
    for count in THREAD_COUNTS:
        monkeypatch.setenv("DREM_NUM_THREADS", count)
        results.append(call())
    return results


def same_bits(results):
    for other in results[1:]:
        np.testing.assert_array_equal(np.asarray(other), np.asarray(results[0]))
        assert np.asarray(other).tobytes() == np.asarray(results[0]).tobytes()


# 2^18 entries and up run on several threads.
@pytest.mark.parametrize("shape", [(300, 873), (301, 873), (2000, 300)],
                         ids=["below", "above", "large"])
def test_normalize_networks_same_bits_on_any_number_of_threads(monkeypatch, shape):
    m = np.random.default_rng(1).normal(size=shape)
    m[::7] = 0.0
    m[3, 5] = np.nan
    m[10] = 1e-200
    results = per_thread_count(monkeypatch, lambda: normalization.normalize_networks(m))
    same_bits(results)
    # Squares summed in order along each row (cumsum is sequential), then a division.
    norms = np.sqrt(np.cumsum(m * m, axis=1)[:, -1:])
    usable = np.isfinite(norms) & (norms > 0)
    usable[10] = False  # rescaled: checked apart
    expected = np.where(usable, m / np.where(usable, norms, 1.0), 0.0)
    np.testing.assert_array_equal(np.delete(results[0], 10, 0), np.delete(expected, 10, 0))
    np.testing.assert_allclose(results[0][10], 1 / np.sqrt(shape[1]), rtol=1e-15)


# 2^17 times and up run on several threads.
@pytest.mark.parametrize("m", [131071, 131072, 300_001], ids=["below", "at", "large"])
def test_eval_curve_same_bits_on_any_number_of_threads(monkeypatch, m):
    rng = np.random.default_rng(2)
    cx, cy, t = rng.normal(size=4), rng.normal(size=2), rng.uniform(-3, 3, m)
    t[::1000] = np.nan
    results = per_thread_count(monkeypatch, lambda: trajectory.eval_curve(cx, cy, t))
    same_bits(results)
    expected = []
    for c in (cx, cy):  # running power, sum from the constant term up
        s, p = np.zeros(m), np.ones(m)
        for ci in c:
            s = s + ci * p
            p = p * t
        expected.append(s)
    np.testing.assert_array_equal(results[0], np.column_stack(expected))


# 2^21 pairs times coordinates and up run on several threads.
@pytest.mark.parametrize("n", [351, 352, 2501], ids=["below", "above", "large"])
def test_dist_dist_correlation_same_bits_on_any_number_of_threads(monkeypatch, n):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 30))
    Y = X[:, :4] @ rng.normal(size=(4, 4)) + rng.normal(size=(n, 4)) + 1e3
    results = per_thread_count(monkeypatch, lambda: trajectory.dist_dist_correlation(X, Y))
    assert len(set(results)) == 1
    expected = np.corrcoef(pdist(X), pdist(Y))[0, 1]
    assert results[0] == pytest.approx(expected, abs=1e-13)


# 2^15 values and up: the columns run on several threads.
@pytest.mark.parametrize("rows", [5000, 5462, 40_000], ids=["below", "above", "large"])
def test_group_stats_same_bits_on_any_number_of_threads(monkeypatch, rows):
    rng = np.random.default_rng(5)
    g1 = np.round(rng.normal(size=(rows, 3)), 2)  # ties in the ranks
    g2 = np.round(rng.normal(0.1, size=(rows // 2, 3)), 2)
    results = per_thread_count(monkeypatch, lambda: modeling.group_stats(g1, g2))
    for field in ("means", "medians", "sds", "t", "df", "pvalue_t", "cohens_d", "U",
                  "pvalue_u", "effect_r"):
        same_bits([getattr(r, field) for r in results])


def test_ema_block_of_many_series_matches_the_recurrence():
    # Rows are read where they lie: the recurrence runs along the array's rows.
    rng = np.random.default_rng(4)
    block = rng.poisson(3.0, (700, 400)).astype(float)
    block[rng.random(block.shape) < 0.1] = np.nan
    out = door.ema_block(block, 0.3, segment_ids=[i // 250 for i in range(700)])
    expected = block.copy()
    for i in range(1, 700):
        if i % 250 == 0:
            continue
        x = np.where(np.isnan(block[i]), expected[i - 1], block[i])
        expected[i] = (1 - 0.3) * expected[i - 1] + x * 0.3
    np.testing.assert_array_equal(out, expected)
