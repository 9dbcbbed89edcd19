"""Unit networks placed in a low-dimensional space: :func:`project` and :class:`Projection`.

How the axes are found is a rotation: a small function that takes the
normalised rows and their scatter matrix and returns the axes and their
names. :func:`project` picks one by its arguments (:data:`ROTATIONS`); a new
kind of axis is one more function there.
"""

from __future__ import annotations

import functools
import warnings
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from _drem import normalization, trajectory

from . import _formatting
from ._columns import two_groups, unit_column
from ._networks import Networks
from ._threads import one_blas_thread
from ._nodes import centroid_weights, fit_nodes, node_fit
from ._validation import ArgumentError, check_bool, check_int, check_seed, describe

__all__ = ["project", "Projection", "ROTATIONS", "Moments", "Fitted", "fitted_axes",
           "checked_dims", "warn_empty_units", "numeric_variable"]

# Directions whose variance is below this share of the largest are taken for
# rounding noise when counting the directions in which the networks vary.
_RANK_TOLERANCE = 1e-10


class AxesView:
    """What every projection offers that needs only its axes, mean and fitted node
    positions: names and loadings, placing new networks, summaries. Subclasses
    hold ``networks``, ``axes``, ``mean``, ``explained``, ``names``,
    ``normalize``, ``coords`` and ``_node_array``."""

    networks: Any
    axes: np.ndarray
    mean: np.ndarray
    explained: np.ndarray
    names: list
    normalize: bool
    coords: Any
    _node_array: np.ndarray

    def __repr__(self) -> str:
        shares = ", ".join(f"{name} {share:.1%}" for name, share in zip(self.names, self.explained))
        return (f"<{type(self).__name__}: {len(self.coords)} units on {len(self.names)} axes "
                f"({shares})>")

    def as_text(self) -> str:
        """A short summary: the axes, their shares and strongest loadings.

        Returns
        -------
        str
        """
        return _formatting.projection_text(self)

    def _repr_html_(self) -> str:
        return _formatting.projection_html(self)

    @property
    def nodes(self) -> pd.DataFrame:
        """Code positions that explain the points: codes x axes.

        Drawn at these positions, a unit's network has its centroid (the mean of
        its connections' midpoints, weighted by the connection values that were
        projected: rows normalised when :attr:`normalize`, never centred) as near
        its point as the positions allow: they minimise the sum over the units
        of the squared distance between centroid and point (linear least
        squares over the units whose networks are not all zero). Where that
        does not fix them (a code that never occurs, say) the solution of least
        norm is taken: such a code sits at the origin. Computed once, on first
        use, in time linear in units x connections; pickled with the projection.

        Returns
        -------
        pandas.DataFrame
            Index: the code names; columns: the axis names.
        """
        return pd.DataFrame(self._node_array.copy(), index=pd.Index(self.networks.codes),
                            columns=pd.Index(self.names))

    def centroids_of(self, x: Networks | Any) -> np.ndarray:
        """The centroids of networks at the fitted :attr:`nodes`: the counterpart of
        :meth:`transform` for drawing new or running networks with their nodes.

        Parameters
        ----------
        x : Networks or array_like
            Networks of the same connections, shape (n, connections) or
            (connections,).

        Returns
        -------
        numpy.ndarray
            Shape (n, dims), or (dims,) for one network; NaN for a network
            that is all zero.
        """
        values = self._network_rows(x, "centroids_of")
        rows = np.atleast_2d(values)
        shares = centroid_weights(self._weights(rows), len(self.networks.codes))
        centroids = shares @ self._node_array
        return centroids[0] if values.ndim == 1 else centroids

    def _weights(self, values: np.ndarray) -> np.ndarray:
        """Networks as the projection weighed them: normalised rows, or as they are."""
        return normalization.normalize_networks(values) if self.normalize \
            else np.asarray(values, dtype=np.float64)

    def axis_position(self, axis: object, argument: str = "axis") -> int:
        """The position of an axis given by position or name.

        Parameters
        ----------
        axis : int or str
            A position from 0 (NumPy integers too) or an axis name.
        argument : str, default "axis"
            The argument name errors give.

        Returns
        -------
        int

        Raises
        ------
        drem.ArgumentError
            No such axis.
        """
        if isinstance(axis, str):
            if axis not in self.names:
                raise ArgumentError(f"{argument} {axis!r} is not one of the projection's axes "
                                    f"{self.names}")
            return self.names.index(axis)
        return check_int(argument, axis, 0, len(self.names) - 1,
                         what=f"a name or a position from 0 to {len(self.names) - 1}")

    def loadings_frame(self) -> pd.DataFrame:
        """The axes as a table: connection names x axis names."""
        return pd.DataFrame(self.axes.copy(), index=pd.Index(self.networks.connections),
                            columns=pd.Index(self.names))

    def strongest_loadings(self, axis: int | str = 0, n: int = 3) -> pd.Series:
        """The `n` connections with the largest loadings in magnitude on one axis.

        Parameters
        ----------
        axis : int or str, default 0
            The axis, by position or name.
        n : int, default 3
            How many connections (at least 1; all of them at most).

        Returns
        -------
        pandas.Series
            Loadings indexed by connection name, largest magnitude first.

        Raises
        ------
        drem.ArgumentError
            No such axis, or ``n`` not a whole number >= 1.
        """
        position = self.axis_position(axis)
        count = check_int("n", n, low=1)
        column = self.loadings_frame().iloc[:, position]
        return column.iloc[np.argsort(-np.abs(column.to_numpy()), kind="stable")[:count]]

    def transform(self, x: Networks | Any) -> np.ndarray:
        """Place networks in this space: normalised as fitted, centred with
        :attr:`mean`, projected onto :attr:`axes`.

        Parameters
        ----------
        x : Networks or array_like
            Networks of the same connections (running networks over time, new
            units), shape (n, connections) or (connections,).

        Returns
        -------
        numpy.ndarray
            Shape (n, dims), or (dims,) for one network.

        Raises
        ------
        ValueError
            Networks of other codes, or an array of another number of connections
            or not of numbers.
        """
        values = self._network_rows(x, "transform")
        one = values.ndim == 1
        rows = np.atleast_2d(values)
        if self.normalize:
            rows = normalization.normalize_networks(rows)
        with one_blas_thread():
            coords = _place(rows, self.mean, self.axes)
        return coords[0] if one else coords

    def _network_rows(self, x: object, caller: str) -> np.ndarray:
        """`x` as float64 networks of this projection's connections, 1-D or 2-D."""
        if isinstance(x, Networks):
            if x.connections != self.networks.connections:
                raise ArgumentError(f"{caller}: the networks have other connections than the "
                                    f"projected ones (codes {x.codes} instead of "
                                    f"{self.networks.codes})")
            return x.values
        try:
            values = np.asarray(x, dtype=np.float64)
        except (TypeError, ValueError):
            raise ArgumentError(f"{caller}: x must be drem.Networks or an array of numbers, "
                                f"got {describe(x)}") from None
        if values.ndim not in (1, 2) or values.shape[-1] != len(self.mean):
            raise ArgumentError(f"{caller}: expected networks of {len(self.mean)} connections, "
                                f"got an array of shape {values.shape}")
        return values


