"""An end-to-end network analysis of coded discourse (``python -m drem.demo``).

The shipped data set (``drem.data``) holds lines of talk from small-group
conversations of two conditions, each line coded with eight binary codes.
The analysis walks from the raw coded lines to conclusions:

1. connections within each line (``code_connections``), pooled over a
   window of recent lines that never crosses a conversation
   (``lookback_block``, or ``ema_block`` with ``--pooling ema``);
2. one network per speaker of each conversation (a *unit*): the sum of the
   pooled rows of the speaker's lines, normalised (``normalize_networks``)
   and centred (``center_points``);
3. a 2-D projection of the units by singular value decomposition (done here
   with NumPy: projecting is the caller's job), checked for faithfulness with
   ``dist_dist_correlation``;
4. each condition's mean with its confidence interval (``mean_ci``) and
   outlier fence (``outlier_ci``), and the comparison of the conditions
   (``group_stats``) in the projection and on every connection;
5. the path of each condition's mean through the space, turn by turn, fitted
   as a polynomial curve (``fit_poly``) and compared (``integrated_distance``,
   ``lagged_distance``, ``sweep_signed_turn_lags``);
6. nested and duplicate codes in the raw lines (``nesting_candidates``).

Connections are labelled with ``connection_names`` throughout. The report is
printed; the figure is written as a PNG when matplotlib is installed
(``pip install drem[plot]``).
"""

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from drem import adjacency, door, modeling, nesting, normalization, trajectory
from drem.data import CodedLines, load_coded_lines

WINDOW = 4  # lines of talk in a lookback window, the current one included
EMA_ALPHA = 0.3  # weight of the current line under EMA pooling
CONF_LEVEL = 0.95
IQR_FACTOR = 1.5
MAX_TURN_LAG = 12  # turns either way in the sweep of signed turn lags
CURVE_LAGS = np.linspace(0.0, 0.5, 26)  # lags tried by lagged_distance, in curve time
FIRST_TRAJECTORY_TURN = 6  # earlier turns: too few lines per speaker to place a mean
DEFAULT_FIGURE = "drem-demo.png"


@dataclass
class Trajectory:
    """One condition's mean position over turns and the curve fitted to it."""

    turns: np.ndarray  # (m,) turn numbers
    points: np.ndarray  # (m, 2) mean projected position after each turn
    fit: dict  # the result of trajectory.fit_poly over t = 0 … 1


@dataclass
class DemoResult:
    """Everything the analysis found; the report and the figure are drawn from it."""

    data: CodedLines
    pooling: str
    conditions: list  # the two condition names, in sorted order
    connection_names: list  # one per connection column
    unit_condition: np.ndarray  # (units,) index into conditions
    networks: np.ndarray  # (units, connections) normalised unit networks
    points: np.ndarray  # (units, 2) projected units
    rotation: np.ndarray  # (connections, 2) the projection's axes
    explained: np.ndarray  # (2,) share of variance on each axis
    faithfulness: float  # dist_dist_correlation of projected vs centred networks
    mean_ci: list  # per condition: (2, 3) [mean, lower, upper] per axis
    outlier_ci: list  # per condition: (2, 2) [lower, upper] per axis
    outliers: list  # per condition: number of units outside the fence
    projection_stats: object  # GroupStatsResult on the projection
    connection_stats: object  # GroupStatsResult on every connection
    trajectories: list  # per condition: Trajectory
    integrated_distance: float
    lagged_distances: np.ndarray  # (2, len(CURVE_LAGS)): row 0 the second condition following the first, row 1 the reverse
    turn_lags: dict  # sweep_signed_turn_lags of the second condition's path against the first's
    nesting: object  # NestingCandidatesResult on the raw codes


def line_connections(codes):
    """Connection counts of each line: one row per line, one column per pair of codes."""
    return np.vstack([adjacency.code_connections(line) for line in codes])


def pool(block, segment_ids, pooling):
    """Each line's connections pooled with the lines just before it in its conversation."""
    if pooling == "window":
        return door.lookback_block(block, lookback_size=WINDOW, segment_ids=segment_ids)
    if pooling == "ema":
        return door.ema_block(block, alpha=EMA_ALPHA, segment_ids=segment_ids)
    raise ValueError(f"unknown pooling {pooling!r}: use 'window' or 'ema'")


def project(networks):
    """Centre the networks and project them on their first two singular vectors."""
    centred = modeling.center_points(networks)
    _, singular, vt = np.linalg.svd(centred, full_matrices=False)
    rotation = vt[:2].T
    # An axis's sign is arbitrary: point it towards its largest loading, so the
    # picture is the same on every machine.
    largest = np.abs(rotation).argmax(axis=0)
    rotation = rotation * np.sign(rotation[largest, [0, 1]])
    explained = singular[:2] ** 2 / np.sum(singular**2)
    return centred, rotation, explained


