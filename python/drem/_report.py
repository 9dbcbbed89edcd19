"""The interactive report of a study (:meth:`drem.Study.to_html`): one HTML file
that holds every script, style and number it shows, so that it opens offline in
any browser and can be mailed.

Drawn with Bokeh (the optional extra ``drem[report]``). Of the libraries that
write interactive figures into one offline file, it was chosen over Plotly and
Vega-Altair:

- size: its scripts with the table widgets inline weigh about 2 MB, Plotly's
  alone about 4.7 MB; numeric columns travel as binary arrays (base64), not
  as JSON text;
- offline embedding: ``file_html`` with inline resources writes one file with
  no request to make; Altair inlines Vega only through a further package;
- events: a tap, hover or table selection runs a small JavaScript callback
  (``CustomJS``) with the figures' data sources as arguments, so that a click
  on a unit redraws its network and a click on a connection fills the table of
  lines; Plotly needs hand-written listeners on its DOM events, and Vega
  expresses selections declaratively but cannot fill a table;
- tables: sortable ``DataTable`` widgets come with it; Plotly's tables do not sort;
- testing: every model carries a name, found in the page by
  ``Bokeh.documents[0].get_model_by_name``, and its views give each mark's
  place on the screen, so a test in a real browser hovers and clicks marks
  where a person would; Bokeh tests itself in headless Chromium the same way.

One function per section of the page; :func:`report_data` gathers the numbers
(plain arrays, tested without a browser), the section functions lay them out,
and the JavaScript callbacks are string constants next to the section that
uses them.
"""

from __future__ import annotations

import html
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from _drem import modeling

from ._nodes import connection_ends
from ._sources import CONTRIBUTION, WINDOW_COUNT, all_connection_lines
from ._style import PALETTE, axis_label

__all__ = ["write_report", "report_data", "import_bokeh"]

# Pixel sizes, for a laptop's screen.
_WIDTH = 1240
_PANEL = 600
_SMALL = 400
# The strongest edges of the groups' mean networks drawn.
_TOP = 10
# Widest edge, in pixels.
_EDGE = 12.0
# The most groups drawn as mean networks side by side.
_GROUP_PANELS = 6


def import_bokeh() -> Any:
    """Bokeh, or an ImportError that names the extra."""
    try:
        import bokeh
    except ImportError as error:
        raise ImportError("the interactive report is drawn with Bokeh, which is not "
                          "installed; install the extra: pip install 'drem[report]'") from error
    return bokeh


def write_report(study: Any, path: Any) -> Path:
    """See :meth:`drem.Study.to_html`."""
    import_bokeh()
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    from bokeh.document import Document

    path = Path(path)
    data = report_data(study)
    document = Document()
    document.add_root(_page(study, data, document))
    title = f"drem study: {len(study.data)} lines, {len(study.networks)} units"
    path.write_text(file_html(document, INLINE, title), encoding="utf-8")
    return path


# ---------------------------------------------------------------------------
# The numbers the page shows


def _group_colors(groups: list) -> dict:
    if len(groups) <= len(PALETTE):
        return dict(zip(groups, PALETTE))
    from bokeh.palettes import turbo

    return dict(zip(groups, turbo(len(groups))))


def _unit_labels(units: pd.DataFrame, columns: list) -> list[str]:
    """'c01 / S1': a unit's key, its columns' values joined."""
    return [" / ".join(map(str, key)) for key in units[columns].itertuples(index=False)]


def report_data(study: Any) -> dict[str, Any]:
    """The numbers of the report as plain arrays and lists: the units and their
    networks, the node positions, the groups and their mean networks, and (with
    ``text``) the lines of talk behind every unit's connections."""
    space, nets = study.projection, study.networks
    h, v = 0, min(1, len(space.names) - 1)
    normalized = nets.normalized().values
    by = study.settings["by"]
    groups = list(study.groups) if by is not None else []
    colors = _group_colors(groups)
    group_of = nets.units[by].to_numpy() if by is not None else None
    pairs = connection_ends(len(nets.codes), len(nets.connections))
    nodes = space.nodes.to_numpy()[:, [h, v]]
    centroids = space.centroids[:, [h, v]]
    data = {
        "codes": [str(c) for c in nets.codes],
        "connections": list(nets.connections),
        "pairs": pairs,
        "nodes": nodes,
        "node_labels": _node_labels(nodes, [str(c) for c in nets.codes]),
        "x": space.coords[:, h], "y": space.coords[:, v],
        "cx": centroids[:, 0], "cy": centroids[:, 1],
        "labels": _unit_labels(nets.units, nets.unit_columns),
        "weights": normalized,
        "groups": groups,
        "colors": colors,
        "unit_color": [colors.get(g, PALETTE[0]) for g in group_of] if by is not None
        else [PALETTE[0]] * len(nets),
        "group_of": None if group_of is None else [str(g) for g in group_of],
        "means": {},
    }
    for g in groups:
        rows = group_of == g
        points = space.coords[rows][:, [h, v]]
        mean_ci = modeling.mean_ci(points, conf_level=study.conf_level)
        data["means"][g] = {
            "x": float(mean_ci[0, 0]), "y": float(mean_ci[1, 0]),
            "box": mean_ci[:, 1:], "n": int(rows.sum()),
            "network": normalized[rows].mean(axis=0),
            "centroid": space.centroids_of(normalized[rows].mean(axis=0))[[h, v]]
            if space.normalize else space.centroids_of(nets.values[rows].mean(axis=0))[[h, v]],
        }
    if study.settings["text"] is not None:
        data["lines"] = _lines_of_talk(study)
    return data


