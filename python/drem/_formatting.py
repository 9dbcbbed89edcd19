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
           "paths_text", "paths_html", "rows_text", "rows_html", "share"]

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
