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
    (dict(by="cond", groups=("a",)), ValueError,
     "groups must be a list of at least two values of 'cond', got tuple ('a',)"),
    (dict(by="cond", groups=("a", "a")), ValueError,
     "groups must be different values of 'cond', got tuple ('a', 'a')"),
    (dict(by="cond", adjust="bonferroni"), ValueError,
     "adjust must be one of 'holm', 'bh', got 'bonferroni'"),
    (dict(by="cond", permutations=-1), ValueError,
     "permutations must be a whole number >= 0, got -1"),
    (dict(by="cond", permutations=9, seed=1.5), ValueError,
     "seed must be a whole number >= 0 or None, got 1.5"),
    (dict(by="cond", groups=("a", "zz")), ValueError, "group 'zz' not in by column 'cond'"),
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


# ---------------------------------------------------------------------------
# More than two groups, adjusted p-values, permutations, omnibus.

def grouped_networks(seed=0, sizes=(8, 10, 12), shift=0.4):
    """Networks of four codes in groups a, b, c; group c larger on connection 0."""
    rng = np.random.default_rng(seed)
    labels = np.repeat(list("abc"[:len(sizes)]), sizes)
    values = rng.random((len(labels), 6))
    values[labels == "c", 0] += shift
    units = pd.DataFrame({"unit": np.arange(len(labels)), "room": labels})
    return drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=["p", "q", "r", "s"], settings={})


def hand_holm(p):
    """Holm's step-down, as written: the i-th smallest of m times (m - i + 1), never falling."""
    order = sorted(range(len(p)), key=lambda i: p[i])
    adjusted, running = [0.0] * len(p), 0.0
    for rank, i in enumerate(order):
        running = max(running, min(1.0, (len(p) - rank) * p[i]))
        adjusted[i] = running
    return adjusted


@pytest.mark.parametrize("method, p, expected", [
    ("holm", [0.01, 0.04, 0.03, 0.005], [0.03, 0.06, 0.06, 0.02]),
    ("bh", [0.01, 0.04, 0.03, 0.005], [0.02, 0.04, 0.04, 0.02]),
    ("holm", [0.5, np.nan, 0.02], [0.5, np.nan, 0.04]),
    ("bh", [0.5, np.nan, 0.02, 0.9], [0.75, np.nan, 0.06, 0.9]),
], ids=["holm", "bh", "holm-nan", "bh-nan"])
def test_adjustments_by_hand(method, p, expected):
    from drem._adjust import ADJUSTMENTS
    np.testing.assert_allclose(ADJUSTMENTS[method](np.array(p)), expected, rtol=1e-14)


def test_adjust_covers_every_row_of_the_table():
    nets = grouped_networks()
    table = drem.compare(nets, "room", groups=("a", "c"), adjust="holm")
    assert list(table.columns) == drem._comparison.COMPARISON_COLUMNS + ["p_t_adj", "p_U_adj"]
    np.testing.assert_allclose(table["p_t_adj"], hand_holm(list(table["p_t"])), rtol=1e-14)
    plain = drem.compare(nets, "room", groups=("a", "c"))
    pd.testing.assert_frame_equal(table[plain.columns], plain)


def test_three_groups_pair_by_pair_with_holm_over_the_pairs():
    nets = grouped_networks()
    table = drem.compare(nets, "room")
    assert table.index.names == ["group1", "group2", None]
    assert list(table.index.get_level_values(0)) == ["a"] * 12 + ["b"] * 6
    assert list(table.index.get_level_values(1)) == ["b"] * 6 + ["c"] * 12
    assert list(table.index.get_level_values(2)) == nets.connections * 3
    assert list(table.columns) == (drem._comparison.COMPARISON_COLUMNS[:15]
                                   + ["p_t_holm", "p_U_holm"])
    for pair in [("a", "b"), ("a", "c"), ("b", "c")]:
        alone = drem.compare(nets, "room", groups=pair)
        np.testing.assert_array_equal(table.loc[pair][alone.columns].to_numpy(), alone.to_numpy())
    for connection in nets.connections:
        rows = table.xs(connection, level=2)
        for column in ("p_t", "p_U"):
            np.testing.assert_allclose(rows[f"{column}_holm"], hand_holm(list(rows[column])),
                                       rtol=1e-14)
    assert table.attrs == {"by": "room", "groups": ("a", "b", "c")}
    listed = drem.compare(nets, "room", groups=["c", "a", "b"])
    assert list(listed.index.get_level_values(0).unique()) == ["c", "a"]


