"""drem.accumulate over Dask DataFrames, on a cluster of two worker processes."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import drem

dd = pytest.importorskip("dask.dataframe", reason="needs the dask extra")
distributed = pytest.importorskip("distributed", reason="needs the dask extra")
pytest.importorskip("pyarrow", reason="needs the dask extra")

from drem import _dask  # noqa: E402  (only with the extra installed)

CODES = ["Claim", "Data", "Question", "Agree"]
PARTITIONS = 4


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="1GiB", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def random_lines(n_lines=3000, seed=7):
    """Conversations of a few dozen lines scattered over the table, an order column
    with ties, codes with NA, and a column constant within every speaker."""
    rng = np.random.default_rng(seed)
    conversation = rng.integers(0, 80, n_lines)
    speaker = np.array(["ann", "bo", "cy", "dee", "eli"])[rng.integers(0, 5, n_lines)]
    table = pd.DataFrame({
        "conversation": conversation,
        "speaker": speaker,
        "team": np.where(np.isin(speaker, ["ann", "bo"]), "red", "blue"),
        "turn": rng.integers(0, 30, n_lines),
    })
    for j, name in enumerate(CODES):
        values = pd.array((rng.random(n_lines) < 0.2 + 0.1 * j).astype(int), dtype="Int64")
        values[rng.random(n_lines) < 0.05] = pd.NA
        table[name] = values
    return table


@pytest.fixture(scope="module")
def scattered_path(tmp_path_factory):
    """A Parquet data set in several files, each conversation spread over them; a
    column 'part' constant within every speaker inside each file but not across."""
    table = random_lines()
    table["part"] = np.repeat(np.arange(PARTITIONS), len(table) // PARTITIONS)
    path = tmp_path_factory.mktemp("scattered")
    for part, rows in table.groupby("part"):
        rows.to_parquet(path / f"part.{part}.parquet")
    return path


@pytest.fixture(scope="module")
def scattered(scattered_path):
    return dd.read_parquet(scattered_path)


@pytest.fixture(scope="module")
def by_conversation(tmp_path_factory):
    """The same kind of data written in conversation order, read with the
    conversation as index and divisions from the files' statistics."""
    table = random_lines(seed=11).sort_values("conversation", kind="stable")
    path = tmp_path_factory.mktemp("by_conversation")
    for i, rows in enumerate(np.array_split(np.arange(80), PARTITIONS)):
        table[table["conversation"].isin(rows)].set_index("conversation").to_parquet(
            path / f"part.{i}.parquet")
    return dd.read_parquet(path, index="conversation", calculate_divisions=True)


def expected(data, *args, **kwargs):
    """The pandas path over the same table (the partitions one after the other)."""
    table = data.compute()
    if table.index.name is not None:
        table = table.reset_index()
    return drem.accumulate(table, *args, **kwargs)


def assert_same_networks(distributed, wanted, exact=True):
    """The networks kept on the cluster, brought into memory, equal the pandas path's."""
    assert isinstance(distributed, drem.DistributedNetworks)
    assert len(distributed) == len(wanted)
    actual = distributed.compute()
    pd.testing.assert_frame_equal(actual.units, wanted.units)
    if exact:
        np.testing.assert_array_equal(actual.values, wanted.values)
    else:  # units over several conversations: partial sums added in another order
        np.testing.assert_allclose(actual.values, wanted.values, rtol=1e-12, atol=1e-12)
    assert actual.codes == wanted.codes and actual.settings == wanted.settings


MODELS = [
    pytest.param(dict(model="response"), id="response"),
    pytest.param(dict(model="response", window=None, binary=False), id="response-all-values"),
    pytest.param(dict(model="pooled", window=3), id="pooled"),
    pytest.param(dict(model="ema", alpha=0.4), id="ema"),
    pytest.param(dict(model="response", directed=True), id="directed"),
]


