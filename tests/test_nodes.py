"""Code positions fitted to a projection's points: Projection.nodes, centroids,
node_fit and centroids_of."""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import drem
from drem.data import load_coded_table


def networks(values, codes=("A", "B", "C"), **columns):
    values = np.asarray(values, dtype=float)
    units = pd.DataFrame({"unit": range(len(values)), **columns})
    return drem.Networks(values=values, units=units, unit_columns=["unit"], codes=list(codes),
                         settings={})


def centroid_matrix(weights, n_codes):
    """M[u, a] = sum over b != a of w_u(a, b) / (2 sum w_u), by loops over the pairs."""
    pairs = [(a, b) for b in range(n_codes) for a in range(b)]
    m = np.zeros((len(weights), n_codes))
    for u, row in enumerate(weights):
        for (a, b), w in zip(pairs, row):
            m[u, a] += w
            m[u, b] += w
        m[u] /= 2 * row.sum()
    return m


@pytest.mark.filterwarnings("ignore:1 of 4 units have no connections")
def test_three_codes_on_paper():
    # Each unit has one connection, so its centroid is that connection's midpoint:
    # (N_A + N_B)/2 = P1, (N_A + N_C)/2 = P2, (N_B + N_C)/2 = P3, solved exactly by
    # N_A = P1 + P2 - P3, N_B = P1 + P3 - P2, N_C = P2 + P3 - P1. The fourth unit
    # has no connection: no centroid, and no say in the fit.
    nets = networks([[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]])
    p = drem.project(nets, normalize=False)
    p1, p2, p3 = p.coords[:3]
    np.testing.assert_allclose(p.nodes.to_numpy(), [p1 + p2 - p3, p1 + p3 - p2, p2 + p3 - p1],
                               atol=1e-12)
    assert list(p.nodes.index) == ["A", "B", "C"] and list(p.nodes.columns) == p.names
    np.testing.assert_allclose(p.centroids[:3], p.coords[:3], atol=1e-12)
    assert np.isnan(p.centroids[3]).all()
    np.testing.assert_allclose(p.node_fit.to_numpy(), 1.0)
    # A network's centroid does not depend on its scale.
    np.testing.assert_allclose(p.centroids_of([0, 5.0, 0]), p2, atol=1e-12)


@pytest.mark.parametrize("by, normalize", [(None, True), ("cond", True), (None, False)])
def test_normal_equations_hold(by, normalize):
    # The residual of the least-squares fit is orthogonal to every column of M,
    # M built here by loops from the weights that were projected.
    rng = np.random.default_rng(11)
    values = rng.poisson(1.5, (40, 10)).astype(float)
    nets = networks(values, codes="abcde", cond=np.repeat(["x", "y"], 20))
    p = drem.project(nets, dims=3, by=by, normalize=normalize)
    weights = nets.normalized().values if normalize else values
    m = centroid_matrix(weights, 5)
    np.testing.assert_allclose(p.centroids, m @ p.nodes.to_numpy(), atol=1e-12)
    np.testing.assert_allclose(m.T @ (m @ p.nodes.to_numpy() - p.coords), 0, atol=1e-10)


def test_a_code_that_never_occurs_sits_at_the_origin():
    # Code D has no weight in any unit: its position is not fixed by the fit, and
    # the least-norm solution puts it at 0.
    rng = np.random.default_rng(2)
    values = rng.random((12, 6))
    values[:, [3, 4, 5]] = 0  # every connection of D (pairs A-D, B-D, C-D)
    p = drem.project(networks(values, codes="ABCD"), dims=2)
    np.testing.assert_allclose(p.nodes.loc["D"], [0.0, 0.0], atol=1e-12)
    assert np.isfinite(p.nodes.to_numpy()).all()


