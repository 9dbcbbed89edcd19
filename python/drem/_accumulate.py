"""Unit networks from a coded table: :func:`accumulate`.

A pandas table is accumulated in memory into :class:`Networks`; a Dask frame
on its cluster, into :class:`DistributedNetworks`, which stay there (the
Dask support is imported only then).
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Union

import pandas as pd

from ._columns import column_list, is_dask_frame, require_columns, require_frame
from ._lines import OVERLAP_LINES, accumulated
from ._models import MODELS
from ._networks import Networks
from ._validation import (ArgumentError, check_bool, check_choice, check_column_name,
                          check_int, check_real)

__all__ = ["accumulate"]

Columns = Union[Hashable, Sequence[Hashable]]


def accumulate(data: pd.DataFrame, codes: Sequence[Hashable], units: Columns,
               conversation: Columns | None = None, *, order: Hashable | None = None,
               window: int | None = 4, model: str = "response", alpha: float = 0.3,
               binary: bool = True, directed: bool = False, progress: bool = False) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Every line gets a value for each pair of codes, formed from its own codes and
    those of the lines just before it in its conversation (its window); a unit's
    network is the sum of the values of its lines.

    Parameters
    ----------
    data : pandas.DataFrame or dask.dataframe.DataFrame
        One row per line of talk or text. Never modified. A Dask DataFrame is
        computed partition by partition on the active scheduler, with the same
        result (see Notes).
    codes : sequence of column names
        The code columns (at least two): numeric or bool, nullable dtypes
        included (NA counts as 0).
    units : column name or list of column names
        A unit is one combination of these columns' values (a speaker in a
        conversation, say).
    conversation : column name or list of column names, optional
        A conversation is one combination of these columns' values; windows never
        reach across conversations. Without it the whole table is one conversation.
        Lines of a conversation need not be next to each other in the table.
    order : column name, optional
        Orders the lines within each conversation (ties keep table order);
        without it, table order.
    window : int or None, default 4
        Lines per window: the line itself and the ``window - 1`` lines before it.
        None: every earlier line of the conversation (as is any window at least
        as long as the longest conversation).
    model : {"response", "pooled", "ema"}, default "response"
        With ``c_i`` the codes of line ``i`` and ``W(i)`` its window:

        - ``"response"``: line ``i`` connects its own codes with those of its
          window. With ``s`` the element-wise maximum (binary codes) or sum of
          ``c_j`` over ``W(i)``, the value of pair ``(a, b)`` is
          ``c_i[a]*s[b] + s[a]*c_i[b] - c_i[a]*c_i[b]``: for binary codes, 1 when
          one code is on the line and the other on the line or in its window.
        - ``"pooled"``: the within-line connections ``c_j[a]*c_j[b]`` summed over
          ``W(i)`` (:func:`drem.door.lookback_block` over
          :func:`drem.adjacency.code_connections`).
        - ``"ema"``: the within-line connections smoothed along the conversation,
          ``x_i = p_i*alpha + (1 - alpha)*x_(i-1)``, restarting at its first line
          (:func:`drem.door.ema_block`); ``window`` is not used.
    alpha : float, default 0.3
        The weight of the current line in the ``"ema"`` model, in (0, 1].
    binary : bool, default True
        True: a code is 1 on a line where its value is finite and above 0, else 0.
        False: the values themselves (NA as 0); they must be finite and >= 0.
    directed : bool, default False
        Who responds to what (the ``"response"`` model only): the connections
        are the ordered pairs ``(a, b)`` of the codes, self-pairs included, and
        line ``i`` adds ``s[a]*c_i[b]`` to ``(a, b)`` (``s`` as in the response
        model): code ``a`` in the window (the line included) is the ground,
        code ``b`` on the line the response. The connections are named
        ``"a > b"``; :meth:`Networks.folded` makes them undirected again.
    progress : bool, default False
        Dask data only: show Dask's progress bar while the partitions are computed.

    Returns
    -------
    Networks or DistributedNetworks
        ``values`` (units x connections), ``units`` (one row per unit, in the order
        of ``data.groupby(units, sort=True)``; units without lines do not appear).
        For a Dask DataFrame, :class:`DistributedNetworks`: the networks stay on
        the cluster, where :func:`project` and :func:`compare` use them, because
        on a real cluster the client is the narrowest place (at 10^9 lines it
        would need tens of GiB to hold them); ``.compute()`` brings them into
        memory as Networks.

    Raises
    ------
    KeyError
        A column that is not in ``data``.
    TypeError
        ``data`` is not a DataFrame, or a code column is not numeric or bool.
    ValueError
        Fewer than two codes, ``window`` below 1, an unknown ``model``, ``alpha``
        outside (0, 1], ``directed`` with another model than ``"response"``,
        missing values in a unit, conversation or order column, an order column
        of values of several kinds, or (with ``binary=False``) a
        negative or infinite code value; with a Dask DataFrame, ``conversation``
        left out. Bad arguments raise :class:`drem.ArgumentError`, both a
        ValueError and a TypeError.

    Warns
    -----
    UserWarning
        ``data`` has several columns of one name (they are left out of the unit
        table); a Dask frame shuffled by its conversation without ``order``.

    Notes
    -----
    With a Dask DataFrame (``pip install drem[dask]``), every partition is
    accumulated where it is read and its unit networks kept there, in chunks of
    units in the unit order of the pandas path (units in several partitions are
    summed on the cluster). Windows need whole conversations: drem
    accumulates the partitions as they are when ``conversation`` is the frame's
    index with known divisions (``data.set_index("conversation")``, or
    ``dask.dataframe.read_parquet(path, index="conversation",
    calculate_divisions=True)`` over files written in conversation order), or
    when no conversation turns out to lie in two partitions (files written one
    group of conversations at a time, say); otherwise it shuffles the table by
    conversation and accumulates it again, which costs a good deal more: write
    each conversation into one file. Every partition reads every column of the
    frame (those constant within units join the unit table): read only the
    columns wanted (``read_parquet(path, columns=[...])``) from files that
    hold more, the text of each line, say. Text key columns stored as categories
    (``astype("category")`` before writing) are read and grouped faster than
    strings; Arrow-backed columns (``dtype_backend="pyarrow"``) are read
    straight from their Arrow buffers. Without ``order``, lines are read in
    table order: partition by partition, each in row order. A shuffle
    (``set_index``, ``shuffle``, ``sort_values``) does not keep the lines of a
    conversation in their order: give ``order`` for such a frame (drem warns
    without it). ``conversation`` is required with Dask data: for a table that
    is one conversation, pass ``data.compute()``.

    Examples
    --------
    >>> import pandas as pd
    >>> import drem
    >>> lines = pd.DataFrame({"speaker": ["A", "B", "A"],
    ...                       "Claim": [1, 0, 0], "Data": [0, 1, 0], "Question": [0, 0, 1]})
    >>> nets = drem.accumulate(lines, ["Claim", "Data", "Question"], units="speaker", window=2)
    >>> nets
    <Networks: 2 units x 3 connections (3 codes), model='response', window=2>
    >>> nets.to_frame()
             Claim & Data  Claim & Question  Data & Question
    speaker
    A                 0.0               0.0              1.0
    B                 1.0               0.0              0.0
    """
    dask_frame = is_dask_frame(data)
    if not dask_frame:
        require_frame("data", data)
    code_columns = column_list("codes", codes)
    unit_columns = column_list("units", units)
    conversation_columns = [] if conversation is None else column_list("conversation", conversation)
    window, alpha, binary = _check_settings(code_columns, unit_columns, window, model, alpha,
                                           binary)
    directed = _check_directed(directed, model)
    if order is not None:
        check_column_name("order", order)
    named = {"codes": code_columns, "units": unit_columns,
             "conversation": conversation_columns, "order": [] if order is None else [order]}
    # The arguments as given, so that both paths record the same settings.
    settings = {"model": model, "window": window, "alpha": alpha, "binary": binary,
                "directed": directed, "conversation": conversation, "order": order,
                "normalized": False}
    if dask_frame:
        # dask is imported only for Dask data
        from ._dask import accumulate_dask
        from ._distributed import DistributedNetworks
        chunks = accumulate_dask(data, named, window=window, model=model, alpha=alpha,
                                 binary=binary, directed=directed,
                                 progress=check_bool("progress", progress))
        return DistributedNetworks(chunks=chunks, unit_columns=unit_columns, codes=code_columns,
                                   settings=settings)
    require_columns(data, named)
    values, units_table, _ = accumulated(data, code_columns, unit_columns, conversation_columns,
                                         order, window, model, alpha, binary,
                                         threaded=len(data) >= OVERLAP_LINES, directed=directed)
    return Networks(values=values, units=units_table, unit_columns=unit_columns,
                    codes=code_columns, settings=settings)