@pytest.mark.parametrize("settings", MODELS)
@pytest.mark.parametrize("order", [None, "turn"], ids=["table-order", "order"])
def test_scattered_conversations_equal_the_pandas_path(client, scattered, settings, order):
    # Speaker in conversation: every unit inside one conversation, sums exact.
    units = ["conversation", "speaker"]
    nets = drem.accumulate(scattered, CODES, units, "conversation", order=order, **settings)
    assert_same_networks(nets, expected(scattered, CODES, units, "conversation", order=order,
                                        **settings))
    assert list(nets.units.columns) == ["conversation", "speaker", "team"]
    pd.testing.assert_frame_equal(nets.units.compute().reset_index(drop=True),
                                  nets.compute().units)


@pytest.mark.parametrize("settings", MODELS)
def test_units_across_partitions(client, scattered, settings):
    # Speakers span every file: their sums are added across partitions, and 'part',
    # constant within speakers inside each file, is not constant overall.
    nets = drem.accumulate(scattered, CODES, "speaker", "conversation", **settings)
    assert_same_networks(nets, expected(scattered, CODES, "speaker", "conversation", **settings),
                         exact=settings["model"] != "ema")
    assert list(nets.units.columns) == ["speaker", "team"]


@pytest.mark.parametrize("lines", [300, 70_000], ids=["past-uint8", "past-uint16"])
def test_counts_past_the_narrow_integer_types(client, lines):
    # Partition results travel as the narrowest integer type that holds their
    # counts: one speaker's counts in one partition pass 255 and 65535.
    table = pd.DataFrame({"conversation": np.repeat([0, 1], lines), "speaker": "ann",
                          "Claim": 1, "Data": 1, "Question": 0, "Agree": 0}).astype(
        {"Claim": bool, "Data": bool, "Question": bool, "Agree": bool})
    data = dd.from_pandas(table, npartitions=2, sort=False)
    for settings in (dict(model="response"), dict(model="pooled", window=3)):
        nets = drem.accumulate(data, CODES, "speaker", "conversation", **settings)
        assert_same_networks(nets, expected(data, CODES, "speaker", "conversation", **settings))
        assert nets.values.max().compute() > (255 if lines < 1000 else 65535)


def test_arrow_backed_partitions_give_the_numpy_backed_result(client, scattered_path):
    # Read as Arrow-backed columns (nullable codes, string keys): the same networks
    # and unit table as NumPy-backed columns give.
    arrow = dd.read_parquet(scattered_path, dtype_backend="pyarrow")
    args = (CODES, ["conversation", "speaker"], "conversation")
    nets = drem.accumulate(arrow, *args, order="turn").compute()
    wanted = drem.accumulate(dd.read_parquet(scattered_path), *args, order="turn").compute()
    np.testing.assert_array_equal(nets.values, wanted.values)
    pd.testing.assert_frame_equal(nets.units.astype(str), wanted.units.astype(str))


def test_partitioned_by_conversation_skips_the_shuffle(client, by_conversation, scattered,
                                                       monkeypatch):
    def no_shuffle(*args):
        raise AssertionError("shuffled data already partitioned by conversation")

    monkeypatch.setattr(_dask, "_shuffled_by_conversation", no_shuffle)
    for settings in MODELS:
        args = (CODES, ["conversation", "speaker"], "conversation")
        nets = drem.accumulate(by_conversation, *args, order="turn", **settings.values[0])
        assert_same_networks(nets, expected(by_conversation, *args, order="turn",
                                            **settings.values[0]))
    # Without divisions, a pass over the conversation column finds each conversation
    # in one partition; with them scattered it shuffles.
    unknown = by_conversation.clear_divisions()
    nets = drem.accumulate(unknown, *args, order="turn")
    assert_same_networks(nets, expected(unknown, *args, order="turn"))
    with pytest.raises(AssertionError, match="shuffled"):
        drem.accumulate(scattered, *args)


