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
from matplotlib.patches import Rectangle  # noqa: E402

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


def edges(ax):
    return ax.collections[0]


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


@pytest.mark.parametrize("call, error, message", [
    (lambda n: plot.points(n), TypeError, "projection must be a drem.Projection"),
    (lambda n: plot.points(drem.project(n, dims=1)), ValueError, "the projection has one"),
    (lambda n: plot.points(drem.project(n), by="age"), KeyError, "by column 'age' not in"),
    (lambda n: plot.points(drem.project(n), axes=(0, 2)), ValueError,
     "axis must be a name or a position from 0 to 1, got 2"),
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
], ids=["points-type", "points-one-axis", "points-by", "points-axis", "points-conf",
        "network-no-codes", "network-length", "network-group", "network-by", "network-no-group",
        "network-top", "network-positions", "difference-type", "difference-groups"])
def test_errors_name_the_argument(networks, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(networks)
