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

and ``drem.plot`` draws the figure: the units with each condition's mean network
in the projection's space, each condition's path, the two mean networks and
their difference on one scale. The report is printed; the figure is written
as a PNG when matplotlib is installed (``pip install 'drem[plot]'``).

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
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd

import drem
from drem import modeling
from drem.data import load_coded_table
from drem.data.generate import META

WINDOW = 4  # lines in a window, the current one included
EMA_ALPHA = 0.3  # weight of the current line under the "ema" model
CONF_LEVEL = 0.95
IQR_FACTOR = 1.5
MAX_TURN_LAG = 12  # turns either way in the sweep of signed turn lags
CURVE_LAGS = np.linspace(0.0, 0.5, 26)  # lags tried by lagged_distance, in curve time
DEFAULT_FIGURE = "drem-demo.png"
POOLING = {"window": "pooled", "ema": "ema"}  # the earlier --pooling switch


@dataclass
class DemoResult:
    """Everything the study found; the report and the figure are drawn from it."""

    data: pd.DataFrame
    networks: drem.Networks
    projection: drem.Projection
    fidelity: float
    outliers: dict  # condition -> units outside the IQR fence around its mean
    on_axes: pd.DataFrame  # drem.compare on the projection
    on_connections: pd.DataFrame  # drem.compare on the normalised networks
    paths: drem.Paths  # each condition's mean after every turn, and its fitted curve
    on_paths: dict  # Paths.compare of the two conditions: distance, lagged, turn_lags
    nested: drem.NestedCodes

    @property
    def conditions(self):
        return list(self.on_axes.attrs["groups"])


def accumulate(data, model):
    codes = [c for c in data.columns if c not in META]
    return drem.accumulate(data, codes, units=["conversation", "speaker"],
                           conversation="conversation", order="turn", model=model,
                           window=WINDOW, alpha=EMA_ALPHA)


def outliers(projection, conditions):
    """Per condition, the units beyond the IQR fence around the condition's mean."""
    found = {}
    for g in conditions:
        group = projection.coords[(projection.units["condition"] == g).to_numpy()]
        fence = modeling.outlier_ci(group, iqr_factor=IQR_FACTOR)[:, 1]
        found[g] = int(np.any(np.abs(group - group.mean(0)) > fence, axis=1).sum())
    return found


def run(data=None, model="pooled", diff=False):
    """Run the whole study on ``data`` (default: the shipped data set)."""
    data = load_coded_table() if data is None else data
    networks = accumulate(data, model)
    projection = drem.project(networks, by="condition" if diff else None)
    conditions = sorted(networks.units["condition"].unique())
    # After every turn, each unit's network of its lines so far, placed in the
    # projection; a condition's point is the mean of its units that have spoken.
    paths = drem.paths(data, projection, by="condition")
    return DemoResult(
        data=data, networks=networks, projection=projection, fidelity=projection.fidelity(),
        outliers=outliers(projection, conditions),
        on_axes=drem.compare(projection, by="condition", conf_level=CONF_LEVEL),
        on_connections=drem.compare(networks.normalized(), by="condition"),
        paths=paths, on_paths=paths.compare(lags=CURVE_LAGS, max_lag=MAX_TURN_LAG),
        nested=drem.nested_codes(data, networks.codes))


# ---------------------------------------------------------------------------
# Report


def format_p(p):
    return "< 0.0001" if p < 1e-4 else f"{p:.4f}"