def test_shuffle_leaves_columns_varying_within_units(client, scattered, monkeypatch):
    # The first pass finds 'turn' varying within units, so it is not moved by the
    # shuffle unless it orders the lines. (Results: the tests above.)
    shuffled = []

    def recording(data, columns):
        shuffled.append(list(data.columns))
        return real(data, columns)

    real = _dask._shuffled_by_conversation
    monkeypatch.setattr(_dask, "_shuffled_by_conversation", recording)
    for order in (None, "turn"):
        drem.accumulate(scattered, CODES, ["conversation", "speaker"], "conversation", order=order)
    assert shuffled == [[c for c in scattered.columns if c != "turn"], list(scattered.columns)]


def test_local_schedulers_and_progress(scattered, capsys):
    # Without a distributed client: Dask's local schedulers and its own progress bar.
    want = expected(scattered, CODES, "speaker", "conversation")
    for scheduler in ("sync", "threads"):
        with dask_config(scheduler=scheduler):
            nets = drem.accumulate(scattered, CODES, "speaker", "conversation", progress=True)
        assert_same_networks(nets, want)
        assert "100% Completed" in capsys.readouterr().out


def test_progress_on_the_cluster(client, scattered, capsys):
    nets = drem.accumulate(scattered, CODES, "speaker", "conversation", progress=True)
    assert_same_networks(nets, expected(scattered, CODES, "speaker", "conversation"))
    assert "100% Completed" in capsys.readouterr().out


def test_empty_partitions(client, scattered):
    few = scattered[scattered["conversation"] < 3]
    nets = drem.accumulate(few, CODES, ["conversation", "speaker"], "conversation")
    assert_same_networks(nets, expected(few, CODES, ["conversation", "speaker"], "conversation"))
    none = scattered[scattered["conversation"] < 0]
    nets = drem.accumulate(none, CODES, "speaker", "conversation")
    assert nets.compute().values.shape == (0, 6) and len(nets.compute().units) == 0


def dask_config(**settings):
    import dask
    return dask.config.set(**settings)


@pytest.mark.parametrize("change, kwargs, error, message", [
    (None, dict(codes=["Claim", "Nope"]), KeyError, "codes column 'Nope' not in data"),
    (None, dict(units="who"), KeyError, "units column 'who' not in data"),
    (None, dict(order="when"), KeyError, "order column 'when' not in data"),
    (None, dict(codes=["Claim", "team"]), TypeError, "code column 'team' must be numeric"),
    (None, dict(conversation=None), ValueError, "conversation must name the conversation"),
    (None, dict(window=0), ValueError, "window must be a positive number of lines or None"),
    (None, dict(progress="yes"), TypeError, "progress must be True or False"),
    ("na-speaker", {}, ValueError, "units column 'speaker' has {missing} missing value(s) "
     "(NaN/None/NA); fill them or drop those rows first"),
    ("na-speaker-arrow", {}, ValueError, "units column 'speaker' has {missing} missing value(s) "
     "(NaN/None/NA); fill them or drop those rows first"),
], ids=["code", "unit", "order", "text-code", "no-conversation", "window", "progress",
        "missing-unit", "missing-unit-arrow"])
def test_errors(client, scattered, scattered_path, change, kwargs, error, message):
    data = scattered
    if change is not None:
        if change.endswith("arrow"):  # Arrow counts its missing values itself
            data = dd.read_parquet(scattered_path, dtype_backend="pyarrow")
        data = data.assign(speaker=data["speaker"].mask(data["turn"] == 0))
        message = message.format(missing=int(data["speaker"].isna().sum().compute()))
    arguments = dict(codes=CODES, units="speaker", conversation="conversation")
    arguments.update(kwargs)
    with pytest.raises(error, match=re.escape(message)):
        drem.accumulate(data, **arguments)


def test_import_drem_leaves_dask_alone():
    code = "import sys, drem; print(any(m.split('.')[0] in ('dask', 'distributed') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "False"


def test_a_shuffled_frame_without_order_is_warned_about(client):
    # set_index does not keep the lines of a conversation in table order, so the
    # windows would not be those of the table: without `order` drem says so.
    table = random_lines().assign(line=lambda t: np.arange(len(t)))
    shuffled = dd.from_pandas(table, npartitions=PARTITIONS).set_index("conversation")
    with pytest.warns(UserWarning, match="data was shuffled .* pass order="):
        drem.accumulate(shuffled, CODES, "speaker", "conversation")
    nets = drem.accumulate(shuffled, CODES, "speaker", "conversation", order="line").compute()
    wanted = drem.accumulate(table, CODES, "speaker", "conversation")
    np.testing.assert_allclose(nets.values, wanted.values, rtol=1e-12)


