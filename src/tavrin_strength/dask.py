"""Technical strength of many symbols held in one Dask DataFrame.

Needs the ``dask`` extra (``dask[dataframe]``, plus ``distributed`` for a
cluster)::

    import dask.dataframe as dd
    from tavrin_strength.dask import compute_strength

    bars = dd.read_parquet("bars/")          # Symbol, Date, Open, High, Low, Close
    strength = compute_strength(bars, by="Symbol", signal_window=60)
    strength.to_parquet("strength/")

Each partition's symbols are computed by one call of
:func:`tavrin_strength.compute_many`, which runs the symbols the native
kernels serve on native threads, every core the process may use: the
threaded and synchronous schedulers and a ``distributed`` cluster all
compute a partition's symbols side by side. With many partitions on one
machine, a scheduler with fewer threads (or worker processes) than cores
leaves the cores to those native threads.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, SupportsIndex

from tavrin_strength.preparing import columns as found_by
from tavrin_strength.preparing.dialect import API
from tavrin_strength.preparing.options import signal_window as checked_window
from tavrin_strength.preparing.values import convert
from tavrin_strength._common import ROLES
from tavrin_strength.universes import SymbolError, compute_many  # noqa: F401 - SymbolError named in the docs

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd

__all__ = ["compute_strength"]


def _strength_of_partition(
    part: pd.DataFrame, by: str, meta: pd.DataFrame, signal_window: int, date_format: str | None
) -> pd.DataFrame:
    """Every symbol of one partition (the shuffle put each symbol's rows in
    one), by one compute_many call."""
    symbols = part[by]
    if symbols.hasnans:
        # As a groupby drops them.
        part = part[symbols.notna()]
    if not len(part):
        return meta
    # The shuffle that gathers a symbol's rows does not keep their order, so
    # they go back in index order here, and compute_many puts each symbol's
    # in time order (ties by index) before the indicators.
    bars = part.sort_index(kind="stable")
    result: pd.DataFrame = compute_many(bars, signal_window, progress=False, symbol_column=by,
                                        date_format=date_format, long=True)
    return result


def _meta(source: pd.DataFrame, by: str, date_format: str | None) -> pd.DataFrame:
    import pandas as pd

    # The dtypes the per-symbol conversion gives, from the empty frame dask
    # keeps as the schema.
    converted = convert(source[list(ROLES)], API, date_format)
    columns = {
        by: source[by].dtype,
        "Date": converted["Date"].dtype,
        # The native function passes Close through as it came.
        "Close": converted["Close"].dtype,
        "Technical_Strength": "float64",
        "Technical_Strength_Signal": "float64",
    }
    return pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in columns.items()}, index=source.index[:0])


def compute_strength(
    ddf: dd.DataFrame,
    by: str = "Symbol",
    signal_window: SupportsIndex = 60,
    *,
    columns: Mapping[str, Hashable] | None = None,
    date_format: str | None = None,
) -> dd.DataFrame:
    """:func:`tavrin_strength.compute_strength` for each symbol of a Dask DataFrame.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        Long-format bars: a ``by`` column naming the symbol, and ``Date``,
        ``Open``, ``High``, ``Low``, ``Close`` (matched ignoring case and
        surrounding spaces, or chosen with ``columns``). A symbol's rows may
        be spread over any partitions.
    by : str, default "Symbol"
        The symbol column.
    signal_window : int, default 60
        As for :func:`tavrin_strength.compute_strength`.
    columns, date_format
        As for :func:`tavrin_strength.compute_strength`.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy; columns ``by``, ``Date``, ``Close``, ``Technical_Strength`` and
        ``Technical_Strength_Signal``, with the input rows' index. ``Date``
        and ``Close`` keep the input's dtypes (converted as
        :func:`tavrin_strength.compute_strength` does when they are text,
        nullable or pyarrow-backed) and the symbol column keeps its own; the
        two strength columns are float64. Rows come grouped by symbol and in
        ``Date`` order within a symbol; the partitions of the result have
        unknown divisions.

    Raises
    ------
    ValueError, TypeError
        Here, for missing columns and bad arguments.
    tavrin_strength.SymbolError
        When the result is computed, for the first symbol whose bars fail
        the checks of :func:`tavrin_strength.compute_strength` (a price that
        is not a number, a date that cannot be read, ...): it names the
        symbol and chains the original error.

    Notes
    -----
    Dask shuffles the rows so each symbol sits in one partition, then
    computes each partition's symbols by one
    :func:`tavrin_strength.compute_many` call (the symbols the kernels serve
    on native threads), each symbol on its rows sorted by ``Date``. Rows
    whose symbol is missing are dropped, as in a groupby. Warnings about a symbol (short
    history, missing prices) are raised where it is computed, so on a
    cluster they go to the worker's log.
    """
    window = checked_window(signal_window)
    meta_frame = ddf._meta
    by_position = found_by.find_column(meta_frame, by, "the symbol column", API)
    found = found_by.resolve_columns(
        meta_frame, columns, API, allow_index=False, also_missing=() if by_position is not None else (by,)
    )
    if by_position is None or by_position in found.values():
        raise ValueError(f"by must name the symbol column, not {by!r}")
    by_name = meta_frame.columns[by_position]
    sources = {role: meta_frame.columns[position] for role, position in found.items()}

    # Only the columns the native function reads travel through the shuffle,
    # under the names it reads them by.
    needed = ddf[[by_name, *sources.values()]]
    needed = needed.rename(columns={source: role for role, source in sources.items() if source != role})
    meta = _meta(needed._meta, by_name, date_format)
    shuffled: Any = needed.shuffle(on=by_name)
    result: dd.DataFrame = shuffled.map_partitions(_strength_of_partition, by_name, meta, window, date_format,
                                                   meta=meta)
    return result