def format_report(result, n_connections=4):
    """The findings as a short text, one section per question."""
    nets, space, (c0, c1) = result.networks, result.projection, result.conditions
    model = drem.MODELS[nets.settings["model"]].describe(WINDOW, EMA_ALPHA)
    sizes = nets.units["condition"].value_counts()
    axes = ("SVD of the centred, normalised networks" if space.by is None else
            f"DIFF from the {c0} to the {c1} mean, then SVD across it")
    out = [f"drem demo: {len(result.data)} coded lines, {result.data['conversation'].nunique()} "
           f"conversations, {len(nets.codes)} codes ({', '.join(nets.codes)})",
           f"Units: one network per speaker and conversation, {sizes[c0]} {c0} and {sizes[c1]} "
           f"{c1};", f"{model}.", "",
           f"Projection ({axes}); distance correlation with the full "
           f"{len(nets.connections)}-connection space: {result.fidelity:.2f}"]
    for axis, name in enumerate(space.names):
        loadings = space.strongest_loadings(axis, 2)
        out.append(f"  {name} ({space.explained[axis]:.0%}): "
                   + ", ".join(f"{w:+.2f} {k}" for k, w in loadings.items()))
    fit = space.node_fit
    out.append("  code positions fitted to the points (each network's centroid at its unit): "
               + ", ".join(f"{name} r {fit.loc[name, 'pearson']:.3f} (Spearman "
                           f"{fit.loc[name, 'spearman']:.3f})" for name in space.names))
    nodes = space.nodes
    for name in space.names:
        side = nodes[name].sort_values()
        out.append(f"    {name}: towards {side.index[-1]} and {side.index[-2]} (+), "
                   f"{side.index[0]} and {side.index[1]} (−)")

    t = result.on_axes
    out += ["", f"Condition means with {CONF_LEVEL:.0%} confidence intervals",
            f"        {c0:<26}{c1}"]
    for name, r in t.iterrows():
        cells = [f"{r.mean1:+.3f} [{r.ci1_low:+.3f}, {r.ci1_high:+.3f}]",
                 f"{r.mean2:+.3f} [{r.ci2_low:+.3f}, {r.ci2_high:+.3f}]"]
        out.append(f"  {name:<5} {cells[0]:<26}{cells[1]}")
    fence = ", ".join(f"{g}: {n}" for g, n in result.outliers.items())
    out += [f"  units outside the {IQR_FACTOR} x IQR fence around their condition's mean: {fence}",
            "", "Between conditions  Welch t      df      p(t)  Cohen's d  |  rank-sum U      p(U)"
                "  effect r"]
    for name, r in t.iterrows():
        out.append(f"  {name:<17} {r.t:+7.2f}  {r.df:6.1f}  {format_p(r.p_t):>8}  "
                   f"{r.cohens_d:+9.2f}  |  {r.U:10.0f}  {format_p(r.p_U):>8}  {r.effect_r:+8.2f}")

    top = result.on_connections.nsmallest(n_connections, "p_t")
    width = max(map(len, top.index))
    out += ["", "Connections that differ most (mean normalised weight, Welch t-test)"]
    out += [f"  {k:<{width}}  {c0} {r.mean1:.3f}  {c1} {r.mean2:.3f}  t {r.t:+6.2f}  "
            f"p {format_p(r.p_t)}  d {r.cohens_d:+.2f}" for k, r in top.iterrows()]

    paths, compared = result.paths, result.on_paths
    lagged = compared["lagged"]  # one column per follower, one row per lag
    follower = lagged.min().idxmin()
    leader, lag = c1 if follower == c0 else c0, lagged[follower].idxmin()
    turn_lag = compared["turn_lags"].best_lag  # c0 against c1: > 0 when c0 trails
    lead = (f"{c1} leads {c0} by {turn_lag} turns" if turn_lag > 0 else
            f"{c1} trails {c0} by {-turn_lag} turns" if turn_lag < 0 else
            f"{c1} and {c0} are in step")
    turns = paths.points["turn"]
    out += ["", f"Paths of the condition means over turns {turns.min()}-{turns.max()} (polynomial "
                f"degree {paths.curves[c0].degree} and {paths.curves[c1].degree}, chosen by "
                "cross-validation)",
            f"  integrated distance between the two paths: {compared['distance']:.4f}",
            f"  lagged distance: {follower} following {leader} comes closest at lag {lag:.2f} "
            f"(about {lag * (turns.max() - turns.min()):.0f} turns),",
            f"    mean distance {lagged[follower][lag]:.4f} against "
            f"{lagged[follower].iloc[0]:.4f} at lag 0",
            f"  signed turn lag sweep (±{MAX_TURN_LAG} turns): {lead} (mean distance "
            f"{compared['turn_lags'].min_mean_distance:.4f})", "", "Codes in the raw lines"]
    lines = result.nested.cooccurrence
    out += [f"  {r.sub} is nested under {r.parent} ({lines.loc[r.sub, r.sub]} lines, "
            f"{r.containment:.0%} of them with {r.parent})"
            for r in result.nested.pairs.itertuples()]
    out += [f"  {r.code1} and {r.code2} are duplicates (coded on exactly the same "
            f"{lines.loc[r.code1, r.code1]} lines)" for r in result.nested.duplicates.itertuples()]
    if len(out) and out[-1] == "Codes in the raw lines":
        out.append("  none found")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Figure


def draw_figure(result, path):
    """Write the figure as a PNG (needs matplotlib)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from drem import plot

    space, conditions = result.projection, result.conditions
    fig = plt.figure(figsize=(17, 11), layout="constrained")
    grid = fig.add_gridspec(2, 3, height_ratios=[1.25, 1])
    ax = plot.points(space, by="condition", ax=fig.add_subplot(grid[0, :2]),
                     conf_level=CONF_LEVEL, networks=True, top=8)
    ax.set_title(f"Units, condition means ({CONF_LEVEL:.0%} CI boxes) and their mean networks, "
                 "nodes placed where they explain the points (inset: the units up close)",
                 fontsize="medium")
    ax = plot.points(space, by="condition", ax=fig.add_subplot(grid[0, 2]), conf_level=CONF_LEVEL,
                     alpha=0.25)
    plot.paths(result.paths, ax=ax)
    ax.set_title("Each condition's mean path over the conversation", fontsize="medium")
    # The networks as projected (normalised), all on one scale.
    normalized = result.networks.normalized()
    scale = plot.common_scale(normalized, by="condition")
    for k, g in enumerate(conditions):
        ax = plot.network(normalized, by="condition", group=g, top=8, projection=space,
                          scale=scale, ax=fig.add_subplot(grid[1, k]))
        plot.points(space, by="condition", ax=ax, ci=True, alpha=0.15, size=8, n_loadings=0)
        ax.get_legend().remove()
    ax = plot.difference(normalized, by="condition", top=10, projection=space,
                         ax=fig.add_subplot(grid[1, 2]))
    ax.set_title(f"{conditions[1]} − {conditions[0]}: why the conditions lie apart",
                 fontsize="medium")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m drem.demo",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_FIGURE),
                        help=f"PNG file for the figure (default: {DEFAULT_FIGURE})")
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
    print(format_report(result))
    print()
    if have_matplotlib():
        draw_figure(result, args.out)
        print(f"Figure written to {args.out}")
    else:
        print("No figure: matplotlib is not installed (pip install 'drem[plot]' adds it).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