def test_node_fit_is_the_correlation_of_pairwise_differences():
    table = load_coded_table()
    nets = drem.accumulate(table, list(table.columns[4:]), ["conversation", "speaker"],
                           "conversation", order="turn", model="pooled")
    p = drem.project(nets)
    i, j = np.triu_indices(len(nets), 1)
    for axis, name in enumerate(p.names):
        d_points = p.coords[i, axis] - p.coords[j, axis]
        d_centroids = p.centroids[i, axis] - p.centroids[j, axis]
        both = np.r_[d_points, -d_points], np.r_[d_centroids, -d_centroids]
        assert p.node_fit.loc[name, "pearson"] == pytest.approx(stats.pearsonr(*both)[0],
                                                                rel=1e-10)
        assert p.node_fit.loc[name, "spearman"] == pytest.approx(stats.spearmanr(*both)[0],
                                                                 rel=1e-10)
    # On the demo data the centroids explain the points closely.
    assert (p.node_fit.to_numpy() > 0.95).all()


def test_nodes_pickle_with_the_projection_and_transform_running_networks():
    table = load_coded_table()
    nets = drem.accumulate(table, list(table.columns[4:]), ["conversation", "speaker"],
                           "conversation", order="turn")
    p = drem.project(nets, by="condition")
    expected = p.nodes, p.node_fit
    back = pickle.loads(pickle.dumps(p))
    pd.testing.assert_frame_equal(back.nodes, expected[0])
    pd.testing.assert_frame_equal(back.node_fit, expected[1])
    np.testing.assert_allclose(p.centroids_of(nets), p.centroids, atol=1e-12)
    np.testing.assert_allclose(p.centroids_of(nets.values[3]), p.centroids[3], atol=1e-12)
    with pytest.raises(ValueError, match="centroids_of: expected networks of 28 connections"):
        p.centroids_of(np.ones(5))


def test_ranks_of_differences_in_both_signs_count_ties_as_scipy_does():
    from drem._nodes import _ranks_among_both_signs
    d = np.array([0.0, 1.0, 1.0, -1.0, 2.0, 0.0, 3.0, -3.0])
    np.testing.assert_array_equal(_ranks_among_both_signs(d),
                                  stats.rankdata(np.r_[d, -d])[:len(d)])


def test_past_the_exact_limit_spearman_samples_pairs_the_same_way_every_time(monkeypatch):
    # Past 2,000 units the pairs are sampled: shown here past 300 units, 200,000 pairs.
    from drem import _nodes
    monkeypatch.setattr(_nodes, "EXACT_RANK_UNITS", 300)
    monkeypatch.setattr(_nodes, "SAMPLED_PAIRS", 200_000)
    rng = np.random.default_rng(4)
    coords = rng.normal(size=(400, 1))
    centroids = coords + rng.normal(size=coords.shape)
    first = _nodes.node_fit(coords, centroids, ["x"])
    assert first.equals(_nodes.node_fit(coords, centroids, ["x"]))
    i, j = np.triu_indices(400, 1)
    d, e = coords[i, 0] - coords[j, 0], centroids[i, 0] - centroids[j, 0]
    exact = stats.spearmanr(np.r_[d, -d], np.r_[e, -e])[0]
    assert first.loc["x", "spearman"] == pytest.approx(exact, abs=0.01)
    assert first.loc["x", "spearman"] != exact


def test_directed_connections_have_their_undirected_midpoints():
    # A directed network's centroid weights are those of its fold: a > b and b > a
    # share a midpoint, and a self-connection a > a sits on a.
    rng = np.random.default_rng(4)
    directed = rng.random((5, 9))
    folded = np.array([drem.adjacency.fold_directed_network(row) for row in directed])
    self_weight = directed[:, [0, 4, 8]]
    m = centroid_matrix(folded, 3) * folded.sum(axis=1, keepdims=True) + self_weight
    m /= directed.sum(axis=1, keepdims=True)
    from drem._nodes import centroid_weights
    np.testing.assert_allclose(centroid_weights(directed, 3), m, rtol=1e-12)
    nets = drem.Networks(values=directed, units=pd.DataFrame({"unit": range(5)}),
                         unit_columns=["unit"], codes=["A", "B", "C"], settings={"directed": True})
    p = drem.project(nets)
    assert list(p.nodes.index) == ["A", "B", "C"] and np.isfinite(p.centroids).all()
