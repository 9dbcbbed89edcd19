import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import drem
from drem import trajectory

SQRT2 = np.sqrt(2.0)


def networks(values, **columns):
    """Networks of three codes (three connections) with given values."""
    values = np.asarray(values, dtype=float)
    units = pd.DataFrame({"unit": [f"u{i}" for i in range(len(values))], **columns})
    return drem.Networks(values=values, units=units, unit_columns=["unit"], codes=["a", "b", "c"],
                         settings={"model": "response", "window": 4, "alpha": 0.3,
                                   "binary": True, "normalized": False})


# On paper: the rows centre to (-1, -1, 0), (1, -1, 0), (0, 2, 0), whose scatter
# matrix is diag(2, 6, 0): the first axis is connection 2, the second connection 1.
PAPER = [[0, 0, 0], [2, 0, 0], [1, 3, 0]]


@pytest.mark.filterwarnings("ignore:1 of 3 units have no connections")
def test_singular_axes_on_paper():
    p = drem.project(networks(PAPER), dims=2, normalize=False)
    np.testing.assert_allclose(p.mean, [1, 1, 0])
    np.testing.assert_allclose(p.axes, [[0, 1], [1, 0], [0, 0]], atol=1e-15)
    np.testing.assert_allclose(p.coords, [[-1, -1], [-1, 1], [2, 0]], atol=1e-15)
    np.testing.assert_allclose(p.explained, [0.75, 0.25])
    assert p.names == ["SVD1", "SVD2"]
    assert list(p.points.columns) == ["unit", "SVD1", "SVD2"]
    assert p.loadings_frame().loc["a & c", "SVD1"] == p.axes[1, 0]


@pytest.mark.filterwarnings("ignore:1 of 3 units have no connections")
def test_group_axis_on_paper():
    # Group x = unit 0, group y = units 1 and 2: the centred means differ by
    # (1.5, 1.5, 0); with that axis projected out the rows are (0, 0), (1, -1), (-1, 1).
    p = drem.project(networks(PAPER, cond=["x", "y", "y"]), normalize=False, by="cond")
    assert p.names == ["DIFF", "SVD2"] and p.groups == ("x", "y")
    np.testing.assert_allclose(p.axes, [[1 / SQRT2, 1 / SQRT2], [1 / SQRT2, -1 / SQRT2], [0, 0]],
                               atol=1e-15)
    np.testing.assert_allclose(p.coords, [[-SQRT2, 0], [0, SQRT2], [SQRT2, -SQRT2]], atol=1e-15)
    # Swapping the groups turns the first axis round; b is always on its positive side.
    q = drem.project(networks(PAPER, cond=["x", "y", "y"]), normalize=False, by="cond",
                     groups=("y", "x"))
    np.testing.assert_allclose(q.coords[:, 0], -p.coords[:, 0], atol=1e-15)


def random_networks(seed, n=40):
    rng = np.random.default_rng(seed)
    return networks(rng.poisson(2.0, (n, 3)), cond=rng.choice(["c", "s"], n))


@pytest.mark.parametrize("by", [None, "cond"])
def test_transform_sign_rule_and_fidelity(by):
    nets = random_networks(1)
    p = drem.project(nets, dims=3 if by is None else 2, by=by)
    np.testing.assert_allclose(p.transform(nets), p.coords, atol=1e-12)
    np.testing.assert_allclose(p.transform(nets.values[5]), p.coords[5], atol=1e-12)
    singular = p.axes if by is None else p.axes[:, 1:]
    largest = singular[np.argmax(np.abs(singular), axis=0), np.arange(singular.shape[1])]
    assert (largest > 0).all()
    np.testing.assert_allclose(p.axes.T @ p.axes, np.eye(p.axes.shape[1]), atol=1e-12)
    centred = drem.normalization.normalize_networks(nets.values) - p.mean
    assert p.fidelity() == trajectory.dist_dist_correlation(centred, p.coords)
    rows = np.sort(np.random.default_rng(3).choice(40, 10, replace=False))
    assert p.fidelity(sample=10, seed=3) == trajectory.dist_dist_correlation(centred[rows],
                                                                              p.coords[rows])


