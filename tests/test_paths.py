import pickle
import re

import numpy as np
import pandas as pd
import pytest
from numpy.polynomial import polynomial as P
from scipy import integrate

import drem
from drem import trajectory
from drem.data import load_coded_table

CODES = ["a", "b", "c"]  # connections a & b, a & c, b & c


def hand_paths(**options):
    """Speakers A and B of one condition, one line each turn; window 1 keeps each
    line's connections its own. The axes are the connections a & b and a & c
    themselves, so positions are counts: A is (1, 0) after turn 1 and (2, 0)
    after turn 3; B is (0, 1) from turn 2 on (its b & c at turn 4 is off the axes)."""
    table = pd.DataFrame({"turn": [1, 2, 3, 4], "speaker": ["A", "B", "A", "B"],
                          "cond": "x", "a": [1, 1, 1, 0], "b": [1, 0, 1, 1],
                          "c": [0, 1, 0, 1]})
    nets = drem.accumulate(table, CODES, "speaker", order="turn", window=1)
    axes = np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]])
    space = drem.Projection(networks=nets, axes=axes, mean=np.zeros(3),
                            coords=nets.values @ axes, explained=np.full(2, np.nan),
                            names=["ab", "ac"], normalize=False)
    return table, space


@pytest.mark.parametrize("by, expected", [
    ("cond", [["x", 1, 1.0, 0.0, 0.0, 1], ["x", 2, 0.5, 0.5, 1 / 3, 2],
              ["x", 3, 1.0, 0.5, 2 / 3, 2], ["x", 4, 1.0, 0.5, 1.0, 2]]),
    ("speaker", [["A", 1, 1.0, 0.0, 0.0, 1], ["A", 3, 2.0, 0.0, 2 / 3, 1],
                 ["B", 2, 0.0, 1.0, 1 / 3, 1], ["B", 4, 0.0, 1.0, 1.0, 1]]),
], ids=["condition", "each-unit"])
def test_points_by_hand(by, expected):
    table, space = hand_paths()
    found = drem.paths(table, space, by, degree=1)
    want = pd.DataFrame(expected, columns=[by, "turn", "ab", "ac", "t", "n_units"])
    pd.testing.assert_frame_equal(found.points, want)
    assert found.groups == list(want[by].unique()) and found.names == ["ab", "ac"]
    np.testing.assert_array_equal(found.curves[found.groups[0]].steps,
                                  want[want[by] == found.groups[0]]["turn"])


def study(**accumulate_options):
    table = load_coded_table()
    codes = list(table.columns[4:])
    nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
                           order="turn", **accumulate_options)
    return table, drem.project(nets, dims=3, by="condition")


def reference_points(table, space, by, step):
    """The definition: accumulate the lines up to each step, place the networks,
    average each group's units."""
    settings = space.networks.settings
    rows = []
    for s in np.unique(table[step]):
        upto = table[table[step] <= s]
        nets = drem.accumulate(upto, space.networks.codes, space.networks.unit_columns,
                               settings["conversation"], order=settings["order"],
                               window=settings["window"], model=settings["model"],
                               alpha=settings["alpha"], binary=settings["binary"])
        placed = pd.DataFrame(space.transform(nets)[:, [0, 2]], columns=["x", "y"])
        placed["group"] = nets.units[by].to_numpy()
        stepped = set(table.loc[table[step] == s, by])
        for group, members in placed.groupby("group"):
            if group in stepped:
                rows.append([group, s, *members[["x", "y"]].mean(), len(members)])
    return pd.DataFrame(rows, columns=["group", step, "x", "y", "n_units"]) \
        .sort_values(["group", step], kind="stable").reset_index(drop=True)


@pytest.mark.parametrize("options", [{}, {"model": "pooled", "window": None},
                                     {"model": "ema", "alpha": 0.4}],
                         ids=["response", "pooled-all", "ema"])
