"""Unit networks placed in a low-dimensional space: :func:`project` and :class:`Projection`."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _drem import normalization, trajectory

from .networks import Networks
from ._columns import two_groups

__all__ = ["project", "Projection"]


class Projection:
    """Networks projected onto a few axes, as fitted by :func:`project`.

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
        along the difference of the two groups' means, is ``"DIFF"``.
    networks : Networks
        The networks that were projected.
    normalize : bool
        Whether rows are normalised before centring (by :meth:`transform` too).
    by, groups
        The unit column and the two groups that fixed the first axis, or None.
    """

    def __init__(self, networks: Networks, axes: np.ndarray, mean: np.ndarray,
                 coords: np.ndarray, explained: np.ndarray, names: list[str], normalize: bool,
                 by: Hashable | None, groups: tuple[Any, Any] | None) -> None:
        self.networks = networks
        self.axes = axes
        self.mean = mean
        self.coords = coords
        self.explained = explained
        self.names = names
        self.normalize = normalize
        self.by = by
        self.groups = groups

    def __repr__(self) -> str:
        shares = ", ".join(f"{name} {share:.1%}" for name, share in zip(self.names, self.explained))
        return f"<Projection: {len(self.coords)} units on {len(self.names)} axes ({shares})>"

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
            How many connections.

        Returns
        -------
        pandas.Series
            Loadings indexed by connection name, largest magnitude first.
        """
        column = self.loadings_frame()[self.names[axis] if isinstance(axis, int) else axis]
        return column.iloc[np.argsort(-np.abs(column.to_numpy()), kind="stable")[:n]]

    def transform(self, x: Networks | np.ndarray) -> np.ndarray:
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
            Networks of other codes, or an array of another number of connections.
        """
        if isinstance(x, Networks):
            if x.connections != self.networks.connections:
                raise ValueError("transform: the networks have other connections than the "
                                 "projected ones (codes "
                                 f"{x.codes} instead of {self.networks.codes})")
            values = x.values
        else:
            values = np.asarray(x, dtype=np.float64)
        one = values.ndim == 1
        rows = np.atleast_2d(values)
        if rows.ndim != 2 or rows.shape[1] != len(self.mean):
            raise ValueError(f"transform: expected networks of {len(self.mean)} connections, "
                             f"got an array of shape {values.shape}")
        if self.normalize:
            rows = normalization.normalize_networks(rows)
        coords = _place(rows, self.mean, self.axes)
        return coords[0] if one else coords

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
            Seed of the draw.

        Returns
        -------
        float
        """
        centred = _centred(self.networks.values, self.normalize, self.mean)
        rows = np.arange(len(centred))
        if sample is not None:
            if isinstance(sample, bool) or not isinstance(sample, (int, np.integer)) or sample < 3:
                raise ValueError(f"sample must be a number of units >= 3 or None, got {sample!r}")
            if sample < len(rows):
                rows = np.sort(np.random.default_rng(seed).choice(rows, sample, replace=False))
        return trajectory.dist_dist_correlation(centred[rows], self.coords[rows])


def _centred(values: np.ndarray, normalize: bool, mean: np.ndarray) -> np.ndarray:
    rows = normalization.normalize_networks(values) if normalize else np.array(values, float)
    return rows - mean


def _fix_signs(axes: np.ndarray) -> np.ndarray:
    """Each axis turned so that its entry of largest magnitude is positive."""
    largest = axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])]
    return axes * np.where(largest < 0, -1.0, 1.0)


def _place(rows: np.ndarray, mean: np.ndarray, axes: np.ndarray) -> np.ndarray:
    """Rows centred with `mean` and projected onto `axes`, without the centred rows."""
    return rows @ axes - mean @ axes


def _singular_axes(scatter: np.ndarray, count: int) -> np.ndarray:
    """The first `count` right singular vectors of a centred matrix, signs fixed,
    from its connections x connections scatter matrix.

    They are the scatter matrix's leading eigenvectors, found with a symmetric
    eigensolver: with many more units than connections that is an order of
    magnitude faster than a singular value decomposition of the units x
    connections matrix, and as accurate for the leading axes.
    """
    if count == 0:
        return np.zeros((scatter.shape[0], 0))
    _, vectors = np.linalg.eigh(scatter)
    return _fix_signs(vectors[:, ::-1][:, :count])