def _node_labels(nodes: np.ndarray, codes: list[str]) -> list[str]:
    """Each node's label: codes at one place (duplicates) share one, 'Summary / Recap',
    on the first of them."""
    span = float(np.ptp(nodes, axis=0).max()) if len(nodes) else 0.0
    labels = list(codes)
    for a in range(len(codes)):
        for b in range(a):
            if labels[b] and np.allclose(nodes[a], nodes[b], atol=1e-6 * max(span, 1e-12)):
                labels[b] += " / " + codes[a]
                labels[a] = ""
                break
    return labels


def _lines_of_talk(study: Any) -> dict[str, Any]:
    """Every line's words and place, and the long table of which lines add how
    much to which unit's connection (:meth:`Networks.lines` for all at once)."""
    data, settings, nets = study.data, study.settings, study.networks
    table, partners = all_connection_lines(nets, data)
    order = settings["order"]
    shown = [c for c in dict.fromkeys([order, settings["step"]]) if c is not None]
    shown += [c for c in nets.unit_columns if c not in shown]
    columns = {str(c): data[c].astype(str).to_numpy() for c in shown}
    counts = table[WINDOW_COUNT].to_numpy() if partners is not None \
        else np.zeros(len(table), dtype=np.int64)
    # Rows are by unit: each unit's rows from its offset to the next unit's.
    offsets = np.searchsorted(table["unit"].to_numpy(), np.arange(len(nets) + 1))
    return {
        "columns": columns,
        "place": str(order) if order is not None else None,
        "text": data[settings["text"]].astype(str).to_numpy(),
        "codes": _codes_present(data, nets.codes),
        "unit_offsets": offsets.astype(np.int32),
        "connection": _narrow(table["connection"].to_numpy()),
        "line": table["line"].to_numpy(np.int32),
        "contribution": table[CONTRIBUTION].to_numpy(np.float32),
        "window_count": _narrow(counts),
        "partners": (partners if partners is not None else np.zeros(0)).astype(np.int32),
        "has_window": partners is not None,
    }


def _narrow(values: np.ndarray) -> np.ndarray:
    """Whole numbers >= 0 in the narrowest unsigned type that holds them (the page
    carries them as binary arrays of that type)."""
    largest = int(values.max(initial=0))
    for dtype in (np.uint8, np.uint16):
        if largest <= np.iinfo(dtype).max:
            return values.astype(dtype)
    return values.astype(np.int32)


def _codes_present(data: pd.DataFrame, codes: list) -> list[str]:
    """Each line's codes that are present, joined: 'Claim, Evidence'."""
    present = np.column_stack([pd.to_numeric(data[c], errors="coerce").fillna(0).to_numpy()
                               > 0 for c in codes]) if codes else np.zeros((len(data), 0), bool)
    names = np.array([str(c) for c in codes], dtype=object)
    return [", ".join(names[row]) for row in present]


# ---------------------------------------------------------------------------
# The page, section by section


def _page(study: Any, data: dict, document: Any) -> Any:
    from bokeh.layouts import column, row

    projection, units_source, means_source = _projection_section(study, data)
    network, network_parts = _network_section(study, data)
    network_parts["units"] = units_source
    sections = [_header(study, data), row(projection, network)]
    lines = _lines_section(study, data, network_parts) if "lines" in data else None
    if lines is not None:
        sections.append(lines)
    _link_selection(units_source, means_source, data, network_parts, document)
    sections += [_mean_networks_section(study, data)]
    if study.paths is not None:
        sections.append(_paths_section(study, data))
    sections += [_comparison_section(study), _codes_section(study), _settings_section(study)]
    return column(*sections, width=_WIDTH)


def _div(text: str, **kwargs: Any) -> Any:
    from bokeh.models import Div

    return Div(text=text, width=kwargs.pop("width", _WIDTH), **kwargs)


_STYLE = ("font-family: system-ui, sans-serif; font-size: 14px; line-height: 1.45; "
          "color: #222;")


def _heading(title: str, explanation: str = "") -> Any:
    return _div(f"<div style='{_STYLE}'><h2 style='margin: 18px 0 4px 0; font-size: 20px'>"
                f"{html.escape(title)}</h2><p style='margin: 0'>{explanation}</p></div>")


