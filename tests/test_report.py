"""The interactive report (Study.to_html) without a browser: what it holds and
that it holds everything it needs. tests/test_report_browser.py opens it."""

import re
import sys

import numpy as np
import pytest

import drem
from drem.data import load_coded_table

pytest.importorskip("bokeh")

CODES = ["Question", "Claim", "Evidence", "Data", "Challenge", "Agree", "Summary", "Recap"]
UNITS = ["conversation", "speaker"]


@pytest.fixture(scope="module")
def study():
    return drem.study(load_coded_table(text=True), CODES, UNITS, "conversation", order="turn",
                      by="condition", text="text", step="turn", model="pooled")


def test_page_is_one_offline_file_of_a_few_megabytes(study, tmp_path):
    page = study.to_html(tmp_path / "report.html")
    html = page.read_text(encoding="utf-8")
    assert page.stat().st_size < 4e6
    # Every script and style inline: no element of the page (the scripts' text left
    # out) loads a file or an address. The browser test sees no request made.
    markup = re.sub(r"(<script[^>]*>).*?(</script>)", r"\1\2", html, flags=re.S)
    assert markup.count("<script") >= 3
    assert not re.search(r"<(script|link|img|iframe)[^>]+(src|href)=", markup)
    assert "Bokeh" in html and "drem study" in html


def test_data_are_the_studys_numbers(study):
    from drem._report import report_data

    data = report_data(study)
    space, nets = study.projection, study.networks
    np.testing.assert_array_equal(data["x"], space.coords[:, 0])
    np.testing.assert_array_equal(data["weights"], nets.normalized().values)
    np.testing.assert_array_equal(data["nodes"], space.nodes.to_numpy())
    assert data["node_labels"][CODES.index("Summary")] == "Summary / Recap"
    assert data["node_labels"][CODES.index("Recap")] == ""
    assert data["labels"][0] == "c01 / S1"
    for g, column in zip(study.groups, ("mean1", "mean2")):
        np.testing.assert_allclose([data["means"][g]["x"], data["means"][g]["y"]],
                                   study.on_axes[column], rtol=1e-12)


def test_lines_of_talk_are_those_of_networks_lines(study):
    from drem._report import report_data

    talk = report_data(study)["lines"]
    nets, table = study.networks, study.data
    row, k = 7, nets.connections.index("Claim & Evidence")
    expected = nets.lines(table, nets.unit_index()[row], "Claim & Evidence")
    first, last = talk["unit_offsets"][row:row + 2]
    chosen = first + np.flatnonzero(talk["connection"][first:last] == k)
    assert talk["text"][talk["line"][chosen]].tolist() == expected["text"].tolist()
    np.testing.assert_allclose(talk["contribution"][chosen], expected["contribution"],
                               rtol=1e-7)
    starts = np.concatenate([[0], np.cumsum(talk["window_count"].astype(int))[:-1]])
    windows = [talk["partners"][s:s + n].tolist() for s, n in
               zip(starts[chosen], talk["window_count"][chosen])]
    assert [table.index[w].tolist() for w in windows] == expected["window_lines"].tolist()


@pytest.mark.parametrize("options", [
    pytest.param(dict(), id="no-groups"),
    pytest.param(dict(by="condition"), id="groups-no-text-no-paths"),
    pytest.param(dict(by="condition", text="text", model="ema", diff=True), id="ema-diff"),
])
def test_every_shape_of_study_writes_a_page(tmp_path, options):
    found = drem.study(load_coded_table(text=True), CODES, UNITS, "conversation", order="turn",
                       **options)
    html = found.to_html(tmp_path / "report.html").read_text(encoding="utf-8")
    assert ("lines_table" in html) == ("text" in options)
    assert ("Comparison on the axes" in html) == ("by" in options)


def test_without_bokeh_the_error_names_the_extra(study, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "bokeh", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'drem[report]'")):
        study.to_html(tmp_path / "report.html")
    assert not (tmp_path / "report.html").exists()
