"""The ``drem`` command (also ``python -m drem``): a whole study of a coded
table from the command line, for people who do not program.

``drem study DATA --codes ... --units ...`` reads a CSV, TSV or Parquet file,
runs :func:`drem.study`, prints its summary and writes the interactive report
(``--html``) and the figure (``--figure``). A mistake (a missing file, a
misspelt column, a bad option) is one line on stderr naming what is wrong, with
exit status 2 and no traceback. A progress bar shows on stderr for large inputs
when it is a terminal (with tqdm, part of ``drem[report]``).
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

__all__ = ["main"]

#: Extensions of the tables read, and how each is read.
READERS = {".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".parquet": "parquet", ".pq": "parquet"}
#: Extensions of the figure, as matplotlib writes them.
FIGURES = (".png", ".svg", ".pdf")
#: From this many bytes on, the input is large enough for a progress bar.
LARGE_FILE = 20 * 2**20
#: Lines read at a time from a large CSV or TSV file.
CHUNK_LINES = 200_000

EXAMPLE = """\
example, on the data set shipped with drem (its path: python -c "import drem.data as d; print(d.CSV_PATH)"):
  drem study coded_discourse.csv --codes Question Claim Evidence Data Challenge Agree \\
      Summary Recap --units conversation speaker --conversation conversation \\
      --order turn --by condition --step turn --text text --model pooled \\
      --html report.html --figure figure.png
"""


class UsageError(Exception):
    """A mistake of the user's, said in one line."""


class _Parser(argparse.ArgumentParser):
    """argparse, with its errors as one line (not the usage and then the error)."""

    def error(self, message: str) -> Any:  # type: ignore[override]
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="drem", description="Network models of coded discourse data.",
                     epilog=EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    study = commands.add_parser(
        "study", help="run a whole study of a coded table and write its report",
        description="Run a whole study of a coded table: one network per unit, the units in "
                    "a low-dimensional space, the groups compared, their paths, nested codes. "
                    "Prints the summary; --html writes the interactive report (open it in a "
                    "browser), --figure the figure.",
        epilog=EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    study.add_argument("data", metavar="DATA", type=Path,
                       help="the coded lines: a .csv, .tsv or .parquet file, one row per line")
    study.add_argument("--codes", nargs="+", required=True, metavar="C",
                       help="the code columns (0/1 or counts)")
    study.add_argument("--units", nargs="+", required=True, metavar="U",
                       help="the columns whose combinations are the units (one network each)")
    study.add_argument("--conversation", nargs="+", metavar="C",
                       help="the columns of a conversation: windows never reach across one")
    study.add_argument("--order", metavar="COL", help="the column ordering the lines")
    study.add_argument("--by", metavar="COL", help="the column whose groups are compared")
    study.add_argument("--groups", nargs="+", metavar="G",
                       help="the groups of --by to compare, in order (default: all its values; "
                            "more than two are compared pair by pair)")
    study.add_argument("--text", metavar="COL",
                       help="the column of each line's words: the report lists the lines "
                            "behind a connection")
    study.add_argument("--step", metavar="COL",
                       help="a numeric column (a turn): each group's path over it (needs --by)")
    study.add_argument("--model", choices=["response", "pooled", "ema"], default="response",
                       help="how a line's connections are formed (default: response)")
    study.add_argument("--window", type=_window, default=4, metavar="N",
                       help="lines in a window, the line itself included, or 'all' "
                            "(default: 4)")
    study.add_argument("--alpha", type=float, default=0.3,
                       help="weight of the current line under --model ema (default: 0.3)")
    study.add_argument("--weighted", action="store_true",
                       help="use the codes' values as weights (default: present or not)")
    study.add_argument("--directed", action="store_true",
                       help="connections as ordered pairs 'A > B': a code in the window "
                            "answered by one on the line (needs --model response)")
    study.add_argument("--dims", type=int, default=2, help="number of axes (default: 2)")
    study.add_argument("--diff", action="store_true",
                       help="fit the first axis to the difference of the two groups' means")
    study.add_argument("--html", type=Path, metavar="PATH", help="write the interactive report")
    study.add_argument("--figure", type=Path, metavar="PATH",
                       help="write the figure (.png, .svg or .pdf)")
    return parser


def _window(value: str) -> int | None:
    if value.lower() in ("all", "none"):
        return None
    try:
        return int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number of lines or 'all', got "
                                         f"{value!r}") from None


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command; returns the exit status (0, or 2 after a mistake)."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = _warning_line
        argv = sys.argv[1:] if argv is None else list(argv)
        try:
            args = _parser().parse_args(argv)
        except UsageError as error:
            hint = "drem study --help" if "study" in argv else "drem --help"
            return _fail(f"{error} ({hint} lists the options)")
        try:
            if args.command is None:
                raise UsageError("give a command: drem study DATA --codes ... --units ... "
                                 "(drem --help lists the options)")
            return _study(args)
        except UsageError as error:
            return _fail(str(error))
        except KeyError as error:
            return _fail(_as_option(str(error.args[0]) if error.args else str(error)))
        except (ValueError, TypeError, ImportError, OSError) as error:
            return _fail(_as_option(str(error)))


# The arguments of drem.study that the command takes as options of the same name.
_OPTIONS = ("codes", "units", "conversation", "order", "by", "groups", "text", "step", "model",
            "window", "alpha", "dims", "diff")


def _as_option(message: str) -> str:
    """An error of drem.study as the command's user reads it: an argument named at
    the start as its option ('window must be ...' -> '--window must be ...')."""
    first, _, rest = message.partition(" ")
    return f"--{first} {rest}" if first in _OPTIONS and rest else message