def condition_paths(pooled, unit, unit_condition, turn, centre, rotation):
    """Each condition's mean projected position after every turn, from the units'
    running (cumulative) networks, projected into the space of the final networks."""
    n_turns = int(turn.max())
    running = np.zeros((n_turns, unit_condition.size, pooled.shape[1]))
    np.add.at(running, (turn - 1, unit), pooled)
    running = np.cumsum(running, axis=0)
    turns = np.arange(FIRST_TRAJECTORY_TURN, n_turns + 1)
    paths = np.zeros((2, turns.size, 2))
    for row, k in enumerate(turns):
        normed = normalization.normalize_networks(running[k - 1])
        spoken = np.linalg.norm(normed, axis=1) > 0  # units with a network yet
        for c in (0, 1):
            members = spoken & (unit_condition == c)
            paths[c, row] = (normed[members].mean(axis=0) - centre) @ rotation
    return turns, paths


def run(data=None, pooling="window"):
    """Run the whole analysis on ``data`` (default: the shipped data set)."""
    data = load_coded_lines() if data is None else data
    conditions = sorted(set(data.condition))
    if len(conditions) != 2:
        raise ValueError(f"the demo compares two conditions, the data hold {len(conditions)}")

    # Lines -> pooled connections -> one accumulated network per unit.
    _, conversation = np.unique(data.conversation, return_inverse=True)
    pooled = pool(line_connections(data.codes), conversation.tolist(), pooling)
    unit_keys = np.char.add(np.char.add(data.conversation, "/"), data.speaker)
    _, first_line, unit = np.unique(unit_keys, return_index=True, return_inverse=True)
    unit_condition = np.searchsorted(conditions, data.condition[first_line])
    accumulated = np.zeros((first_line.size, pooled.shape[1]))
    np.add.at(accumulated, unit, pooled)
    networks = normalization.normalize_networks(accumulated)

    # The space of units and how faithfully two dimensions show it.
    centred, rotation, explained = project(networks)
    points = centred @ rotation
    faithfulness = trajectory.dist_dist_correlation(points, centred)

    # Each condition on its own, then the two compared.
    groups = [points[unit_condition == c] for c in (0, 1)]
    means = [modeling.mean_ci(g, conf_level=CONF_LEVEL) for g in groups]
    fences = [modeling.outlier_ci(g, iqr_factor=IQR_FACTOR) for g in groups]
    # The fence is a half-width about zero: units beyond it from their group's mean are outliers.
    outliers = [int(np.any(np.abs(g - m[:, 0]) > f[:, 1], axis=1).sum()) for g, m, f in zip(groups, means, fences)]
    projection_stats = modeling.group_stats(groups[0], groups[1])
    connection_stats = modeling.group_stats(networks[unit_condition == 0], networks[unit_condition == 1])

    # Paths through the space over the conversation, as fitted curves.
    turns, paths = condition_paths(pooled, unit, unit_condition, data.turn, networks.mean(axis=0), rotation)
    curves = [Trajectory(turns, path, trajectory.fit_poly(path)) for path in paths]
    first, second = (curve.fit for curve in curves)
    integrated = trajectory.integrated_distance(first["coeffs_x"], first["coeffs_y"],
                                                second["coeffs_x"], second["coeffs_y"])
    lagged = np.array([[trajectory.lagged_distance(follower["coeffs_x"], follower["coeffs_y"],
                                                   leader["coeffs_x"], leader["coeffs_y"], lag=lag)
                        for lag in CURVE_LAGS]
                       for follower, leader in ((second, first), (first, second))])
    times = turns.astype(np.float64)
    turn_lags = trajectory.sweep_signed_turn_lags(paths[1], paths[0], times, times, max_lag=MAX_TURN_LAG)

    return DemoResult(
        data=data, pooling=pooling, conditions=conditions,
        connection_names=adjacency.connection_names(data.code_names),
        unit_condition=unit_condition, networks=networks, points=points, rotation=rotation,
        explained=explained, faithfulness=faithfulness, mean_ci=means, outlier_ci=fences,
        outliers=outliers, projection_stats=projection_stats, connection_stats=connection_stats,
        trajectories=curves, integrated_distance=integrated, lagged_distances=lagged,
        turn_lags=turn_lags, nesting=nesting.nesting_candidates(data.codes),
    )


# ---------------------------------------------------------------------------
# Report