class Projection(AxesView):
    """Networks projected onto a few axes, as fitted by :func:`project`.

    Parameters
    ----------
    networks, axes, mean, coords, explained, names, normalize, by, groups, variable
        The attributes below, by keyword; the arrays' shapes must agree with
        the networks and with each other.

    Attributes
    ----------
    coords : numpy.ndarray
        float64, shape (units, dims): each unit's position on each axis.
    axes : numpy.ndarray
        float64, shape (connections, dims): the axes, orthonormal columns.
    mean : numpy.ndarray
        float64, shape (connections,): the column means used for centring.
    explained : numpy.ndarray
        float64, shape (dims,): each axis's share of the total variance of the
        centred networks (NaN when they do not vary at all).
    names : list of str
        The axis names: ``"SVD1"``, ``"SVD2"``, ...; with ``by`` the first axis,
        along the difference of the two groups' means, is ``"DIFF"``, or, along
        the networks' change with a numeric variable, ``"REG"``.
    networks : Networks
        The networks that were projected.
    normalize : bool
        Whether rows are normalised before centring (by :meth:`transform` too).
    by, groups
        The unit column and the two groups that fixed the first axis, or None.
    variable
        The numeric unit column that fixed the first axis (``"REG"``), or None.
    """

    def __init__(self, *, networks: Networks, axes: Any, mean: Any, coords: Any,
                 explained: Any, names: Sequence[str], normalize: bool,
                 by: Hashable | None = None, groups: tuple[Any, ...] | None = None,
                 variable: Hashable | None = None) -> None:
        if not isinstance(networks, Networks):
            raise ArgumentError(f"networks must be drem.Networks, got {type(networks).__name__}")
        axes, mean, coords, explained = (np.asarray(a, dtype=np.float64)
                                         for a in (axes, mean, coords, explained))
        n_units, n_connections = networks.values.shape
        dims = len(names)
        for argument, array, shape in [("axes", axes, (n_connections, dims)),
                                       ("mean", mean, (n_connections,)),
                                       ("coords", coords, (n_units, dims)),
                                       ("explained", explained, (dims,))]:
            if array.shape != shape:
                raise ArgumentError(f"{argument} must have shape {shape} for {n_units} units, "
                                    f"{n_connections} connections and {dims} axes, got "
                                    f"{array.shape}")
        self.networks = networks
        self.axes = axes
        self.mean = mean
        self.coords = coords
        self.explained = explained
        self.names = list(names)
        self.normalize = bool(normalize)
        self.by = by
        self.groups = groups
        self.variable = variable

    @property
    def units(self) -> pd.DataFrame:
        """The projected networks' unit table (see :attr:`Networks.units`)."""
        return self.networks.units

    @property
    def points(self) -> pd.DataFrame:
        """The unit table with one more column per axis: each unit's coordinates."""
        clash = [name for name in self.names if name in self.units.columns]
        if clash:
            raise ValueError(f"the unit table already has a column named {clash[0]!r}")
        points = self.units.copy()
        for j, name in enumerate(self.names):
            points[name] = self.coords[:, j]
        return points

    @functools.cached_property
    def _shares(self) -> np.ndarray:
        """M of the projected networks: each code's share of a unit's weight, halved."""
        return centroid_weights(self._weights(self.networks.values), len(self.networks.codes))

    @functools.cached_property
    def _node_array(self) -> np.ndarray:
        return fit_nodes(self._shares, self.coords)

    @functools.cached_property
    def _centroid_array(self) -> np.ndarray:
        return self._shares @ self._node_array

    @property
    def centroids(self) -> np.ndarray:
        """Each unit's network's centroid at the fitted :attr:`nodes`: float64,
        shape (units, dims); NaN rows for units whose networks are all zero."""
        return self._centroid_array.copy()

    @functools.cached_property
    def node_fit(self) -> pd.DataFrame:
        """How well the :attr:`centroids` reproduce the points on each axis.

        The Pearson and the Spearman correlation, along each axis, between the
        pairwise differences of the points and those of the centroids, over the
        units that have a centroid. Each pair of units counts in both orders
        (the difference and its negative), so that the figures do not depend on
        the order of the units, and Pearson's equals the correlation of the
        values themselves. Spearman's ranks every pair up to 2,000 units; beyond,
        1,000,000 pairs drawn with a fixed seed (the same figure every time).

        Returns
        -------
        pandas.DataFrame
            Index: the axis names; columns ``pearson``, ``spearman``.
        """
        return node_fit(self.coords, self._centroid_array, self.names)

    def fidelity(self, sample: int | None = None, seed: int = 0) -> float:
        """How well the projection keeps the distances between units.

        The correlation of the pairwise distances of the centred networks with
        those of their projected points
        (:func:`drem.trajectory.dist_dist_correlation`).

        Parameters
        ----------
        sample : int, optional
            Use this many units, drawn at random without replacement: the work
            grows with the square of the units.
        seed : int, default 0
            Seed of the draw, a whole number >= 0.

        Returns
        -------
        float
        """
        sample = check_int("sample", sample, low=3, none=True,
                           what="a number of units >= 3 or None")
        seed = check_seed("seed", seed)
        centred = _centred(self.networks.values, self.normalize, self.mean)
        rows = np.arange(len(centred))
        if sample is not None and sample < len(rows):
            rows = np.sort(np.random.default_rng(seed).choice(rows, sample, replace=False))
        return trajectory.dist_dist_correlation(centred[rows], self.coords[rows])


