"""The drem command: a study from the command line, its outputs and its errors."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import drem
from drem import _cli
from drem.data import CSV_PATH, load_coded_table

CODES = ["Question", "Claim", "Evidence", "Data", "Challenge", "Agree", "Summary", "Recap"]
STUDY = ["--codes", *CODES, "--units", "conversation", "speaker", "--conversation",
         "conversation", "--order", "turn", "--by", "condition", "--model", "pooled"]


def run(capsys, *argv):
    status = _cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_prints_the_summary_and_writes_the_report_and_figure(capsys, tmp_path):
    pytest.importorskip("bokeh")
    pytest.importorskip("matplotlib")
    page, figure = tmp_path / "report.html", tmp_path / "figure.svg"
    status, out, err = run(capsys, "study", CSV_PATH, *STUDY, "--step", "turn", "--text", "text",
                           "--html", page, "--figure", figure)
    assert status == 0 and err == ""      # no progress bar: stderr is not a terminal
    expected = drem.study(load_coded_table(text=True), CODES, ["conversation", "speaker"],
                          "conversation", order="turn", by="condition", step="turn",
                          text="text", model="pooled").summary()
    assert out.startswith(expected + "\n")
    assert f"Interactive report written to {page}" in out and f"Figure written to {figure}" in out
    assert "lines_table" in page.read_text(encoding="utf-8")
    assert figure.read_text().lstrip().startswith("<?xml")


@pytest.mark.parametrize("suffix, write", [
    (".tsv", lambda t, p: t.to_csv(p, sep="\t", index=False)),
    (".parquet", lambda t, p: t.to_parquet(p)),
], ids=["tsv", "parquet"])
def test_reads_tsv_and_parquet(capsys, tmp_path, suffix, write):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    path = tmp_path / f"coded{suffix}"
    write(load_coded_table(), path)
    status, out, _ = run(capsys, "study", path, *STUDY)
    assert status == 0 and "1536 coded lines, 32 conversations" in out


def test_groups_given_as_text_are_the_by_columns_values(capsys, tmp_path):
    table = load_coded_table()
    table["condition"] = table["condition"].map({"control": 1, "scaffold": 2})
    path = tmp_path / "numbered.csv"
    table.to_csv(path, index=False)
    status, out, err = run(capsys, "study", path, *STUDY, "--groups", "2", "1")
    assert status == 0, err
    assert "Group means of condition with 95% confidence intervals" in out
    assert re.search(r"^ +2 +1$", out, re.M)        # the groups' heading, 2 first


@pytest.mark.parametrize("argv, message", [
    (["study", "missing.csv", "--codes", "A", "B", "--units", "u"],
     "DATA file 'missing.csv' not found"),
    (["study", "{csv}", "--codes", "Question", "Claimm", "--units", "speaker"],
     "--codes column 'Claimm' not in data; columns are: 'conversation', 'condition'"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--window", "0"],
     "--window must be a positive number of lines or None, got 0"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--window", "x"],
     "argument --window: must be a whole number of lines or 'all', got 'x' "
     "(drem study --help lists the options)"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--modl", "x"],
     "unrecognized arguments: --modl x (drem study --help lists the options)"),
    (["study", "{csv}", "--codes", "Question", "Claim"],
     "the following arguments are required: --units"),
    ([], "give a command: drem study DATA --codes ... --units ..."),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--by",
      "condition", "--groups", "control", "x"],
     "--groups: 'x' is not a value of column 'condition'; its values are: control, scaffold"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--step", "turn"],
     "--step needs by"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--figure",
      "/no/such/folder/x.png"], "--figure: folder '/no/such/folder' does not exist"),
    (["study", "{csv}", "--codes", "Question", "Claim", "--units", "speaker", "--figure",
      "x.jpg"], "--figure must end in .png, .svg or .pdf, got 'x.jpg'"),
    (["study", "{readme}", "--codes", "A", "B", "--units", "u"],
     "DATA must be a .csv, .tsv or .parquet file"),
    (["study", "{bad}", "--codes", "A", "B", "--units", "u"], "could not read"),
], ids=["missing-file", "misspelt-code", "window-0", "window-text", "unknown-option",
        "no-units", "no-command", "unknown-group", "step-without-by", "no-folder",
        "figure-format", "not-a-table", "unreadable"])
def test_a_mistake_is_one_line_on_stderr_and_status_2(capsys, tmp_path, argv, message):
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"a,b\n\xff\xfe,1\n")
    paths = {"csv": CSV_PATH, "readme": Path(__file__), "bad": bad}
    status, out, err = run(capsys, *[a.format(**paths) for a in argv])
    assert status == 2 and out == ""
    assert err.startswith("drem: error: ") and err.count("\n") == 1, err
    assert message in err


def test_a_missing_extra_is_named_before_anything_runs(capsys, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "bokeh", None)
    status, _, err = run(capsys, "study", CSV_PATH, *STUDY, "--html", tmp_path / "r.html")
    assert status == 2
    assert err == "drem: error: --html needs bokeh, which is not installed: " \
                  "pip install 'drem[report]'\n"


def test_warnings_are_lines_on_stderr(capsys, tmp_path):
    table = load_coded_table()
    table.loc[table["speaker"] == "S1", CODES] = 0          # units without connections
    path = tmp_path / "empty.csv"
    table.to_csv(path, index=False)
    # Under the response model a unit's lines without codes give it no connections.
    status, _, err = run(capsys, "study", path, *STUDY, "--model", "response")
    assert status == 0
    assert err.startswith("drem: warning: 32 of 96 units have no connections")
    assert err.count("\n") == 1


def test_progress_bar_shows_on_a_terminal_for_large_inputs(monkeypatch, capsys):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(_cli, "LARGE_FILE", 0)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    status, _, err = run(capsys, "study", CSV_PATH, *STUDY)
    assert status == 0
    assert "reading" in err and "finding nested codes" in err


def test_installed_command_and_python_m_show_help_with_an_example():
    command = Path(sys.executable).with_name("drem")
    for argv in ([str(command)], [sys.executable, "-m", "drem"]):
        shown = subprocess.run(argv + ["study", "--help"], capture_output=True, text=True)
        assert shown.returncode == 0
        assert "example, on the data set shipped with drem" in shown.stdout
        failed = subprocess.run(argv + ["study", "missing.csv", "--codes", "A", "B", "--units",
                                        "u"], capture_output=True, text=True)
        assert failed.returncode == 2
        assert failed.stderr == "drem: error: DATA file 'missing.csv' not found\n"