def axis_label(result, axis):
    """'SVD1 (26%): +Claim & Challenge / -Summary & Recap': the axis, its share of
    the variance and the connections loading most on its two sides."""
    loadings = result.rotation[:, axis]
    high, low = result.connection_names[loadings.argmax()], result.connection_names[loadings.argmin()]
    return f"SVD{axis + 1} ({result.explained[axis]:.0%}): +{high} / -{low}"


def format_p(p):
    return "< 0.0001" if p < 1e-4 else f"{p:.4f}"


def nesting_lines(result):
    names = result.data.code_names
    found = result.nesting
    lines = [f"  {names[sub]} is nested under {names[parent]} "
             f"({result.nesting.cooccurrence[sub, sub]} lines, {share:.0%} of them with {names[parent]})"
             for (sub, parent), share in zip(found.pairs, found.containment)]
    lines += [f"  {names[i]} and {names[j]} are duplicates (coded on exactly the same "
              f"{found.cooccurrence[i, i]} lines)" for i, j in found.duplicates]
    return lines or ["  none found"]


def format_report(result, n_connections=4):
    """The findings as a short text, one section per question."""
    data, (c0, c1) = result.data, result.conditions
    stats = result.projection_stats
    n_units = np.bincount(result.unit_condition, minlength=2)
    pooling = (f"a window of {WINDOW} lines" if result.pooling == "window"
               else f"an exponential moving average (alpha {EMA_ALPHA})")
    out = [
        f"drem demo: {data.codes.shape[0]} coded lines, {np.unique(data.conversation).size} conversations, "
        f"{len(data.code_names)} codes ({', '.join(data.code_names)})",
        f"Units: one network per speaker and conversation, {n_units[0]} {c0} and {n_units[1]} {c1};",
        f"each line's connections pooled over {pooling} within its conversation.",
        "",
        f"Projection (SVD of the centred, normalised networks); distance correlation with the "
        f"full {len(result.connection_names)}-connection space: {result.faithfulness:.2f}",
    ]
    out += [f"  {axis_label(result, a)}" for a in (0, 1)]

    out += ["", f"Condition means with {CONF_LEVEL:.0%} confidence intervals",
            f"        {c0:<26}{c1}"]
    for a in (0, 1):
        cells = [f"{m[a, 0]:+.3f} [{m[a, 1]:+.3f}, {m[a, 2]:+.3f}]" for m in result.mean_ci]
        out.append(f"  SVD{a + 1}  {cells[0]:<26}{cells[1]}")
    fence = ", ".join(f"{c}: {n}" for c, n in zip(result.conditions, result.outliers))
    out.append(f"  units outside the {IQR_FACTOR} x IQR fence around their condition's mean: {fence}")
    out += ["", "Between conditions  Welch t      df      p(t)  Cohen's d  |  rank-sum U      p(U)  effect r"]
    for a in (0, 1):
        out.append(f"  SVD{a + 1}             {stats.t[a]:+7.2f}  {stats.df[a]:6.1f}  {format_p(stats.pvalue_t[a]):>8}"
                   f"  {stats.cohens_d[a]:+9.2f}  |  {stats.U[a]:10.0f}  {format_p(stats.pvalue_u[a]):>8}"
                   f"  {stats.effect_r[a]:+8.2f}")

    cs = result.connection_stats
    order = np.argsort(cs.pvalue_t)[:n_connections]
    out += ["", f"Connections that differ most (mean normalised weight, Welch t-test)"]
    width = max(len(result.connection_names[k]) for k in order)
    for k in order:
        out.append(f"  {result.connection_names[k]:<{width}}  {c0} {cs.means[0, k]:.3f}  {c1} {cs.means[1, k]:.3f}  "
                   f"t {cs.t[k]:+6.2f}  p {format_p(cs.pvalue_t[k])}  d {cs.cohens_d[k]:+.2f}")

    first, second = (curve.fit for curve in result.trajectories)
    turns = result.trajectories[0].turns
    follows, best = np.unravel_index(np.argmin(result.lagged_distances), result.lagged_distances.shape)
    follower, leader = (c1, c0) if follows == 0 else (c0, c1)
    best_lag = CURVE_LAGS[best]
    turn_lag = result.turn_lags["best_lag"]
    lead = (f"{c1} trails {c0} by {turn_lag} turns" if turn_lag > 0 else
            f"{c1} leads {c0} by {-turn_lag} turns" if turn_lag < 0 else f"{c1} and {c0} are in step")
    out += [
        "",
        f"Paths of the condition means over turns {turns[0]}-{turns[-1]} "
        f"(polynomial degree {first['degree']} and {second['degree']}, chosen by cross-validation)",
        f"  integrated distance between the two paths: {result.integrated_distance:.4f}",
        f"  lagged distance: {follower} following {leader} comes closest at lag {best_lag:.2f} "
        f"(about {best_lag * (turns[-1] - turns[0]):.0f} turns),",
        f"    mean distance {result.lagged_distances[follows, best]:.4f} against "
        f"{result.lagged_distances[follows, 0]:.4f} at lag 0",
        f"  signed turn lag sweep (±{MAX_TURN_LAG} turns): {lead} "
        f"(mean distance {result.turn_lags['min_mean_distance']:.4f})",
        "",
        "Codes in the raw lines",
    ]
    out += nesting_lines(result)
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Figure