def test_points_equal_accumulating_each_prefix(options):
    table, space = study(**options)
    found = drem.paths(table, space, "speaker", dims=(0, "SVD3"))
    want = reference_points(table, space, "speaker", "turn")
    got = found.points
    assert list(got.columns) == ["speaker", "turn", "DIFF", "SVD3", "t", "n_units"]
    np.testing.assert_array_equal(got["speaker"], want["group"])
    np.testing.assert_array_equal(got["turn"], want["turn"])
    np.testing.assert_array_equal(got["n_units"], want["n_units"])
    np.testing.assert_allclose(got[["DIFF", "SVD3"]], want[["x", "y"]], rtol=0, atol=1e-13)


@pytest.fixture(scope="module")
def conditions():
    table, space = study()
    return drem.paths(table, space, "condition")


@pytest.mark.parametrize("time", ["scaled", "even"])
def test_curves_equal_the_kernel(time):
    table, space = study()
    found = drem.paths(table, space, "condition", time=time, criterion="aic", basis="raw")
    for group, curve in found.curves.items():
        rows = found.points[found.points["condition"] == group]
        pts = rows[["DIFF", "SVD2"]].to_numpy()
        turns = rows["turn"].to_numpy(float)
        t = (turns - 1) / 47 if time == "scaled" else None
        fit = trajectory.fit_poly(pts, t, criterion="aic", basis="raw")
        for key, value in fit.items():
            np.testing.assert_array_equal(curve.fit[key], value, err_msg=key)
        np.testing.assert_array_equal(rows["t"], fit["t"])
    grid = np.linspace(0, 1, 7)
    curve = found.curves["control"]
    np.testing.assert_array_equal(curve.positions(grid),
                                  trajectory.eval_curve(curve.coeffs_x, curve.coeffs_y, grid))
    derivatives = trajectory.eval_derivatives(curve.coeffs_x, curve.coeffs_y, grid)
    table = curve.derivatives(grid)
    assert list(table.columns) == list(derivatives)[1:]
    for key in derivatives:
        np.testing.assert_array_equal(table.reset_index()[key], derivatives[key])
    assert len(curve.positions(50)) == 50
    np.testing.assert_allclose(curve.positions().to_numpy(), curve.fit["fitted_points"],
                               atol=1e-12)


def integral(curve_a, curve_b, start, end, lag=0.0):
    """SciPy's adaptive integral of |A(t) - B(t - lag)| over [start, end]."""
    def distance(t):
        ax, ay = P.polyval(t, curve_a.coeffs_x), P.polyval(t, curve_a.coeffs_y)
        bx, by = P.polyval(t - lag, curve_b.coeffs_x), P.polyval(t - lag, curve_b.coeffs_y)
        return np.hypot(ax - bx, ay - by)
    return integrate.quad(distance, start, end, limit=500, epsabs=0, epsrel=1e-12)[0]


def test_comparisons_integrate_the_distance_and_sweep_the_kernel(conditions):
    a, b = conditions.curves["control"], conditions.curves["scaffold"]
    found = conditions.compare(lags=[0.0, 0.1, 0.5], max_lag=5)
    assert found["distance"] == pytest.approx(integral(a, b, 0, 1), rel=1e-9)
    assert a.distance(b, 0.2, 0.7) == pytest.approx(integral(a, b, 0.2, 0.7), rel=1e-9)
    lagged = found["lagged"]
    assert lagged.index.name == "lag" and list(lagged.columns) == ["control", "scaffold"]
    assert lagged.loc[0.1, "control"] == pytest.approx(integral(a, b, 0.1, 1, 0.1) / 0.9,
                                                       rel=1e-9)
    assert lagged.loc[0.5, "scaffold"] == pytest.approx(integral(b, a, 0.5, 1, 0.5) / 0.5,
                                                        rel=1e-9)
    sweep = trajectory.sweep_signed_turn_lags(a.points, b.points, a.steps.astype(float),
                                              b.steps.astype(float), max_lag=5)
    lags = found["turn_lags"]
    np.testing.assert_array_equal(lags.table.index, np.arange(-5, 6))
    np.testing.assert_array_equal(lags.table["mean_distance"], sweep["mean_distances"])
    np.testing.assert_array_equal(lags.table["valid_count"], sweep["valid_counts"])
    assert (lags.best_lag, lags.min_mean_distance) == (sweep["best_lag"],
                                                       sweep["min_mean_distance"])


