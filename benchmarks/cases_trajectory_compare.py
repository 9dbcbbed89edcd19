import numpy as np
from scipy.spatial.distance import pdist

from _drem import trajectory
from bench import Case


def _sweep_numpy(pts_a, pts_b, times_a, times_b, max_lag=15):
    """The sweep as a user would vectorise it with numpy.searchsorted.

    The scan of times_b stops at the first time above the target or at a NaN, so
    it ends where the running maximum of the NaN-free prefix first exceeds the
    target; a NaN target has no partner. Sums run in row order (cumsum), so the
    result is exact.
    """
    nan_at = np.flatnonzero(np.isnan(times_b))
    limits = np.maximum.accumulate(times_b[: nan_at[0] if nan_at.size else len(times_b)])
    offsets = np.arange(-max_lag, max_lag + 1)
    targets = times_a[None, :] - offsets[:, None].astype(float)
    ends = np.where(np.isnan(targets), 0, np.searchsorted(limits, targets, side="right"))
    paired = ends > 0
    partners = pts_b[np.maximum(ends - 1, 0)]
    dx = pts_a[None, :, 0] - partners[..., 0]
    dy = pts_a[None, :, 1] - partners[..., 1]
    sums = np.cumsum(np.where(paired, np.sqrt(dx * dx + dy * dy), 0.0), axis=1)[:, -1]
    counts = paired.sum(axis=1)
    means = np.where(counts > 0, sums / np.maximum(counts, 1), 0.0)
    candidates = np.where((counts > 0) & ~np.isnan(means), means, np.inf)
    best = int(np.argmin(candidates))
    chosen = np.isfinite(candidates[best])
    return {
        "best_lag": int(offsets[best]) if chosen else 0,
        "min_mean_distance": float(candidates[best]) if chosen else 0.0,
        "lags": offsets.astype(float),
        "mean_distances": means,
        "valid_counts": counts.astype(float),
    }


def _sweep_per_offset(pts_a, pts_b, times_a, times_b, max_lag=15):
    """The sweep one offset at a time, enough for sorted times without NaN."""
    lags = np.arange(-max_lag, max_lag + 1)
    means, counts = np.zeros(len(lags)), np.zeros(len(lags))
    for i, lag in enumerate(lags):
        ends = np.searchsorted(times_b, times_a - lag, side="right")
        paired = ends > 0
        diff = pts_a[paired, :2] - pts_b[ends[paired] - 1, :2]
        distances = np.sqrt(diff[:, 0] ** 2 + diff[:, 1] ** 2)
        counts[i] = distances.size
        means[i] = distances.mean() if distances.size else 0.0
    candidates = np.where(counts > 0, means, np.inf)
    best = int(np.argmin(candidates))
    return {
        "best_lag": int(lags[best]) if counts[best] > 0 else 0,
        "min_mean_distance": float(candidates[best]) if counts[best] > 0 else 0.0,
        "lags": lags.astype(float),
        "mean_distances": means,
        "valid_counts": counts,
    }


def _close_sweep(ours, reference):
    # The reference sums each offset's distances pairwise, drem in row order.
    assert list(ours) == list(reference)
    for key in ours:
        np.testing.assert_allclose(ours[key], reference[key], rtol=1e-12, atol=0, err_msg=key)


def _projection(n, seed=3):
    """n units in 66 dimensions and a noisy 2-D projection of them."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 66))
    Y = X @ rng.normal(size=(66, 2)) + rng.normal(scale=2.0, size=(n, 2))
    return X, Y


def _correlation_of_pdist(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def _close_correlation(a, b):
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-10)


def _same_sweep(ours, reference):
    assert list(ours) == list(reference)
    for key in ours:
        np.testing.assert_array_equal(ours[key], reference[key], err_msg=key)


def _turns(n, sorted_b, seed=1):
    """Two walks of n points over about 2n turns, some turns shared."""
    rng = np.random.default_rng(seed)
    pts_a, pts_b = rng.normal(size=(n, 2)).cumsum(0), rng.normal(size=(n, 2)).cumsum(0)
    times_a = np.sort(rng.integers(0, 2 * n, n)).astype(float)
    times_b = np.sort(rng.integers(0, 2 * n, n)).astype(float)
    if not sorted_b:
        # Out-of-order B times and missing times on both sides.
        times_b[rng.choice(n, n // 20, replace=False)] = rng.integers(0, 2 * n, n // 20)
        times_b[int(0.9 * n)] = np.nan
        times_a[rng.choice(n, n // 50, replace=False)] = np.nan
    return pts_a, pts_b, times_a, times_b


def cases() -> list[Case]:
    sorted_turns, unsorted_turns = _turns(5000, True), _turns(5000, False)
    rng = np.random.default_rng(2)
    X, Y = rng.normal(size=(3000, 2)), rng.normal(size=(3000, 3))
    X8, Y8 = _projection(8000)
    X17, Y17 = _projection(17500)
    return [
        Case("sweep_signed_turn_lags(5000 x 5000, sorted) vs np.searchsorted per offset",
             lambda: trajectory.sweep_signed_turn_lags(*sorted_turns),
             lambda: _sweep_per_offset(*sorted_turns), check=_close_sweep, target=0.08),
        Case("sweep_signed_turn_lags(5000 x 5000, sorted) vs np.searchsorted, all offsets at once",
             lambda: trajectory.sweep_signed_turn_lags(*sorted_turns),
             lambda: _sweep_numpy(*sorted_turns), check=_same_sweep),
        Case("sweep_signed_turn_lags(5000 x 5000, unsorted, NaN) vs np.searchsorted",
             lambda: trajectory.sweep_signed_turn_lags(*unsorted_turns),
             lambda: _sweep_numpy(*unsorted_turns), check=_same_sweep),
        Case("dist_dist_correlation(3000 rows) vs 2 pdist + np.corrcoef",
             lambda: trajectory.dist_dist_correlation(X, Y),
             lambda: np.corrcoef(pdist(X), pdist(Y))[0, 1],
             check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-12), repeats=5),
        Case("dist_dist_correlation(8000 rows, 66 vs 2 columns) vs 2 pdist + np.corrcoef",
             lambda: trajectory.dist_dist_correlation(X8, Y8),
             lambda: _correlation_of_pdist(X8, Y8), check=_close_correlation, repeats=5,
             target=0.4),
        Case("dist_dist_correlation(17500 rows, 66 vs 2 columns)",
             lambda: trajectory.dist_dist_correlation(X17, Y17),
             lambda: _correlation_of_pdist(X17, Y17), check=_close_correlation, repeats=3,
             bound=2.0),
    ]
