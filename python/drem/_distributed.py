"""Unit networks that stay on a Dask cluster: :class:`DistributedNetworks`, what
:func:`drem.accumulate` returns for a Dask DataFrame.

A study of a corpus larger than one machine keeps its networks where they were
accumulated, in chunks of units on the workers: :func:`drem.project` reduces
them to a connections x connections matrix and places the units chunk by
chunk, :func:`drem.compare` needs only their coordinates. Only an explicit
``compute()`` brings units x connections to the client.

Imported only when Dask data reaches drem.
"""

from __future__ import annotations

import functools
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import pandas as pd

import dask
import dask.array as da
import dask.dataframe as dd

from _drem import normalization

from . import _engine, _formatting
from ._dask import Chunks
from ._lines import scratch
from ._networks import Networks, connection_names_of, settings_details
from ._nodes import centroid_weights, node_fit
from ._projection import (AxesView, Moments, Projection, checked_dims, fitted_axes, project,
                          warn_empty_units)
from ._sources import connection_lines
from ._threads import one_blas_thread
from ._validation import ArgumentError, check_bool, check_column_name

__all__ = ["DistributedNetworks", "DistributedProjection"]


def _float_values(part: Any, normalize: bool) -> np.ndarray:
    """A chunk's networks as float64, rows normalised when asked."""
    values = np.asarray(part.values, dtype=np.float64)
    return normalization.normalize_networks(values) if normalize else values


