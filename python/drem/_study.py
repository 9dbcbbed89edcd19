"""A whole study in one call: :func:`study` and :class:`Study`.

The steps are those of the analysis layer, in the order a study runs them
(:data:`STEPS`): the unit networks (:func:`accumulate`), the space they are
placed in (:func:`project`, unsupervised unless ``diff``), the groups compared
on its axes and on every normalised connection (:func:`compare`), the groups'
paths over a step column (:func:`paths`), and nested codes
(:func:`nested_codes`). Each step is one small function; :func:`run_study`
calls them in turn and tells a progress callback (the command line's bar) which
one is running.
"""

from __future__ import annotations

import platform
from collections.abc import Callable, Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _drem import modeling

from . import _formatting
from ._columns import column_list, listing, require_columns, require_frame
from ._comparison import compare
from ._nested import NestedCodes, nested_codes
from ._accumulate import accumulate
from ._networks import Networks
from ._paths import Paths, paths
from ._projection import Projection, project
from ._validation import ArgumentError, check_bool, check_column_name

__all__ = ["study", "Study", "run_study", "STEPS"]

#: What a study runs, in order, as progress reports name the steps.
STEPS = ("accumulating networks", "projecting", "comparing groups", "following paths",
         "finding nested codes")
#: Confidence level of the group means' intervals.
CONF_LEVEL = 0.95
#: Units beyond this many interquartile ranges from their group's mean are outliers.
IQR_FACTOR = 1.5
#: Lags tried when one path follows another, as shares of the time range.
CURVE_LAGS = np.linspace(0.0, 0.5, 26)
#: Steps either way in the sweep of whole-step lags between two paths.
MAX_STEP_LAG = 12
#: Above this many units the projection's fidelity is measured on a sample of them.
FIDELITY_UNITS = 2000


class Study:
    """A study of a coded table: its networks, space, comparisons, paths and
    nested codes, made by :func:`study`.

    Attributes
    ----------
    networks : Networks
        One network per unit (:func:`accumulate`), not normalised.
    projection : Projection
        The normalised networks in a space of ``dims`` axes (:func:`project`).
    on_axes : pandas.DataFrame or None
        The groups of ``by`` compared on every axis (:func:`compare`); None
        without ``by``.
    on_connections : pandas.DataFrame or None
        The groups compared on every connection of the normalised networks.
    paths : Paths or None
        Each group's path over ``step`` (:func:`paths`); None without ``step``.
    on_paths : dict or None
        Two groups' paths compared (:meth:`Paths.compare`: ``"distance"``,
        ``"lagged"``, ``"turn_lags"``); None without paths of two groups.
    nested : NestedCodes
        Nested and duplicate codes in the raw lines (:func:`nested_codes`).
    fidelity : float
        How well the projection keeps the distances between the units
        (:meth:`Projection.fidelity`; on 2,000 units drawn with a fixed seed
        when there are more).
    outliers : dict or None
        Each group's number of units farther than 1.5 interquartile ranges from
        its mean on some axis; None without ``by``.
    settings : dict
        The arguments of :func:`study` (``drem.study(data, **s.settings)`` runs
        it again).
    versions : dict
        The versions of drem, NumPy, pandas and Python that made it.
    data : pandas.DataFrame
        The table studied (not a copy), for the lines of talk behind a connection.
    """

    #: The study's fixed choices (see the module's constants), read by its summary.
    conf_level = CONF_LEVEL
    iqr_factor = IQR_FACTOR
    max_step_lag = MAX_STEP_LAG

    def __init__(self, *, data: pd.DataFrame, networks: Networks, projection: Projection,
                 on_axes: pd.DataFrame | None, on_connections: pd.DataFrame | None,
                 paths: Paths | None, on_paths: dict | None, nested: NestedCodes,
                 fidelity: float, outliers: dict | None, settings: dict[str, Any]) -> None:
        self.data = data
        self.networks = networks
        self.projection = projection
        self.on_axes = on_axes
        self.on_connections = on_connections
        self.paths = paths
        self.on_paths = on_paths
        self.nested = nested
        self.fidelity = fidelity
        self.outliers = outliers
        self.settings = dict(settings)
        self.versions = _versions()

    @property
    def groups(self) -> list:
        """The groups of ``by`` that were compared, in order (empty without ``by``)."""
        if self.on_axes is None:
            return []
        return list(self.on_axes.attrs["groups"])

    def __repr__(self) -> str:
        by = self.settings["by"]
        groups = "" if by is None else f", {len(self.groups)} groups of {by!r}"
        return (f"<Study: {len(self.data)} lines, {len(self.networks)} units{groups}, "
                f"{len(self.networks.codes)} codes, model {self.settings['model']!r}>")

    def summary(self) -> str:
        """The findings as a short text, one section per question.

        The data and units; the projection (its axes, their strongest loadings,
        how faithful it is, the code positions that explain the points); with
        ``by``, the groups' means with their confidence intervals, outliers,
        the tests on each axis and the connections that differ most; with
        ``step``, the paths; nested and duplicate codes.

        Returns
        -------
        str
        """
        return _formatting.study_text(self)

    def as_text(self) -> str:
        """The same as :meth:`summary`."""
        return self.summary()

    def _repr_html_(self) -> str:
        return _formatting.study_html(self)

    def figure(self, **kwargs: Any) -> Any:
        """The study in one matplotlib figure (needs ``pip install 'drem[plot]'``).

        The units in the projection with each group's mean network drawn in its
        space; each group's path over ``step`` (with ``step``); each group's
        mean network and, for two groups, their difference, all on one scale.

        Parameters
        ----------
        **kwargs
            Passed on to :func:`matplotlib.pyplot.figure` (``figsize``, ``dpi``).

        Returns
        -------
        matplotlib.figure.Figure
            Not shown; save it with ``savefig``.
        """
        from ._plot_study import study_figure

        return study_figure(self, **kwargs)

    def to_html(self, path: Any) -> Any:
        """Write the interactive report: one self-contained HTML file that opens
        offline in any browser (needs ``pip install 'drem[report]'``).

        Hover a unit to see whose it is, click it (or a group mean) to draw its
        network in the projection's space, click a connection to list the lines
        of talk behind it (with ``text``); the groups' mean networks and their
        difference, the paths, and sortable tables of the comparisons, nested
        codes and settings.

        Parameters
        ----------
        path : str or path-like
            The file to write.

        Returns
        -------
        pathlib.Path
            The file written.
        """
        from ._report import write_report

        return write_report(self, path)


