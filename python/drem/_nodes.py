"""Code positions that explain a projection's points.

A unit's network, drawn on code nodes placed at ``N`` (codes x dims), has a
centroid: the mean of its connections' midpoints weighted by the connection
values,

    c_u(N) = sum_(a<b) w_u(a,b) (N_a + N_b) / 2  /  sum_(a<b) w_u(a,b),

which is linear in N: ``c = M N`` with ``M[u, a] = sum_(b != a) w_u(a,b) /
(2 sum w_u)`` (rows sum to 1). The nodes are the N whose centroids lie
nearest the units' points (least squares), so that a network "balances" at its
unit's point and an axis reads "towards these codes".

Projection's ``nodes``, ``centroids`` and ``node_fit`` are built from these
functions; they take arrays and know no result class.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from _drem import adjacency

from ._threads import one_blas_thread

__all__ = ["centroid_weights", "connection_ends", "fit_nodes", "node_fit", "EXACT_RANK_UNITS",
           "SAMPLED_PAIRS"]

#: Up to this many units the Spearman correlation of node_fit ranks every pair.
EXACT_RANK_UNITS = 2_000
#: Beyond, it ranks this many pairs drawn with a fixed seed.
SAMPLED_PAIRS = 1_000_000
_SEED = 20_240_917


def connection_ends(n_codes: int, n_connections: int) -> np.ndarray:
    """The two codes of every connection (2 x connections), read off the
    networks' width: the pairs a < b in upper-triangle order, with the diagonal
    (networks folded with their self-connections), or the directed ordered
    pairs, ground a and response b at a + k*b (k^2 connections)."""
    if n_connections == n_codes * n_codes:
        codes = np.arange(n_codes)
        return np.vstack([np.tile(codes, n_codes), np.repeat(codes, n_codes)])
    diagonal = n_connections == n_codes * (n_codes + 1) // 2
    return adjacency.connection_indices(n_codes, diagonal=diagonal)


def centroid_weights(weights: np.ndarray, n_codes: int) -> np.ndarray:
    """M (units x codes) of connection weights (units x connections, as
    connection_ends reads them): each code's share of its unit's weight, halved
    (a directed connection's midpoint is its undirected one's; a self-connection
    sits on its code), as a row summing to 1. Rows of units without weight are NaN."""
    first, second = connection_ends(n_codes, weights.shape[1])
    incidence = np.zeros((weights.shape[1], n_codes))
    incidence[np.arange(weights.shape[1]), first] = 0.5
    incidence[np.arange(weights.shape[1]), second] += 0.5
    totals = weights.sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        shares = (weights @ incidence) / totals
    shares[~(totals[:, 0] != 0)] = np.nan
    return shares


def fit_nodes(shares: np.ndarray, coords: np.ndarray) -> np.ndarray:
    """The node positions N (codes x dims) minimising sum_u |M_u N - coords_u|^2
    over the units with a centroid (rows of M that are not NaN): the least-squares
    solution of least norm, so that a code without weight in any unit sits at 0."""
    kept = ~np.isnan(shares).any(axis=1)
    if not kept.any():
        return np.zeros((shares.shape[1], coords.shape[1]))
    with one_blas_thread():
        solution, *_ = np.linalg.lstsq(shares[kept], coords[kept], rcond=None)
    return solution


def _pearson(x: np.ndarray, y: np.ndarray) -> float:
    dx, dy = x - x.mean(), y - y.mean()
    denominator = np.sqrt(np.dot(dx, dx) * np.dot(dy, dy))
    return float(np.dot(dx, dy) / denominator) if denominator > 0 else np.nan


def _pairs(n: int) -> tuple[np.ndarray, np.ndarray]:
    """Every pair i < j of n units, or SAMPLED_PAIRS of them (fixed seed) beyond
    EXACT_RANK_UNITS units."""
    if n <= EXACT_RANK_UNITS:
        return np.triu_indices(n, 1)
    rng = np.random.default_rng(_SEED)
    first = rng.integers(0, n, SAMPLED_PAIRS)
    second = (first + rng.integers(1, n, SAMPLED_PAIRS)) % n  # never the unit itself
    return first, second


def _ranks_among_both_signs(d: np.ndarray) -> np.ndarray:
    """The average rank of each value of d among the values of d and of -d
    together (ranks from 1), without forming that doubled set: the ranks of -d
    are 2 len(d) + 1 minus these. Counted on the sorted values (sorted queries
    keep the searches in cache), then put back in d's order."""
    order = np.argsort(d)
    ascending = d[order]
    negated = -ascending[::-1]  # -d, ascending too
    # Runs of equal values: each value's first position and one past its last.
    starts = np.flatnonzero(np.r_[True, ascending[1:] != ascending[:-1]])
    lengths = np.diff(np.r_[starts, len(d)])
    first = np.repeat(starts, lengths)
    below = first + np.searchsorted(negated, ascending, "left")
    at_most = first + np.repeat(lengths, lengths) + np.searchsorted(negated, ascending, "right")
    ranks = np.empty(len(d))
    ranks[order] = (below + at_most + 1) / 2.0
    return ranks


def _symmetric_spearman(d_points: np.ndarray, d_fitted: np.ndarray) -> float:
    """Spearman's correlation over the pairs in both orders: a difference and its
    negative. The ranks of the negatives mirror those of the differences about
    the mean rank, so the sums over the doubled set are twice those over the
    differences."""
    if not len(d_points):
        return np.nan
    middle = len(d_points) + 0.5
    r_points = _ranks_among_both_signs(d_points) - middle
    r_fitted = _ranks_among_both_signs(d_fitted) - middle
    denominator = np.sqrt(np.dot(r_points, r_points) * np.dot(r_fitted, r_fitted))
    return float(np.dot(r_points, r_fitted) / denominator) if denominator > 0 else np.nan


def node_fit(coords: np.ndarray, centroids: np.ndarray, names: list) -> pd.DataFrame:
    """How well the centroids reproduce the points on each axis: the Pearson and
    Spearman correlations of the pairwise differences of points and centroids,
    over the units with a centroid. Each pair counts in both orders (a
    difference and its negative), so that the figures do not depend on the
    order of the units; Pearson's is then exactly that of the values."""
    kept = ~np.isnan(centroids).any(axis=1)
    points, fitted = coords[kept], centroids[kept]
    first, second = _pairs(len(points))
    pearson, spearman = [], []
    for j in range(len(names)):
        pearson.append(_pearson(points[:, j], fitted[:, j]) if len(points) > 1 else np.nan)
        spearman.append(_symmetric_spearman(points[first, j] - points[second, j],
                                            fitted[first, j] - fitted[second, j]))
    return pd.DataFrame({"pearson": pearson, "spearman": spearman},
                        index=pd.Index(names, name="axis"))
