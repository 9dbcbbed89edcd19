"""Text and HTML summaries of the analysis layer's results, as notebooks and
reports show them (``as_text()``, ``_repr_html_``).

Each result gets a list of (label, value) rows, written out once as text and
once as an HTML table; the functions read results by their attributes and
import none of their classes.
"""

from __future__ import annotations

import html
from typing import Any

import numpy as np

__all__ = ["networks_text", "networks_html", "projection_text", "projection_html",
           "paths_text", "paths_html", "study_text", "study_html", "rows_text", "rows_html",
           "share", "p_value"]

Rows = list[tuple[str, str]]


def share(value: float) -> str:
    """A share as a percentage, or 'n/a' where it is undefined."""
    return f"{value:.1%}" if np.isfinite(value) else "n/a"


def names(items: Any, limit: int = 6) -> str:
    """The first `limit` items joined, with how many more there are."""
    items = [str(item) for item in items]
    shown = ", ".join(items[:limit])
    return shown + (f", ... ({len(items)} in all)" if len(items) > limit else "")


def rows_text(title: str, rows: Rows) -> str:
    """A title line and aligned label: value lines."""
    width = max((len(label) for label, _ in rows), default=0)
    return "\n".join([title] + [f"  {label:<{width}}  {value}" for label, value in rows])


def rows_html(title: str, rows: Rows) -> str:
    """A title and a two-column table, everything escaped."""
    body = "".join(f"<tr><th style='text-align:left'>{html.escape(label)}</th>"
                   f"<td style='text-align:left'>{html.escape(value)}</td></tr>"
                   for label, value in rows)
    return f"<div><strong>{html.escape(title)}</strong><table>{body}</table></div>"


def _settings(settings: dict) -> str:
    parts = [f"model {settings.get('model')!r}"]
    if settings.get("model") != "ema":
        window = settings.get("window")
        parts.append("window: whole conversation" if window is None else f"window {window}")
    else:
        parts.append(f"alpha {settings.get('alpha')}")
    parts.append("binary codes" if settings.get("binary", True) else "weighted codes")
    if settings.get("directed"):
        parts.append("directed (ground > response)")
    elif settings.get("folded"):
        parts.append("folded from directed" + (", with self-connections"
                                               if settings.get("diagonal") else ""))
    if settings.get("normalized"):
        parts.append("normalized")
    return ", ".join(parts)


def _networks_rows(networks: Any, strongest: int = 3) -> Rows:
    values = networks.values
    extra = [c for c in networks.units.columns if c not in networks.unit_columns]
    rows = [("units", f"{len(values)} ({names(networks.unit_columns)})"),
            ("codes", f"{len(networks.codes)}: {names(networks.codes, 10)}"),
            ("connections", str(len(networks.connections))),
            ("settings", _settings(networks.settings))]
    if extra:
        rows.append(("unit table also holds", names(extra)))
    if len(values):
        empty = int(np.count_nonzero(~np.any(values != 0, axis=1)))
        mean = values.mean(axis=0)
        top = np.argsort(-mean, kind="stable")[:strongest]
        rows.append(("strongest mean connections",
                     ", ".join(f"{networks.connections[k]} {mean[k]:.3g}" for k in top)))
        if empty:
            rows.append(("units without connections", str(empty)))
    return rows


def networks_text(networks: Any) -> str:
    return rows_text("Networks", _networks_rows(networks))


def networks_html(networks: Any) -> str:
    return rows_html("Networks", _networks_rows(networks))


def _loadings(projection: Any, axis: int, count: int = 2) -> str:
    loadings = projection.strongest_loadings(axis, min(count, len(projection.axes)))
    return ", ".join(f"{weight:+.2f} {name}" for name, weight in loadings.items())