@pytest.mark.parametrize("gap", [0.0, 1e-3, 1e-6], ids=["meet", "pass-close", "pass-closer"])
def test_distances_of_crossing_curves_are_right_where_the_fixed_rule_is_not(gap):
    # A runs right along y = 0, B left along y = gap: they meet (or pass close)
    # at t = 0.4, where the distance has a kink the 32-point rule smooths over.
    k = np.linspace(0, 1, 6)
    a = drem.fit_curve(np.column_stack([k, 0 * k]), degree=1)
    b = drem.fit_curve(np.column_stack([0.8 - k, 0 * k + gap]), degree=1)
    exact = integral(a, b, 0, 1)
    kernel = trajectory.integrated_distance(a.coeffs_x, a.coeffs_y, b.coeffs_x, b.coeffs_y)
    assert abs(kernel - exact) > 1e-5 * exact          # the fault the rule alone has
    assert a.distance(b) == pytest.approx(exact, rel=1e-9)
    assert a.lagged_distance(b, 0.3) == pytest.approx(integral(a, b, 0.3, 1, 0.3) / 0.7,
                                                      rel=1e-9)


def test_the_conditions_part_on_the_difference_axis(conditions):
    # The first axis runs from control to scaffold: once the conversations are
    # under way every scaffold point lies on its positive side of control's.
    points = conditions.points.pivot(index="turn", columns="condition", values="DIFF")
    assert (points.loc[12:, "scaffold"] > points.loc[12:, "control"]).all()
    fitted = conditions.fitted(num=20)
    assert list(fitted.columns) == ["condition", "t", "DIFF", "SVD2", "vx", "vy"]
    assert len(fitted) == 40


def test_default_step_is_the_line_in_its_conversation():
    table, space = hand_paths()
    unordered = drem.accumulate(table, CODES, "speaker", window=1)
    space.networks = unordered
    found = drem.paths(table, space, "speaker", degree=1)
    assert found.step == "step" and found.points["step"].tolist() == [1, 3, 2, 4]


def test_pickles(conditions):
    back = pickle.loads(pickle.dumps(conditions))
    pd.testing.assert_frame_equal(back.points, conditions.points)
    np.testing.assert_array_equal(back.curves["scaffold"].coeffs_x,
                                  conditions.curves["scaffold"].coeffs_x)
    lags = pickle.loads(pickle.dumps(conditions.turn_lags("scaffold", "control")))
    assert repr(lags) == repr(conditions.turn_lags("scaffold", "control"))
    assert repr(back) == repr(conditions)


LINE = np.column_stack([np.arange(4.0), np.zeros(4)])


@pytest.mark.parametrize("call, error, message", [
    (lambda: drem.fit_curve(LINE, criterion="LOOCV"), ValueError,
     "criterion must be one of 'loocv', 'aic', got 'LOOCV'"),
    (lambda: drem.fit_curve(LINE, basis="poly"), ValueError,
     "basis must be one of 'orthogonal', 'raw', got 'poly'"),
    (lambda: drem.fit_curve(LINE, [0, 1, 2]), ValueError,
     "t must hold one time per point: 3 times for 4 points"),
    (lambda: drem.fit_curve(LINE, [0, 1, np.nan, 3]), ValueError, "t must be finite"),
    (lambda: drem.fit_curve(LINE[:1]), ValueError,
     "1 point(s) are too few: a curve needs at least 2"),
    (lambda: drem.fit_curve(LINE, degree=4), ValueError,
     "4 point(s) are too few: degree=4 needs at least 5"),
    (lambda: drem.fit_curve(LINE, max_degree=0), ValueError, "max_degree must be a whole number"),
    (lambda: drem.fit_curve(np.ones((4, 3))), ValueError,
     "points must have shape (n, 2), got (4, 3)"),
    (lambda: drem.fit_curve(LINE * np.nan), ValueError, "points must be finite"),
    (lambda: drem.fit_curve(LINE).distance(drem.fit_curve(LINE), 0.5, 0.5), ValueError,
     "start must be below end"),
    (lambda: drem.fit_curve(LINE).distance(drem.fit_curve(LINE, [3, 4, 5, 6])), ValueError,
     "start must be below end"),
    (lambda: drem.fit_curve(LINE).lagged_distance(drem.fit_curve(LINE), 0.999), ValueError,
     "lags must lie in [0, 0.999)"),
    (lambda: drem.fit_curve(LINE).lagged_distance(LINE), TypeError, "leader must be a drem.Curve"),
], ids=["criterion", "basis", "t-length", "t-nan", "one-point", "degree", "max-degree",
        "columns", "nan-points", "empty-interval", "no-overlap", "lag", "not-a-curve"])
