import pickle
import re

import numpy as np
import pandas as pd
import pytest

import drem
from drem import adjacency, door, normalization

CODES = ["Claim", "Data", "Question"]


def three_lines(**codes):
    """Three lines of one conversation, speakers A, B, A."""
    table = {"speaker": ["A", "B", "A"]}
    table.update({name: codes.get(name, [0, 0, 0]) for name in CODES})
    return pd.DataFrame(table)


# ---------------------------------------------------------------------------
# Hand-worked examples: Claim on line 0, Data on line 1, Claim and Question on line 2.
# Pairs in order: Claim & Data, Claim & Question, Data & Question.
HAND = dict(Claim=[1, 0, 1], Data=[0, 1, 0], Question=[0, 0, 1])


@pytest.mark.parametrize("model, window, expected", [
    # Line 2 (A) with window 2 sees line 1's Data: Claim-Data, Claim-Question (own line),
    # Data-Question. Line 1 (B) sees line 0's Claim: Claim-Data.
    ("response", 2, {"A": [1, 1, 1], "B": [1, 0, 0]}),
    # With every earlier line the window of line 2 also holds line 0's Claim: no new pair.
    ("response", None, {"A": [1, 1, 1], "B": [1, 0, 0]}),
    # Window 1: only within-line pairs.
    ("response", 1, {"A": [0, 1, 0], "B": [0, 0, 0]}),
    # Pooled: within-line products summed over the window; only line 2 has a pair.
    ("pooled", 2, {"A": [0, 1, 0], "B": [0, 0, 0]}),
    # EMA with alpha 0.5: x0 = 0, x1 = 0, x2 = [0, .5, 0]; A gets x0 + x2, B gets x1.
    ("ema", None, {"A": [0, 0.5, 0], "B": [0, 0, 0]}),
], ids=["response-2", "response-all", "response-1", "pooled", "ema"])
def test_hand_worked_models(model, window, expected):
    nets = drem.accumulate(three_lines(**HAND), CODES, units="speaker", window=window,
                           model=model, alpha=0.5)
    assert nets.units["speaker"].tolist() == ["A", "B"]
    np.testing.assert_array_equal(nets.values, [expected["A"], expected["B"]])


def test_response_values_with_weights():
    # Non-binary: s is the window sum. Line 1 (value Data 2) with window 2 holds
    # line 0's Claim 3: Claim-Data = 0*0 + 3*2 - 0*2 = 6.
    table = three_lines(Claim=[3, 0, 0], Data=[0, 2, 0])
    nets = drem.accumulate(table, CODES, units="speaker", window=2, binary=False)
    np.testing.assert_array_equal(nets.values, [[0, 0, 0], [6, 0, 0]])
    # The same table as presence only.
    nets = drem.accumulate(table, CODES, units="speaker", window=2)
    np.testing.assert_array_equal(nets.values, [[0, 0, 0], [1, 0, 0]])


def test_windows_stay_inside_conversations_and_follow_order():
    # Two conversations interleaved in the table, and an order column that
    # reverses conversation x: its lines are read Data (row 2) then Claim (row 0).
    table = pd.DataFrame({
        "conv": ["x", "y", "x", "y"], "turn": [2, 1, 1, 2], "speaker": ["A", "A", "B", "B"],
        "Claim": [1, 0, 0, 0], "Data": [0, 0, 1, 1], "Question": [0, 1, 0, 0]})
    nets = drem.accumulate(table, CODES, units="speaker", conversation="conv", order="turn",
                           window=2)
    # A's Claim (conv x) follows B's Data: Claim-Data for A. B's Data in y follows
    # A's Question: Data-Question for B; B's Data in x comes first and has nothing.
    np.testing.assert_array_equal(nets.values, [[1, 0, 0], [0, 0, 1]])
    # Without the order, table order: B's Data in x follows A's Claim.
    nets = drem.accumulate(table, CODES, units="speaker", conversation="conv", window=2)
    np.testing.assert_array_equal(nets.values, [[0, 0, 0], [1, 0, 1]])
    # Without conversations windows cross them in table order: A's Question (y)
    # follows A's Claim (x), B's Data (x) follows that Question.
    nets = drem.accumulate(table, CODES, units="speaker", window=2)
    np.testing.assert_array_equal(nets.values, [[0, 1, 0], [0, 0, 1]])