def _projection_rows(projection: Any) -> Rows:
    if projection.variable is not None:
        how = f"along the networks' change with {projection.variable!r}, then SVD across it"
    elif projection.by is None:
        how = "SVD of the centred networks"
    else:
        how = (f"from the {projection.groups[0]!r} mean to the {projection.groups[1]!r} mean "
               f"of {projection.by!r}, then SVD across it")
    rows = [("units", str(len(projection.coords))),
            ("axes", how + (", rows normalised first" if projection.normalize else ""))]
    rows += [(f"{name} ({share(projection.explained[j])})", _loadings(projection, j))
             for j, name in enumerate(projection.names)]
    return rows


def projection_text(projection: Any) -> str:
    return rows_text("Projection", _projection_rows(projection))


def projection_html(projection: Any) -> str:
    return rows_html("Projection", _projection_rows(projection))


def _paths_rows(paths: Any) -> Rows:
    steps = paths.points[paths.step]
    rows = [("groups", f"{len(paths.curves)} of {names(paths.by)}"),
            ("steps", f"{steps.nunique()} of {paths.step!r} ({steps.min()} to {steps.max()})"),
            ("axes", names(paths.names))]
    for group, curve in paths.curves.items():
        start, end = curve.points[0], curve.points[-1]
        rows.append((str(group), f"degree {curve.degree}, {len(curve.t)} points, from "
                                 f"({start[0]:+.3f}, {start[1]:+.3f}) to "
                                 f"({end[0]:+.3f}, {end[1]:+.3f})"))
    return rows


def paths_text(paths: Any) -> str:
    return rows_text("Paths", _paths_rows(paths))


def paths_html(paths: Any) -> str:
    return rows_html("Paths", _paths_rows(paths))


# ---------------------------------------------------------------------------
# A whole study (drem.Study.summary): one small function per section, each a
# list of lines, empty when the study has nothing for it.


def p_value(p: float) -> str:
    """A p-value as a report prints it."""
    if not np.isfinite(p):
        return "n/a"
    return "< 0.0001" if p < 1e-4 else f"{p:.4f}"


def _joined(items: list) -> str:
    """'a', 'a and b', 'a, b and c'."""
    items = [str(item) for item in items]
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _study_data(study: Any) -> list[str]:
    nets, settings = study.networks, study.settings
    data = study.data
    conversation = settings["conversation"]
    counts = f"{len(data)} coded lines"
    if conversation is not None:
        columns = list(conversation) if isinstance(conversation, (list, tuple)) else [conversation]
        count = len(data[columns].drop_duplicates()) if len(columns) > 1 else \
            data[columns[0]].nunique()
        counts += f", {count} conversations"
    out = [f"drem study: {counts}, {len(nets.codes)} codes ({', '.join(map(str, nets.codes))})"]
    units = f"Units: one network per {_joined(nets.unit_columns)}, {len(nets)} in all"
    if study.groups:
        by = settings["by"]
        sizes = nets.units[by].value_counts()
        units += ": " + _joined([f"{sizes.get(g, 0)} in {g}" for g in study.groups]) \
            + f" (by {by})"
    model = _model_sentence(nets.settings)
    return out + [units + ";", model + "."]


def _model_sentence(settings: dict) -> str:
    from ._models import MODELS

    sentence = MODELS[settings["model"]].describe(settings["window"], settings["alpha"])
    if settings.get("directed"):
        sentence += ", as ordered pairs 'ground > response' (directed)"
    return sentence