def test_curve_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def unsorted_table():
    """Networks read in table order, whose turns are not."""
    table, space = hand_paths()
    table = table.assign(turn=[1, 3, 2, 4])
    space.networks = drem.accumulate(table, CODES, "speaker", window=1)
    return table, space


@pytest.mark.parametrize("call, error, message", [
    (lambda t, s: drem.paths(t, s, "room"), KeyError, "by column 'room' not in data"),
    (lambda t, s: drem.paths(t.drop(columns="c"), s, "cond"), KeyError,
     "codes column 'c' not in data"),
    (lambda t, s: drem.paths(t, s, "cond", "minute"), KeyError, "step column 'minute' not in data"),
    (lambda t, s: drem.paths(t, s, "turn"), ValueError, "by 'turn' varies within unit ('A',)"),
    (lambda t, s: drem.paths(t, s, "cond", "speaker"), TypeError,
     "step column 'speaker' must be numeric"),
    (lambda t, s: drem.paths(t.assign(minute=[1, 2, np.inf, 4]), s, "cond", "minute"),
     ValueError, "step column 'minute' has 1 missing or infinite value(s)"),
    (lambda t, s: drem.paths(t, s, "cond", dims=(1, 1)), ValueError, "dims must be two different"),
    (lambda t, s: drem.paths(t, s, "cond", dims=("ab", "SVD9")), ValueError,
     "dims: 'SVD9' is not an axis"),
    (lambda t, s: drem.paths(t, s, "cond", time="turns"), ValueError, "time must be one of"),
    (lambda t, s: drem.paths(t, s, "cond", criterion="bic"), ValueError,
     "criterion must be one of"),
    (lambda t, s: drem.paths(t, s, "speaker", degree=2), ValueError,
     "2 group(s) have fewer than the 3 points (steps with lines) a curve needs of degree 2: "
     "'A', 'B'"),
    (lambda t, s: drem.paths(t, s.networks, "cond"), TypeError,
     "projection must be drem.Projection"),
    (lambda t, s: drem.paths(*unsorted_table(), "cond", "turn"), ValueError,
     "step column 'turn' is not in the order the networks read the lines (order=None): "
     "it falls at row 2"),
    (lambda t, s: drem.paths(t, s, "speaker").curve("C"), KeyError,
     "group 'C' has no path; the groups are: 'A', 'B'"),
    (lambda t, s: drem.paths(t, s, "speaker").lagged_distances("A", "B", [0.5, -0.1]), ValueError,
     "lags must lie in [0, 0.999) (a share of the time range 0 ... 1), got -0.1"),
    (lambda t, s: drem.paths(t, s, "speaker").turn_lags("A", "B", max_lag=0), ValueError,
     "max_lag must be a whole number of steps from 1 to"),
    (lambda t, s: drem.paths(t, s, "speaker").compare("A"), ValueError,
     "compare needs both groups a and b"),
], ids=["by-column", "code-column", "step-column", "by-varies", "step-type", "step-missing",
        "dims-same", "dims-name", "time", "criterion", "too-few-points", "not-a-projection",
        "step-falls", "unknown-group", "lag-range", "max-lag", "one-group"])
def test_paths_errors(call, error, message):
    table, space = hand_paths()
    with pytest.raises(error, match=re.escape(message)):
        call(table, space)