# ---------------------------------------------------------------------------
# A plain-loop reference on random tables.

def reference_networks(data, codes, units, conversation, order, window, model, alpha, binary,
                       directed=False):
    """The definitions, line by line, with pandas only for the unit keys."""
    n, k = len(data), len(codes)
    values = np.zeros((n, k))
    for j, name in enumerate(codes):
        column = data[name].to_numpy(dtype=float, na_value=np.nan)
        if binary:
            values[:, j] = [1.0 if np.isfinite(v) and v > 0 else 0.0 for v in column]
        else:
            values[:, j] = np.nan_to_num(column, nan=0.0)
    keys = list(data.groupby(units, sort=True).groups)
    unit_of = {key: u for u, key in enumerate(keys)}
    unit_key = data[units].apply(tuple, axis=1) if isinstance(units, list) else data[units]
    pairs = [(a, b) for b in range(k) for a in range(b)]
    if directed:  # every ordered pair, ground a and response b, at a + k*b
        pairs = [(a, b) for b in range(k) for a in range(k)]
    out = np.zeros((len(keys), len(pairs)))
    conversations = {}
    for i in range(n):
        key = tuple(data[conversation].iloc[i]) if conversation else ()
        conversations.setdefault(key, []).append(i)
    for lines in conversations.values():
        if order is not None:
            lines = sorted(lines, key=lambda i: data[order].iloc[i])  # stable
        smoothed = None
        for position, i in enumerate(lines):
            first = 0 if window is None else max(0, position - window + 1)
            window_lines = lines[first:position + 1]
            c = values[i]
            if model == "response":
                s = np.zeros(k)
                for j in window_lines:
                    s = np.maximum(s, values[j]) if binary else s + values[j]
                line = [s[a] * c[b] if directed else c[a] * s[b] + s[a] * c[b] - c[a] * c[b]
                        for a, b in pairs]
            elif model == "pooled":
                line = [sum(values[j][a] * values[j][b] for j in window_lines) for a, b in pairs]
            else:
                products = np.array([c[a] * c[b] for a, b in pairs])
                smoothed = products if smoothed is None else products * alpha + (1 - alpha) * smoothed
                line = smoothed
            key = unit_key.iloc[i]
            out[unit_of[tuple(key) if isinstance(units, list) else key]] += line
    return out


def random_table(seed, n=240):
    rng = np.random.default_rng(seed)
    conv = rng.integers(0, 9, n)
    table = pd.DataFrame({
        "group": np.array(["g1", "g2", "g3"])[conv % 3],
        "conv": conv,
        "speaker": rng.choice(["ann", "bob", "cy"], n),
        "turn": rng.integers(0, 30, n),          # ties: stable order
        "note": rng.random(n),                   # not constant within units
        "c0": rng.integers(0, 3, n),
        "c1": pd.array(rng.integers(0, 2, n), dtype="Int64"),
        "c2": rng.random(n) < 0.3,
        "c3": np.where(rng.random(n) < 0.1, np.nan, rng.random(n) * 2),
        "c4": pd.array(np.where(rng.random(n) < 0.1, None, rng.random(n) < 0.4), dtype="boolean"),
    })
    table["c1"] = table["c1"].mask(rng.random(n) < 0.1)
    return table


@pytest.mark.parametrize("model, directed", [("response", False), ("pooled", False),
                                             ("ema", False), ("response", True)],
                         ids=["response", "pooled", "ema", "directed"])
@pytest.mark.parametrize("binary", [True, False], ids=["binary", "weighted"])
@pytest.mark.parametrize("window, units, order", [
    (3, ["conv", "speaker"], "turn"),
    (None, "speaker", None),
    (1, ["group", "speaker"], "turn"),
], ids=["w3-order", "wall-speaker", "w1-group"])
def test_equals_loop_reference(model, directed, binary, window, units, order):
    codes = ["c0", "c1", "c2", "c3", "c4"]
    for seed in range(2):
        table = random_table(seed)
        before = table.copy()
        nets = drem.accumulate(table, codes, units=units, conversation=["group", "conv"],
                               order=order, window=window, model=model, alpha=0.3,
                               binary=binary, directed=directed)
        expected = reference_networks(table, codes, units, ["group", "conv"], order, window,
                                      model, 0.3, binary, directed)
        np.testing.assert_allclose(nets.values, expected, rtol=1e-12, atol=1e-12)
        pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("model, directed", [("response", False), ("pooled", False),
                                             ("ema", False), ("response", True)],
                         ids=["response", "pooled", "ema", "directed"])
