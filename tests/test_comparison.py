import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import drem
from drem import modeling, nesting
from drem.data import load_coded_table


def unit_networks(seed=0, n=30):
    rng = np.random.default_rng(seed)
    units = pd.DataFrame({"unit": np.arange(n), "cond": np.where(np.arange(n) < 12, "a", "b")})
    values = rng.random((n, 6)) + (units["cond"] == "b").to_numpy()[:, None] * [0.3, 0, 0, 0, 0, 0]
    return drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=["p", "q", "r", "s"],
                         settings={"model": "response", "window": 4, "alpha": 0.3,
                                   "binary": True, "normalized": False})


def test_networks_comparison_equals_the_kernel_and_scipy():
    nets = unit_networks()
    table = drem.compare(nets, "cond", conf_level=0.9)
    assert list(table.index) == nets.connections
    assert list(table.columns) == drem._comparison.COMPARISON_COLUMNS
    assert table.attrs == {"by": "cond", "groups": ("a", "b")}
    g1, g2 = nets.values[:12], nets.values[12:]
    kernel = modeling.group_stats(g1, g2)
    for column, expected in [("t", kernel.t), ("df", kernel.df), ("p_t", kernel.pvalue_t),
                             ("cohens_d", kernel.cohens_d), ("U", kernel.U),
                             ("p_U", kernel.pvalue_u), ("effect_r", kernel.effect_r),
                             ("mean1", kernel.means[0]), ("mean2", kernel.means[1]),
                             ("ci1_low", modeling.mean_ci(g1, 0.9)[:, 1]),
                             ("ci2_high", modeling.mean_ci(g2, 0.9)[:, 2])]:
        np.testing.assert_array_equal(table[column].to_numpy(), expected, err_msg=column)
    assert (table["n1"] == 12).all() and (table["n2"] == 18).all()
    welch = stats.ttest_ind(g1, g2, equal_var=False)
    np.testing.assert_allclose(table["t"], welch.statistic, rtol=1e-12)
    np.testing.assert_allclose(table["p_t"], welch.pvalue, rtol=1e-9)
    # Group 2 larger on the first connection: t and d negative, effect_r positive.
    first = table.iloc[0]
    assert first["t"] < 0 and first["cohens_d"] < 0 and first["effect_r"] > 0


def test_projection_comparison_and_group_order():
    nets = unit_networks(1)
    p = drem.project(nets, by="cond")
    table = drem.compare(p, "cond")
    assert list(table.index) == ["DIFF", "SVD2"]
    swapped = drem.compare(p, "cond", groups=("b", "a"))
    np.testing.assert_allclose(swapped["t"], -table["t"])
    np.testing.assert_array_equal(swapped["mean1"], table["mean2"])


@pytest.mark.filterwarnings("ignore:Precision loss occurred")  # SciPy's, on constant groups
def test_perfectly_separated_groups_have_an_infinite_effect():
    # Connection 0: every unit of a has it, none of b (d = +inf, as SciPy's t is);
    # connection 1: all alike (no effect to measure); connection 2 varies.
    units = pd.DataFrame({"unit": range(5), "cond": list("aaabb")})
    values = np.array([[1, 2, 0.5], [1, 2, 1.5], [1, 2, 1.0], [0, 2, 3.0], [0, 2, 2.0]])
    nets = drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=["p", "q", "r"], settings={})
    table = drem.compare(nets, "cond")
    assert table["cohens_d"].iloc[0] == np.inf and np.isnan(table["cohens_d"].iloc[1])
    assert stats.ttest_ind(values[:3, 0], values[3:, 0], equal_var=False).statistic == np.inf
    kernel = modeling.group_stats(values[:3], values[3:])
    assert table["cohens_d"].iloc[2] == kernel.cohens_d[2] and kernel.cohens_d[0] == 0
    swapped = drem.compare(nets, "cond", groups=("b", "a"))
    assert swapped["cohens_d"].iloc[0] == -np.inf


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(by="cond", conf_level=1.0), ValueError, "conf_level must be a number in (0, 1), got 1.0"),
    (dict(by="cond", conf_level=0), ValueError, "conf_level must be a number in (0, 1), got 0"),
    (dict(by="condition"), KeyError, "by column 'condition' not in the unit table"),
    (dict(by="cond", groups=("a",)), ValueError, "groups must be a pair (a, b) of values of 'cond'"),
    (dict(by="cond", groups=("a", "a")), ValueError, "groups must be two different values"),
])
def test_errors(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        drem.compare(unit_networks(), **kwargs)


def test_missing_group_values_are_an_error_not_a_drop():
    nets = unit_networks()
    nets.units.loc[3, "cond"] = None
    with pytest.raises(ValueError, match=re.escape("by column 'cond' has 1 unit(s) without a value")):
        drem.compare(nets, "cond")


def test_nested_codes_by_name():
    table = load_coded_table()
    code_names = list(table.columns[4:])
    found = drem.nested_codes(table, code_names)
    kernel = drem.nesting.nesting_candidates(table[code_names].to_numpy(dtype=float))
    assert list(found.pairs.columns) == ["sub", "parent", "containment"]
    assert ("Data", "Evidence") in set(zip(found.pairs["sub"], found.pairs["parent"]))
    assert {tuple(sorted(p)) for p in zip(found.duplicates["code1"], found.duplicates["code2"])} \
        == {("Recap", "Summary")}
    np.testing.assert_array_equal(found.pairs["containment"], kernel.containment)
    np.testing.assert_array_equal(found.cooccurrence.to_numpy(), kernel.cooccurrence)
    assert list(found.cooccurrence.index) == code_names


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(threshold=0), ValueError, "threshold must be a number in (0, 1], got 0"),
    (dict(min_rows=-1), ValueError, "min_rows must be a whole number from 0 to 2147483647, got -1"),
    (dict(min_rows=2.5), TypeError, "min_rows must be a whole number from 0 to 2147483647, got 2.5"),
])
def test_nested_codes_errors(kwargs, error, message):
    table = pd.DataFrame({"a": [1, 0], "b": [1, 1]})
    with pytest.raises(error, match=re.escape(message)):
        drem.nested_codes(table, ["a", "b"], **kwargs)
    with pytest.raises(KeyError, match="codes column 'c' not in data"):
        drem.nested_codes(table, ["a", "c"])


def test_nested_codes_from_counts_follow_the_kernels_rules():
    # Counts summed over a cluster's partitions go through the same rules as the
    # kernel applies to lines: on random tables (with duplicates, near misses and
    # codes on no line) both give the same pairs, containment and duplicates.
    from drem._nested import _candidates
    rng = np.random.default_rng(0)
    for _ in range(200):
        k, n = int(rng.integers(1, 7)), int(rng.integers(0, 60))
        lines = (rng.random((n, k)) < rng.random(k)).astype(float)
        if n and k > 1:
            lines[:, -1] = lines[:, 0] * (rng.random() < 0.5)
        threshold, min_rows = float(rng.choice([0.5, 0.9, 0.95, 1.0])), int(rng.integers(0, 6))
        kernel = nesting.nesting_candidates(lines, threshold=threshold, min_rows=min_rows)
        found = _candidates(kernel.cooccurrence, threshold, min_rows)
        for name in ("pairs", "containment", "duplicates"):
            np.testing.assert_array_equal(getattr(found, name), getattr(kernel, name))
