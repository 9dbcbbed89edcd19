"""Adjustments of p-values for many tests at once: Holm's step-down method
(the family-wise error rate) and Benjamini and Hochberg's step-up method (the
false discovery rate). NaN p-values (tests that could not be run) stay NaN
and are not counted among the tests."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

__all__ = ["ADJUSTMENTS", "holm", "benjamini_hochberg"]


def _over_finite(step: Callable[[np.ndarray], np.ndarray], p: np.ndarray) -> np.ndarray:
    """`step` applied to the p-values that are not NaN, sorted ascending; the
    adjusted values put back in place."""
    p = np.asarray(p, dtype=np.float64)
    adjusted = np.full(p.shape, np.nan)
    tested = np.flatnonzero(~np.isnan(p))
    order = tested[np.argsort(p[tested], kind="stable")]
    adjusted[order] = np.minimum(step(p[order]), 1.0)
    return adjusted


def _holm_step(ascending: np.ndarray) -> np.ndarray:
    m = len(ascending)
    # The i-th smallest of m is multiplied by m - i + 1; adjusted values never fall.
    return np.maximum.accumulate((m - np.arange(m)) * ascending)


def _bh_step(ascending: np.ndarray) -> np.ndarray:
    m = len(ascending)
    # The i-th smallest of m is multiplied by m / i; adjusted values never rise
    # from the largest down.
    scaled = ascending * m / np.arange(1, m + 1)
    return np.minimum.accumulate(scaled[::-1])[::-1]


def holm(p: np.ndarray) -> np.ndarray:
    """Holm's adjusted p-values of one family of tests."""
    return _over_finite(_holm_step, p)


def benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    """Benjamini and Hochberg's adjusted p-values (q-values) of one family of tests."""
    return _over_finite(_bh_step, p)


#: The adjustments ``compare(..., adjust=...)`` offers, by name.
ADJUSTMENTS: dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "holm": holm, "bh": benjamini_hochberg}