def project(networks: Networks, dims: int = 2, *, normalize: bool = True,
            by: Hashable | None = None, groups: Sequence[Any] | None = None) -> Projection:
    """Project unit networks onto a few axes.

    Rows are normalised (unless ``normalize=False``) and centred with the column
    means. Without ``by`` the axes are the first ``dims`` right singular vectors
    of the centred matrix. With ``by`` the first axis runs from the mean of group
    ``a`` to the mean of group ``b`` (``groups=(a, b)``), so that ``b`` lies on
    its positive side, and the others are the first singular vectors of the
    centred matrix with that axis projected out: the space in which to ask how
    two conditions differ. Each singular axis is turned so that its entry of
    largest magnitude is positive.

    Parameters
    ----------
    networks : Networks
        From :func:`accumulate`.
    dims : int, default 2
        How many axes.
    normalize : bool, default True
        Normalise every row to length 1 first
        (:func:`drem.normalization.normalize_networks`).
    by : column name, optional
        A column of ``networks.units`` that splits the units into two groups.
    groups : pair of values, optional
        The two groups ``(a, b)`` of ``by``; default: its two values, sorted.

    Returns
    -------
    Projection

    Raises
    ------
    ValueError
        ``dims`` below 1 or beyond what the data allow; ``by`` without exactly two
        groups, a group without units, or two groups with the same mean; NaN or
        infinite values with ``normalize=False``.
    KeyError
        ``by`` is not a column of ``networks.units``.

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
        raise TypeError(f"networks must be drem.Networks (from drem.accumulate), got "
                        f"{type(networks).__name__}")
    n_units, n_connections = networks.values.shape
    limit = min(n_units, n_connections) if by is None else min(n_units + 1, n_connections)
    if isinstance(dims, bool) or not isinstance(dims, (int, np.integer)) or not 1 <= dims <= limit:
        raise ValueError(f"dims must be a whole number from 1 to {limit} (for {n_units} units "
                         f"and {n_connections} connections), got {dims!r}")
    rows = normalization.normalize_networks(networks.values) if normalize \
        else np.array(networks.values, dtype=np.float64)
    if not normalize and not np.isfinite(rows).all():
        raise ValueError("networks hold NaN or infinite values; with normalize=False they "
                         "cannot be projected (normalize=True makes such rows zeros)")
    mean = rows.mean(axis=0) if n_units else np.zeros(n_connections)
    if by is None and normalize:
        # R'R - n m m' is the centred rows' scatter without forming them; rows of
        # length at most 1 keep the cancellation small.
        scatter = rows.T @ rows - n_units * np.outer(mean, mean)
        total = float(np.trace(scatter))
    else:
        centred = rows - mean
        total = float(np.vdot(centred, centred))  # the sum of squares, without a temporary
        scatter = centred.T @ centred
    if by is None:
        axes, names, pair = _singular_axes(scatter, dims), [f"SVD{j + 1}" for j in range(dims)], None
    else:
        pair, members = two_groups(networks.units, by, groups)
        difference = centred[members[1]].mean(axis=0) - centred[members[0]].mean(axis=0)
        length = np.linalg.norm(difference)
        if not length > 0:
            raise ValueError(f"groups {pair[0]!r} and {pair[1]!r} of {by!r} have the same mean "
                             "network: no axis runs between them")
        first = difference / length
        # The scatter of the rows with the first axis projected out: (I - f f') S (I - f f').
        along = scatter @ first
        deflated = scatter - np.outer(along, first) - np.outer(first, along) \
            + (first @ along) * np.outer(first, first)
        rest = _singular_axes(deflated, dims - 1)
        axes = np.column_stack([first, rest])
        names = ["DIFF"] + [f"SVD{j + 2}" for j in range(dims - 1)]
    coords = _place(rows, mean, axes)
    explained = np.sum(coords * coords, axis=0) / total if total > 0 else np.full(dims, np.nan)
    return Projection(networks, axes, mean, coords, explained, names, normalize, by, pair)