def _centred(values: np.ndarray, normalize: bool, mean: np.ndarray) -> np.ndarray:
    rows = normalization.normalize_networks(values) if normalize else np.array(values, float)
    return rows - mean


def _fix_signs(axes: np.ndarray) -> np.ndarray:
    """Each axis turned so that its entry of largest magnitude is positive."""
    if axes.shape[1] == 0:
        return axes
    largest = axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])]
    return axes * np.where(largest < 0, -1.0, 1.0)


def _place(rows: np.ndarray, mean: np.ndarray, axes: np.ndarray) -> np.ndarray:
    """Rows centred with `mean` and projected onto `axes`, without the centred rows."""
    return rows @ axes - mean @ axes


def _leading_axes(scatter: np.ndarray, count: int, total: float) -> tuple[np.ndarray, int]:
    """The first `count` right singular vectors of a centred matrix, signs fixed,
    from its connections x connections scatter matrix, and the number of
    directions in which the matrix varies (its numerical rank): those whose
    variance is more than rounding noise of the `total` variance.

    They are the scatter matrix's leading eigenvectors, found with a symmetric
    eigensolver: with many more units than connections that is an order of
    magnitude faster than a singular value decomposition of the units x
    connections matrix, and as accurate for the leading axes.
    """
    if scatter.shape[0] == 0:
        return np.zeros((0, count)), 0
    values, vectors = np.linalg.eigh(scatter)
    rank = int(np.count_nonzero(values > _RANK_TOLERANCE * total)) if total > 0 else 0
    return _fix_signs(vectors[:, ::-1][:, :count]), rank