def _header(study: Any, data: dict) -> Any:
    """The title, what was studied, and how to use the page."""
    from ._formatting import _model_sentence

    nets, settings = study.networks, study.settings
    groups = ""
    if study.groups:
        sizes = nets.units[settings["by"]].value_counts()
        groups = (" Groups of <b>" + html.escape(str(settings["by"])) + "</b>: "
                  + ", ".join(f"<span style='color:{data['colors'][g]}'>&#9679;</span> "
                              f"{html.escape(str(g))} ({sizes.get(g, 0)} units)"
                              for g in study.groups) + ".")
    lines = (" Click a connection of the network to read the lines of talk behind it."
             if "lines" in data else "")
    return _div(
        f"<div style='{_STYLE}'><h1 style='margin: 4px 0 6px 0; font-size: 26px'>drem study"
        f"</h1><p style='margin: 0 0 6px 0'>{len(study.data)} coded lines, "
        f"{len(nets.codes)} codes ({html.escape(', '.join(map(str, nets.codes)))}); one network "
        f"per {html.escape(' and '.join(map(str, nets.unit_columns)))}: {len(nets)} units."
        f"{groups} Networks: {html.escape(_model_sentence(nets.settings))}.</p>"
        "<p style='margin: 0; color: #555'>Each point is a unit, placed by its network. Hover "
        "a point to see whose it is; click it (or a group's mean, the large ringed point) to "
        f"draw its network on the right, in the same space.{lines} The tools beside each "
        "figure pan, zoom and save it as a PNG.</p></div>")


def _figure(title: str, width: int, height: int, **kwargs: Any) -> Any:
    from bokeh.plotting import figure

    fig = figure(title=title, width=width, height=height, toolbar_location="right",
                 tools="pan,wheel_zoom,box_zoom,reset,save", **kwargs)
    fig.title.text_font_size = "14px"
    fig.grid.grid_line_color = "#eeeeee"
    return fig


def _axis_titles(fig: Any, study: Any, loadings: int) -> None:
    space = study.projection
    fig.xaxis.axis_label = axis_label(space, 0, loadings)
    if len(space.names) > 1:
        fig.yaxis.axis_label = axis_label(space, 1, loadings)


def _projection_section(study: Any, data: dict) -> tuple[Any, Any, Any]:
    """The units coloured by group, with hover; the group means with their
    confidence boxes."""
    from bokeh.models import ColumnDataSource, HoverTool, Span, TapTool

    nets = study.networks
    fig = _figure("Units in the projection (click one to draw its network)", _PANEL + 40,
                  _PANEL, match_aspect=False)
    _axis_titles(fig, study, 1)
    columns = {f"u{j}": nets.units[c].astype(str).to_numpy()
               for j, c in enumerate(nets.units.columns)}
    units = ColumnDataSource({"x": data["x"], "y": data["y"], "color": data["unit_color"],
                              "label": data["labels"],
                              "group": data["group_of"] or [""] * len(nets), **columns},
                             name="units_source")
    renderer = fig.scatter("x", "y", source=units, size=9, fill_color="color",
                           line_color="color", fill_alpha=0.6, line_alpha=0.9,
                           nonselection_fill_alpha=0.25, nonselection_line_alpha=0.3,
                           selection_fill_alpha=1.0, selection_line_color="black",
                           name="units")
    fig.add_layout(Span(location=0, dimension="width", line_color="#cccccc"))
    fig.add_layout(Span(location=0, dimension="height", line_color="#cccccc"))
    tooltips = [(str(c), f"@u{j}") for j, c in enumerate(nets.units.columns)]
    tooltips += [(name, f"@{axis}{{0.000}}") for name, axis in
                 zip(study.projection.names[:2], ("x", "y"))]
    fig.add_tools(HoverTool(renderers=[renderer], tooltips=tooltips, name="unit_hover"))
    means = ColumnDataSource({"x": [], "y": [], "color": [], "group": [], "n": []},
                             name="means_source")
    renderers = [renderer]
    for g in data["groups"]:
        mean = data["means"][g]
        box = mean["box"]
        if np.all(np.isfinite(box)):
            fig.quad(left=box[0, 0], right=box[0, 1], bottom=box[1, 0], top=box[1, 1],
                     fill_color=data["colors"][g], fill_alpha=0.25,
                     line_color=data["colors"][g], line_width=1.5,
                     legend_label=f"{g} (n={mean['n']})")
        else:
            fig.scatter([], [], color=data["colors"][g], legend_label=f"{g} (n={mean['n']})")
    if data["groups"]:
        means.data = {"x": [data["means"][g]["x"] for g in data["groups"]],
                      "y": [data["means"][g]["y"] for g in data["groups"]],
                      "color": [data["colors"][g] for g in data["groups"]],
                      "group": [str(g) for g in data["groups"]],
                      "n": [data["means"][g]["n"] for g in data["groups"]]}
        mean_renderer = fig.scatter("x", "y", source=means, size=16, fill_color="color",
                                    line_color="black", line_width=2, name="means",
                                    nonselection_fill_alpha=0.8, selection_line_width=3)
        fig.add_tools(HoverTool(renderers=[mean_renderer], name="mean_hover",
                                tooltips=[("group mean", "@group"), ("units", "@n")]))
        renderers.append(mean_renderer)
        fig.legend.location = "top_left"
        fig.legend.title = f"{study.settings['by']}: means, {study.conf_level:.0%} CI"
        fig.legend.click_policy = "none"
    fig.add_tools(TapTool(renderers=renderers))
    return fig, units, means