def _fail(message: str) -> int:
    print(f"drem: error: {message}", file=sys.stderr)
    return 2


def _warning_line(message: Any, category: Any, *args: Any, **kwargs: Any) -> None:
    print(f"drem: warning: {message}", file=sys.stderr)


def _study(args: argparse.Namespace) -> int:
    from ._study import STEPS, run_study

    reader = _check_paths(args)
    large = args.data.stat().st_size >= LARGE_FILE
    with _Progress(large) as progress:
        data = _read(args.data, reader, progress)
        groups = None if args.groups is None else _groups(data, args.by, args.groups)
        progress.steps(len(STEPS) + bool(args.html) + bool(args.figure))
        found = run_study(data, args.codes, _one_or_list(args.units),
                          None if args.conversation is None else _one_or_list(args.conversation),
                          order=args.order, by=args.by, groups=groups, text=args.text,
                          step=args.step, model=args.model, window=args.window,
                          alpha=args.alpha, binary=not args.weighted,
                          directed=args.directed, dims=args.dims,
                          diff=args.diff, progress=progress.step)
        written = []
        if args.html:
            progress.step("writing the report")
            written.append(f"Interactive report written to {found.to_html(args.html)} (open it "
                           "in a browser)")
        if args.figure:
            progress.step("drawing the figure")
            _save_figure(found, args.figure)
            written.append(f"Figure written to {args.figure}")
    print(found.summary())
    if written:
        print()
        print("\n".join(written))
    return 0


def _one_or_list(names: list) -> Any:
    return names[0] if len(names) == 1 else list(names)


def _check_paths(args: argparse.Namespace) -> str:
    """The reader of DATA; UsageError for a missing file, an unknown extension, an
    output in a folder that does not exist or an extra that is not installed,
    before anything is read."""
    reader = READERS.get(args.data.suffix.lower())
    if reader is None:
        raise UsageError(f"DATA must be a .csv, .tsv or .parquet file, got {str(args.data)!r}")
    if not args.data.is_file():
        raise UsageError(f"DATA file {str(args.data)!r} not found")
    for option, path in (("--html", args.html), ("--figure", args.figure)):
        if path is not None and not path.resolve().parent.is_dir():
            raise UsageError(f"{option}: folder {str(path.parent)!r} does not exist")
    if args.figure is not None and args.figure.suffix.lower() not in FIGURES:
        raise UsageError(f"--figure must end in .png, .svg or .pdf, got {str(args.figure)!r}")
    for option, module, extra in (("--html", "bokeh", "report"),
                                  ("--figure", "matplotlib", "plot")):
        if getattr(args, option[2:]) is not None and not _have(module):
            raise UsageError(f"{option} needs {module}, which is not installed: "
                             f"pip install 'drem[{extra}]'")
    return reader


def _have(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def _read(path: Path, reader: str, progress: _Progress) -> Any:
    import pandas as pd

    try:
        if reader == "parquet":
            progress.stage("reading")
            return pd.read_parquet(path)
        separator = "\t" if reader == "tsv" else ","
        if not progress.shown:
            return pd.read_csv(path, sep=separator)
        chunks = []
        with open(path, "rb") as handle:
            progress.reading(os.fstat(handle.fileno()).st_size)
            for chunk in pd.read_csv(handle, sep=separator, chunksize=CHUNK_LINES):
                chunks.append(chunk)
                progress.read(handle.tell())
        return pd.concat(chunks, ignore_index=True)
    except ImportError as error:
        raise UsageError(f"reading a Parquet file needs pyarrow: pip install pyarrow "
                         f"({error})") from None
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as error:
        raise UsageError(f"could not read {str(path)!r} as {reader.upper()}: "
                         f"{str(error).strip().splitlines()[0]}") from None


def _groups(data: Any, by: str | None, given: list[str]) -> tuple:
    """The groups given as text, as the values of the by column they name."""
    if by is None:
        raise UsageError("--groups needs --by: the column whose groups are compared")
    if by not in data.columns:
        return tuple(given)  # the study names the missing column
    values = {str(v): v for v in data[by].dropna().unique()}
    missing = [g for g in given if g not in values]
    if missing:
        raise UsageError(f"--groups: {missing[0]!r} is not a value of column {by!r}; its values "
                         f"are: {', '.join(sorted(values)[:10])}")
    return tuple(values[g] for g in given)


def _save_figure(found: Any, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = found.figure()
    figure.savefig(path, dpi=110)
    plt.close(figure)


class _Progress:
    """A progress bar on stderr, shown for large inputs when stderr is a terminal:
    the bytes read, then the study's steps."""

    def __init__(self, large: bool) -> None:
        self.shown = large and sys.stderr.isatty() and _have("tqdm")
        self._bar: Any = None

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._close()

    def _close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def _new(self, **options: Any) -> None:
        if self.shown:
            from tqdm import tqdm

            self._close()
            self._bar = tqdm(file=sys.stderr, leave=False, dynamic_ncols=True, **options)

    def reading(self, size: int) -> None:
        self._new(total=size, unit="B", unit_scale=True, desc="reading")

    def read(self, position: int) -> None:
        if self._bar is not None:
            self._bar.update(position - self._bar.n)

    def stage(self, name: str) -> None:
        self._new(total=None, desc=name)

    def steps(self, count: int) -> None:
        self._new(total=count, desc="study", bar_format="{desc}: {n_fmt}/{total_fmt} "
                  "{bar} {elapsed}")
        self._current: str | None = None

    def step(self, name: str) -> None:
        """The next step starts: the one before is done."""
        if self._bar is not None:
            if self._current is not None:
                self._bar.update(1)
            self._current = name
            self._bar.set_description_str(name)