def _complement(direction: np.ndarray) -> np.ndarray:
    """An orthonormal basis (columns) of the directions orthogonal to a unit vector:
    the last columns of the Householder reflection that takes it to a multiple
    of the first coordinate."""
    k = len(direction)
    v = direction.copy()
    v[0] += 1.0 if direction[0] >= 0 else -1.0
    reflection = np.eye(k) - 2.0 * np.outer(v, v) / (v @ v)
    return reflection[:, 1:]


@dataclass(frozen=True)
class Fitted:
    """What a rotation finds: the axes (connections x dims), their names, the
    number of axes the data allow, and what fixed them (``by`` and groups, or a
    numeric variable)."""

    axes: np.ndarray
    names: list[str]
    most: int
    by: Hashable | None = None
    groups: tuple | None = None
    variable: Hashable | None = None


@dataclass(frozen=True)
class Moments:
    """What a rotation knows of the rows it turns (the networks, normalised when
    projected so): their number and mean, the centred rows' scatter matrix and
    its trace, the unit table holding a column, and sums over the rows, chunk by
    chunk. In memory they are read off the rows; for networks on a cluster they
    are reductions there."""

    n: int
    mean: np.ndarray
    scatter: np.ndarray
    total: float
    #: by -> a unit table that holds column `by` (KeyError naming it if none).
    units_for: Callable[[Hashable], pd.DataFrame]
    #: f -> the sum over the rows' chunks of f(rows, units) (their unit table).
    reduce: Callable[[Callable[[np.ndarray, pd.DataFrame], np.ndarray]], np.ndarray]


def _svd(moments: Moments, dims: int, by: Any, groups: Any) -> Fitted:
    """The first `dims` right singular vectors of the centred rows."""
    axes, rank = _leading_axes(moments.scatter, dims, moments.total)
    return Fitted(axes, [f"SVD{j + 1}" for j in range(dims)], rank)