# Draws a network (a row of weights, one per connection) on the node positions:
# the edges with a weight, as wide and dark as it is against the network's
# strongest, and the nodes as large as their code's share of the weight.
_DRAW_NETWORK = """
function draw_network(w, color, point, centroid, title) {
  const k = pairs_a.length, n_codes = nodes_x.length;
  let strongest = 0, total = 0;
  for (let j = 0; j < k; j++) { strongest = Math.max(strongest, Math.abs(w[j])); total += Math.abs(w[j]); }
  const e = {x0: [], y0: [], x1: [], y1: [], width: [], alpha: [], color: [], name: [], weight: [], k: []};
  for (let j = 0; j < k; j++) {
    // A self-connection of directed networks has no edge (it weighs in its node).
    if (w[j] == 0 || pairs_a[j] == pairs_b[j]) continue;
    const a = pairs_a[j], b = pairs_b[j], s = Math.abs(w[j]) / strongest;
    e.x0.push(nodes_x[a]); e.y0.push(nodes_y[a]); e.x1.push(nodes_x[b]); e.y1.push(nodes_y[b]);
    e.width.push(1 + EDGE * s); e.alpha.push(0.2 + 0.7 * s); e.color.push(color);
    e.name.push(connections[j]); e.weight.push(w[j]); e.k.push(j);
  }
  edges.data = e;
  edges.selected.indices = [];
  const share = new Array(n_codes).fill(0);
  for (let j = 0; j < k; j++) { share[pairs_a[j]] += Math.abs(w[j]); share[pairs_b[j]] += Math.abs(w[j]); }
  const size = share.map(s => 10 + 26 * (total > 0 ? s / (2 * total) : 0) * Math.sqrt(n_codes));
  node_source.data = {...node_source.data, size: size};
  marks.data = {x: [point[0], centroid[0]], y: [point[1], centroid[1]], color: [color, color],
                marker: ["circle", "x"], what: ["point", "centroid of the network"]};
  caption.text = title;
}
"""

_ON_UNIT = _DRAW_NETWORK + """
const i = units.selected.indices[0];
if (i === undefined) return;
means.selected.indices = [];
const k = pairs_a.length;
const w = Array.from(weights.data.w.slice(i * k, (i + 1) * k));
state.data = {kind: ["unit"], index: [i]};
draw_network(w, units.data.color[i], [units.data.x[i], units.data.y[i]],
             [units.data.cx[i], units.data.cy[i]],
             "<b>Network of unit " + units.data.label[i] + "</b>" +
             (units.data.group[i] ? " (" + units.data.group[i] + ")" : "") +
             "<br><span style='color:#555'>edges as wide as their weight against its strongest; " +
             "the dot is the unit's point, the cross its network's centroid" +
             (has_lines ? "; click an edge to list its lines of talk" : "") + "</span>");
"""

_ON_MEAN = _DRAW_NETWORK + """
const g = means.selected.indices[0];
if (g === undefined) return;
units.selected.indices = [];
state.data = {kind: ["mean"], index: [g]};
draw_network(Array.from(group_networks.data.w.slice(g * pairs_a.length, (g + 1) * pairs_a.length)),
             means.data.color[g], [means.data.x[g], means.data.y[g]],
             [means.data.cx[g], means.data.cy[g]],
             "<b>Mean network of " + means.data.group[g] + "</b> (" + means.data.n[g] +
             " units)<br><span style='color:#555'>edges as wide as their weight against its " +
             "strongest; the dot is the group's mean point, the cross its network's centroid</span>");
"""


_ON_OPEN = _DRAW_NETWORK + """
const k = pairs_a.length, n = units.data.x.length, w = new Array(k).fill(0);
for (let i = 0; i < n; i++) for (let j = 0; j < k; j++) w[j] += weights.data.w[i * k + j] / n;
let cx = 0, cy = 0;
for (let i = 0; i < n; i++) { cx += units.data.cx[i] / n; cy += units.data.cy[i] / n; }
state.data = {kind: ["all"], index: [0]};
draw_network(w, "#555555", [0, 0], [cx, cy],
             "<b>Mean network of all " + n + " units</b><br><span style='color:#555'>click a " +
             "unit or a group mean on the left to draw its network here</span>");
"""