COLOURS = ("#1f77b4", "#d95f02")


def draw_projection(ax, result):
    from matplotlib.patches import Rectangle

    for c, name in enumerate(result.conditions):
        colour = COLOURS[c]
        group = result.points[result.unit_condition == c]
        ax.scatter(group[:, 0], group[:, 1], s=18, color=colour, alpha=0.45, linewidths=0, label=f"{name} units")
        m = result.mean_ci[c]
        (lo_x, hi_x), (lo_y, hi_y) = m[:, 1:]
        ax.add_patch(Rectangle((lo_x, lo_y), hi_x - lo_x, hi_y - lo_y, facecolor=colour, alpha=0.35,
                               edgecolor=colour, linewidth=1.5))
        path = result.trajectories[c]
        fit = path.fit
        curve = trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], np.linspace(0.0, 1.0, 200))
        ax.plot(curve[:, 0], curve[:, 1], color=colour, linewidth=2.2, label=f"{name} mean path (fitted)")
        ax.plot(*path.points.T, ".", color=colour, markersize=3, alpha=0.7)
        ax.annotate(f"turn {path.turns[0]}", curve[0], textcoords="offset points", xytext=(6, -10),
                    color=colour, fontsize=8)
        ax.annotate("", xy=curve[-1], xytext=curve[-8],
                    arrowprops=dict(arrowstyle="-|>", color=colour, linewidth=2.2, mutation_scale=16))
        ax.plot(*m[:, 0], "o", markersize=9, color=colour, markeredgecolor="black", zorder=5)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(axis_label(result, 0))
    ax.set_ylabel(axis_label(result, 1))
    ax.set_title(f"Units in the projection, condition means with {CONF_LEVEL:.0%} CI (boxes)\n"
                 f"and each condition's mean path over the conversation", fontsize=10)
    ax.legend(loc="best", fontsize=8, framealpha=0.9)


def draw_network(ax, result, c, n_edges=8):
    """The condition's mean network: codes on a circle, its strongest connections as lines."""
    names = result.data.code_names
    angles = np.pi / 2 - 2 * np.pi * np.arange(len(names)) / len(names)
    xy = np.column_stack([np.cos(angles), np.sin(angles)])
    mean = result.networks[result.unit_condition == c].mean(axis=0)
    pairs = adjacency.connection_indices(len(names))
    strongest = np.argsort(mean)[::-1][:n_edges]
    top = mean[strongest[0]]
    for k in strongest[::-1]:
        i, j = pairs[:, k]
        ax.plot(*xy[[i, j]].T, color=COLOURS[c], linewidth=1 + 9 * mean[k] / top, alpha=0.4 + 0.5 * mean[k] / top,
                solid_capstyle="round")
    ax.scatter(*xy.T, s=60, color="white", edgecolors="0.3", zorder=3)
    for (x, y), name in zip(xy, names):
        side = "left" if x > 0.1 else "right" if x < -0.1 else "center"
        ax.text(1.12 * x, 1.14 * y, name, ha=side, va="center", fontsize=9)
    ax.set_title(f"{result.conditions[c]}: {n_edges} strongest connections\nof the mean network", fontsize=10)
    ax.set_xlim(-1.7, 1.7)
    ax.set_ylim(-1.4, 1.4)
    ax.set_aspect("equal")
    ax.axis("off")


def draw_figure(result, path):
    """Write the figure as a PNG (needs matplotlib)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(13, 8), layout="constrained")
    grid = fig.add_gridspec(2, 3)
    draw_projection(fig.add_subplot(grid[:, :2]), result)
    for c in (0, 1):
        draw_network(fig.add_subplot(grid[c, 2]), result, c)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m drem.demo", description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_FIGURE),
                        help=f"PNG file for the figure (default: {DEFAULT_FIGURE})")
    parser.add_argument("--pooling", choices=("window", "ema"), default="window",
                        help="how each line's connections are pooled with the lines before it")
    args = parser.parse_args(argv)
    result = run(pooling=args.pooling)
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
