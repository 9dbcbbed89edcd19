"""drem.study: a whole study in one call, its summary and its figure."""

import pickle
import re

import numpy as np
import pandas as pd
import pytest

import drem
from drem.data import load_coded_table

CODES = ["Question", "Claim", "Evidence", "Data", "Challenge", "Agree", "Summary", "Recap"]
UNITS = ["conversation", "speaker"]


@pytest.fixture(scope="module")
def table():
    return load_coded_table(text=True)


def renamed(table):
    """The demo table with every column renamed and the groups numbered: a study
    of other data names none of the demo's columns."""
    names = {"conversation": "session", "speaker": "student", "condition": "arm",
             "turn": "utterance", "text": "words"}
    out = table.rename(columns=names)
    out["arm"] = out["arm"].map({"control": 1, "scaffold": 2})
    return out


@pytest.mark.parametrize("options", [
    pytest.param(dict(model="response"), id="response"),
    pytest.param(dict(model="pooled", window=3), id="pooled-3"),
    pytest.param(dict(model="ema", alpha=0.5, diff=True), id="ema-diff"),
    pytest.param(dict(model="pooled", dims=3, groups=("scaffold", "control")),
                 id="three-axes-groups-reversed"),
])
def test_steps_equal_the_analysis_layer_called_one_by_one(table, options):
    before = table.copy()
    found = drem.study(table, CODES, UNITS, "conversation", order="turn", by="condition",
                       step="turn", **options)
    accumulated = {k: options[k] for k in ("model", "window", "alpha") if k in options}
    nets = drem.accumulate(table, CODES, UNITS, "conversation", order="turn", **accumulated)
    groups = options.get("groups")
    space = drem.project(nets, options.get("dims", 2),
                         **({"by": "condition", "groups": groups} if options.get("diff") else {}))
    pd.testing.assert_frame_equal(found.on_axes, drem.compare(space, "condition", groups))
    pd.testing.assert_frame_equal(found.on_connections,
                                  drem.compare(nets.normalized(), "condition", groups))
    pd.testing.assert_frame_equal(found.paths.points,
                                  drem.paths(table, space, "condition", step="turn").points)
    pd.testing.assert_frame_equal(found.nested.pairs, drem.nested_codes(table, CODES).pairs)
    np.testing.assert_array_equal(found.networks.values, nets.values)
    assert found.groups == list(groups or ("control", "scaffold"))
    pd.testing.assert_frame_equal(table, before)


def test_settings_run_the_study_again_and_it_pickles(table):
    found = drem.study(table, CODES, UNITS, "conversation", order="turn", by="condition",
                       text="text", model="pooled")
    again = drem.study(table, **found.settings)
    pd.testing.assert_frame_equal(again.on_axes, found.on_axes)
    copy = pickle.loads(pickle.dumps(found))
    assert copy.summary() == found.summary()
    assert set(found.versions) == {"drem", "numpy", "pandas", "python"}


def test_summary_names_the_columns_of_the_data_it_was_given(table):
    found = drem.study(renamed(table), CODES, ["session", "student"], "session",
                       order="utterance", by="arm", step="utterance", model="pooled")
    text = found.summary()
    for expected in ["32 conversations", "one network per session and student, 96 in all: "
                     "48 in 1 and 48 in 2 (by arm)", "Group means of arm", "Between groups",
                     "Paths of the group means over utterance 1-48",
                     "Data is nested under Evidence", "Summary and Recap are duplicates"]:
        assert expected in text
    assert not re.search(r"condition|turn|control|scaffold", text)
    assert found.as_text() == text and "<table>" in found._repr_html_()


def test_without_groups_the_summary_and_figure_leave_the_comparisons_out(table):
    found = drem.study(table, CODES, UNITS, "conversation", order="turn")
    assert found.on_axes is found.on_connections is found.paths is found.outliers is None
    assert found.groups == []
    text = found.summary()
    assert "Projection" in text and "Codes in the raw lines" in text
    assert "Group means" not in text and "Between groups" not in text and "Paths" not in text
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    figure = found.figure()
    titles = [ax.get_title() for ax in figure.axes]
    assert "Mean network of all units" in titles
    matplotlib.pyplot.close(figure)


