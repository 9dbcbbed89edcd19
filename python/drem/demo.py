"""An end-to-end network analysis of coded discourse (``python -m drem.demo``).

The shipped data set (``drem.data``) holds lines of talk from small-group
conversations of two conditions, each line coded with eight binary codes. The
study, in the analysis layer's steps:

1. ``drem.accumulate``: one network per speaker of each conversation (a *unit*);
2. ``drem.project``: the units in the plane of their two largest directions of
   variation (``--diff``: a first axis from the ``control`` mean to the
   ``scaffold`` mean), how faithfully it keeps the distances between them
   (``Projection.fidelity``), and the code positions that explain the points
   (``Projection.nodes``, ``node_fit``);
3. ``drem.compare``: the conditions compared on both axes and on every
   connection, with each condition's outliers (``drem.modeling.outlier_ci``);
4. ``drem.paths``: the path of each condition's mean through the plane, turn
   by turn, fitted as a curve and compared (``Paths.compare``);
5. ``drem.nested_codes``: nested and duplicate codes in the raw lines;

all in one call, ``drem.study``, whose summary is printed. Its figure (the units
with each condition's mean network in the projection's space, each condition's
path, the two mean networks and their difference on one scale) is written as a
PNG when matplotlib is installed (``pip install 'drem[plot]'``), and its
interactive report, one HTML file to open in a browser, when Bokeh is
(``pip install 'drem[report]'``).

The default model is ``"pooled"``: each line's co-occurring codes, counted
over a window of the line and the three before it. What this data set plants is
co-occurrence on one line (a Claim backed by Evidence, or Challenged, in the same
line of talk), and the pooled model counts every such pair once for each window
it stays in, so a line's own pairs weigh most. ``--model ema`` smooths the same
counts along the conversation and finds the same; ``--model response`` (a line's
codes connected with those of the lines before it, the default of
``drem.accumulate``) counts a pair across lines as much as one on a line, which
dilutes this data set's signal (Claim & Evidence: p about 0.03 instead of 2e-5).
``--pooling window|ema``, the earlier switch, still selects pooled and ema.

The projection is the unsupervised one by default, so that its comparison of
the conditions is a test: ``--diff`` fits the first axis to the difference of
the two means, which shows the separation best but decides it in advance.
"""

import argparse
import sys
from pathlib import Path

import drem
from drem.data import load_coded_table
from drem.data.generate import CODES, TEXT

DEFAULT_FIGURE = "drem-demo.png"
DEFAULT_REPORT = "drem-demo.html"
POOLING = {"window": "pooled", "ema": "ema"}  # the earlier --pooling switch
# The study's settings: one network per speaker of each conversation, each
# line's connections over a window of the line and the three before it.
UNITS = ["conversation", "speaker"]
WINDOW = 4


def run(data=None, model="pooled", diff=False):
    """Run the whole study on ``data`` (default: the shipped data set, with its words)."""
    data = load_coded_table(text=True) if data is None else data
    return drem.study(data, list(CODES), UNITS, "conversation", order="turn", by="condition",
                      text=TEXT, step="turn", model=model, window=WINDOW, diff=diff)


def have(module):
    """Whether an optional extra's module can be imported."""
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m drem.demo",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_FIGURE),
                        help=f"PNG file for the figure (default: {DEFAULT_FIGURE})")
    parser.add_argument("--html", type=Path, default=Path(DEFAULT_REPORT),
                        help=f"HTML file for the interactive report (default: {DEFAULT_REPORT})")
    parser.add_argument("--model", choices=list(drem.MODELS), default=None,
                        help="how a line's connections are formed (default: pooled)")
    parser.add_argument("--pooling", choices=tuple(POOLING), default=None,
                        help="the earlier switch: window means --model pooled, ema --model ema")
    parser.add_argument("--diff", action="store_true",
                        help="first axis from the control mean to the scaffold mean")
    args = parser.parse_args(argv)
    if args.model and args.pooling and args.model != POOLING[args.pooling]:
        parser.error(f"--pooling {args.pooling} contradicts --model {args.model}")
    model = args.model or (POOLING[args.pooling] if args.pooling else "pooled")
    result = run(model=model, diff=args.diff)
    print(result.summary())
    print()
    if have("matplotlib"):
        import matplotlib

        matplotlib.use("Agg")
        result.figure().savefig(args.out, dpi=110)
        print(f"Figure written to {args.out}")
    else:
        print("No figure: matplotlib is not installed (pip install 'drem[plot]' adds it).")
    if have("bokeh"):
        result.to_html(args.html)
        print(f"Interactive report written to {args.html} (open it in a browser)")
    else:
        print("No interactive report: Bokeh is not installed (pip install 'drem[report]' "
              "adds it).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
