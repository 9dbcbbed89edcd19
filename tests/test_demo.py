"""The demo's data set, its analysis of it, and the README's examples."""

import doctest
import re
from pathlib import Path

import numpy as np
import pytest

import drem
from drem import demo
from drem.data import generate, load_coded_lines, load_coded_table


README = Path(__file__).resolve().parents[1] / "README.md"


def test_shipped_csv_is_what_the_generator_makes(tmp_path):
    fresh = tmp_path / "coded_discourse.csv"
    generate.write_csv(generate.generate(generate.SEED), fresh)
    assert fresh.read_bytes() == generate.CSV_PATH.read_bytes()


def test_shipped_data_is_ordered_for_segment_pooling():
    data = load_coded_lines()
    # Each conversation is one run of rows, turns 1, 2, … in order, under one condition:
    # the pooling's segments are runs of equal ids.
    starts = np.flatnonzero(data.conversation[1:] != data.conversation[:-1]) + 1
    assert len(starts) + 1 == np.unique(data.conversation).size
    for rows in np.split(np.arange(len(data.turn)), starts):
        np.testing.assert_array_equal(data.turn[rows], np.arange(1, rows.size + 1))
        assert np.unique(data.condition[rows]).size == 1
    assert 300 <= data.codes.shape[0] <= 5000 and 5 <= data.codes.shape[1] <= 10


@pytest.fixture(scope="module", params=["pooled", "ema"])
def result(request):
    return demo.run(model=request.param)


def test_finds_the_nested_code_and_the_duplicate_pair(result):
    assert result.nested.pairs[["sub", "parent"]].values.tolist() == [["Data", "Evidence"]]
    assert result.nested.duplicates.values.tolist() == [["Summary", "Recap"]]


@pytest.mark.parametrize("connection, higher_in", [("Claim & Challenge", "control"), ("Claim & Evidence", "scaffold")])
def test_conditions_differ_on_the_planted_connections(result, connection, higher_in):
    row = result.on_connections.loc[connection]
    assert row.p_t < 1e-3 and row.p_U < 1e-3
    assert result.groups[int(row.mean2 > row.mean1)] == higher_in


def test_projection_separates_the_conditions_faithfully(result):
    assert result.projection.by is None  # the axes were not fitted to the conditions
    assert result.on_axes.p_t.min() < 1e-3
    assert result.fidelity > 0.5
    # Each condition's path ends at its mean: the final running networks are the unit networks.
    means = result.on_axes[["mean1", "mean2"]].to_numpy().T
    last = result.paths.points.groupby("condition").last()
    sizes = result.on_axes[["n1", "n2"]].iloc[0].tolist()
    for mean, size, condition in zip(means, sizes, result.groups):
        np.testing.assert_allclose(last.loc[condition, result.paths.names], mean, atol=1e-12)
        assert last.loc[condition, "n_units"] == size


def test_summaries_come_earlier_under_scaffold(result):
    assert result.groups == ["control", "scaffold"]
    assert result.on_paths["turn_lags"].best_lag > 0  # control's path trails scaffold's
    assert result.on_paths["lagged"].min().idxmin() == "control"  # control retraces scaffold


def test_pooled_model_keeps_the_kernel_networks():
    # The default model is the lookback window of the earlier demo: the same numbers.
    data = load_coded_lines()
    lines = np.vstack([drem.adjacency.code_connections(v) for v in data.codes])
    _, conversation = np.unique(data.conversation, return_inverse=True)
    pooled = drem.door.lookback_block(lines, lookback_size=demo.WINDOW, segment_ids=conversation.tolist())
    _, unit = np.unique(np.char.add(np.char.add(data.conversation, "/"), data.speaker), return_inverse=True)
    expected = np.zeros((unit.max() + 1, lines.shape[1]))
    np.add.at(expected, unit, pooled)
    np.testing.assert_allclose(demo.run(model="pooled").networks.values, expected, rtol=1e-12)


@pytest.mark.parametrize("argv, model, diff", [([], "pooled", False), (["--pooling", "window"], "pooled", False),
                                               (["--pooling", "ema"], "ema", False),
                                               (["--model", "response", "--diff"], "response", True)])
def test_command_line_switches_select_the_model(monkeypatch, capsys, argv, model, diff):
    chosen = {}

    class Summary:
        def summary(self):
            return "report"

    monkeypatch.setattr(demo, "run", lambda **kwargs: chosen.update(kwargs) or Summary())
    monkeypatch.setattr(demo, "have", lambda module: False)
    assert demo.main(argv) == 0
    assert chosen == {"model": model, "diff": diff}


def test_contradicting_switches_are_refused(capsys):
    with pytest.raises(SystemExit):
        demo.main(["--pooling", "ema", "--model", "pooled"])
    assert "--pooling ema contradicts --model pooled" in capsys.readouterr().err


def test_main_prints_the_report_and_writes_the_figure_and_the_page(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    pytest.importorskip("bokeh")
    out, page = tmp_path / "figure.png", tmp_path / "report.html"
    assert demo.main(["--out", str(out), "--html", str(page)]) == 0
    printed = capsys.readouterr().out
    assert "Data is nested under Evidence" in printed and "Summary and Recap are duplicates" in printed
    assert f"Figure written to {out}" in printed and f"report written to {page}" in printed
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert page.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")


def test_main_without_the_extras_says_how_to_get_them(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(demo, "have", lambda module: False)
    out, page = tmp_path / "figure.png", tmp_path / "report.html"
    assert demo.main(["--out", str(out), "--html", str(page)]) == 0
    printed = capsys.readouterr().out
    assert "pip install 'drem[plot]'" in printed and "pip install 'drem[report]'" in printed
    assert not out.exists() and not page.exists()


def test_readme_quick_start_prints_what_it_shows(capsys, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib").use("Agg")
    monkeypatch.chdir(tmp_path)
    script, shown = re.search(r"^```python\n(.*?)^```$.*?^```\n(.*?)^```$", README.read_text(), re.M | re.S).groups()
    exec(compile(script, "README.md quick start", "exec"), {})
    assert capsys.readouterr().out == shown
    assert (tmp_path / "units.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_readme_examples_show_what_they_return():
    text = README.read_text()
    examples = doctest.DocTestParser().get_doctest(text, {}, "README.md", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(examples)
    assert examples.examples and runner.failures == 0, "see the doctest output above"
