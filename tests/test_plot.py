"""drem.plot: what each figure holds, drawn into an Agg canvas."""

import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.patches import FancyArrowPatch, Rectangle  # noqa: E402

import drem  # noqa: E402
from drem import modeling, plot  # noqa: E402

CODES = ["Claim", "Data", "Question"]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def networks():
    rng = np.random.default_rng(5)
    n = 60
    lines = pd.DataFrame({"speaker": np.repeat([f"s{k:02d}" for k in range(12)], n // 12),
                          "condition": np.repeat(["a", "b"], n // 2)})
    lines["Claim"] = (rng.random(n) < 0.6).astype(int)
    # Data comes with Claim far more often in group b, Question with Claim in group a.
    lines["Data"] = (rng.random(n) < np.where(lines.condition == "b", 0.8, 0.2)).astype(int)
    lines["Question"] = (rng.random(n) < np.where(lines.condition == "a", 0.8, 0.2)).astype(int)
    return drem.accumulate(lines, CODES, "speaker", window=1).normalized()


@pytest.fixture(scope="module")
def walks():
    """Two conditions, two conversations each of three speakers and ten turns."""
    rng = np.random.default_rng(7)
    n = 40
    lines = pd.DataFrame({"conversation": np.repeat(["c1", "c2", "c3", "c4"], 10),
                          "turn": np.tile(np.arange(1, 11), 4)})
    lines["speaker"] = lines.conversation + np.tile(["x", "y", "z", "x", "y"], 8)
    lines["condition"] = np.where(lines.conversation < "c3", "a", "b")
    late = lines.turn > 5
    for code, p_a, p_b in [("Claim", 0.6, 0.6), ("Data", 0.2, 0.8), ("Question", 0.8, 0.2)]:
        p = np.where(lines.condition == "a", p_a, p_b)
        lines[code] = (rng.random(n) < np.where(late, p, 0.5)).astype(int)
    nets = drem.accumulate(lines, CODES, ["conversation", "speaker"], "conversation",
                           order="turn")
    space = drem.project(nets, by="condition")
    return space, drem.paths(lines, space, "condition")


def edges(ax):
    return ax.collections[0]


def arrows(ax):
    return [p for p in ax.patches if isinstance(p, FancyArrowPatch)]


def test_importing_drem_does_not_import_matplotlib():
    code = ("import sys, drem; assert 'matplotlib' not in sys.modules; "
            "from drem import plot; assert 'matplotlib' in sys.modules and drem.plot is plot")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_missing_matplotlib_names_the_extra():
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "try:\n    import drem.plot\nexcept ImportError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert "pip install 'drem[plot]'" in out.stdout


def test_points_draws_groups_means_and_confidence_boxes(networks):
    projection = drem.project(networks, by="condition")
    ax = plot.points(projection)
    assert [c.get_label() for c in ax.collections] == ["a (n=6)", "b (n=6)"]
    boxes = [p for p in ax.patches if isinstance(p, Rectangle)]
    assert len(boxes) == 2
    for group, box in zip("ab", boxes):
        rows = projection.coords[(projection.units.condition == group).to_numpy()]
        ci = modeling.mean_ci(rows)
        np.testing.assert_allclose(box.get_xy(), ci[:, 1])
        np.testing.assert_allclose([box.get_width(), box.get_height()], ci[:, 2] - ci[:, 1])
    # Each axis label: its share of the variance and its largest loadings at either end.
    loadings = projection.loadings_frame()["DIFF"]
    assert ax.get_xlabel() == (f"DIFF ({projection.explained[0]:.1%}): +{loadings.idxmax()} / "
                               f"−{loadings.idxmin()}")
    assert ax.get_ylabel().startswith("SVD2 (")


@pytest.mark.parametrize("kwargs, labels, n_boxes", [
    ({}, ["units (n=12)"], 0),                                   # no groups: one colour, no means
    ({"by": "condition", "ci": False}, ["a (n=6)", "b (n=6)"], 0),
    ({"by": "condition", "axes": ("SVD2", "SVD1"), "n_loadings": 0}, ["a (n=6)", "b (n=6)"], 2),
], ids=["ungrouped", "no-ci", "axes-by-name"])
def test_points_options(networks, kwargs, labels, n_boxes):
    projection = drem.project(networks)
    fig, given = plt.subplots()
    ax = plot.points(projection, ax=given, **kwargs)
    assert ax is given
    assert [c.get_label() for c in ax.collections] == labels
    assert sum(isinstance(p, Rectangle) for p in ax.patches) == n_boxes
    if "axes" in kwargs:
        assert ax.get_xlabel() == f"SVD2 ({projection.explained[1]:.1%})"
        np.testing.assert_array_equal(np.vstack([c.get_offsets() for c in ax.collections]),
                                      projection.coords[:, ::-1])


def test_network_edges_follow_the_weights():
    ax = plot.network([3.0, 0.0, -1.5], codes=CODES)
    lines = edges(ax)
    # Zero weights are not drawn; the strongest is drawn last, widest and darkest.
    segments = [s.tolist() for s in lines.get_segments()]
    nodes = ax.collections[1].get_offsets()
    assert segments == [nodes[[1, 2]].tolist(), nodes[[0, 1]].tolist()]
    widths, colors = lines.get_linewidths(), lines.get_colors()
    assert widths[1] > widths[0] and colors[1][3] > colors[0][3]
    # A negative weight takes the second colour.
    assert mcolors.same_color(colors[0][:3], mcolors.to_rgb(plot.PALETTE[1]))
    assert mcolors.same_color(colors[1][:3], mcolors.to_rgb(plot.PALETTE[0]))
    assert [t.get_text() for t in ax.texts] == CODES


def test_directed_network_draws_both_directions_with_arrowheads():
    # Ordered pairs at a + 3b: A > B (1 at position 3) and B > A (2 at position 1),
    # a self-connection C > C (not an edge) and nothing else.
    weights = np.zeros(9)
    weights[[3, 1, 8]] = [1.0, 2.0, 5.0]
    ax = plot.network(weights, codes=CODES)
    segments = edges(ax).get_segments()
    nodes = ax.collections[1].get_offsets()
    assert len(segments) == 2 and len(ax.collections[2].get_paths()) == 2
    # Weakest first: A > B runs from A towards B, B > A back, side by side.
    towards_b, towards_a = (s[1] - s[0] for s in segments)
    assert np.dot(towards_b, nodes[1] - nodes[0]) > 0 and np.dot(towards_a, nodes[0] - nodes[1]) > 0
    assert not np.allclose(segments[0][::-1], segments[1])


def test_network_of_a_group_mean_with_top_edges_and_positions(networks):
    positions = {"Claim": (0, 0), "Data": (1, 0), "Question": (0, 1)}
    ax = plot.network(networks, by="condition", group="b", top=1, positions=positions)
    mean = networks.values[(networks.units.condition == "b").to_numpy()].mean(axis=0)
    strongest = np.argmax(mean)
    i, j = drem.adjacency.connection_indices(3)[:, strongest]
    xy = np.array(list(positions.values()), dtype=float)
    np.testing.assert_array_equal(edges(ax).get_segments()[0], xy[[i, j]])
    assert len(edges(ax).get_segments()) == 1
    np.testing.assert_array_equal(ax.collections[1].get_offsets(), xy)
    assert ax.get_title() == "b: mean network (1 strongest connections)"


def test_network_takes_a_series_by_connection_name():
    series = pd.Series({"Data & Question": 1.0, "Claim & Data": 2.0, "Claim & Question": 0.0})
    ax = plot.network(series, codes=CODES)
    nodes = ax.collections[1].get_offsets()
    assert [s.tolist() for s in edges(ax).get_segments()] == [nodes[[1, 2]].tolist(),
                                                               nodes[[0, 1]].tolist()]


def test_difference_colours_each_edge_by_the_stronger_group(networks):
    ax = plot.difference(networks, by="condition")
    diff = drem.compare(networks, by="condition")
    stronger_in_b = dict(zip(diff.index, (diff.mean2 - diff.mean1).to_numpy() > 0))
    assert 0 < sum(stronger_in_b.values()) < 3  # both colours are needed
    nodes = ax.collections[1].get_offsets().tolist()
    drawn = {}
    for segment, color in zip(edges(ax).get_segments(), edges(ax).get_colors()):
        i, j = sorted(nodes.index(point) for point in segment.tolist())
        drawn[f"{CODES[i]} & {CODES[j]}"] = mcolors.to_hex(color[:3])
    # b, the second group, has the second palette colour, as in plot.points.
    assert drawn == {name: plot.PALETTE[1] if b else plot.PALETTE[0]
                     for name, b in stronger_in_b.items()}
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["stronger in a", "stronger in b"]
    assert ax.get_title() == "b − a"
    ax = plot.difference(networks, by="condition", groups=("b", "a"), top=2,
                         colors=["red", "blue"])
    assert len(edges(ax).get_segments()) == 2
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["stronger in b",
                                                                    "stronger in a"]


def test_paths_draws_each_fitted_path_with_direction_and_steps(walks):
    _, found = walks
    ax = plot.paths(found)
    lines = {line.get_label(): line for line in ax.lines}
    assert [k for k in lines if not k.startswith("_")] == ["a path", "b path"]
    tips = [arrow._posA_posB for arrow in arrows(ax)]  # (tail, tip) in data coordinates
    assert len(tips) == 6  # three per path
    texts = [t.get_text() for t in ax.texts]
    for k, group in enumerate("ab"):
        curve = found.curves[group]
        path = lines[f"{group} path"]
        np.testing.assert_allclose(path.get_xydata(), curve.positions(200).to_numpy())
        assert mcolors.to_hex(path.get_color()) == plot.PALETTE[k]
        # The arrowheads sit on the path and point the way it runs (t increasing).
        for tail, tip in tips[3 * k:3 * k + 3]:
            distance = np.hypot(*(path.get_xydata() - tip).T)
            nearest = int(np.argmin(distance))
            assert distance[nearest] < 1e-12 and 0 < nearest < 199
            ahead = path.get_xydata()[nearest + 1] - tip
            assert np.dot(np.subtract(tip, tail), ahead) > 0
    # The raw points, and the labelled steps marked on them: the first and the last
    # step of each path among them, the first named by the step column.
    raw = [line for line in ax.lines if line.get_label() == "_raw points"]
    np.testing.assert_array_equal(raw[1].get_xydata(), found.curves["b"].points)
    marks = [line for line in ax.lines if line.get_label() == "_step marks"]
    per_group = [len(m.get_xdata()) for m in marks]
    assert all(2 <= n <= 4 for n in per_group) and sum(per_group) == len(texts)
    assert texts[0] == "turn 1" and texts[per_group[0] - 1] == "10"
    np.testing.assert_array_equal(marks[0].get_xydata()[-1], found.curves["a"].points[-1])
    assert ax.get_xlabel().startswith("DIFF (") and ax.get_ylabel().startswith("SVD2 (")


def test_paths_over_points_keep_the_group_colours_and_the_legend(walks):
    space, found = walks
    ax = plot.points(space)
    xlabel = ax.get_xlabel()
    assert plot.paths(found, ax=ax) is ax
    units = {c.get_label().split(" ")[0]: c.get_facecolor()[0] for c in ax.collections}
    for group in "ab":
        path = next(line for line in ax.lines if line.get_label() == f"{group} path")
        assert mcolors.same_color(path.get_color(), units[group][:3])
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["a (n=6)", "b (n=6)", "a path",
                                                          "b path"]
    assert legend.get_title().get_text() == "means, 95% CI" and ax.get_xlabel() == xlabel


@pytest.mark.parametrize("kwargs, n_lines, n_arrows, texts", [
    ({"arrows": 0, "labels": 0, "points": False}, 2, 0, []),
    ({"groups": []}, 0, 0, []),
    ({"labels": [1, 5, 99], "arrows": 1}, 6, 2, ["turn 1", "5", "turn 1", "5"]),
    ({"labels": 1}, 6, 6, ["turn 1", "turn 1"]),
    ({"groups": ["b"], "labels": 2, "colors": {"a": "red", "b": "black"}}, 3, 3, ["turn 1", "10"]),
], ids=["bare", "no-groups", "chosen-steps", "first-step", "one-group"])
def test_paths_options(walks, kwargs, n_lines, n_arrows, texts):
    _, found = walks
    ax = plot.paths(found, **kwargs)
    assert len(ax.lines) == n_lines and len(arrows(ax)) == n_arrows
    assert [t.get_text() for t in ax.texts] == texts
    if "colors" in kwargs:
        assert [line.get_label() for line in ax.lines][0] == "b path"
        assert all(mcolors.same_color(line.get_color(), "black") for line in ax.lines[:2])


def test_points_say_how_many_units_have_no_group(networks):
    units = networks.units.assign(condition=networks.units["condition"].where(
        networks.units.index > 1))
    gapped = drem.Networks(values=networks.values, units=units, unit_columns=["speaker"],
                           codes=networks.codes, settings=networks.settings)
    with pytest.warns(UserWarning, match=re.escape(
            "2 unit(s) have no value in by column 'condition' and are not drawn")):
        ax = plot.points(drem.project(gapped), by="condition")
    assert sum(len(c.get_offsets()) for c in ax.collections) == len(units) - 2


@pytest.mark.parametrize("call, error, message", [
    (lambda n: plot.points(n), TypeError, "projection must be a drem.Projection"),
    (lambda n: plot.points(drem.project(n, dims=1)), ValueError, "the projection has one"),
    (lambda n: plot.points(drem.project(n), by="age"), KeyError, "by column 'age' not in"),
    (lambda n: plot.points(drem.project(n), axes=(0, 2)), ValueError,
     "axes must be a name or a position from 0 to 1, got 2"),
    (lambda n: plot.points(drem.project(n), conf_level=1), ValueError, "conf_level must be"),
    (lambda n: plot.network([1.0, 2.0, 3.0]), TypeError, "a connection vector needs codes"),
    (lambda n: plot.network([1.0, 2.0], codes=CODES), ValueError,
     "a network of 3 codes has 3 connections; x has shape (2,)"),
    (lambda n: plot.network(n, group="a"), ValueError, "group needs by"),
    (lambda n: plot.network(n, by="condition"), ValueError, "needs group"),
    (lambda n: plot.network(n, by="condition", group="c"), ValueError, "group 'c' not in"),
    (lambda n: plot.network(n, top=-1), ValueError, "top must be a number of edges >= 0"),
    (lambda n: plot.network(n, positions=[(0, 0)]), ValueError,
     "positions must give an (x, y) pair for each of the 3 codes"),
    (lambda n: plot.difference(n.values, by="condition"), TypeError, "networks must be"),
    (lambda n: plot.difference(n, by="speaker"), ValueError, "exactly two groups are needed"),
    (lambda n: plot.paths(n), TypeError, "paths must be drem.Paths"),
], ids=["points-type", "points-one-axis", "points-by", "points-axis", "points-conf",
        "network-no-codes", "network-length", "network-group", "network-by", "network-no-group",
        "network-top", "network-positions", "difference-type", "difference-groups", "paths-type"])
def test_errors_name_the_argument(networks, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(networks)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"arrows": -1}, ValueError, "arrows must be a whole number >= 0, got -1"),
    ({"labels": 2.5}, TypeError, "labels must be a number of steps or a sequence of steps"),
    ({"num": 1}, ValueError, "num must be a whole number >= 2, got 1"),
    ({"groups": ["c"]}, KeyError, "group 'c' has no path; the groups are: 'a', 'b'"),
    ({"colors": {"a": "red"}}, ValueError, "colors has no colour for group 'b'"),
], ids=["arrows", "labels", "num", "group", "colors"])
def test_paths_errors_name_the_argument(walks, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        plot.paths(walks[1], **kwargs)


# ---------------------------------------------------------------------------
# Networks in the projection's space


def test_networks_in_a_projection_lie_at_its_fitted_nodes(networks):
    space = drem.project(networks, by="condition")
    ax = plot.network(networks, by="condition", group="b", projection=space,
                      axes=("SVD2", "DIFF"))
    nodes = ax.collections[1]
    np.testing.assert_allclose(nodes.get_offsets(), space.nodes[["SVD2", "DIFF"]].to_numpy())
    # Each node as large as its code's share of the network's weight.
    mean = networks.values[(networks.units.condition == "b").to_numpy()].mean(axis=0)
    share = np.array([mean[0] + mean[1], mean[0] + mean[2], mean[1] + mean[2]]) / mean.sum()
    sizes = nodes.get_sizes()
    assert np.argsort(sizes).tolist() == np.argsort(share).tolist()
    # Over the projection's own axes (not a frameless figure of its own), in the
    # colour points gives group b.
    assert ax.axison and ax.get_aspect() != 1.0
    assert mcolors.same_color(edges(ax).get_colors()[-1][:3], mcolors.to_rgb(plot.PALETTE[1]))
    ax = plot.difference(networks, by="condition", projection=space)
    np.testing.assert_allclose(ax.collections[1].get_offsets(),
                               space.nodes[["DIFF", "SVD2"]].to_numpy())


def test_one_scale_draws_equal_values_equally_across_panels(networks):
    strongest = {g: networks.values[(networks.units.condition == g).to_numpy()].mean(axis=0).max()
                 for g in "ab"}
    scale = plot.common_scale(networks, by="condition")
    assert scale == pytest.approx(max(strongest.values()))
    for group in "ab":
        ax = plot.network(networks, by="condition", group=group, scale=scale)
        widest = max(edges(ax).get_linewidths())
        assert widest == pytest.approx(0.5 + 8.0 * strongest[group] / scale)


def test_points_with_networks_draw_each_groups_mean_network_under_its_units(networks):
    space = drem.project(networks, by="condition")
    ax = plot.points(space, networks=True, top=2)
    labels = [c.get_label() for c in ax.collections]
    assert labels[-2:] == ["a (n=6)", "b (n=6)"] and "_nodes" in labels
    lines = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [len(c.get_segments()) for c in lines[:2]] == [2, 2]
    inset = ax.child_axes[0]
    np.testing.assert_allclose(np.vstack([c.get_offsets() for c in inset.collections]),
                               np.vstack([space.coords[space.units.condition == g][:, :2]
                                          for g in "ab"]))


def test_many_groups_get_distinct_colours_and_a_legend_outside(networks):
    units = networks.units.assign(team=[f"t{k:02d}" for k in range(len(networks))])
    many = drem.Networks(values=networks.values, units=units, unit_columns=["speaker"],
                         codes=networks.codes, settings=networks.settings)
    ax = plot.points(drem.project(many), by="team", ci=False)
    colours = {mcolors.to_hex(c.get_facecolor()[0][:3]) for c in ax.collections}
    assert len(colours) == 12
    anchor = ax.get_legend().get_bbox_to_anchor().transformed(ax.transAxes.inverted())
    assert anchor.x0 > 1.0


def test_automatic_step_labels_do_not_overlap(walks):
    _, found = walks
    ax = plot.paths(found, labels=12)
    renderer = ax.figure.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in ax.texts]
    assert len(boxes) >= 4
    assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])
    marks = sum(len(line.get_xdata()) for line in ax.lines if line.get_label() == "_step marks")
    assert marks == len(boxes)
    ax = plot.paths(found, nodes=True)
    assert [t.get_text() for t in ax.texts][:3] == CODES
