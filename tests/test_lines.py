"""Networks.lines: the lines of talk behind a unit's connection."""

import re

import numpy as np
import pandas as pd
import pytest

import drem

CODES = ["c0", "c1", "c2", "c3"]


def interleaved(seed, n=300):
    """Conversations interleaved in the table, an order column that is not table
    order (no ties), index labels that are not positions."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "conv": rng.integers(0, 6, n),
        "speaker": rng.choice(["ann", "bob", "cy"], n),
        "when": rng.permutation(n),
        "text": [f"line {i}" for i in range(n)],
    }, index=pd.Index([f"r{i}" for i in range(n)], name="row"))
    for j, code in enumerate(CODES):
        table[code] = (rng.random(n) < 0.25 + 0.1 * j).astype(int)
    return table


SETTINGS = [
    pytest.param(dict(model="response", window=3), id="response-3"),
    pytest.param(dict(model="response", window=None), id="response-all"),
    pytest.param(dict(model="response", window=2, binary=False), id="response-weighted"),
    pytest.param(dict(model="pooled", window=4), id="pooled"),
    pytest.param(dict(model="ema", alpha=0.4), id="ema"),
    pytest.param(dict(window=3, directed=True), id="directed-3"),
    pytest.param(dict(window=None, binary=False, directed=True), id="directed-all-weighted"),
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_contributions_sum_to_every_unit_value(settings):
    table = interleaved(1)
    if not settings.get("binary", True):
        table[CODES] = table[CODES] * np.arange(1, 5)
    before = table.copy()
    nets = drem.accumulate(table, CODES, ["conv", "speaker"], "conv", order="when", **settings)
    for unit in nets.unit_index()[::4]:
        for k, connection in enumerate(nets.connections):
            found = nets.lines(table, unit, connection)
            row = nets.unit_index().get_loc(unit)
            assert found["contribution"].sum() == pytest.approx(nets.values[row, k], rel=1e-12)
            assert (found["contribution"] != 0).all()
            assert (found["conv"] == unit[0]).all() and (found["speaker"] == unit[1]).all()
            assert found["when"].is_monotonic_increasing     # in the order they were read
            np.testing.assert_array_equal(found["text"], table.loc[found.index, "text"])
    pd.testing.assert_frame_equal(table, before)


def test_directed_connections_by_name_or_ordered_codes():
    table = interleaved(2)
    nets = drem.accumulate(table, CODES, "speaker", "conv", order="when", window=3,
                           directed=True)
    by_name = nets.lines(table, "bob", "c1 > c2")
    pd.testing.assert_frame_equal(by_name, nets.lines(table, "bob", ("c1", "c2")))
    assert not by_name.equals(nets.lines(table, "bob", ("c2", "c1")))
    # The talk responded to holds the ground code.
    ground = table["c1"] > 0
    assert all(ground[label] for labels in by_name["window_lines"] for label in labels)
    own = nets.lines(table, "bob", "c3 > c3")
    assert own["contribution"].sum() == nets.to_frame().loc["bob", "c3 > c3"]
    with pytest.raises(drem.ArgumentError, match="lines of folded networks"):
        nets.folded().lines(table, "bob", "c1 & c2")


def test_window_lines_are_the_earlier_lines_holding_either_code():
    # One conversation read in table order, window 3: line r3 (Data) sees r1 and r2;
    # r1 holds Claim, r2 neither; r0 (Claim) is outside the window.
    talk = pd.DataFrame({"speaker": ["A", "B", "C", "D"], "Claim": [1, 1, 0, 0],
                         "Data": [0, 0, 0, 1]}, index=["r0", "r1", "r2", "r3"])
    nets = drem.accumulate(talk, ["Claim", "Data"], "speaker", window=3)
    found = nets.lines(talk, "D", ("Data", "Claim"))
    assert found.index.tolist() == ["r3"] and found["window_lines"].tolist() == [["r1"]]
    everything = drem.accumulate(talk, ["Claim", "Data"], "speaker", window=None)
    assert everything.lines(talk, "D", "Claim & Data")["window_lines"].tolist() == [["r0", "r1"]]
    assert "window_lines" not in drem.accumulate(talk, ["Claim", "Data"], "speaker",
                                                 model="ema").lines(talk, "D", "Claim & Data")


def test_a_subset_holding_the_units_conversations_is_enough():
    table = interleaved(2)
    nets = drem.accumulate(table, CODES, ["conv", "speaker"], "conv", order="when")
    unit = nets.unit_index()[5]
    subset = table[table["conv"] == unit[0]]
    pd.testing.assert_frame_equal(nets.lines(subset, unit, "c1 & c3"),
                                  nets.lines(table, unit, "c1 & c3"))


def test_normalized_networks_give_scaled_contributions():
    table = interleaved(3)
    nets = drem.accumulate(table, CODES, "speaker", "conv", order="when").normalized()
    found = nets.lines(table, "bob", "c0 & c2")
    assert found["contribution"].sum() == pytest.approx(nets.values[1, 1], rel=1e-12)


def own_coded_line(table):
    """The label of unit (0, 'ann')'s first line with two codes."""
    own = (table["conv"] == 0) & (table["speaker"] == "ann") & (table[CODES].sum(axis=1) > 1)
    return table.index[own][:1]