def _network_section(study: Any, data: dict) -> tuple[Any, dict]:
    """The network of the unit (or group mean) clicked, in the projection's space:
    its edges, the code nodes, the unit's point and its network's centroid."""
    from bokeh.layouts import column
    from bokeh.models import ColumnDataSource, HoverTool, LabelSet, TapTool

    nodes = data["nodes"]
    fig = _figure("", _PANEL, _PANEL - 40, match_aspect=True)
    _axis_titles(fig, study, 0)
    edges = ColumnDataSource({"x0": [], "y0": [], "x1": [], "y1": [], "width": [], "alpha": [],
                              "color": [], "name": [], "weight": [], "k": []},
                             name="edges_source")
    edge_renderer = fig.segment("x0", "y0", "x1", "y1", source=edges, line_width="width",
                                line_alpha="alpha", line_color="color", name="edges",
                                selection_line_color="black", nonselection_line_alpha="alpha",
                                hover_line_color="black")
    fig.add_tools(HoverTool(renderers=[edge_renderer], name="edge_hover", line_policy="interp",
                            tooltips=[("connection", "@name"),
                                      ("weight (normalised)", "@weight{0.000}")]))
    fig.add_tools(TapTool(renderers=[edge_renderer]))
    node_source = ColumnDataSource({"x": nodes[:, 0], "y": nodes[:, 1], "code": data["codes"],
                                    "label": data["node_labels"],
                                    "size": np.full(len(nodes), 12.0)}, name="nodes_source")
    fig.scatter("x", "y", source=node_source, size="size", fill_color="white",
                line_color="#333333", line_width=1.5, name="nodes")
    fig.add_layout(LabelSet(x="x", y="y", text="label", source=node_source, x_offset=8,
                            y_offset=6, text_font_size="13px", text_color="#222222"))
    marks = ColumnDataSource({"x": [], "y": [], "color": [], "marker": [], "what": []},
                             name="marks_source")
    fig.scatter("x", "y", source=marks, marker="marker", size=14, fill_color="color",
                line_color="black", line_width=2, name="marks")
    caption = _div("<b>Click a unit or a group mean on the left to draw its network here.</b>",
                   width=_PANEL, name="network_caption")
    # What is drawn: a unit's network or a group's mean, and which.
    state = ColumnDataSource({"kind": [], "index": []}, name="state_source")
    parts = {"edges": edges, "node_source": node_source, "marks": marks, "caption": caption,
             "state": state}
    return column(caption, fig), parts


def _js_arguments(data: dict, parts: dict) -> dict:
    pairs = data["pairs"]
    return {"pairs_a": pairs[0].astype(np.int32), "pairs_b": pairs[1].astype(np.int32),
            "nodes_x": data["nodes"][:, 0], "nodes_y": data["nodes"][:, 1],
            "connections": data["connections"], "EDGE": _EDGE,
            "has_lines": "lines" in data, **{k: parts[k] for k in
                                             ("edges", "node_source", "marks", "caption")}}


def _link_selection(units: Any, means: Any, data: dict, parts: dict, document: Any) -> None:
    """A click on a unit or a group mean draws its network; on opening, the page
    draws the units' mean network."""
    from bokeh.events import DocumentReady
    from bokeh.models import ColumnDataSource, CustomJS

    groups = data["groups"]
    units.data.update({"cx": data["cx"], "cy": data["cy"]})
    means.data.update({"cx": [float(data["means"][g]["centroid"][0]) for g in groups],
                       "cy": [float(data["means"][g]["centroid"][1]) for g in groups]})
    # One flat array per source, unit after unit (group after group).
    weights = ColumnDataSource({"w": data["weights"].astype(np.float32).ravel()},
                               name="weights_source")
    group_networks = ColumnDataSource({"w": np.concatenate(
        [data["means"][g]["network"] for g in groups] or [np.zeros(0)]).astype(np.float32)},
        name="group_networks_source")
    arguments = {**_js_arguments(data, parts), "units": units, "means": means,
                 "weights": weights, "group_networks": group_networks, "state": parts["state"]}
    units.selected.js_on_change("indices", CustomJS(args=arguments, code=_ON_UNIT))
    means.selected.js_on_change("indices", CustomJS(args=arguments, code=_ON_MEAN))
    document.js_on_event(DocumentReady, CustomJS(args=arguments, code=_ON_OPEN))


# Lists the lines behind the connection clicked, of the unit drawn.
_ON_EDGE = """
const e = edges.selected.indices[0];
if (e === undefined || state.data.kind[0] !== "unit") {
  if (e !== undefined) lines_caption.text = "<b>Lines of talk are listed for a unit's network, " +
      "not a group's mean: click a unit first.</b>";
  return;
}
const u = state.data.index[0], k = edges.data.k[e];
const rows = {line: [], contribution: [], window: [], text: [], codes: []};
for (const c of place_columns) rows[c] = [];
const window_start = starts_of(window_count);
let sum = 0;
for (let r = unit_offsets[u]; r < unit_offsets[u + 1]; r++) {
  if (entry_connection[r] !== k) continue;
  const l = entry_line[r];
  rows.line.push(r);
  rows.contribution.push(contribution[r]); sum += contribution[r];
  rows.text.push(text.data.text[l]); rows.codes.push(text.data.codes[l]);
  for (const c of place_columns) rows[c].push(text.data[c][l]);
  const ws = [];
  for (let p = window_start[r]; p < window_start[r] + window_count[r]; p++) ws.push(describe(partners[p]));
  rows.window.push(ws.join(", "));
}
lines.data = rows;
lines.selected.indices = [];
window_lines.data = {place: [], text: [], codes: []};
lines_caption.text = "<b>" + rows.line.length + " line(s) of unit " + units.data.label[u] +
  " behind " + connections[k] + "</b>: their contributions add up to " + sum.toFixed(3) +
  " (its weight before normalising)" + (has_window ? ". Click a line to see the lines of its " +
  "window it connected to." : ".");
function describe(l) {
  return place ? text.data[place][l] : "line " + (l + 1);
}
"""

# Where each row's window lines start among the partners: the running sum of
# their counts, computed once per page.
_STARTS = """
function starts_of(counts) {
  if (window.drem_window_starts === undefined) {
    const starts = new Int32Array(counts.length);
    for (let r = 1; r < counts.length; r++) starts[r] = starts[r - 1] + counts[r - 1];
    window.drem_window_starts = starts;
  }
  return window.drem_window_starts;
}
"""