def _group_difference(moments: Moments, dims: int, by: Any, groups: Any) -> Fitted:
    """A first axis from one group's mean to the other's, then the first singular
    vectors of the rows with that axis projected out (found in the directions
    orthogonal to it, so that every axis is orthogonal to the first)."""
    pair, members = two_groups(moments.units_for(by), by, groups)

    def group_sums(rows: np.ndarray, units: pd.DataFrame) -> np.ndarray:
        column = units[by]
        return np.array([rows[(column == g).to_numpy(dtype=bool, na_value=False)].sum(axis=0)
                         for g in pair])

    means = moments.reduce(group_sums) / np.array([[len(m)] for m in members])
    difference = means[1] - means[0]
    length = np.linalg.norm(difference)
    if not length > 0:
        raise ArgumentError(f"groups {pair[0]!r} and {pair[1]!r} of {by!r} have the same mean "
                            "network: no axis runs between them")
    axes, most = _through(difference / length, moments.scatter, moments.total, dims)
    return Fitted(axes, ["DIFF"] + [f"SVD{j + 2}" for j in range(dims - 1)], most, by, pair)


def _through(first: np.ndarray, scatter: np.ndarray, total: float,
             dims: int) -> tuple[np.ndarray, int]:
    """Axes whose first is the unit vector `first` and whose others are the first
    singular vectors of the rows with it projected out (found in the directions
    orthogonal to it, so that every axis is orthogonal to the first), and the
    number of axes the data allow."""
    others = _complement(first)
    rest, rank = _leading_axes(others.T @ scatter @ others, dims - 1, total)
    return np.column_stack([first, _fix_signs(others @ rest)]), rank + 1


def _variable_direction(moments: Moments, dims: int, by: Any, groups: Any) -> Fitted:
    """A first axis along C'(y - mean y), C the centred rows and y a numeric unit
    column: each connection's regression slope on y, the direction in which the
    networks change with it (higher values on its positive side); then the
    first singular vectors across it."""
    if groups is not None:
        raise ArgumentError(f"groups is for a group axis; by column {by!r} is taken as a "
                            "numeric variable (pass numeric=False to split it into groups)")
    centre = numeric_variable(moments.units_for(by), by).mean()
    # The weights y - mean(y) sum to 0: the rows' weighted sum is the centred rows'.
    direction = moments.reduce(
        lambda rows, units: (units[by].to_numpy(dtype=np.float64) - centre) @ rows)
    length = np.linalg.norm(direction)
    if not length > 0:
        raise ArgumentError(f"the networks do not change with by column {by!r} (its values "
                            "are constant, or uncorrelated with every connection): no axis "
                            "runs along it")
    axes, most = _through(direction / length, moments.scatter, moments.total, dims)
    return Fitted(axes, ["REG"] + [f"SVD{j + 2}" for j in range(dims - 1)], most,
                  variable=by)


def numeric_variable(units: pd.DataFrame, by: object) -> np.ndarray:
    """Unit column `by` as float64 values; ArgumentError naming it when it is not
    numeric or has missing values."""
    by = unit_column(units, "by", by)
    column = units[by]
    if pd.api.types.is_bool_dtype(column.dtype) or not pd.api.types.is_numeric_dtype(column.dtype):
        raise ArgumentError(f"by column {by!r} must be numeric for a numeric axis, got dtype "
                            f"{column.dtype}")
    y = column.to_numpy(dtype=np.float64, na_value=np.nan)
    missing = int(np.count_nonzero(~np.isfinite(y)))
    if missing:
        raise ArgumentError(f"by column {by!r} has {missing} unit(s) without a finite value "
                            "(NaN/None/NA/inf); fill them, or leave those units out "
                            "(networks.select)")
    return y


#: The rotations :func:`project` chooses from: name -> function(moments, dims, by,
#: groups) -> :class:`Fitted`, `moments` the :class:`Moments` of the rows.
ROTATIONS: dict[str, Callable[..., Fitted]] = {"svd": _svd, "groups": _group_difference,
                                               "variable": _variable_direction}