def study(data: pd.DataFrame, codes: Sequence[Hashable], units: Any,
          conversation: Any = None, *, order: Hashable | None = None,
          by: Hashable | None = None, groups: Sequence[Any] | None = None,
          text: Hashable | None = None, step: Hashable | None = None,
          model: str = "response", window: int | None = 4, alpha: float = 0.3,
          binary: bool = True, directed: bool = False, dims: int = 2,
          diff: bool = False) -> Study:
    """Run a whole study of a coded table: networks, projection, comparisons,
    paths and nested codes.

    The steps, in order: :func:`accumulate` (one network per unit);
    :func:`project` (the normalised networks on ``dims`` axes: their largest
    directions of variation, so that comparing the groups on them is a test;
    ``diff=True`` fits the first axis to the difference of the groups' means
    instead); :func:`compare` (the groups of ``by`` on every axis and on every
    connection of the normalised networks); :func:`paths` (each group's path over
    ``step``); :func:`nested_codes`. The projection's fitted code positions
    (:attr:`Projection.nodes`) place every network in its space.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per line of talk; never modified.
    codes, units, conversation, order, model, window, alpha, binary, directed
        As for :func:`accumulate`.
    by : column name, optional
        A column constant within every unit whose groups are compared (a
        condition, say); needed for ``step`` and ``diff``.
    groups : sequence of values, optional
        The groups of ``by`` to compare, in order; default all its values, sorted
        (more than two are compared pair by pair, as :func:`compare` does).
    text : column name, optional
        The column holding each line's words: the report lists the lines of talk
        behind a unit's connection (:meth:`Networks.lines`).
    step : column name, optional
        A numeric column (a turn, a line number): each group's path over it.
    dims : int, default 2
        Number of axes.
    diff : bool, default False
        Fit the first axis to the difference of the two groups' means
        (``project(..., by=by)``): it shows their separation best, but decides
        it in advance, so its test is optimistic.

    Returns
    -------
    Study

    Raises
    ------
    KeyError
        A column not in ``data`` (naming the argument and listing the columns).
    ValueError
        As the steps raise; ``step`` or ``diff`` without ``by``; ``by`` not
        constant within units.

    Examples
    --------
    >>> import drem
    >>> from drem.data import load_coded_table
    >>> data = load_coded_table()
    >>> s = drem.study(data, ["Question", "Claim", "Evidence", "Challenge"],
    ...                ["conversation", "speaker"], "conversation", order="turn",
    ...                by="condition", step="turn", model="pooled")
    >>> s
    <Study: 1536 lines, 96 units, 2 groups of 'condition', 4 codes, model 'pooled'>
    >>> s.on_axes[["mean1", "mean2", "p_t"]].round(3)
          mean1  mean2    p_t
    SVD1  0.243 -0.243  0.000
    SVD2  0.008 -0.008  0.698
    >>> print(s.summary().splitlines()[0])
    drem study: 1536 coded lines, 32 conversations, 4 codes (Question, Claim, Evidence, Challenge)
    """
    return run_study(data, codes, units, conversation, order=order, by=by, groups=groups,
                     text=text, step=step, model=model, window=window, alpha=alpha,
                     binary=binary, directed=directed, dims=dims, diff=diff)