_ON_LINE = """
const r = lines.selected.indices[0];
if (r === undefined) return;
const window_start = starts_of(window_count);
const entry = lines.data.line[r];
const rows = {place: [], text: [], codes: []};
for (let p = window_start[entry]; p < window_start[entry] + window_count[entry]; p++) {
  const l = partners[p];
  rows.place.push(place ? text.data[place][l] : "line " + (l + 1));
  rows.text.push(text.data.text[l]); rows.codes.push(text.data.codes[l]);
}
window_lines.data = rows;
"""


def _lines_section(study: Any, data: dict, parts: dict) -> Any:
    """The lines of talk behind the connection clicked: their words and
    contributions, and for the line clicked the lines of its window."""
    from bokeh.layouts import column, row
    from bokeh.models import (ColumnDataSource, CustomJS, DataTable, HTMLTemplateFormatter,
                              NumberFormatter, TableColumn)

    talk = data["lines"]
    text = ColumnDataSource({"text": talk["text"], "codes": talk["codes"],
                             **talk["columns"]}, name="text_source")
    place_columns = list(talk["columns"])
    lines = ColumnDataSource({"line": [], "contribution": [], "window": [], "text": [],
                              "codes": [], **{c: [] for c in place_columns}},
                             name="lines_source")
    wrapped = HTMLTemplateFormatter(template="<div style='white-space: normal; "
                                             "line-height: 1.3'><%- value %></div>")
    columns = [TableColumn(field=c, title=c, width=90) for c in place_columns]
    columns += [TableColumn(field="text", title="line of talk", width=420, formatter=wrapped),
                TableColumn(field="codes", title="codes", width=160, formatter=wrapped),
                TableColumn(field="contribution", title="contribution", width=90,
                            formatter=NumberFormatter(format="0.000"))]
    if talk["has_window"]:
        columns.append(TableColumn(field="window", title=f"window ({talk['place'] or 'line'})",
                                   width=110))
    table = DataTable(source=lines, columns=columns, width=_WIDTH - 420, height=360,
                      row_height=60, index_position=None, reorderable=False, name="lines_table")
    window_lines = ColumnDataSource({"place": [], "text": [], "codes": []},
                                    name="window_lines_source")
    window_table = DataTable(source=window_lines, columns=[
        TableColumn(field="place", title=talk["place"] or "line", width=60),
        TableColumn(field="text", title="the talk it connected to", width=260,
                    formatter=wrapped),
        TableColumn(field="codes", title="codes", width=90, formatter=wrapped)],
        width=400, height=360, row_height=60, index_position=None, reorderable=False,
        name="window_table")
    caption = _div("Click a unit, then one of its connections, to list the lines of talk "
                   "behind it.", name="lines_caption")
    arguments = {"edges": parts["edges"], "state": parts["state"], "units": parts["units"],
                 "lines": lines, "window_lines": window_lines, "text": text,
                 "lines_caption": caption, "place_columns": place_columns,
                 "place": talk["place"], "connections": data["connections"],
                 "unit_offsets": talk["unit_offsets"], "entry_connection": talk["connection"],
                 "entry_line": talk["line"], "contribution": talk["contribution"],
                 "window_count": talk["window_count"],
                 "partners": talk["partners"], "has_window": talk["has_window"]}
    parts["edges"].selected.js_on_change("indices",
                                         CustomJS(args=arguments, code=_STARTS + _ON_EDGE))
    lines.selected.js_on_change("indices", CustomJS(args=arguments, code=_STARTS + _ON_LINE))
    heading = _heading("Lines of talk",
                       "The lines of the unit whose values make up the connection clicked, "
                       "in the order they were read, each with its contribution.")
    return column(heading, caption, row(table, window_table))


def _network_figure(study: Any, data: dict, weights: np.ndarray, colors: Any, title: str,
                    scale: float, point: Any = None) -> Any:
    """A static network on the node positions: its `_TOP` strongest edges."""
    from bokeh.models import ColumnDataSource, HoverTool, LabelSet

    nodes, pairs = data["nodes"], data["pairs"]
    fig = _figure(title, _SMALL, _SMALL, match_aspect=True)
    strongest = np.argsort(-np.abs(weights), kind="stable")[:_TOP]
    strongest = strongest[weights[strongest] != 0]
    edge_color = [colors(w) for w in weights[strongest]]
    share = np.abs(weights[strongest]) / scale
    edges = ColumnDataSource({
        "x0": nodes[pairs[0, strongest], 0], "y0": nodes[pairs[0, strongest], 1],
        "x1": nodes[pairs[1, strongest], 0], "y1": nodes[pairs[1, strongest], 1],
        "width": 1 + _EDGE * share, "alpha": 0.2 + 0.7 * share, "color": edge_color,
        "name": [data["connections"][k] for k in strongest], "weight": weights[strongest]})
    renderer = fig.segment("x0", "y0", "x1", "y1", source=edges, line_width="width",
                           line_alpha="alpha", line_color="color")
    fig.add_tools(HoverTool(renderers=[renderer], line_policy="interp",
                            tooltips=[("connection", "@name"), ("weight", "@weight{+0.000}")]))
    node_source = ColumnDataSource({"x": nodes[:, 0], "y": nodes[:, 1],
                                    "label": data["node_labels"]})
    fig.scatter("x", "y", source=node_source, size=11, fill_color="white", line_color="#333333")
    fig.add_layout(LabelSet(x="x", y="y", text="label", source=node_source, x_offset=6,
                            y_offset=5, text_font_size="12px"))
    if point is not None:
        fig.scatter([point[0]], [point[1]], size=12, fill_color=point[2], line_color="black")
    fig.xaxis.axis_label = study.projection.names[0]
    fig.yaxis.axis_label = study.projection.names[min(1, len(study.projection.names) - 1)]
    return fig