class DistributedNetworks:
    """One network per unit, kept on a Dask cluster in chunks of units: what
    :func:`drem.accumulate` returns for a Dask DataFrame.

    The networks stay where they were accumulated, because on a real cluster
    the client is the narrowest place: at 10^9 lines it would need tens of GiB
    to hold them and fill them alone while the workers wait. :func:`drem.project`
    and :func:`drem.compare` work on them as they lie (only connections x
    connections numbers and the units' coordinates reach the client);
    :meth:`compute` brings them into memory as :class:`drem.Networks` when that
    is wanted.

    Attributes
    ----------
    values : dask.array.Array
        float64, (units, connections), one chunk of rows per chunk of units, in
        the unit order of the in-memory path.
    units : dask.dataframe.DataFrame
        The unit table, one partition per chunk.
    unit_columns, codes, connections, settings
        As for :class:`drem.Networks`.
    """

    def __init__(self, *, chunks: Chunks, unit_columns: list, codes: list, settings: dict,
                 normalized: bool = False) -> None:
        self._chunks = chunks
        self.unit_columns = list(unit_columns)
        self.codes = list(codes)
        self.settings = {**settings, "normalized": normalized or settings.get("normalized",
                                                                              False)}
        self.connections = connection_names_of([str(code) for code in self.codes],
                                               self.settings)

    # -- what it is ------------------------------------------------------------

    def __len__(self) -> int:
        return int(sum(self._chunks.lengths))

    @property
    def directed(self) -> bool:
        """Whether the connections are ordered pairs (as :attr:`drem.Networks.directed`)."""
        return bool(self.settings.get("directed", False))

    @property
    def chunk_lengths(self) -> list[int]:
        """Units per chunk, in order."""
        return [int(n) for n in self._chunks.lengths]

    def __repr__(self) -> str:
        return (f"<DistributedNetworks: {len(self)} units x {len(self.connections)} connections "
                f"({len(self.codes)} codes), {settings_details(self.settings)}; "
                f"{len(self._chunks.parts)} chunk(s) on the cluster>")

    def as_text(self) -> str:
        """A short summary, as :meth:`drem.Networks.as_text` (without the mean
        connections, which would need a pass over the networks)."""
        return _formatting.rows_text("DistributedNetworks", [
            ("units", f"{len(self)} ({', '.join(map(str, self.unit_columns))}) in "
                      f"{len(self._chunks.parts)} chunk(s) on the cluster"),
            ("codes", f"{len(self.codes)}: {', '.join(map(str, self.codes[:10]))}"),
            ("connections", str(len(self.connections)))])

    # -- lazy views ------------------------------------------------------------

    @property
    def values(self) -> Any:
        """The networks as a Dask array of float64, chunks of units (lazy)."""
        normalize = bool(self.settings.get("normalized"))
        k = len(self.connections)
        to_float = dask.delayed(_float_values, pure=True)
        return da.concatenate([da.from_delayed(to_float(part, normalize), shape=(n, k),
                                               dtype=np.float64)
                               for part, n in zip(self._chunks.parts, self.chunk_lengths)])

    @property
    def units(self) -> Any:
        """The unit table as a Dask DataFrame, one partition per chunk (lazy)."""
        columns = self._chunks.columns
        table = dask.delayed(lambda part: part.units[columns].reset_index(drop=True), pure=True)
        meta = dask.compute(table(self._chunks.parts[0]))[0].iloc[:0]
        return dd.from_delayed([table(part) for part in self._chunks.parts], meta=meta,
                               verify_meta=False)

    def to_frame(self) -> Any:
        """The networks as a Dask DataFrame: the unit columns, then one column per
        connection (lazy; Dask has no MultiIndex, so the units are columns)."""
        columns, connections = self.unit_columns, self.connections
        normalize = bool(self.settings.get("normalized"))

        def frame(part: Any) -> pd.DataFrame:
            values = pd.DataFrame(_float_values(part, normalize), columns=connections)
            return pd.concat([part.units[columns].reset_index(drop=True), values], axis=1)

        pieces = [dask.delayed(frame, pure=True)(part) for part in self._chunks.parts]
        meta = dask.compute(pieces[0])[0].iloc[:0]
        return dd.from_delayed(pieces, meta=meta, verify_meta=False)

    def normalized(self) -> DistributedNetworks:
        """The networks with every row scaled to length 1, chunk by chunk on the
        cluster when used (lazy): a new object; this one is unchanged."""
        return DistributedNetworks(chunks=self._chunks, unit_columns=self.unit_columns,
                                   codes=self.codes, settings=self.settings, normalized=True)

    # -- into memory -----------------------------------------------------------

    def compute(self) -> Networks:
        """The networks in memory, as :class:`drem.Networks`: units x connections
        float64 on the client (the one call that brings them there).

        Returns
        -------
        Networks
        """
        parts = dask.compute(*self._chunks.parts)
        n_units, k = len(self), len(self.connections)
        values = scratch(n_units * k, "float64").reshape(n_units, k)
        _place_one_after_another(parts, values)
        if self.settings.get("normalized"):
            values = normalization.normalize_networks(values)
        table = pd.concat([part.units[self._chunks.columns] for part in parts],
                          ignore_index=True)
        return Networks(values=values, units=table, unit_columns=self.unit_columns,
                        codes=self.codes, settings=self.settings)

    def _unit_column(self, by: Any) -> Any:
        """`by`, checked to name one column of the unit table (KeyError listing them)."""
        check_column_name("by", by)
        if by not in self._chunks.columns:
            raise KeyError(f"by column {by!r} not in the unit table; columns are: "
                           f"{', '.join(map(repr, self._chunks.columns))}")
        return by

    def _units_for(self, by: Any) -> pd.DataFrame:
        """The unit table's column `by`, brought to the client (units x 1)."""
        column = self._unit_column(by)
        pieces = dask.compute(*[dask.delayed(lambda part: part.units[[column]])(part)
                                for part in self._chunks.parts])
        return pd.concat(pieces, ignore_index=True)

    def _for_comparison(self, by: Any) -> tuple:
        """Comparing every connection ranks every unit's value of it: that would
        bring units x connections to the client, which only compute() does."""
        size = len(self) * len(self.connections) * 8 / 2**30
        raise ArgumentError(
            f"compare of networks on the cluster would bring their {len(self)} units x "
            f"{len(self.connections)} connections ({size:.2g} GiB) to the client: compare the "
            "groups on a projection (drem.compare(drem.project(networks), by=...)), or bring "
            "the networks into memory first (networks.compute())")

    def lines(self, data: Any, unit: Any, connection: Any) -> pd.DataFrame:
        """The lines of talk behind one unit's connection: as
        :meth:`drem.Networks.lines`, the unit's network found on the cluster."""
        return connection_lines(self._one_unit(unit), data, unit, connection)

    def _one_unit(self, unit: Any) -> Networks:
        """In-memory Networks of the one unit with key `unit` (KeyError if none)."""
        key = unit if isinstance(unit, tuple) else (unit,)
        if len(key) != len(self.unit_columns):
            raise KeyError(f"unit {unit!r} is not one of the {len(self)} units (a key of "
                           f"{', '.join(map(repr, self.unit_columns))})")
        columns, normalize = self.unit_columns, bool(self.settings.get("normalized"))

        def find(part: Any) -> tuple[pd.DataFrame, np.ndarray]:
            rows = np.ones(len(part.units), dtype=bool)
            for name, value in zip(columns, key):
                rows &= (part.units[name] == value).to_numpy(dtype=bool, na_value=False)
            return part.units.iloc[np.flatnonzero(rows)], _float_values(part, normalize)[rows]

        found = [f for f in dask.compute(*[dask.delayed(find)(p) for p in self._chunks.parts])
                 if len(f[0])]
        if not found:
            raise KeyError(f"unit {unit!r} is not one of the {len(self)} units")
        table, values = found[0]
        return Networks(values=values, units=table.reset_index(drop=True),
                        unit_columns=self.unit_columns, codes=self.codes,
                        settings=self.settings)