def test_a_key_of_another_type_in_another_partition_is_named(client):
    table = random_lines(400)
    halves = [table.iloc[:200], table.iloc[200:].assign(speaker=lambda t: range(len(t)))]
    frame = dd.from_map(lambda part: part, halves)
    with pytest.raises(drem.ArgumentError, match=re.escape(
            "key column 'speaker' holds values of different kinds in different partitions "
            "(integer, string)")):
        drem.accumulate(frame, CODES, "speaker", "conversation")


def test_paths_say_they_need_lines_in_memory(scattered):
    with pytest.raises(drem.ArgumentError, match=re.escape(
            "data must be a pandas DataFrame, got a Dask DataFrame: paths follows every unit")):
        drem.paths(scattered, None, "team")


def test_nested_codes_count_on_the_cluster(client, scattered):
    # Co-occurrence counts summed over the partitions: the in-memory result.
    nested = scattered.assign(Sub=scattered["Claim"].fillna(0) * scattered["Data"].fillna(0))
    codes = CODES + ["Sub"]
    found = drem.nested_codes(nested, codes, threshold=0.9, min_rows=3)
    wanted = drem.nested_codes(nested.compute(), codes, threshold=0.9, min_rows=3)
    for table in ("pairs", "duplicates", "cooccurrence"):
        pd.testing.assert_frame_equal(getattr(found, table), getattr(wanted, table))
    assert ("Sub", "Claim") in set(zip(found.pairs["sub"], found.pairs["parent"]))


