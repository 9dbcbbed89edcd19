"""Unit networks, one per unit of a coded table: :class:`Networks` (made by
:func:`drem.accumulate`)."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _drem import adjacency, normalization

from . import _formatting
from ._models import MODELS
from ._sources import connection_lines
from ._validation import ArgumentError, check_bool

__all__ = ["Networks", "connection_names_of", "settings_details"]


class Networks:
    """One network per unit, as accumulated by :func:`accumulate`.

    Parameters
    ----------
    values, units, unit_columns, codes, settings
        The attributes below, by keyword; ``values`` must have one row per row
        of ``units`` and one column per connection of ``codes``.

    Attributes
    ----------
    values : numpy.ndarray
        float64, shape (units, connections): row ``u`` is unit ``u``'s network,
        connections in upper-triangle order (as ``connections`` lists them); for
        directed networks, the ordered pairs ``(a, b)`` of the k codes at
        ``a + k*b``: the k x k matrix whose row is the ground code and column
        the response code, column by column
        (:func:`drem.adjacency.network_to_vector`).
    units : pandas.DataFrame
        One row per unit, in the row order of ``values``: the unit columns first,
        then every other non-code column of the data that is constant within
        every unit (a condition, say).
    unit_columns : list
        The columns whose combinations of values are the units.
    codes : list
        The code columns.
    connections : list of str
        The connection names, ``"a & b"`` for codes ``a`` and ``b`` (``"a & a"``
        too for networks folded with their self-connections); for directed
        networks ``"a > b"``, ground ``a`` and response ``b``.
    settings : dict
        How the networks were made: ``model``, ``window``, ``alpha``, ``binary``,
        ``directed``, ``conversation``, ``order`` (the arguments of
        :func:`accumulate`) and ``normalized``; ``folded`` and ``diagonal`` for
        networks from :meth:`folded`.
    """

    def __init__(self, *, values: Any, units: pd.DataFrame, unit_columns: Sequence[Hashable],
                 codes: Sequence[Hashable], settings: dict[str, Any]) -> None:
        codes = list(codes)
        connections = connection_names_of([str(code) for code in codes], settings)
        values = np.asarray(values, dtype=np.float64)
        if not isinstance(units, pd.DataFrame):
            raise ArgumentError(f"units must be a pandas DataFrame, got {type(units).__name__}")
        expected = (len(units), len(connections))
        if values.shape != expected:
            raise ArgumentError(f"values must have shape {expected} (one row per unit, one "
                                f"column per connection of {len(codes)} codes), got "
                                f"{values.shape}")
        missing = [c for c in unit_columns if c not in units.columns]
        if missing:
            raise ArgumentError(f"unit_columns must be columns of units; {missing[0]!r} is not")
        self.values = values
        self.units = units
        self.unit_columns = list(unit_columns)
        self.codes = codes
        self.connections = connections
        self.settings = dict(settings)

    def __len__(self) -> int:
        return self.values.shape[0]

    @property
    def directed(self) -> bool:
        """Whether the connections are ordered pairs (``accumulate(..., directed=True)``)."""
        return bool(self.settings.get("directed", False))

    def __repr__(self) -> str:
        return (f"<Networks: {len(self)} units x {len(self.connections)} connections "
                f"({len(self.codes)} codes), {settings_details(self.settings)}>")

    def as_text(self) -> str:
        """A short summary: size, settings, and the strongest mean connections.

        Returns
        -------
        str
        """
        return _formatting.networks_text(self)

    def _repr_html_(self) -> str:
        return _formatting.networks_html(self)

    def unit_index(self) -> pd.Index:
        """The units as a pandas Index (a MultiIndex for several unit columns).

        Returns
        -------
        pandas.Index
            One entry per unit, in the row order of ``values``.
        """
        if len(self.unit_columns) == 1:
            return pd.Index(self.units[self.unit_columns[0]])
        return pd.MultiIndex.from_frame(self.units[self.unit_columns])

    def to_frame(self) -> pd.DataFrame:
        """The networks as a labelled table.

        Returns
        -------
        pandas.DataFrame
            Units x connection names, indexed by the unit keys; a copy of ``values``.
        """
        return pd.DataFrame(self.values.copy(), index=self.unit_index(),
                            columns=pd.Index(self.connections))

    def lines(self, data: Any, unit: Any, connection: Any) -> pd.DataFrame:
        """The lines of talk behind one unit's connection.

        The unit's lines that add to the connection (a non-zero value for it under
        the model and settings these networks were accumulated with), in the order
        they were read, with every column of ``data``, its index labels, and a
        column ``contribution``: each line's value for the connection. Their sum
        is the unit's value for the connection (scaled as the unit's network was
        when the networks are normalised). For the models with a window
        (``"response"``, ``"pooled"``) a column ``window_lines`` lists, for each
        line, the index labels of the other lines of its window that hold one of
        the two codes: the talk it connected to.

        Only the unit's conversations are read again, so this is quick for any
        unit of a large corpus.

        Parameters
        ----------
        data : pandas.DataFrame or dask.dataframe.DataFrame
            The table given to :func:`accumulate`, or any part of it that holds
            every line of the unit's conversations (a big corpus filtered first,
            say). A Dask DataFrame is filtered to the unit's conversations on
            the cluster and only those lines are computed. Never modified.
        unit
            The unit's key, as in :meth:`unit_index`: a value of the unit column,
            or a tuple of values for several unit columns.
        connection : str or pair of codes
            A connection name (``"Claim & Data"``) or its two codes
            (``("Claim", "Data")``, in either order); for directed networks
            ``"Claim > Data"`` or ``("Claim", "Data")``, ground first (the
            window lines listed are then those holding the ground code).

        Returns
        -------
        pandas.DataFrame

        Raises
        ------
        KeyError
            A unit or connection that the networks do not have; a column the
            networks were accumulated with that ``data`` does not have.
        ValueError
            ``data`` does not hold every line of the unit's conversations (the
            network of the lines given is not the unit's), or already has a
            column ``contribution`` or ``window_lines``.

        Examples
        --------
        >>> import pandas as pd, drem
        >>> talk = pd.DataFrame({"speaker": ["A", "B", "A", "B"],
        ...                      "Claim": [1, 0, 0, 1], "Data": [0, 1, 1, 0]},
        ...                     index=["l1", "l2", "l3", "l4"])
        >>> nets = drem.accumulate(talk, ["Claim", "Data"], "speaker", window=2)
        >>> nets.to_frame()
                 Claim & Data
        speaker
        A                 0.0
        B                 2.0
        >>> nets.lines(talk, "B", "Claim & Data")
           speaker  Claim  Data  contribution window_lines
        l2       B      0     1           1.0         [l1]
        l4       B      1     0           1.0         [l3]
        """
        return connection_lines(self, data, unit, connection)

    def _like(self, values: np.ndarray, units: pd.DataFrame, **settings: Any) -> Networks:
        """Networks of these codes and unit columns with other values and units."""
        return Networks(values=values, units=units, unit_columns=self.unit_columns,
                        codes=self.codes, settings={**self.settings, **settings})

    def normalized(self) -> Networks:
        """The networks with every row scaled to length 1.

        Rows are normalised with :func:`drem.normalization.normalize_networks`:
        a unit without connections (or with non-finite values) stays a row of zeros.

        Returns
        -------
        Networks
            A new object; this one is unchanged.
        """
        return self._like(normalization.normalize_networks(self.values), self.units.copy(),
                          normalized=True)

    def folded(self, diagonal: bool = False) -> Networks:
        """Directed networks as undirected ones: both directions of each pair added.

        Each row is folded by :func:`drem.adjacency.fold_directed_network`: the
        connection ``"a & b"`` is ``"a > b"`` plus ``"b > a"``.

        Folded response networks are the undirected response model's networks
        plus each unit's within-line co-occurrences: a line holding both ``a``
        and ``b`` responds to each with the other, and so adds to both
        directions, where the undirected model counts the pair once. Over binary
        codes, ``folded()`` minus ``accumulate(..., model="pooled", window=1)``
        (the lines holding both codes) is ``accumulate(...)`` with the same
        window.

        Parameters
        ----------
        diagonal : bool, default False
            Keep the self-connections ``"a > a"`` as connections ``"a & a"``
            (upper-triangle order with the diagonal, as
            :func:`drem.adjacency.connection_names` lists them).

        Returns
        -------
        Networks
            A new object, undirected; this one is unchanged.

        Raises
        ------
        drem.ArgumentError
            The networks are not directed, or ``diagonal`` is not a bool.

        Examples
        --------
        >>> import pandas as pd, drem
        >>> lines = pd.DataFrame({"speaker": ["A", "B", "A"],
        ...                       "Claim": [1, 0, 1], "Data": [0, 1, 1]})
        >>> nets = drem.accumulate(lines, ["Claim", "Data"], "speaker", window=2,
        ...                        directed=True)
        >>> nets.to_frame()
                 Claim > Claim  Data > Claim  Claim > Data  Data > Data
        speaker
        A                  2.0           1.0           1.0          1.0
        B                  0.0           0.0           1.0          1.0
        >>> nets.folded().to_frame()
                 Claim & Data
        speaker
        A                 2.0
        B                 1.0
        """
        if not self.directed:
            raise ArgumentError("folded() needs directed networks (accumulate(..., "
                                "directed=True)); these are undirected")
        diagonal = check_bool("diagonal", diagonal)
        k = len(self.codes)
        values = np.empty((len(self), adjacency.n_connections(k, diagonal=diagonal)))
        for row, network in zip(values, self.values):
            row[:] = adjacency.fold_directed_network(network, diagonal=diagonal)
        return self._like(values, self.units.copy(), directed=False, folded=True,
                          diagonal=diagonal)

    def select(self, rows: Any) -> Networks:
        """Some of the units: those where a boolean mask is True, or at given positions.

        Parameters
        ----------
        rows : array_like of bool or int
            A mask of one entry per unit (``networks.values.any(axis=1)`` keeps the
            units with connections; ``networks.units["condition"] != "pilot"``),
            or row positions.

        Returns
        -------
        Networks
            A new object, the units in the order given; this one is unchanged.

        Examples
        --------
        >>> import pandas as pd, drem
        >>> lines = pd.DataFrame({"speaker": ["A", "B", "C"],
        ...                       "Claim": [1, 0, 1], "Data": [1, 0, 0]})
        >>> nets = drem.accumulate(lines, ["Claim", "Data"], "speaker", window=1)
        >>> nets.select(nets.values.any(axis=1)).units["speaker"].tolist()
        ['A']
        """
        if isinstance(rows, pd.Series):
            rows = rows.to_numpy()
        chosen = np.asarray(rows)
        if chosen.dtype == bool:
            if chosen.shape != (len(self),):
                raise ArgumentError(f"rows must be a mask of {len(self)} entries (one per "
                                    f"unit) or row positions, got a mask of shape {chosen.shape}")
            chosen = np.flatnonzero(chosen)
        elif chosen.ndim != 1 or (chosen.size and chosen.dtype.kind not in "iu"):
            raise ArgumentError(f"rows must be a mask of {len(self)} entries (one per unit) or "
                                f"row positions, got an array of {chosen.dtype} of shape "
                                f"{chosen.shape}")
        chosen = chosen.astype(np.int64)
        outside = (chosen < -len(self)) | (chosen >= len(self))
        if outside.any():
            raise ArgumentError(f"rows: position {int(chosen[outside][0])} is outside the "
                                f"{len(self)} units")
        return self._like(self.values[chosen], self.units.iloc[chosen].reset_index(drop=True))


def settings_details(settings: dict[str, Any]) -> str:
    """How networks were made, for their repr: "model='response', window=4, ..."."""
    model = MODELS.get(settings.get("model", ""))
    details = f"model={settings.get('model')!r}"
    if model is not None and model.uses_window:
        details += f", window={settings.get('window')}"
    if settings.get("directed", False):
        details += ", directed"
    if settings.get("normalized"):
        details += ", normalized"
    return details


def connection_names_of(codes: list[str], settings: dict[str, Any]) -> list[str]:
    """``"a > b"`` at a + k*b for directed networks, else the kernel's pair names."""
    if settings.get("directed", False):
        return [f"{ground} > {response}" for response in codes for ground in codes]
    return adjacency.connection_names(codes, diagonal=bool(settings.get("diagonal", False)))