def _check_settings(codes: list, units: list, window: object, model: object, alpha: object,
                   binary: object) -> tuple[int | None, float, bool]:
    """The checked window, alpha and binary of :func:`accumulate`."""
    if len(codes) < 2:
        raise ArgumentError(f"codes must name at least two code columns, got {len(codes)}")
    duplicates = sorted({str(c) for c in codes if codes.count(c) > 1})
    if duplicates:
        raise ArgumentError(f"codes names a column more than once: {', '.join(duplicates)}")
    both = [c for c in units if c in codes]
    if both:
        raise ArgumentError(f"column {both[0]!r} is given both as a code and as a unit column")
    window = check_int("window", window, low=1, none=True,
                       what="a positive number of lines or None")
    check_choice("model", model, list(MODELS))
    alpha = check_real("alpha", alpha, 0, 1, closed="right")
    return window, alpha, check_bool("binary", binary)


def _check_directed(directed: object, model: str) -> bool:
    """The checked `directed`: only a model with a directed form takes it."""
    directed = check_bool("directed", directed)
    if directed and not MODELS[model].directs:
        directing = [name for name, m in MODELS.items() if m.directs]
        raise ArgumentError(f"directed networks need the {' or '.join(map(repr, directing))} "
                            f"model, got model={model!r}")
    return directed