@pytest.mark.parametrize("window", [2, None])
@pytest.mark.parametrize("k", [64, 66])
def test_more_codes_than_bits_in_a_mask(model, directed, window, k):
    # Presence of up to 64 codes takes a bit-mask path; more take the general one.
    rng = np.random.default_rng(7)
    table = pd.DataFrame(rng.random((30, k)) < 0.1, columns=[f"k{j}" for j in range(k)])
    table["speaker"] = rng.choice(["a", "b", "c"], 30)
    codes = list(table.columns[:k])
    nets = drem.accumulate(table, codes, units="speaker", window=window, model=model,
                           directed=directed)
    expected = reference_networks(table, codes, "speaker", None, None, window, model, 0.3, True,
                                  directed)
    np.testing.assert_array_equal(nets.values, expected)


@pytest.mark.parametrize("k", [2, 8, 9, 16, 17, 64])
def test_presence_counts_around_sixteen_codes(k):
    # Presence of up to 16 codes is counted for every pair at once, of more code
    # by code; twenty speakers across conversations take turns on a few slots.
    rng = np.random.default_rng(k)
    n = 150 if k > 16 else 300
    table = pd.DataFrame(rng.random((n, k)) < 0.3, columns=[f"k{j}" for j in range(k)])
    table["conv"] = np.repeat(np.arange(n // 30), 30)
    table["speaker"] = rng.integers(0, 20, n)
    codes = list(table.columns[:k])
    for window in (None, 1, 3):
        nets = drem.accumulate(table, codes, units="speaker", conversation="conv", window=window)
        expected = reference_networks(table, codes, "speaker", ["conv"], None, window,
                                      "response", 0.3, True)
        np.testing.assert_array_equal(nets.values, expected)


@pytest.mark.parametrize("model, compose", [
    ("pooled", lambda lines, ids: door.lookback_block(lines, lookback_size=5, segment_ids=ids)),
    ("ema", lambda lines, ids: door.ema_block(lines, alpha=0.3, segment_ids=ids)),
])
def test_equals_kernel_composition_bit_for_bit(model, compose):
    # The kernel's pooling over per-line connections, summed per unit in line order.
    table = random_table(3).sort_values(["conv", "turn"], kind="stable")
    codes = ["c0", "c3"] + ["c2"]
    values = np.column_stack([table[c].to_numpy(dtype=float, na_value=np.nan) for c in codes])
    values = np.nan_to_num(values)
    lines = np.vstack([adjacency.code_connections(v) for v in values])
    pooled = compose(lines, table["conv"].tolist())
    unit = table.groupby("speaker", sort=True).ngroup().to_numpy()
    expected = np.zeros((unit.max() + 1, lines.shape[1]))
    np.add.at(expected, unit, pooled)
    nets = drem.accumulate(table, codes, units="speaker", conversation="conv", window=5,
                           model=model, alpha=0.3, binary=False)
    np.testing.assert_array_equal(nets.values, expected)


@pytest.mark.parametrize("model", ["response", "pooled"])
@pytest.mark.parametrize("binary", [True, False], ids=["binary", "weighted"])
def test_a_window_past_the_longest_conversation_is_every_earlier_line(model, binary):
    table = random_table(2)
    arguments = dict(codes=["c0", "c1", "c2"], units="speaker", conversation=["group", "conv"],
                     model=model, binary=binary)
    endless = drem.accumulate(table, window=10**12, **arguments)
    np.testing.assert_array_equal(endless.values,
                                  drem.accumulate(table, window=None, **arguments).values)
    assert endless.settings["window"] == 10**12


def test_columns_named_twice_are_left_out_of_the_unit_table_with_a_warning():
    table = random_table(1)
    twice = pd.concat([table, table[["group"]]], axis=1)
    with pytest.warns(UserWarning, match=re.escape(
            "data has 1 column name(s) used for several columns ('group'); they are left out "
            "of the unit table")):
        nets = drem.accumulate(twice, ["c0", "c1"], units=["conv", "speaker"], conversation="conv")
    assert list(nets.units.columns) == ["conv", "speaker"]


# ---------------------------------------------------------------------------
# The Networks object.

def test_units_table_keeps_constant_columns_in_groupby_order():
    table = random_table(1)
    nets = drem.accumulate(table, ["c0", "c1", "c2"], units=["conv", "speaker"],
                           conversation="conv")
    keys = table.groupby(["conv", "speaker"], sort=True).size().index
    assert list(nets.units.columns) == ["conv", "speaker", "group"]   # 'turn', 'note' vary
    assert list(nets.unit_index()) == list(keys)
    frame = nets.to_frame()
    assert list(frame.columns) == ["c0 & c1", "c0 & c2", "c1 & c2"]
    assert frame.index.names == ["conv", "speaker"]
    assert len(nets) == len(keys) == len(frame)


@pytest.mark.parametrize("encode", [
    lambda c: c,                                      # a short range: numbered by table
    lambda c: (c - 4) * 3,                            # negative values
    lambda c: c.astype(np.int32),
    lambda c: c * 10**15 - 7,                         # a wide range: hashed
    lambda c: c.astype(np.uint64) + np.uint64(2**63),  # past the int64 range
], ids=["short", "negative", "int32", "wide", "uint64"])
def test_integer_keys_numbered_in_groupby_order(encode):
    table = random_table(0)
    table["conv"] = encode(table["conv"].to_numpy())
    table["turn"] = encode(table["turn"].to_numpy())
    nets = drem.accumulate(table, ["c0", "c2"], units=["conv", "speaker"],
                           conversation="conv", order="turn", window=3)
    keys = table.groupby(["conv", "speaker"], sort=True).size().index
    assert list(nets.unit_index()) == list(keys)
    expected = reference_networks(table, ["c0", "c2"], ["conv", "speaker"], ["conv"], "turn",
                                  3, "response", 0.3, True)
    np.testing.assert_array_equal(nets.values, expected)


def _arrow_column(values, dictionary=False, chunks=3, offset=0):
    """`values` as an Arrow-backed column in several chunks; dictionary-encoded
    chunk by chunk (each with its own dictionary, in order of appearance); with
    `offset`, each chunk a slice of a longer array, starting at that element."""
    pa = pytest.importorskip("pyarrow")
    pieces = np.array_split(np.asarray(values, dtype=object), chunks)
    arrays = [pa.array([piece[0]] * offset + list(piece), from_pandas=True)[offset:]
              for piece in pieces]
    if dictionary:
        arrays = [array.dictionary_encode() for array in arrays]
    return pd.arrays.ArrowExtensionArray(pa.chunked_array(arrays))


def test_arrow_backed_columns_give_the_numpy_backed_result():
    # Keys as Arrow integers and dictionaries (unsorted, different per chunk),
    # bool codes with nulls, a constant dictionary column kept and a varying
    # integer one dropped: the result of the same table with NumPy columns.
    table = random_table(5).drop(columns=["c1", "c3", "c4"])
    table["c4"] = pd.array(np.where(np.arange(len(table)) % 7 == 0, None,
                                    table["c2"].to_numpy()[::-1]), dtype="boolean")
    arrow = pd.DataFrame({
        "group": _arrow_column(table["group"], dictionary=True),
        "conv": _arrow_column(table["conv"]),
        "speaker": _arrow_column(table["speaker"], dictionary=True),
        "turn": _arrow_column(table["turn"]),
        "c0": _arrow_column(table["c0"]),
        "c2": _arrow_column(table["c2"]),
        "c4": _arrow_column(table["c4"], offset=5),  # bits from the middle of a byte
    })
    for units in (["group", "speaker"], ["conv", "speaker"]):
        nets = drem.accumulate(arrow, ["c0", "c2", "c4"], units, "conv", order="turn", window=3)
        wanted = drem.accumulate(table, ["c0", "c2", "c4"], units, "conv", order="turn", window=3)
        np.testing.assert_array_equal(nets.values, wanted.values)
        assert list(nets.units.columns) == list(wanted.units.columns)
        pd.testing.assert_frame_equal(nets.units.astype(str), wanted.units.astype(str))
    arrow.loc[3, "speaker"] = None
    with pytest.raises(ValueError, match="units column 'speaker' has 1 missing value"):
        drem.accumulate(arrow, ["c0", "c2"], ["group", "speaker"])


def test_categorical_units_list_observed_categories_in_category_order():
    table = three_lines(**HAND)
    table["speaker"] = pd.Categorical(table["speaker"], categories=["Z", "B", "A"])
    nets = drem.accumulate(table, CODES, units="speaker")
    assert nets.units["speaker"].tolist() == ["B", "A"]


def test_normalized_pickle_and_repr():
    nets = drem.accumulate(random_table(2), ["c0", "c1", "c2", "c3"], units="speaker",
                           conversation="conv")
    unit_norms = nets.normalized()
    np.testing.assert_array_equal(unit_norms.values, normalization.normalize_networks(nets.values))
    assert unit_norms.settings["normalized"] and not nets.settings["normalized"]
    back = pickle.loads(pickle.dumps(unit_norms))
    np.testing.assert_array_equal(back.values, unit_norms.values)
    pd.testing.assert_frame_equal(back.units, unit_norms.units)
    assert repr(back) == repr(unit_norms) == (
        "<Networks: 3 units x 6 connections (4 codes), model='response', window=4, normalized>")


def test_empty_table_and_read_only_columns():
    table = three_lines(**HAND)
    empty = drem.accumulate(table.iloc[:0], CODES, units="speaker")
    assert empty.values.shape == (0, 3) and len(empty.units) == 0
    # Columns backed by read-only arrays (pandas' copy-on-write hands these out).
    codes = np.array(HAND["Claim"], dtype=float)
    codes.flags.writeable = False
    table["Claim"] = pd.Series(codes, copy=False)
    nets = drem.accumulate(table, CODES, units="speaker", window=2)
    assert nets.values.flags.writeable
    np.testing.assert_array_equal(nets.values, [[1, 1, 1], [1, 0, 0]])


# ---------------------------------------------------------------------------
# Errors a researcher can act on.

def bad_codes():
    table = three_lines(**HAND)
    table["Claim"] = ["yes", "no", "yes"]
    return table


def with_missing_speaker():
    table = three_lines(**HAND)
    table.loc[1, "speaker"] = None
    return table


@pytest.mark.parametrize("call, error, message", [
    (lambda t: drem.accumulate(t, CODES + ["Evidence"], units="speaker"), KeyError,
     "codes column 'Evidence' not in data; columns are: 'speaker', 'Claim'"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", conversation="chat"), KeyError,
     "conversation column 'chat' not in data"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", order="turn"), KeyError,
     "order column 'turn' not in data"),
    (lambda t: drem.accumulate(bad_codes(), CODES, units="speaker"), TypeError,
     "code column 'Claim' must be numeric or bool, got dtype"),
    (lambda t: drem.accumulate(t.values, CODES, units="speaker"), TypeError,
     "data must be a pandas DataFrame, got ndarray"),
    (lambda t: drem.accumulate(t, ["Claim"], units="speaker"), ValueError,
     "codes must name at least two code columns, got 1"),
    (lambda t: drem.accumulate(t, ["Claim", "Claim"], units="speaker"), ValueError,
     "codes names a column more than once: Claim"),
    (lambda t: drem.accumulate(t, CODES, units="Claim"), ValueError,
     "column 'Claim' is given both as a code and as a unit column"),
    (lambda t: drem.accumulate(t, CODES, units=[]), ValueError,
     "units must name at least one column"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", window=0), ValueError,
     "window must be a positive number of lines or None, got 0"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", window=2.5), ValueError,
     "window must be a positive number of lines or None, got 2.5"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", model="moving"), ValueError,
     "model must be one of 'response', 'pooled', 'ema', got 'moving'"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", alpha=0), ValueError,
     "alpha must be a number in (0, 1], got 0"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", alpha=float("nan")), ValueError,
     "alpha must be a number in (0, 1], got nan"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", model="pooled", directed=True),
     ValueError, "directed networks need the 'response' model, got model='pooled'"),
    (lambda t: drem.accumulate(t, CODES, units="speaker", directed=1), ValueError,
     "directed must be True or False, got 1"),
    (lambda t: drem.accumulate(with_missing_speaker(), CODES, units="speaker"), ValueError,
     "units column 'speaker' has 1 missing value(s) (NaN/None/NA) in 3 rows"),
    (lambda t: drem.accumulate(with_missing_speaker().astype({"speaker": "category"}), CODES,
                               units="speaker"), ValueError,
     "units column 'speaker' has 1 missing value(s) (NaN/None/NA) in 3 rows"),
    (lambda t: drem.accumulate(t.assign(Data=[0, -1, 0]), CODES, units="speaker",
                               binary=False), ValueError,
     "code column 'Data' holds 1 negative or infinite value(s) (first: -1.0 at row 1)"),
    (lambda t: drem.accumulate(t.assign(Data=[0, np.inf, 0]), CODES, units="speaker",
                               binary=False), ValueError,
     "code column 'Data' holds 1 negative or infinite value(s) (first: inf at row 1)"),
], ids=lambda v: None)
def test_errors_name_the_argument(call, error, message):
    table = three_lines(**HAND)
    before = table.copy()
    with pytest.raises(error, match=re.escape(message)):
        call(table)
    pd.testing.assert_frame_equal(table, before)


# ---------------------------------------------------------------------------
# Directed networks: who responds to what.

def test_directed_hand_worked_counts():
    # HAND, window 2. Line 0 (A, Claim): Claim > Claim. Line 1 (B, Data) answers
    # line 0: Claim > Data, Data > Data. Line 2 (A, Claim and Question) answers
    # line 1 and itself: Data > Claim, Claim > Claim, Question > Claim and the same
    # grounds > Question.
    nets = drem.accumulate(three_lines(**HAND), CODES, units="speaker", window=2,
                           directed=True)
    assert nets.directed and nets.connections[:4] == [
        "Claim > Claim", "Data > Claim", "Question > Claim", "Claim > Data"]
    frame = nets.to_frame()
    ones = {"A": ["Data > Claim", "Question > Claim", "Claim > Question", "Data > Question",
                  "Question > Question"],
            "B": ["Claim > Data", "Data > Data"]}
    expected = pd.DataFrame(0.0, index=frame.index, columns=frame.columns)
    for speaker, names in ones.items():
        expected.loc[speaker, names] = 1.0
    expected.loc["A", "Claim > Claim"] = 2.0
    pd.testing.assert_frame_equal(frame, expected)
    assert "directed" in repr(nets) and "directed" in nets.as_text()


@pytest.mark.parametrize("window", [1, 3, None])
@pytest.mark.parametrize("binary", [True, False], ids=["binary", "weighted"])
def test_folded_is_the_kernel_fold_and_the_undirected_model_plus_within_line_pairs(window,
                                                                                    binary):
    codes = ["c0", "c1", "c2", "c3", "c4"]
    table = random_table(3)
    common = dict(units="speaker", conversation="conv", order="turn", window=window,
                  binary=binary)
    directed = drem.accumulate(table, codes, directed=True, **common)
    for diagonal in (False, True):
        folded = directed.folded(diagonal=diagonal)
        kernel = [adjacency.fold_directed_network(row, diagonal=diagonal)
                  for row in directed.values]
        np.testing.assert_array_equal(folded.values, kernel)
        assert folded.connections == adjacency.connection_names(codes, diagonal=diagonal)
        assert not folded.directed
    undirected = drem.accumulate(table, codes, **common)
    within_line = drem.accumulate(table, codes, model="pooled", **{**common, "window": 1})
    np.testing.assert_allclose(directed.folded().values,
                               undirected.values + within_line.values, rtol=1e-12)
    with pytest.raises(drem.ArgumentError, match="folded\\(\\) needs directed networks"):
        undirected.folded()


def test_presence_rule_ignores_negative_nan_and_inf():
    table = three_lines(Claim=[-1.0, np.inf, np.nan], Data=[1, 1, 1])
    nets = drem.accumulate(table, CODES, units="speaker")
    assert not nets.values.any()


@pytest.mark.parametrize("unit_lines, dtype", [(255, np.uint8), (256, np.uint16),
                                               (65_535, np.uint16), (65_536, np.uint32)])
def test_engine_counts_equal_the_networks_in_the_narrowest_type(unit_lines, dtype):
    # The counts of the response model, typed by the most lines of any unit (a
    # count never exceeds them): unit 0 has `unit_lines` lines, all coded alike,
    # so that its counts reach them; the others are random, some units empty.
    from drem import _engine
    rng = np.random.default_rng(unit_lines)
    n = unit_lines + 400
    codes = (rng.random((5, n)) < 0.4).astype(np.uint8)
    codes[:, :unit_lines] = 1
    unit = np.concatenate([np.zeros(unit_lines, np.int64), rng.integers(1, 9, 400) * 2])
    conversation = np.repeat(np.arange(n // 40 + 1), 40)[:n]
    walk = rng.permutation(n) if unit_lines == 256 else np.empty(0, np.int64)
    if len(walk):
        # Each conversation's lines together in the walk.
        conversation = conversation[np.argsort(walk)]
    # A window longer than every conversation holds every earlier line (no ring of
    # its length is kept).
    for window in (0, 1, 3, 2**31 - 1):
        counts = _engine.accumulate_counts(codes, walk, conversation, unit, 20, window)
        networks = _engine.accumulate_networks(codes, walk, conversation, unit, 20, "response",
                                               window, 0.3)
        assert counts.dtype == dtype and counts.shape == networks.shape
        np.testing.assert_array_equal(counts, networks)
        assert counts[0].max() == unit_lines and not counts[1::2].any()


@pytest.mark.parametrize("n", [0, 3, 3_000_000])  # large: a huge-page block
@pytest.mark.parametrize("dtype", ["uint8", "int64", "float64"])
def test_engine_scratch_arrays_are_writable_and_their_own(dtype, n):
    from drem import _engine
    array = _engine.scratch(n, dtype)
    assert array.dtype == np.dtype(dtype) and array.shape == (n,)
    assert array.flags.c_contiguous and array.flags.writeable
    assert array.base is not None and not isinstance(array.base, np.ndarray)
    array[:] = 7
    assert (array == 7).all()


def test_engine_rejects_inconsistent_arrays():
    from drem import _engine
    codes = np.zeros((2, 3), dtype=np.uint8)  # codes x lines
    ids = np.zeros(3, dtype=np.int64)
    with pytest.raises(IndexError, match="unit index is outside"):
        _engine.accumulate_networks(codes, np.empty(0, np.int64), ids, ids + 5, 1,
                                    "response", 4, 0.3)
    with pytest.raises(IndexError, match="walk entry is not a line index"):
        _engine.accumulate_networks(codes, np.array([0, 1, 7]), ids, ids, 1,
                                    "response", 4, 0.3)
    with pytest.raises(ValueError, match="one entry per line"):
        _engine.accumulate_networks(codes, np.empty(0, np.int64), ids[:2], ids, 1,
                                    "response", 4, 0.3)
    with pytest.raises(ValueError, match="unknown model 'x'"):
        _engine.accumulate_networks(codes, np.empty(0, np.int64), ids, ids, 1, "x", 4, 0.3)
    with pytest.raises(IndexError, match="unit index is outside"):
        _engine.accumulate_counts(codes, np.empty(0, np.int64), ids, ids - 1, 1, 4)
    with pytest.raises(ValueError, match="must be 'uint8', 'int64' or 'float64', got 'int32'"):
        _engine.scratch(3, "int32")
    with pytest.raises(ValueError, match="at most 64 codes"):
        _engine.accumulate_counts(np.zeros((65, 3), np.uint8), np.empty(0, np.int64), ids, ids,
                                  1, 4)
    for outside in (2, 10):
        with pytest.raises(IndexError, match=f"value {outside} at 1 is outside"):
            _engine.dense_ranks(np.array([5, outside]), 3, 7)
