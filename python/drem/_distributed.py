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

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import pandas as pd

import dask
import dask.array as da
import dask.dataframe as dd

from _drem import normalization

from . import _formatting
from ._dask import Chunks
from ._lines import scratch
from ._models import MODELS
from ._networks import Networks, connection_names_of
from ._sources import connection_lines
from ._validation import ArgumentError

__all__ = ["DistributedNetworks"]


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
        model = MODELS.get(self.settings.get("model", ""))
        details = f"model={self.settings.get('model')!r}"
        if model is not None and model.uses_window:
            details += f", window={self.settings.get('window')}"
        if self.directed:
            details += ", directed"
        if self.settings.get("normalized"):
            details += ", normalized"
        return (f"<DistributedNetworks: {len(self)} units x {len(self.connections)} connections "
                f"({len(self.codes)} codes), {details}; {len(self._chunks.parts)} chunk(s) on "
                "the cluster>")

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