def test_pickles_and_strongest_loadings():
    p = drem.project(random_networks(2), by="cond")
    back = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(back.coords, p.coords)
    np.testing.assert_array_equal(back.axes, p.axes)
    assert back.names == p.names and repr(back) == repr(p)
    strongest = p.strongest_loadings("DIFF", n=2)
    assert len(strongest) == 2
    assert abs(strongest.iloc[0]) >= abs(strongest.iloc[1])


@pytest.mark.filterwarnings("ignore:1 of 3 units have no connections")
@pytest.mark.parametrize("call, error, message", [
    (lambda n: drem.project(n, dims=4), ValueError, "dims must be a whole number from 1 to 3"),
    (lambda n: drem.project(n, dims=0), ValueError, "dims must be a whole number from 1 to 3"),
    (lambda n: drem.project(n, by="speaker"), KeyError, "by column 'speaker' not in the unit table"),
    (lambda n: drem.project(n, by="unit"), ValueError,
     "by column 'unit' has 3 group(s) ('u0', 'u1', 'u2'); exactly two groups are needed"),
    (lambda n: drem.project(n, by="cond", groups=("x", "z")), ValueError,
     "group 'z' not in by column 'cond'; its values are: 'x', 'y'"),
    (lambda n: drem.project(n.values), TypeError, "networks must be drem.Networks"),
    (lambda n: drem.project(n).transform(np.ones((2, 4))), ValueError,
     "transform: expected networks of 3 connections, got an array of shape (2, 4)"),
    (lambda n: drem.project(n).fidelity(sample=2), ValueError,
     "sample must be a number of units >= 3 or None, got 2"),
    (lambda n: drem.project(networks([[np.nan, 0, 0], [1, 0, 0], [0, 1, 0]]), normalize=False),
     ValueError, "networks hold NaN or infinite values; with normalize=False"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(networks(PAPER, cond=["x", "y", "y"]))


def test_groups_with_one_mean_have_no_axis():
    with pytest.raises(ValueError, match="have the same mean network"):
        drem.project(networks([[1, 0, 0], [1, 0, 0]], cond=["x", "y"]), by="cond", dims=1)


def test_axes_are_the_right_singular_vectors():
    rng = np.random.default_rng(5)
    values = rng.random((200, 10)) * np.linspace(3, 0.1, 10)
    nets = drem.Networks(values=values, units=pd.DataFrame({"unit": range(200)}),
                         unit_columns=["unit"], codes=[f"c{j}" for j in range(5)],
                         settings={"model": "response"})
    p = drem.project(nets, dims=4, normalize=False)
    _, singular, vt = np.linalg.svd(values - values.mean(axis=0), full_matrices=False)
    expected = vt[:4].T * np.sign(vt[:4].T[np.abs(vt[:4].T).argmax(axis=0), range(4)])
    np.testing.assert_allclose(p.axes, expected, atol=1e-10)
    np.testing.assert_allclose(p.explained, singular[:4] ** 2 / np.sum(singular ** 2), rtol=1e-10)


@pytest.mark.parametrize("by", [None, "cond"])
def test_axes_stay_orthonormal_up_to_the_rank_and_no_further(by):
    # Eight units of ten connections vary in at most seven directions; with a
    # group axis the others are sought across it, and every axis carries variance.
    rng = np.random.default_rng(3)
    nets = drem.Networks(values=rng.random((8, 10)),
                         units=pd.DataFrame({"unit": range(8), "cond": list("xxxxyyyy")}),
                         unit_columns=["unit"], codes=list("abcde"), settings={})
    rows = nets.normalized().values
    rank = np.linalg.matrix_rank(rows - rows.mean(axis=0))
    assert rank == 7
    p = drem.project(nets, dims=rank, by=by)
    np.testing.assert_allclose(p.axes.T @ p.axes, np.eye(rank), atol=1e-12)
    assert p.explained.sum() == pytest.approx(1.0, abs=1e-9) and (p.explained > 0).all()
    with pytest.raises(ValueError, match=f"dims must be at most {rank}, the number of directions"):
        drem.project(nets, dims=rank + 1, by=by)


def test_two_units_with_a_group_axis_have_one_axis():
    nets = networks([[1, 0, 0], [0, 1, 0]], cond=["x", "y"])
    p = drem.project(nets, dims=1, by="cond")
    assert p.explained.tolist() == [pytest.approx(1.0)]
    with pytest.raises(ValueError, match="dims must be at most 1, the number of directions in "
                                         "which these 2 units' centred networks vary"):
        drem.project(nets, by="cond")


def test_units_without_connections_are_named_in_a_warning():
    nets = networks([[0, 0, 0], [2, 0, 0], [1, 3, 0], [0, 0, 0]])
    with pytest.warns(UserWarning, match=re.escape(
            "2 of 4 units have no connections (all-zero networks): they are placed at minus the "
            "mean network")):
        drem.project(nets)
    kept = nets.select(nets.values.any(axis=1))
    assert kept.units["unit"].tolist() == ["u1", "u2"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        drem.project(kept, dims=1)


# ---------------------------------------------------------------------------
# The axis of a numeric variable.

def scored_networks(seed=0, n=40, connections=6):
    """Networks that change with a score along their first connection."""
    rng = np.random.default_rng(seed)
    score = rng.normal(size=n).round(2)
    values = rng.random((n, connections)) + np.outer(score, [0.4] + [0.0] * (connections - 1))
    units = pd.DataFrame({"unit": np.arange(n), "score": score,
                          "treated": (np.arange(n) % 2).astype(np.int64),
                          "cond": np.where(np.arange(n) % 2, "b", "a")})
    return drem.Networks(values=np.abs(values), units=units, unit_columns=["unit"],
                         codes=["a", "b", "c", "d"],
                         settings={"model": "response", "window": 4, "alpha": 0.3,
                                   "binary": True, "normalized": False})


@pytest.mark.parametrize("normalize", [True, False])
def test_numeric_axis_runs_along_the_networks_regression_on_the_variable(normalize):
    nets = scored_networks()
    p = drem.project(nets, dims=3, by="score", normalize=normalize)
    assert p.names == ["REG", "SVD2", "SVD3"] and p.variable == "score" and p.by is None
    rows = drem.normalization.normalize_networks(nets.values) if normalize else nets.values
    centred = rows - rows.mean(axis=0)
    y = nets.units["score"].to_numpy()
    slope = centred.T @ (y - y.mean())
    np.testing.assert_allclose(p.axes[:, 0], slope / np.linalg.norm(slope), rtol=1e-12)
    np.testing.assert_allclose(p.axes.T @ p.axes, np.eye(3), atol=1e-12)
    # Higher scores on the positive side.
    assert np.corrcoef(p.coords[:, 0], y)[0, 1] > 0
    assert "change with 'score'" in p.as_text()


def test_numeric_axis_of_a_zero_one_variable_is_the_group_axis():
    nets = scored_networks(1)
    numeric = drem.project(nets, by="treated", numeric=True)
    groups = drem.project(nets, by="treated")
    assert groups.names[0] == "DIFF" and numeric.names[0] == "REG"
    np.testing.assert_allclose(numeric.axes, groups.axes, atol=1e-12)


@pytest.mark.parametrize("change, argument, message", [
    (lambda u: u.assign(score=u["score"].mask(u.index < 3)), {"by": "score", "numeric": True},
     "by column 'score' has 3 unit(s) without a finite value (NaN/None/NA/inf)"),
    (lambda u: u, {"by": "cond", "numeric": True},
     "by column 'cond' must be numeric for a numeric axis, got dtype"),
    (lambda u: u.assign(score=1.5), {"by": "score", "numeric": True},
     "the networks do not change with by column 'score'"),
    (lambda u: u, {"by": "score", "groups": (1, 2)}, "groups is for a group axis"),
    (lambda u: u, {"numeric": True}, "numeric needs by"),
    (lambda u: u, {"by": "score", "numeric": "yes"}, "numeric must be True or False, got 'yes'"),
], ids=["missing", "text", "constant", "groups", "no-by", "not-bool"])
def test_numeric_axis_errors(change, argument, message):
    nets = scored_networks()
    nets = drem.Networks(values=nets.values, units=change(nets.units), unit_columns=["unit"],
                         codes=nets.codes, settings=nets.settings)
    with pytest.raises(drem.ArgumentError, match=re.escape(message)):
        drem.project(nets, **argument)