def test_figure_draws_each_group_its_path_and_their_difference(table):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    found = drem.study(table, CODES, UNITS, "conversation", order="turn", by="condition",
                       step="turn", model="pooled")
    figure = found.figure(figsize=(12, 9))
    titles = [ax.get_title() for ax in figure.axes]
    assert "Each group's mean path over turn" in titles
    assert {"control: mean network (8 strongest connections)",
            "scaffold: mean network (8 strongest connections)",
            "scaffold − control: why the groups lie apart"} <= set(titles)
    assert tuple(figure.get_size_inches()) == (12, 9)
    matplotlib.pyplot.close(figure)


@pytest.mark.parametrize("options, error, message", [
    (dict(step="turn"), drem.ArgumentError, "step needs by: the column whose groups are followed"),
    (dict(diff=True), drem.ArgumentError, "diff needs by"),
    (dict(groups=("a", "b")), drem.ArgumentError, "groups needs by"),
    (dict(diff=1, by="condition"), drem.ArgumentError, "diff must be True or False, got 1"),
    (dict(text="Claim"), drem.ArgumentError, "text column 'Claim' is also a code"),
    (dict(text="words"), KeyError, "text column 'words' not in data; columns are: "),
    (dict(by="turn"), drem.ArgumentError, "by column 'turn' varies within units"),
    (dict(by="condition", groups=("control", "x")), drem.ArgumentError,
     "group 'x' not in by column 'condition'"),
    (dict(by=["condition"]), drem.ArgumentError, "by must be one column name, got list"),
    (dict(model="pool"), drem.ArgumentError, "model must be one of 'response', 'pooled', 'ema'"),
], ids=["step-without-by", "diff-without-by", "groups-without-by", "diff-not-bool",
        "text-a-code", "text-missing", "by-not-constant", "group-missing", "by-a-list",
        "model"])
def test_errors_name_the_argument(table, options, error, message):
    before = table.copy()
    with pytest.raises(error, match=re.escape(message)):
        drem.study(table, CODES, UNITS, "conversation", order="turn", **options)
    pd.testing.assert_frame_equal(table, before)


def test_data_must_be_a_pandas_table():
    with pytest.raises(drem.ArgumentError, match="data must be a pandas DataFrame, got dict"):
        drem.study({"a": [1]}, CODES, UNITS)


def test_three_groups_are_compared_pair_by_pair_in_the_summary_report_and_figure(table, tmp_path):
    # A third group split off each condition: every pair of the three compared.
    three = table.assign(arm=np.where(table["conversation"].str[-1].isin(list("123")), "mixed",
                                      table["condition"]))
    found = drem.study(three, CODES, UNITS, "conversation", order="turn", by="arm", step="turn")
    assert found.groups == ["control", "mixed", "scaffold"]
    space = drem.project(drem.accumulate(three, CODES, UNITS, "conversation", order="turn"))
    pd.testing.assert_frame_equal(found.on_axes, drem.compare(space, "arm"))
    text = found.summary()
    assert "control vs scaffold: SVD2" in text and "p(t) Holm" in text
    assert re.search(r"SVD1 [+-]\d\.\d{3} \[.*\] +[+-]\d\.\d{3} \[.*\] +[+-]\d\.\d{3} \[", text)
    pytest.importorskip("bokeh")
    found.to_html(tmp_path / "report.html")
    assert "Every pair of the 3 groups" in (tmp_path / "report.html").read_text()
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    figure = found.figure()
    assert {f"{g}: mean network (8 strongest connections)" for g in found.groups} \
        <= {ax.get_title() for ax in figure.axes}
    matplotlib.pyplot.close(figure)


def test_a_directed_study_names_its_ordered_pairs(table):
    found = drem.study(table, CODES[:4], UNITS, "conversation", order="turn", by="condition",
                       directed=True)
    nets = drem.accumulate(table, CODES[:4], UNITS, "conversation", order="turn", directed=True)
    np.testing.assert_array_equal(found.networks.values, nets.values)
    assert "(directed)" in found.summary() and "Question > Claim" in found.on_connections.index