def _rotation(moments: Moments, by: Hashable | None, numeric: object) -> str:
    """Which rotation the arguments of :func:`project` ask for: a numeric axis for
    a numeric column of more than two values (or when `numeric` says so)."""
    if by is None:
        if numeric is not None:
            raise ArgumentError("numeric needs by (the unit column of the variable)")
        return "svd"
    if numeric is None:
        units = moments.units_for(by)
        column = units[unit_column(units, "by", by)]
        numeric = (pd.api.types.is_numeric_dtype(column.dtype)
                   and not pd.api.types.is_bool_dtype(column.dtype)
                   and column.nunique(dropna=True) > 2)
    return "variable" if check_bool("numeric", numeric) else "groups"


@functools.singledispatch
def project(networks: Networks, dims: int = 2, *, normalize: bool = True,
            by: Hashable | None = None, groups: Sequence[Any] | None = None,
            numeric: bool | None = None) -> Projection:
    """Project unit networks onto a few axes.

    Rows are normalised (unless ``normalize=False``) and centred with the column
    means. Without ``by`` the axes are the first ``dims`` right singular vectors
    of the centred matrix. With ``by`` the first axis runs from the mean of group
    ``a`` to the mean of group ``b`` (``groups=(a, b)``), so that ``b`` lies on
    its positive side, and the others are the first singular vectors of the
    centred matrix with that axis projected out: the space in which to ask how
    two conditions differ. Each singular axis is turned so that its entry of
    largest magnitude is positive.

    With a numeric ``by`` (a score, a grade, a week: a numeric column of more
    than two values, or any numeric column with ``numeric=True``) the first
    axis, ``"REG"``, is the unit vector along ``C'(y - mean(y))``, ``C`` the
    centred (normalised) networks and ``y`` the variable: each connection's
    regression slope on ``y``, the direction in which the networks change with
    it. Higher values lie on its positive side; the other axes are found
    across it as with groups. For a 0/1 variable it is the group axis.

    The axis fitted with ``by`` is built from the two groups' means (or from
    the variable), so a test of the groups on that axis (:func:`compare`) is
    optimistic: its plain ``p_t`` (or the correlation's) is too small. Test it
    with ``compare(..., permutations=999)``, whose ``p_perm`` refits the axis
    for every relabelling, or compare the groups on the unsupervised
    projection.

    Parameters
    ----------
    networks : Networks or DistributedNetworks
        From :func:`accumulate`. Networks on a Dask cluster are projected where
        they lie: normalised and reduced to their mean and scatter matrix chunk
        by chunk, the axes fitted on the client, each chunk's units placed on
        the cluster (:class:`DistributedProjection`).
    dims : int, default 2
        How many axes: at most the number of directions in which the centred
        networks vary (their rank), so that every axis carries variance and all
        are orthonormal.
    normalize : bool, default True
        Normalise every row to length 1 first
        (:func:`drem.normalization.normalize_networks`).
    by : column name, optional
        A column of ``networks.units`` that splits the units into two groups, or a
        numeric variable.
    groups : pair of values, optional
        The two groups ``(a, b)`` of ``by``; default: its two values, sorted.
    numeric : bool, optional
        Whether ``by`` is a numeric variable (True) or groups (False); default:
        a numeric column of more than two distinct values is a variable.

    Returns
    -------
    Projection

    Raises
    ------
    ValueError
        ``dims`` below 1 or beyond what the data allow; ``by`` without exactly two
        groups, a group without units, or two groups with the same mean; a
        numeric ``by`` that is not numeric, has missing values or is constant;
        NaN or infinite values with ``normalize=False``.
    KeyError
        ``by`` is not a column of ``networks.units``.

    Warns
    -----
    UserWarning
        Units whose networks are all zero: they are placed at minus the mean
        network and counted in every comparison of their group.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"speaker": ["A", "B", "C"],
    ...                       "Claim": [1, 1, 0], "Data": [1, 0, 1], "Question": [0, 1, 1]})
    >>> nets = drem.accumulate(lines, ["Claim", "Data", "Question"], "speaker", window=1)
    >>> p = drem.project(nets, dims=2)
    >>> p
    <Projection: 3 units on 2 axes (SVD1 50.0%, SVD2 50.0%)>
    >>> np.allclose(p.transform(nets), p.coords)
    True
    """
    if not isinstance(networks, Networks):
        raise ArgumentError(f"networks must be drem.Networks (from drem.accumulate), got "
                            f"{type(networks).__name__}")
    normalize = check_bool("normalize", normalize)
    n_units, n_connections = networks.values.shape
    dims = checked_dims(dims, n_units, n_connections, by)
    values = networks.values
    warn_empty_units(int(np.count_nonzero(~np.any(values != 0, axis=1))) if values.size else 0,
                     n_units)
    rows = normalization.normalize_networks(networks.values) if normalize \
        else np.array(networks.values, dtype=np.float64)
    if not normalize and not np.isfinite(rows).all():
        raise ArgumentError("networks hold NaN or infinite values; with normalize=False they "
                            "cannot be projected (normalize=True makes such rows zeros)")
    mean = rows.mean(axis=0) if n_units else np.zeros(n_connections)
    # The products and the eigensolver on this thread: at these sizes a threaded
    # BLAS gains little idle and costs many times over when other work holds the
    # other cores (its workers spin for a core they cannot get).
    with one_blas_thread():
        scatter, total = _scatter(rows, mean, normalize)
        moments = Moments(n_units, mean, scatter, total, lambda by: networks.units,
                          lambda reduction: reduction(rows, networks.units))
        fitted = fitted_axes(moments, dims, by, groups, numeric)
        coords = _place(rows, mean, fitted.axes)
    explained = np.sum(coords * coords, axis=0) / total if total > 0 else np.full(dims, np.nan)
    return Projection(networks=networks, axes=fitted.axes, mean=mean, coords=coords,
                      explained=explained, names=fitted.names, normalize=normalize,
                      by=fitted.by, groups=fitted.groups, variable=fitted.variable)