def _place_one_after_another(parts: tuple, values: np.ndarray) -> None:
    """The chunks' networks, widened to float64, one after the other in `values`:
    on every core (NumPy's copy releases the interpreter lock), since filling
    the fresh pages of a large result takes much of the client's time."""
    stops = np.cumsum([len(part) for part in parts])

    def place(i: int) -> None:
        values[stops[i] - len(parts[i]):stops[i]] = parts[i].values

    with ThreadPoolExecutor(max_workers=min(len(parts), os.cpu_count() or 1)) as pool:
        list(pool.map(place, range(len(parts))))


# ---------------------------------------------------------------------------
# Projection on the cluster


def _rows(part: Any, already: bool, normalize: bool) -> np.ndarray:
    """A chunk's rows as projected: normalised when the projection normalises
    (again, when the networks already were, as the in-memory path does)."""
    rows = _float_values(part, already)
    return normalization.normalize_networks(rows) if normalize else rows


# The element types the engine reads networks in; others are widened first.
_ENGINE_TYPES = (np.uint8, np.uint16, np.uint32, np.float64)


def _engine_values(part: Any) -> np.ndarray:
    """A chunk's values as the engine reads them: C-ordered, narrow counts as they are."""
    values = np.asarray(part.values)
    dtype = values.dtype if values.dtype.type in _ENGINE_TYPES else np.float64
    return np.ascontiguousarray(values, dtype=dtype)


def _chunk_moments(part: Any, already: bool, normalize: bool) -> tuple:
    """A chunk's units, units without connections, whether all values (as
    projected) are finite, the sum of its rows and (normalising) the sum of their
    outer products: read from the chunk's own (narrow) values, a block of rows
    at a time, by the engine."""
    values = _engine_values(part)
    empty, finite, total, cross = _engine.network_moments(values, already + normalize,
                                                          normalize)
    return len(values), empty, finite, total, cross


def _chunk_centred_scatter(part: Any, already: bool, mean: np.ndarray) -> tuple:
    """A chunk's centred rows' scatter matrix and sum of squares (without normalising)."""
    centred = _rows(part, already, False) - mean
    with one_blas_thread():
        return centred.T @ centred, float(np.vdot(centred, centred))


def _chunk_reduced(part: Any, already: bool, normalize: bool, reduction: Any) -> np.ndarray:
    """`reduction` of a chunk's rows (as projected) and its unit table."""
    return reduction(_rows(part, already, normalize), part.units)


def _chunk_coords(part: Any, already: bool, normalize: bool, mean: np.ndarray,
                  axes: np.ndarray) -> np.ndarray:
    """A chunk's units placed on the axes, as the in-memory path places them
    (rows @ axes - mean @ axes), read from the chunk's own values by the engine."""
    return _engine.network_coordinates(_engine_values(part), already + normalize,
                                       np.ascontiguousarray(axes), mean @ axes)


