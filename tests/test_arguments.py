"""Bad arguments anywhere in the analysis layer: one error class, both a
ValueError and a TypeError, with a message that names the argument, says what
was expected and shows what was given; arguments are never modified."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

import drem
from drem.data import load_coded_table

CODES = ["Claim", "Data", "Question"]


@pytest.fixture(scope="module")
def study():
    table = load_coded_table()
    codes = list(table.columns[4:])
    nets = drem.accumulate(table, codes, ["conversation", "speaker"], "conversation",
                           order="turn")
    return table, codes, nets, drem.project(nets)


def with_units(nets, **columns):
    return drem.Networks(values=nets.values, units=nets.units.assign(**columns),
                         unit_columns=nets.unit_columns, codes=nets.codes,
                         settings=nets.settings)


def mixed(n):
    return [1 if i % 2 else "a" for i in range(n)]


def far_steps(table):
    return table.assign(s=np.where(table["turn"] > 24, 1e308, -1e308))


def plot():
    pytest.importorskip("matplotlib").use("Agg")
    import drem.plot
    return drem.plot


# What used to reach the user as an unrelated error (unhashable list, '<' between
# str and int, ZeroDivisionError, the binding's "incompatible function arguments",
# NaN in a kernel sort, ...) or as a silent answer.
CASES = [
    ("order-list", lambda t, c, n, p: drem.accumulate(t, c, "speaker", order=["turn"]),
     "order must be one column name, got list ['turn']"),
    ("by-list", lambda t, c, n, p: drem.compare(n, by=["condition"]),
     "by must be one column name, got list ['condition']"),
    ("project-by-list", lambda t, c, n, p: drem.project(n, by=["condition"]),
     "by must be one column name, got list"),
    ("by-mixed", lambda t, c, n, p: drem.compare(with_units(n, mix=mixed(len(n))), by="mix"),
     "by column 'mix' holds values of several kinds (int, str) that cannot be sorted"),
    ("points-by-mixed",
     lambda t, c, n, p: plot().points(drem.project(with_units(n, mix=mixed(len(n)))), by="mix"),
     "by column 'mix' holds values of several kinds (int, str)"),
    ("points-no-colours", lambda t, c, n, p: plot().points(p, by="condition", colors=[]),
     "colors must hold at least one colour"),
    ("transform-text", lambda t, c, n, p: p.transform([["a"] * 28]),
     "transform: x must be drem.Networks or an array of numbers, got list"),
    ("loadings-axis", lambda t, c, n, p: p.strongest_loadings(5),
     "axis must be a name or a position from 0 to 1, got 5"),
    ("loadings-name", lambda t, c, n, p: p.strongest_loadings("SVD9"),
     "axis 'SVD9' is not one of the projection's axes ['SVD1', 'SVD2']"),
    ("loadings-fraction", lambda t, c, n, p: p.strongest_loadings(0, n=2.5),
     "n must be a whole number >= 1, got 2.5"),
    ("loadings-negative", lambda t, c, n, p: p.strongest_loadings(0, n=-1),
     "n must be a whole number >= 1, got -1"),
    ("seed-text", lambda t, c, n, p: p.fidelity(seed="a"),
     "seed must be a whole number >= 0 or None, got 'a'"),
    ("seed-negative", lambda t, c, n, p: p.fidelity(seed=-1),
     "seed must be a whole number >= 0 or None, got -1"),
    ("steps-too-far",
     lambda t, c, n, p: drem.paths(far_steps(t), p, "condition", "s"),
     "step column 's' spans more than the largest float (-1e+308 to 1e+308); rescale it"),
    ("fitted-num", lambda t, c, n, p: drem.paths(t, p, "condition").fitted(num=2.5),
     "num must be a whole number >= 2, got 2.5"),
    ("max-degree", lambda t, c, n, p: drem.fit_curve(np.ones((5, 2)), max_degree=2**40),
     "max_degree must be a whole number from 1 to 2147483647, got 1099511627776"),
    ("min-rows", lambda t, c, n, p: drem.nested_codes(t, c, min_rows=2**40),
     "min_rows must be a whole number from 0 to 2147483647, got 1099511627776"),
    ("curve-of-text", lambda t, c, n, p: drem.fit_curve("abc"),
     "points must be numbers of shape (n, 2), got 'abc'"),
    ("curve-of-text-column", lambda t, c, n, p: drem.fit_curve(t[["speaker", "turn"]]),
     "points must be numbers of shape (n, 2), got a DataFrame of shape (1536, 2)"),
    ("window-text", lambda t, c, n, p: drem.accumulate(t, c, "speaker", window="3"),
     "window must be a positive number of lines or None, got '3'"),
    ("binary-text", lambda t, c, n, p: drem.accumulate(t, c, "speaker", binary="yes"),
     "binary must be True or False, got 'yes'"),
    ("threshold-text", lambda t, c, n, p: drem.nested_codes(t, c, threshold="x"),
     "threshold must be a number in (0, 1], got 'x'"),
    ("threshold-range", lambda t, c, n, p: drem.nested_codes(t, c, threshold=0),
     "threshold must be a number in (0, 1], got 0"),
    ("conf-level-text", lambda t, c, n, p: drem.compare(p, "condition", conf_level="x"),
     "conf_level must be a number in (0, 1), got 'x'"),
    ("order-of-mixed-kinds",
     lambda t, c, n, p: drem.accumulate(t.assign(o=mixed(len(t))), c, "speaker", order="o"),
     "order column 'o' holds values of several kinds (int, str)"),
    ("curve-times-equal",
     lambda t, c, n, p: drem.fit_curve(np.arange(10.0).reshape(5, 2), t=[1] * 5, basis="raw"),
     "t must hold at least two different times"),
    ("curve-times-too-far",
     lambda t, c, n, p: drem.fit_curve(np.arange(10.0).reshape(5, 2),
                                       t=[0, 1e300, 2e300, 3e300, 4e300], basis="raw"),
     "the fitted coefficients are not finite: the times or points span too wide a range"),
    ("nested-code-twice", lambda t, c, n, p: drem.nested_codes(t, ["Claim", "Claim"]),
     "codes names a column more than once: Claim"),
]


@pytest.mark.parametrize("call, message", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_bad_arguments_say_what_is_wrong(study, call, message):
    table, codes, nets, space = study
    before = table.copy(), nets.values.copy(), nets.units.copy()
    with pytest.raises(drem.ArgumentError, match=re.escape(message)) as caught:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call(table, codes, nets, space)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, TypeError)
    pd.testing.assert_frame_equal(table, before[0])
    np.testing.assert_array_equal(nets.values, before[1])
    pd.testing.assert_frame_equal(nets.units, before[2])


def test_numpy_integers_are_positions(study):
    space = study[3]
    np.testing.assert_array_equal(space.strongest_loadings(np.int64(1)),
                                  space.strongest_loadings(1))
    assert space.axis_position(np.int32(1)) == 1


def test_the_error_class_is_shown_as_drems():
    with pytest.raises(drem.ArgumentError) as caught:
        drem.fit_curve(np.ones((5, 2)), degree=0)
    assert caught.type.__module__ == "drem" and caught.type.__name__ == "ArgumentError"
