import numpy as np
from scipy import stats

from _drem import modeling
from bench import Case

_rng = np.random.default_rng(4)
_G1 = _rng.normal(size=(2000, 50))
_G2 = _rng.normal(0.05, 1.1, size=(2000, 50))


def _scipy_group_stats(g1, g2):
    welch = stats.ttest_ind(g1, g2, equal_var=False)
    rank_sum = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    medians = np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)])
    sds = np.vstack([np.std(g1, axis=0, ddof=1), np.std(g2, axis=0, ddof=1)])
    return welch.statistic, welch.df, welch.pvalue, rank_sum.statistic, rank_sum.pvalue, medians, sds


def _as_tuple(r):
    return r.t, r.df, r.pvalue_t, r.U, r.pvalue_u, r.medians, r.sds


def _check_same_statistics(drem_result, reference):
    for ours, theirs in zip(_as_tuple(drem_result), reference):
        np.testing.assert_allclose(ours, theirs, rtol=1e-9)


def cases() -> list[Case]:
    return [
        Case("group_stats(2000x50, 2000x50) vs scipy ttest_ind+mannwhitneyu+median+std",
             lambda: modeling.group_stats(_G1, _G2), lambda: _scipy_group_stats(_G1, _G2),
             check=_check_same_statistics, target=0.33),
    ]