def test_omnibus_against_scipy():
    nets = grouped_networks(2)
    table = drem.omnibus(nets, "room")
    assert list(table.columns) == ["k", "H", "p_H", "F", "df1", "df2", "p_F"]
    samples = [nets.values[nets.units["room"] == g] for g in "abc"]
    kruskal = stats.kruskal(*samples)
    np.testing.assert_allclose(table["H"], kruskal.statistic, rtol=1e-12)
    np.testing.assert_allclose(table["p_H"], kruskal.pvalue, rtol=1e-10)
    welch = stats.f_oneway(*samples, equal_var=False)
    np.testing.assert_allclose(table["F"], welch.statistic, rtol=1e-12)
    np.testing.assert_allclose(table["p_F"], welch.pvalue, rtol=1e-10)
    assert (table["k"] == 3).all() and (table["df1"] == 2).all()
    # Ties: scipy corrects H for them, as drem does.
    tied = drem.Networks(values=np.round(nets.values * 3), units=nets.units,
                         unit_columns=["unit"], codes=nets.codes, settings={})
    np.testing.assert_allclose(drem.omnibus(tied, "room")["H"],
                               stats.kruskal(*[np.round(s * 3) for s in samples]).statistic,
                               rtol=1e-12)


def test_omnibus_of_two_groups_and_undefined_cases():
    units = pd.DataFrame({"unit": range(6), "room": list("aabbcc")})
    values = np.array([[1.0, 5, 1], [1, 5, 2], [2, 5, 3], [2, 5, 4], [3, 5, 5], [3, 5, 7]])
    nets = drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=["p", "q", "r"], settings={})
    table = drem.omnibus(nets, "room")
    # Constant within groups: F undefined; constant overall: H undefined too.
    assert np.isnan(table["F"].iloc[0]) and not np.isnan(table["H"].iloc[0])
    assert np.isnan(table["H"].iloc[1]) and np.isnan(table["p_F"].iloc[1])
    two = drem.omnibus(nets, "room", groups=["a", "c"])
    np.testing.assert_allclose(two["p_F"].iloc[2],
                               stats.ttest_ind(values[:2, 2], values[4:, 2], equal_var=False).pvalue,
                               rtol=1e-10)


@pytest.mark.parametrize("name, statistic, df1, df2, reference", [
    ("chi2", [0.0, 0.5, 3.0, 40.0, 400.0, 1e-8], [2, 1, 7, 3, 10, 0.5], 0,
     lambda x, d1, d2: stats.chi2.sf(x, d1)),
    ("f", [0.0, 0.3, 2.5, 40.0, 1e4, 3.0], [2, 1, 4.5, 3, 10, 2], [5, 1, 30.2, 200, 8, 1e4],
     lambda x, d1, d2: stats.f.sf(x, d1, d2)),
    ("t", [0.0, -1.5, 3.0, 40.0], [3, 1, 12.5, 200], 0,
     lambda x, d1, d2: 2 * stats.t.sf(np.abs(x), d1)),
], ids=["chi2", "f", "t"])
def test_engine_distributions_against_scipy(name, statistic, df1, df2, reference):
    from drem._comparison import tail_probability
    x, d1, d2 = (np.broadcast_to(np.asarray(a, dtype=float), (len(statistic),))
                 for a in (statistic, df1, df2))
    np.testing.assert_allclose(tail_probability(name, x, d1, d2), reference(x, d1, d2),
                               rtol=1e-10, atol=1e-300)


def test_engine_distributions_at_their_edges():
    from drem._comparison import tail_probability
    chi2 = tail_probability("chi2", [np.inf, np.nan, 1.0, -1.0], [2, 2, 0, 2])
    np.testing.assert_array_equal(chi2, [0.0, np.nan, np.nan, 1.0])
    f = tail_probability("f", [np.inf, 2.0, 2.0], [2, -1, 3], [4, 4, np.inf])
    np.testing.assert_allclose(f, [0.0, np.nan, stats.chi2.sf(6.0, 3)], rtol=1e-12)


def separated_networks(n=10):
    """Two groups far apart on every connection, with some spread within each."""
    rng = np.random.default_rng(5)
    labels = np.repeat(["a", "b"], n)
    values = rng.random((2 * n, 6)) + np.where(labels == "b", 5.0, 0.0)[:, None] \
        * [1, 0.2, 0, 0.5, 0, 0]
    units = pd.DataFrame({"unit": np.arange(2 * n), "cond": labels})
    return drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=["p", "q", "r", "s"], settings={})


def test_p_perm_of_separated_groups_is_the_smallest_possible():
    nets = separated_networks()
    on_connections = drem.compare(nets, "cond", permutations=99, seed=1)
    assert on_connections["p_perm"].iloc[0] == 0.01
    fitted = drem.project(nets, by="cond")
    table = drem.compare(fitted, "cond", permutations=99, seed=1)
    assert list(table.columns) == drem._comparison.COMPARISON_COLUMNS + ["p_perm"]
    assert table.loc["DIFF", "p_perm"] == 0.01