def run_study(data: pd.DataFrame, codes: Sequence[Hashable], units: Any,
              conversation: Any = None, *, progress: Callable[[str], None] | None = None,
              **options: Any) -> Study:
    """:func:`study`, telling ``progress`` the name of each step (:data:`STEPS`)
    as it starts."""
    settings = _settings(data, codes, units, conversation, **options)
    tell = progress or (lambda step: None)
    by, groups = settings["by"], settings["groups"]
    tell(STEPS[0])
    networks = accumulate(data, settings["codes"], settings["units"], settings["conversation"],
                          order=settings["order"], window=settings["window"],
                          model=settings["model"], alpha=settings["alpha"],
                          binary=settings["binary"], directed=settings["directed"])
    _require_groups_constant(data, networks, by)
    tell(STEPS[1])
    projection = _projection(networks, settings)
    fidelity = projection.fidelity(sample=FIDELITY_UNITS if len(networks) > FIDELITY_UNITS
                                   else None)
    tell(STEPS[2])
    on_axes = on_connections = outliers = None
    if by is not None:
        on_axes = compare(projection, by, groups, conf_level=CONF_LEVEL)
        on_connections = compare(networks.normalized(), by, on_axes.attrs["groups"],
                                 conf_level=CONF_LEVEL)
        outliers = _outliers(projection, by, on_axes.attrs["groups"])
    tell(STEPS[3])
    found_paths, on_paths = _paths(data, projection, settings, on_axes)
    tell(STEPS[4])
    nested = nested_codes(data, settings["codes"])
    return Study(data=data, networks=networks, projection=projection, on_axes=on_axes,
                 on_connections=on_connections, paths=found_paths, on_paths=on_paths,
                 nested=nested, fidelity=fidelity, outliers=outliers, settings=settings)


def _settings(data: Any, codes: Any, units: Any, conversation: Any, *, order: Any = None,
              by: Any = None, groups: Any = None, text: Any = None, step: Any = None,
              model: str = "response", window: Any = 4, alpha: Any = 0.3, binary: Any = True,
              directed: Any = False, dims: Any = 2, diff: Any = False) -> dict[str, Any]:
    """The arguments, checked where the steps do not check them themselves (the
    columns only the study reads, and how they go together), before any work."""
    require_frame("data", data)
    diff = check_bool("diff", diff)
    columns: dict[str, list] = {}
    for argument, name in (("by", by), ("text", text), ("step", step)):
        if name is not None:
            columns[argument] = [check_column_name(argument, name)]
    require_columns(data, columns)
    if by is None:
        for argument, given in (("step", step), ("diff", diff or None), ("groups", groups)):
            if given is not None:
                raise ArgumentError(f"{argument} needs by: the column whose groups "
                                    f"{'are followed' if argument == 'step' else 'are compared'}"
                                    f" (by='condition', say)")
    if text is not None and text in set(column_list("codes", codes)):
        raise ArgumentError(f"text column {text!r} is also a code: text is the column of each "
                            "line's words")
    return {"codes": list(codes) if isinstance(codes, (list, tuple)) else codes,
            "units": units, "conversation": conversation, "order": order, "by": by,
            "groups": None if groups is None else tuple(groups) if isinstance(groups, list)
            else groups, "text": text, "step": step, "model": model, "window": window,
            "alpha": alpha, "binary": binary, "directed": directed, "dims": dims, "diff": diff}


def _require_groups_constant(data: pd.DataFrame, networks: Networks, by: Any) -> None:
    """ArgumentError when `by` is a column of the data but not of the unit table:
    it varies within some unit, so units have no group."""
    if by is not None and by not in networks.units.columns:
        raise ArgumentError(
            f"by column {by!r} varies within units: every unit (a combination of "
            f"{listing(networks.unit_columns)}) must lie in one group; choose units "
            f"nested in the groups, or a by column constant within them")


def _projection(networks: Networks, settings: dict) -> Projection:
    if settings["diff"]:
        return project(networks, settings["dims"], by=settings["by"], groups=settings["groups"])
    return project(networks, settings["dims"])


def _outliers(projection: Projection, by: Hashable, groups: Sequence[Any]) -> dict:
    """Per group, its units farther than IQR_FACTOR interquartile ranges from the
    group's mean on some axis."""
    found = {}
    column = projection.units[by].to_numpy()
    for group in groups:
        points = projection.coords[column == group]
        if len(points) == 0:
            found[group] = 0
            continue
        fence = modeling.outlier_ci(points, iqr_factor=IQR_FACTOR)[:, 1]
        found[group] = int(np.any(np.abs(points - points.mean(axis=0)) > fence, axis=1).sum())
    return found


def _paths(data: pd.DataFrame, projection: Projection, settings: dict,
           on_axes: pd.DataFrame | None) -> tuple[Paths | None, dict | None]:
    """Each group's path over the step column, and two groups' paths compared."""
    if settings["step"] is None or len(projection.names) < 2:
        return None, None
    found = paths(data, projection, settings["by"], step=settings["step"])
    groups = list(on_axes.attrs["groups"]) if on_axes is not None else []
    if len(groups) != 2 or any(g not in found.curves for g in groups):
        return found, None
    return found, found.compare(*groups, lags=CURVE_LAGS, max_lag=MAX_STEP_LAG)


def _versions() -> dict[str, str]:
    from . import __version__

    return {"drem": __version__, "numpy": np.__version__, "pandas": pd.__version__,
            "python": platform.python_version()}