def _mean_networks_section(study: Any, data: dict) -> Any:
    """Each group's mean network (or all units') and two groups' difference, on
    one scale, in the projection's space."""
    from bokeh.layouts import column, row

    groups = data["groups"][:_GROUP_PANELS]
    if groups:
        means = {g: data["means"][g]["network"] for g in groups}
    else:
        means = {"all units": data["weights"].mean(axis=0)}
    scale = max(float(np.abs(m).max(initial=0.0)) for m in means.values()) or 1.0
    figures = []
    for g, mean in means.items():
        color = data["colors"].get(g, PALETTE[0])
        point = (data["means"][g]["x"], data["means"][g]["y"], color) if groups else None
        figures.append(_network_figure(study, data, mean, lambda w, c=color: c,
                                       f"{g}: mean network", scale, point))
    if len(data["groups"]) == 2:
        a, b = data["groups"]
        diff = data["means"][b]["network"] - data["means"][a]["network"]
        colors = data["colors"]
        figures.append(_network_figure(
            study, data, diff, lambda w: colors[b] if w > 0 else colors[a],
            f"{b} − {a}: edges in the colour of the stronger group",
            float(np.abs(diff).max(initial=0.0)) or 1.0))
    rows = [row(*figures[i:i + 3]) for i in range(0, len(figures), 3)]
    return column(_heading(
        "Mean networks" if groups else "Mean network",
        f"The {_TOP} strongest connections of each group's mean network (of the normalised "
        "networks) on one scale, with the group's mean point; the difference shows why the "
        "groups lie apart: each edge pulls towards the codes on its group's side."
        if groups else f"The {_TOP} strongest connections of the units' mean network."),
        *rows)


def _paths_section(study: Any, data: dict) -> Any:
    """Each group's mean path over the step column: its fitted curve, its points
    (hover for the step) and a few steps labelled."""
    from bokeh.layouts import column, row
    from bokeh.models import ColumnDataSource, HoverTool, LabelSet

    found = study.paths
    step = str(found.step)
    fig = _figure(f"Each group's mean path over {step}", _PANEL + 40, _PANEL - 80)
    fig.xaxis.axis_label = axis_label(study.projection, 0, 1)
    fig.yaxis.axis_label = axis_label(study.projection, 1, 1)
    fitted = found.fitted(200)
    colors = _group_colors(found.groups) if not data["colors"] else data["colors"]
    hovered = []
    for group in found.groups:
        color = colors.get(group, PALETTE[0])
        key = group if isinstance(group, tuple) else (group,)
        rows = np.ones(len(fitted), dtype=bool)
        point_rows = np.ones(len(found.points), dtype=bool)
        for column_name, value in zip(found.by, key):
            rows &= (fitted[column_name] == value).to_numpy()
            point_rows &= (found.points[column_name] == value).to_numpy()
        curve = fitted[rows]
        name = " / ".join(map(str, key))
        fig.line(curve[found.names[0]], curve[found.names[1]], line_color=color,
                 line_width=3, legend_label=f"{name} path")
        points = found.points[point_rows]
        source = ColumnDataSource({"x": points[found.names[0]], "y": points[found.names[1]],
                                   "step": points[found.step].astype(str),
                                   "units": points["n_units"], "group": [name] * len(points)})
        hovered.append(fig.scatter("x", "y", source=source, size=6, color=color, alpha=0.5))
        labelled = _labelled_steps(len(points))
        labels = ColumnDataSource({"x": points[found.names[0]].to_numpy()[labelled],
                                   "y": points[found.names[1]].to_numpy()[labelled],
                                   "text": [f"{step} {points[found.step].iloc[i]}" if k == 0
                                            else str(points[found.step].iloc[i])
                                            for k, i in enumerate(labelled)]})
        fig.add_layout(LabelSet(x="x", y="y", text="text", source=labels, x_offset=5,
                                y_offset=4, text_font_size="12px", text_color=color,
                                text_font_style="bold"))
    fig.add_tools(HoverTool(renderers=hovered, tooltips=[("group", "@group"), (step, "@step"),
                                                         ("units so far", "@units"),
                                                         ("position", "(@x{0.000}, @y{0.000})")]))
    fig.legend.location = "top_left"
    notes = _div(f"<div style='{_STYLE}'>{_paths_text(study)}</div>", width=_WIDTH - _PANEL - 60)
    return column(_heading(
        "Paths", f"After every {html.escape(step)}, each unit's network of its lines so far, "
        "placed in the projection; a group's point is the mean of its units that have spoken, "
        "and its path a curve fitted to those points."), row(fig, notes))