def random_label_networks(seed, n=30, codes="pqrstu"):
    rng = np.random.default_rng(seed)
    connections = len(codes) * (len(codes) - 1) // 2
    units = pd.DataFrame({"unit": np.arange(n), "cond": rng.permutation(np.repeat(["a", "b"],
                                                                                  n // 2))})
    return drem.Networks(values=rng.random((n, connections)), units=units,
                         unit_columns=["unit"], codes=list(codes), settings={})


def test_p_perm_of_random_labels_refits_the_axis_and_is_honest():
    # The axis fitted through the two means separates any labels: its p_t is
    # small. Refitted to every relabelling, p_perm is not.
    nets = random_label_networks(0)
    fitted = drem.project(nets, by="cond")
    table = drem.compare(fitted, "cond", permutations=499, seed=3)
    assert table.loc["DIFF", "p_t"] < 0.01
    assert table.loc["DIFF", "p_perm"] > 0.1
    again = drem.compare(fitted, "cond", permutations=499, seed=3)
    assert again.loc["DIFF", "p_perm"] == table.loc["DIFF", "p_perm"]


def test_p_perm_approaches_the_exact_permutation_p():
    # Four units per group: all 70 splits can be listed. The refitted axis's
    # exact p is the share of splits whose projection, fitted anew by
    # drem.project, separates them as well; the fixed values' p the same for
    # the connections.
    from itertools import combinations
    nets = random_label_networks(4, n=8, codes="pqrs")
    labels = nets.units["cond"].to_numpy()
    fitted_t, fixed_t = [], []
    for chosen in combinations(range(8), 4):
        relabelled = np.where(np.isin(np.arange(8), chosen), "b", "a")
        split = drem.Networks(values=nets.values, units=nets.units.assign(cond=relabelled),
                              unit_columns=["unit"], codes=nets.codes, settings={})
        coords = drem.project(split, by="cond").coords[:, 0]
        fitted_t.append(abs(stats.ttest_ind(coords[relabelled == "a"], coords[relabelled == "b"],
                                            equal_var=False).statistic))
        fixed_t.append(abs(stats.ttest_ind(nets.values[relabelled == "a", 0],
                                           nets.values[relabelled == "b", 0],
                                           equal_var=False).statistic))
    observed = [chosen for chosen in combinations(range(8), 4)
                if (labels[list(chosen)] == "b").all()][0]
    index = list(combinations(range(8), 4)).index(observed)
    exact_fitted = np.mean(np.array(fitted_t) >= fitted_t[index] * (1 - 1e-9))
    exact_fixed = np.mean(np.array(fixed_t) >= fixed_t[index] * (1 - 1e-9))
    fitted = drem.compare(drem.project(nets, by="cond"), "cond", permutations=4000, seed=7)
    fixed = drem.compare(nets, "cond", permutations=4000, seed=7)
    assert fitted.loc["DIFF", "p_perm"] == pytest.approx(exact_fitted, abs=0.025)
    assert fixed["p_perm"].iloc[0] == pytest.approx(exact_fixed, abs=0.025)


def test_numeric_axis_is_compared_by_correlation():
    rng = np.random.default_rng(8)
    score = rng.normal(size=40)
    values = rng.random((40, 6)) + np.outer(score, [0.3, 0, 0, 0, 0, 0]) + 1
    units = pd.DataFrame({"unit": np.arange(40), "score": score,
                          "cond": np.where(score > 0, "hi", "lo")})
    nets = drem.Networks(values=values, units=units, unit_columns=["unit"],
                         codes=list("pqrs"), settings={})
    p = drem.project(nets, by="score")
    table = drem.compare(p, "score", permutations=199, seed=0, adjust="bh")
    assert list(table.columns) == ["n", "r", "t", "df", "p_t", "p_perm", "p_t_adj"]
    for j, name in enumerate(p.names):
        pearson = stats.pearsonr(p.coords[:, j], score)
        assert table.loc[name, "r"] == pytest.approx(pearson.statistic, rel=1e-12)
        assert table.loc[name, "p_t"] == pytest.approx(pearson.pvalue, rel=1e-9)
    assert table.loc["REG", "r"] > 0 and table.loc["REG", "p_perm"] < 0.05
    assert table.loc["REG", "p_perm"] < table.loc["SVD2", "p_perm"]
    # Another column of the units: groups as usual.
    assert "n1" in drem.compare(p, "cond").columns
    with pytest.raises(drem.ArgumentError, match="groups is for groups of units"):
        drem.compare(p, "score", groups=(0, 1))