def _chunk_shares(part: Any, already: bool, normalize: bool, n_codes: int) -> np.ndarray:
    return centroid_weights(_rows(part, already, normalize), n_codes)


def _chunk_normal_equations(part: Any, already: bool, normalize: bool, n_codes: int,
                            coords: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """M'M and M'P of a chunk's units with a centroid (M: their codes' shares)."""
    shares = _chunk_shares(part, already, normalize, n_codes)
    kept = ~np.isnan(shares).any(axis=1)
    return shares[kept].T @ shares[kept], shares[kept].T @ coords[kept]


class DistributedProjection(AxesView):
    """Networks on a cluster projected onto a few axes: what :func:`drem.project`
    returns for :class:`DistributedNetworks`.

    The axes, mean, explained shares and node positions are in memory, as in a
    :class:`drem.Projection`; the units' coordinates and centroids stay on the
    cluster as Dask arrays (units x dims: small enough to bring back with
    ``.compute()`` when wanted). :meth:`compute` gives the in-memory
    :class:`drem.Projection` (bringing the networks too).

    Attributes
    ----------
    coords : dask.array.Array
        float64, (units, dims), chunks of units as the networks'.
    axes, mean, explained, names, normalize, by, groups, variable
        As for :class:`drem.Projection`.
    networks : DistributedNetworks
    """

    def __init__(self, *, networks: DistributedNetworks, axes: np.ndarray, mean: np.ndarray,
                 coords: list, explained: np.ndarray, names: list, normalize: bool,
                 by: Any = None, groups: Any = None, variable: Any = None) -> None:
        self.networks = networks
        self.axes = axes
        self.mean = mean
        self.explained = explained
        self.names = list(names)
        self.normalize = normalize
        self.by = by
        self.groups = groups
        self.variable = variable
        self._coord_parts = coords

    def _arguments(self) -> tuple[bool, bool]:
        return bool(self.networks.settings.get("normalized")), self.normalize

    @property
    def coords(self) -> Any:
        """The units' coordinates, a Dask array (units x dims) on the cluster."""
        dims = len(self.names)
        return da.concatenate([da.from_delayed(part, shape=(n, dims), dtype=np.float64)
                               for part, n in zip(self._coord_parts,
                                                  self.networks.chunk_lengths)])

    @property
    def units(self) -> Any:
        """The networks' unit table, a Dask DataFrame."""
        return self.networks.units

    @property
    def points(self) -> Any:
        """The unit table with one more column per axis, a Dask DataFrame."""
        columns, names = self.networks._chunks.columns, self.names

        def table(part: Any, coords: np.ndarray) -> pd.DataFrame:
            points = part.units[columns].reset_index(drop=True)
            for j, name in enumerate(names):
                points[name] = coords[:, j]
            return points

        pieces = [dask.delayed(table, pure=True)(part, coords)
                  for part, coords in zip(self.networks._chunks.parts, self._coord_parts)]
        meta = dask.compute(pieces[0])[0].iloc[:0]
        return dd.from_delayed(pieces, meta=meta, verify_meta=False)

    @functools.cached_property
    def _node_array(self) -> np.ndarray:
        # M'M and M'P summed over the chunks; their least-norm solution is the
        # least-squares fit of least norm, as in memory.
        n_codes = len(self.networks.codes)
        equations = dask.delayed(_chunk_normal_equations, pure=True)
        pieces = dask.compute(*[equations(part, *self._arguments(), n_codes, coords)
                                for part, coords in zip(self.networks._chunks.parts,
                                                        self._coord_parts)])
        gram = sum(piece[0] for piece in pieces)
        moment = sum(piece[1] for piece in pieces)
        return np.linalg.pinv(gram, hermitian=True) @ moment

    @property
    def centroids(self) -> Any:
        """Each unit's network's centroid at the fitted nodes, a Dask array (units x
        dims); NaN rows for all-zero networks."""
        n_codes, dims, nodes = len(self.networks.codes), len(self.names), self._node_array
        centroid = dask.delayed(lambda part, *a: _chunk_shares(part, *a) @ nodes, pure=True)
        return da.concatenate([da.from_delayed(centroid(part, *self._arguments(), n_codes),
                                               shape=(n, dims), dtype=np.float64)
                               for part, n in zip(self.networks._chunks.parts,
                                                  self.networks.chunk_lengths)])

    @functools.cached_property
    def node_fit(self) -> pd.DataFrame:
        """As :attr:`drem.Projection.node_fit`, from the units' coordinates and
        centroids (units x dims each, brought to the client)."""
        coords, centroids = dask.compute(self.coords, self.centroids)
        return node_fit(coords, centroids, self.names)

    def _for_comparison(self, by: Any) -> tuple[np.ndarray, pd.Index, pd.DataFrame]:
        """What :func:`drem.compare` compares: the coordinates (units x dims) and
        the unit table's column `by`, brought to the client: the rank-sum test
        ranks the pooled groups, which one machine does faster than a shuffle
        across the cluster (2.6 million units: 0.2 s to bring them, 0.35 s to
        compare them)."""
        column = self.networks._unit_column(by)
        table = dask.delayed(lambda part: part.units[[column]], pure=True)
        pieces = dask.compute(*self._coord_parts, *[table(p) for p in self.networks._chunks.parts])
        coords, tables = pieces[:len(self._coord_parts)], pieces[len(self._coord_parts):]
        return (np.concatenate(coords), pd.Index(self.names),
                pd.concat(tables, ignore_index=True))

    def compute(self) -> Projection:
        """The projection in memory, with its networks: :class:`drem.Projection`."""
        return Projection(networks=self.networks.compute(), axes=self.axes, mean=self.mean,
                          coords=self.coords.compute(), explained=self.explained,
                          names=self.names, normalize=self.normalize, by=self.by,
                          groups=self.groups, variable=self.variable)


@project.register(DistributedNetworks)
def _project_on_the_cluster(networks: DistributedNetworks, dims: int = 2, *,
                            normalize: bool = True, by: Any = None, groups: Any = None,
                            numeric: bool | None = None) -> DistributedProjection:
    normalize = check_bool("normalize", normalize)
    n_units, k = len(networks), len(networks.connections)
    dims = checked_dims(dims, n_units, k, by)
    parts, already = networks._chunks.parts, bool(networks.settings.get("normalized"))
    moments = dask.compute(*[dask.delayed(_chunk_moments, pure=True)(p, already, normalize)
                             for p in parts])
    warn_empty_units(sum(m[1] for m in moments), n_units)
    if not normalize and not all(m[2] for m in moments):
        raise ArgumentError("networks hold NaN or infinite values; with normalize=False they "
                            "cannot be projected (normalize=True makes such rows zeros)")
    mean = sum(m[3] for m in moments) / n_units if n_units else np.zeros(k)
    if normalize:
        scatter = sum(m[4] for m in moments) - n_units * np.outer(mean, mean)
        total = float(np.trace(scatter))
    else:  # a second pass, centred, as the in-memory path computes it
        pieces = dask.compute(*[dask.delayed(_chunk_centred_scatter, pure=True)(p, already, mean)
                                for p in parts])
        scatter, total = sum(p[0] for p in pieces), float(sum(p[1] for p in pieces))
    reduced = dask.delayed(_chunk_reduced, pure=True)

    def reduce(reduction: Any) -> np.ndarray:
        return sum(dask.compute(*[reduced(part, already, normalize, reduction)
                                  for part in parts]))

    fitted = fitted_axes(Moments(n_units, mean, scatter, total, networks._units_for, reduce),
                         dims, by, groups, numeric)
    place = dask.delayed(_chunk_coords, pure=True)
    coords = list(dask.persist(*[place(part, already, normalize, mean, fitted.axes)
                                 for part in parts]))
    # Each axis's variance a'Sa: the sum of the squared coordinates without another
    # pass over them.
    along = np.einsum("ij,ik,kj->j", fitted.axes, scatter, fitted.axes)
    explained = along / total if total > 0 else np.full(dims, np.nan)
    return DistributedProjection(networks=networks, axes=fitted.axes, mean=mean, coords=coords,
                                 explained=explained, names=fitted.names, normalize=normalize,
                                 by=fitted.by, groups=fitted.groups, variable=fitted.variable)
