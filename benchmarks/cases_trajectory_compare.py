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
    return [
        Case("sweep_signed_turn_lags(5000 x 5000, sorted) vs np.searchsorted",
             lambda: trajectory.sweep_signed_turn_lags(*sorted_turns),
             lambda: _sweep_numpy(*sorted_turns), check=_same_sweep),
        Case("sweep_signed_turn_lags(5000 x 5000, unsorted, NaN) vs np.searchsorted",
             lambda: trajectory.sweep_signed_turn_lags(*unsorted_turns),
             lambda: _sweep_numpy(*unsorted_turns), check=_same_sweep),
        Case("dist_dist_correlation(3000 rows) vs 2 pdist + np.corrcoef",
             lambda: trajectory.dist_dist_correlation(X, Y),
             lambda: np.corrcoef(pdist(X), pdist(Y))[0, 1],
             check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-12), repeats=5),
    ]