def _study_projection(study: Any) -> list[str]:
    space, nets = study.projection, study.networks
    if space.by is None:
        how = "SVD of the centred, normalised networks"
    else:
        how = (f"DIFF from the {space.groups[0]} to the {space.groups[1]} mean, then SVD "
               "across it")
    out = [f"Projection ({how}); distance correlation with the full "
           f"{len(nets.connections)}-connection space: {study.fidelity:.2f}"]
    for axis, name in enumerate(space.names):
        loadings = space.strongest_loadings(axis, min(2, len(space.axes)))
        out.append(f"  {name} ({share(space.explained[axis])}): "
                   + ", ".join(f"{w:+.2f} {k}" for k, w in loadings.items()))
    fit = space.node_fit
    out.append("  code positions fitted to the points (each network's centroid at its unit): "
               + ", ".join(f"{name} r {fit.loc[name, 'pearson']:.3f} (Spearman "
                           f"{fit.loc[name, 'spearman']:.3f})" for name in space.names))
    nodes = space.nodes
    side = max(1, min(2, len(nodes) // 2))
    for name in space.names:
        order = nodes[name].sort_values()
        high = [str(c) for c in order.index[::-1][:side]]
        low = [str(c) for c in order.index[:side]]
        out.append(f"    {name}: towards {_joined(high)} (+), {_joined(low)} (−)")
    return out


def _study_means(study: Any) -> list[str]:
    """Each group's mean on each axis with its confidence interval, a column a group."""
    if study.on_axes is None:
        return []
    from _drem import modeling

    space, by, groups = study.projection, study.settings["by"], study.groups
    column = space.units[by].to_numpy()
    intervals = {g: modeling.mean_ci(space.coords[column == g], conf_level=study.conf_level)
                 for g in groups}
    cells = {g: [f"{m:+.3f} [{low:+.3f}, {high:+.3f}]" for m, low, high in intervals[g]]
             for g in groups}
    name_width = max(len(str(n)) for n in space.names)
    width = max(26, *(len(str(g)) + 2 for g in groups))
    out = [f"Group means of {by} with {study.conf_level:.0%} confidence intervals",
           f"  {'':<{name_width}} " + "".join(f"{str(g):<{width}}" for g in groups).rstrip()]
    out += [f"  {name:<{name_width}} " + "".join(f"{cells[g][j]:<{width}}" for g in groups).rstrip()
            for j, name in enumerate(space.names)]
    fence = ", ".join(f"{g}: {n}" for g, n in study.outliers.items())
    out.append(f"  units outside the {study.iqr_factor} x IQR fence around their group's mean: "
               f"{fence}")
    return out


def _row_label(name: Any) -> str:
    """An axis or connection of a comparison; with several pairs of groups,
    "a vs b: name"."""
    if isinstance(name, tuple):
        first, second, what = name
        return f"{first} vs {second}: {what}"
    return str(name)


def _study_tests(study: Any) -> list[str]:
    if study.on_axes is None:
        return []
    table = study.on_axes
    holm = "p_t_holm" in table.columns
    width = max(17, *(len(_row_label(n)) for n in table.index))
    out = [f"Between groups{'':<{width - 15}}  Welch t      df      p(t)  Cohen's d  |  "
           "rank-sum U      p(U)  effect r" + ("  p(t) Holm" if holm else "")]
    out += [f"  {_row_label(name):<{width}} {r.t:+7.2f}  {r.df:6.1f}  {p_value(r.p_t):>8}  "
            f"{r.cohens_d:+9.2f}  |  {r.U:10.0f}  {p_value(r.p_U):>8}  {r.effect_r:+8.2f}"
            + (f"  {p_value(r.p_t_holm):>10}" if holm else "")
            for name, r in table.iterrows()]
    if holm:
        out.append("  (p(t) Holm: adjusted over the pairs of groups of each axis)")
    return out


def _study_connections(study: Any, count: int = 4) -> list[str]:
    if study.on_connections is None:
        return []
    table = study.on_connections
    top = table.dropna(subset=["p_t"]).nsmallest(count, "p_t")
    if top.empty:
        return ["Connections: no connection varies within the groups"]
    labels = [_row_label(k) for k in top.index]
    width = max(map(len, labels))
    pairs = [k[:2] if isinstance(k, tuple) else tuple(study.groups) for k in top.index]
    out = ["Connections that differ most (mean normalised weight, Welch t-test)"]
    out += [f"  {label:<{width}}  {g1} {r.mean1:.3f}  {g2} {r.mean2:.3f}  t {r.t:+6.2f}  "
            f"p {p_value(r.p_t)}  d {r.cohens_d:+.2f}"
            for label, (g1, g2), (_, r) in zip(labels, pairs, top.iterrows())]
    return out


def _study_paths(study: Any) -> list[str]:
    found = study.paths
    if found is None:
        return []
    steps = found.points[found.step]
    degrees = _joined([f"{found.curves[g].degree}" for g in found.groups])
    out = [f"Paths of the group means over {found.step} {steps.min()}-{steps.max()} "
           f"(polynomial degree {degrees}, chosen by cross-validation)"]
    compared = study.on_paths
    if compared is None:
        return out
    g1, g2 = study.groups
    lagged = compared["lagged"]  # one column per follower, one row per lag
    follower = lagged.min().idxmin()
    leader, lag = (g2 if follower == g1 else g1), lagged[follower].idxmin()
    best = compared["turn_lags"].best_lag  # g1 against g2: > 0 when g1 trails
    unit = str(found.step)
    lead = (f"{g2} leads {g1} by {best} steps of {unit}" if best > 0 else
            f"{g2} trails {g1} by {-best} steps of {unit}" if best < 0 else
            f"{g2} and {g1} are in step")
    span = float(steps.max() - steps.min())
    out += [f"  integrated distance between the two paths: {compared['distance']:.4f}",
            f"  lagged distance: {follower} following {leader} comes closest at lag {lag:.2f} "
            f"(about {lag * span:.0f} steps of {unit}),",
            f"    mean distance {lagged[follower][lag]:.4f} against "
            f"{lagged[follower].iloc[0]:.4f} at lag 0",
            f"  signed step lag sweep (±{study.max_step_lag} steps): {lead} (mean distance "
            f"{compared['turn_lags'].min_mean_distance:.4f})"]
    return out


def _study_codes(study: Any) -> list[str]:
    nested = study.nested
    lines = nested.cooccurrence
    out = ["Codes in the raw lines"]
    out += [f"  {r.sub} is nested under {r.parent} ({lines.loc[r.sub, r.sub]} lines, "
            f"{r.containment:.0%} of them with {r.parent})" for r in nested.pairs.itertuples()]
    out += [f"  {r.code1} and {r.code2} are duplicates (coded on exactly the same "
            f"{lines.loc[r.code1, r.code1]} lines)" for r in nested.duplicates.itertuples()]
    if len(out) == 1:
        out.append("  no nested or duplicate codes")
    return out


#: The sections of a study's summary, in order.
STUDY_SECTIONS = (_study_data, _study_projection, _study_means, _study_tests,
                  _study_connections, _study_paths, _study_codes)


def study_text(study: Any) -> str:
    sections = [section(study) for section in STUDY_SECTIONS]
    return "\n\n".join("\n".join(lines) for lines in sections if lines)


def _study_rows(study: Any) -> Rows:
    nets, settings = study.networks, study.settings
    rows = [("lines", str(len(study.data))),
            ("units", f"{len(nets)} ({names(nets.unit_columns)})"),
            ("codes", f"{len(nets.codes)}: {names(nets.codes, 10)}"),
            ("model", _model_sentence(nets.settings)),
            ("projection", ", ".join(f"{n} {share(e)}" for n, e in
                                     zip(study.projection.names, study.projection.explained)))]
    if study.on_axes is not None:
        rows.append((f"groups of {settings['by']}", names(study.groups)))
        rows += [(f"{name}: {study.groups[0]} vs {study.groups[1]}",
                  f"t {r.t:+.2f}, p {p_value(r.p_t)}") for name, r in study.on_axes.iterrows()]
    if study.paths is not None:
        rows.append(("paths", f"over {settings['step']!r}"))
    return rows


def study_html(study: Any) -> str:
    return rows_html("Study", _study_rows(study))