def fitted_axes(moments: Moments, dims: int, by: Hashable | None, groups: Any,
                numeric: bool | None = None) -> Fitted:
    """The axes of the rotation the arguments ask for; ArgumentError when `dims`
    is more than the directions in which the rows vary."""
    fitted = ROTATIONS[_rotation(moments, by, numeric)](moments, dims, by, groups)
    if dims > fitted.most:
        raise ArgumentError(
            f"dims must be at most {fitted.most}, the number of directions in which these "
            f"{moments.n} units' centred networks vary{' (with the fitted axis)' if by else ''}, "
            f"got {dims}: further axes would carry no variance")
    return fitted


def _scatter(rows: np.ndarray, mean: np.ndarray, normalize: bool) -> tuple[np.ndarray, float]:
    """The centred rows' scatter matrix (connections x connections) and its trace."""
    if normalize:
        # R'R - n m m' is the centred rows' scatter without forming them; rows of
        # length at most 1 keep the cancellation small.
        scatter = rows.T @ rows - len(rows) * np.outer(mean, mean)
        return scatter, float(np.trace(scatter))
    centred = rows - mean
    return centred.T @ centred, float(np.vdot(centred, centred))


def checked_dims(dims: object, n_units: int, n_connections: int, by: Hashable | None) -> int:
    """`dims` checked against the units and connections (the rank is checked once
    the axes are fitted)."""
    limit = min(n_units, n_connections) if by is None else min(n_units + 1, n_connections)
    return check_int("dims", dims, 1, limit,
                     what=f"a whole number from 1 to {limit} (for {n_units} units and "
                          f"{n_connections} connections)")


def warn_empty_units(empty: int, n_units: int) -> None:
    """A UserWarning naming how many units have no connections at all."""
    if empty:
        warnings.warn(
            f"{empty} of {n_units} units have no connections (all-zero networks): they are "
            "placed at minus the mean network and counted in every comparison of their group; "
            "leave them out with networks.select(networks.values.any(axis=1)) if they are not "
            "meant to be there", UserWarning, stacklevel=4)