def _labelled_steps(count: int, labels: int = 4) -> list[int]:
    """The first and last step and a few evenly between."""
    if count <= labels:
        return list(range(count))
    return sorted(set(np.linspace(0, count - 1, labels).round().astype(int).tolist()))


def _paths_text(study: Any) -> str:
    from ._formatting import _study_paths

    lines = _study_paths(study)
    return "<br>".join(html.escape(line.strip()) for line in lines)


def _table(frame: pd.DataFrame, name: str, width: int = _WIDTH, most_rows: int = 14) -> Any:
    """A sortable table of a DataFrame: its index as the first column."""
    from bokeh.models import (ColumnDataSource, DataTable, NumberFormatter, ScientificFormatter,
                              StringFormatter, TableColumn)

    frame = frame.reset_index()
    columns, source = [], {}
    for j, column in enumerate(frame.columns):
        values = frame[column]
        field = f"c{j}"
        if pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values):
            source[field] = values.to_numpy(dtype=np.float64)
            if str(column).startswith("p_"):    # p-values: tiny ones as 1.7e-14
                formatter = ScientificFormatter(precision=3, power_limit_low=-4)
            else:
                formatter = NumberFormatter(format="0" if pd.api.types.is_integer_dtype(values)
                                            or str(column) in ("n1", "n2", "U") else "0.0000")
        else:
            source[field] = values.astype(str).to_numpy()
            formatter = StringFormatter()
        columns.append(TableColumn(field=field, title=str(column), formatter=formatter,
                                   width=(190 if j == 0 else 80) * (1 + 3 * (name == "settings_table"
                                                                          and j == 1))))
    rows = min(max(len(frame), 1), most_rows)
    return DataTable(source=ColumnDataSource(source), columns=columns, width=width,
                     height=40 + 26 * rows, row_height=26, index_position=None,
                     sortable=True, reorderable=False, name=name)


def _comparison_section(study: Any) -> Any:
    """The groups compared on the axes and on the connections (sortable tables)."""
    from bokeh.layouts import column

    if study.on_axes is None:
        return _heading("Comparison", "No groups were compared: run the study with by=... "
                        "(the command's --by) to compare them.")
    groups = study.groups
    if len(groups) == 2:
        pairs = (f"Group 1 is {html.escape(str(groups[0]))}, group 2 "
                 f"{html.escape(str(groups[1]))}")
    else:
        pairs = (f"Every pair of the {len(groups)} groups, group 1 and group 2 of each named in "
                 "its row (p_t_holm, p_U_holm: Holm's adjustment over the pairs of each axis or "
                 "connection)")
    explanation = (f"{pairs}: means with {study.conf_level:.0%} confidence intervals, Welch's "
                   "t-test (t, df, p_t, Cohen's d) and the Wilcoxon rank-sum test (U, p_U, "
                   "rank-biserial effect r). Click a column's title to sort by it.")
    return column(_heading("Comparison on the axes", explanation),
                  _table(_named_rows(study.on_axes, "axis"), "axes_table"),
                  _heading("Comparison on the connections",
                           "The same tests on every connection of the normalised networks."),
                  _table(_named_rows(study.on_connections, "connection").sort_values("p_t"),
                         "connections_table"))


def _named_rows(table: pd.DataFrame, what: str) -> pd.DataFrame:
    """A comparison with its rows' labels named: "axis" (or "connection"), after
    the pair of groups where there are several pairs."""
    if isinstance(table.index, pd.MultiIndex):
        return table.rename_axis([*table.index.names[:-1], what])
    return table.rename_axis(what)


def _codes_section(study: Any) -> Any:
    """Nested and duplicate codes."""
    from bokeh.layouts import column, row

    nested = study.nested
    found = []
    if len(nested.pairs):
        found.append(_table(nested.pairs.set_index("sub"), "nested_table", width=_WIDTH // 2))
    if len(nested.duplicates):
        found.append(_table(nested.duplicates.set_index("code1"), "duplicates_table",
                            width=_WIDTH // 2 - 20))
    explanation = ("A code is nested under another when nearly all of its lines also carry the "
                   "other (containment: the share that do); duplicates are coded on exactly the "
                   "same lines.")
    if not found:
        explanation += " None were found."
    heading = _heading("Nested and duplicate codes", explanation)
    return column(heading, row(*found)) if found else column(heading)


def _settings_section(study: Any) -> Any:
    """The settings and versions that produced the study, and how to run it again."""
    settings = {f"{name}": repr(value) for name, value in study.settings.items()}
    settings.update({f"version of {name}": value for name, value in study.versions.items()})
    settings["written"] = time.strftime("%Y-%m-%d %H:%M")
    frame = pd.DataFrame({"value": list(settings.values())},
                         index=pd.Index(list(settings), name="setting"))
    call = "drem.study(data, " + ", ".join(f"{k}={v!r}" for k, v in study.settings.items()
                                           if v is not None) + ")"
    from bokeh.layouts import column

    return column(_heading("Settings", "What produced this study, to run it again: "
                           f"<code>{html.escape(call)}</code>"),
                  _table(frame, "settings_table", width=_WIDTH // 2 + 100, most_rows=len(frame)))