def test_readme_cluster_script_runs_as_a_script(tmp_path):
    # Pasted into a file and run, the README's cluster example must work: its
    # worker processes import the script, which the __main__ guard allows.
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    script = next(block for block in re.findall(r"^```python\n(.*?)^```$", readme, re.M | re.S)
                  if "Client(" in block)
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    from drem.data import load_coded_table
    load_coded_table().to_parquet(corpus / "part.0.parquet")
    (tmp_path / "study.py").write_text(script)
    out = subprocess.run([sys.executable, "study.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "<DistributedNetworks: 96 units x 28 connections (8 codes)" in out.stdout
    assert "SVD1" in out.stdout and "Traceback" not in out.stderr


def test_lines_behind_a_connection_read_only_the_units_conversations(client, scattered):
    nets = drem.accumulate(scattered, CODES, ["conversation", "speaker"], "conversation",
                           order="turn")
    in_memory = nets.compute()
    table = scattered.compute()
    unit = in_memory.unit_index()[7]
    found = nets.lines(scattered, unit, "Claim & Data")
    pd.testing.assert_frame_equal(found, in_memory.lines(table, unit, "Claim & Data"))
    assert found["contribution"].sum() == pytest.approx(
        in_memory.to_frame().loc[unit, "Claim & Data"])


@pytest.fixture(scope="module")
def million_lines():
    """10^6 lines: 25,000 conversations of 40 lines, each split over two of eight
    partitions, three speakers each, four codes, a condition per conversation."""
    rng = np.random.default_rng(3)
    n = 1_000_000
    conversation = np.repeat(np.arange(n // 40), 40)
    table = pd.DataFrame({"conversation": conversation,
                          "speaker": rng.integers(0, 3, n),
                          "condition": conversation % 2,
                          "turn": np.tile(np.arange(40), n // 40)})
    for j, code in enumerate(CODES):
        table[code] = rng.random(n) < 0.15 + 0.1 * j + 0.05 * (conversation % 2)
    halves = table["turn"] < 20
    # First halves in table order, then second halves: every conversation in two partitions.
    spread = pd.concat([table[halves], table[~halves]], ignore_index=True)
    return spread, dd.from_pandas(spread, npartitions=8, sort=False)


@pytest.mark.parametrize("settings", MODELS)
def test_the_study_on_the_cluster_equals_the_one_in_memory(client, million_lines, settings):
    table, data = million_lines
    units = ["conversation", "speaker"]
    nets = drem.accumulate(data, CODES, units, "conversation", order="turn", **settings)
    wanted = drem.accumulate(table, CODES, units, "conversation", order="turn", **settings)
    assert_same_networks(nets, wanted, exact=False)
    for by in (None, "condition"):
        space, expected_space = (drem.project(n, by=by) for n in (nets, wanted))
        np.testing.assert_allclose(space.coords.compute(), expected_space.coords, atol=1e-9)
        np.testing.assert_allclose(space.explained, expected_space.explained, rtol=1e-9)
        np.testing.assert_allclose(space.nodes, expected_space.nodes, atol=1e-9)
        found, expected_table = (drem.compare(p, "condition") for p in (space, expected_space))
        # The rank-sum statistic counts pairs: units whose coordinates tie in memory
        # need not tie to the last bit on the cluster (its axes, summed chunk by
        # chunk, agree to about 1e-13), so U may differ by a few pairs in 10^8.
        ranks = ["U", "p_U", "effect_r"]
        pd.testing.assert_frame_equal(found.drop(columns=ranks),
                                      expected_table.drop(columns=ranks), rtol=1e-9, atol=1e-9)
        pd.testing.assert_frame_equal(found[ranks], expected_table[ranks], rtol=1e-4)


def test_numeric_axis_of_networks_on_the_cluster(client, scattered):
    # The conversation number as a numeric variable: the weighted sum of the rows
    # is reduced chunk by chunk; axes and correlations as in memory.
    nets = drem.accumulate(scattered, CODES, ["conversation", "speaker"], "conversation",
                           directed=True)
    here = nets.compute()
    projection = drem.project(nets, by="conversation")
    wanted = drem.project(here, by="conversation")
    assert projection.names == wanted.names == ["REG", "SVD2"]
    assert projection.variable == "conversation"
    np.testing.assert_allclose(projection.axes, wanted.axes, atol=1e-10)
    table = drem.compare(projection, "conversation")
    np.testing.assert_allclose(table["r"], drem.compare(wanted, "conversation")["r"], atol=1e-10)
    with pytest.raises(drem.ArgumentError, match="needs the networks in memory"):
        drem.compare(projection, "conversation", permutations=9)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.float64])
@pytest.mark.parametrize("normalizations", [0, 1, 2])
def test_projection_passes_read_chunks_of_every_value_type(dtype, normalizations):
    # The engine reads a chunk's networks as they are kept (narrow counts or
    # float64), widening and normalising a block of rows at a time: the sums,
    # outer products and coordinates of the float64 rows, normalised as drem does.
    from drem import _engine
    rng = np.random.default_rng(7)
    values = rng.integers(0, 300 if dtype != np.uint8 else 255, size=(2500, 10)).astype(dtype)
    values[::9] = 0
    rows = values.astype(np.float64)
    for _ in range(normalizations):
        rows = drem.normalization.normalize_networks(rows)
    empty, finite, total, cross = _engine.network_moments(values, normalizations, True)
    assert (empty, finite) == (len(values[::9]), True)
    np.testing.assert_allclose(total, rows.sum(axis=0), rtol=1e-13)
    np.testing.assert_allclose(cross, rows.T @ rows, rtol=1e-13)
    axes, shift = np.linalg.qr(rng.normal(size=(10, 3)))[0], rng.normal(size=3)
    np.testing.assert_allclose(_engine.network_coordinates(values, normalizations, axes, shift),
                               rows @ axes - shift, rtol=0, atol=1e-12)
    assert _engine.network_moments(values, normalizations, False)[3] is None
    if dtype == np.float64:  # a NaN is reported unnormalised, a zero row once normalised
        values[3, 4] = np.nan
        assert [_engine.network_moments(values, n, False)[1] for n in (0, 1)] == [False, True]