@pytest.mark.parametrize("call, error, message", [
    (lambda n, t: n.lines(t, ("9", "ann"), "c0 & c1"), KeyError, "unit ('9', 'ann') is not one"),
    (lambda n, t: n.lines(t, (0, "ann"), "c0 & c9"), KeyError,
     "connection 'c0 & c9' is not one of the networks' connections"),
    (lambda n, t: n.lines(t, (0, "ann"), ("c0", "c0")), KeyError, "connection ('c0', 'c0')"),
    (lambda n, t: n.lines(t.drop(columns="when"), (0, "ann"), "c0 & c1"), KeyError,
     "order column 'when' not in data"),
    (lambda n, t: n.lines(t[t["conv"] != 0], (0, "ann"), "c0 & c1"), ValueError,
     "data holds no line of unit (0, 'ann')"),
    (lambda n, t: n.lines(t.drop(own_coded_line(t)), (0, "ann"), "c0 & c1"), ValueError,
     "data does not hold every line of unit (0, 'ann')'s conversations"),
    (lambda n, t: n.lines(t.assign(contribution=1), (0, "ann"), "c0 & c1"), ValueError,
     "data has a column named 'contribution'"),
    (lambda n, t: n.lines(t.to_numpy(), (0, "ann"), "c0 & c1"), TypeError,
     "data must be a pandas DataFrame"),
], ids=["unit", "connection", "same-code-twice", "column", "no-lines", "missing-lines",
        "clash", "not-a-frame"])
def test_errors(call, error, message):
    table = interleaved(4)
    nets = drem.accumulate(table, CODES, ["conv", "speaker"], "conv", order="when")
    with pytest.raises(error, match=re.escape(message)):
        call(nets, table)


@pytest.mark.parametrize("settings", SETTINGS + [pytest.param(dict(model="pooled", window=3,
                                                                    normalized=True),
                                                               id="normalized")])
def test_every_unit_and_connection_at_once_equals_lines(settings):
    # The report's table of every unit's lines, against Networks.lines unit by unit.
    from drem._sources import all_connection_lines

    table = interleaved(2, n=160)
    settings = dict(settings)
    normalized = settings.pop("normalized", False)
    if not settings.get("binary", True):
        table[CODES] = table[CODES] * np.arange(1, 5)
    nets = drem.accumulate(table, CODES, ["conv", "speaker"], "conv", order="when", **settings)
    nets = nets.normalized() if normalized else nets
    everything, partners = all_connection_lines(nets, table)
    if partners is not None:
        counts = everything["window_count"].to_numpy()
        everything["window_lines"] = [w.tolist() for w in np.split(partners, np.cumsum(counts)[:-1])]
    for row, unit in enumerate(nets.unit_index()):
        for k, connection in enumerate(nets.connections):
            expected = nets.lines(table, unit, connection)
            found = everything[(everything["unit"] == row) & (everything["connection"] == k)]
            assert table.index[found["line"]].tolist() == expected.index.tolist()
            np.testing.assert_allclose(found["contribution"], expected["contribution"],
                                       rtol=1e-12)
            if "window_lines" in expected:
                assert [table.index[w].tolist() for w in found["window_lines"]] \
                    == expected["window_lines"].tolist()
            else:
                assert "window_lines" not in found


def test_every_unit_at_once_needs_the_whole_table():
    from drem._sources import all_connection_lines

    table = interleaved(3)
    nets = drem.accumulate(table, CODES, ["conv", "speaker"], "conv", order="when")
    with pytest.raises(drem.ArgumentError, match="not the table the networks were accumulated"):
        all_connection_lines(nets, table.iloc[1:])
