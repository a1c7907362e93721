"""Technical strength of many symbols held in one Dask DataFrame.

Needs the ``dask`` extra (``dask[dataframe]``, plus ``distributed`` for a
cluster)::

    import dask.dataframe as dd
    from tavrin_strength.dask import compute_strength

    bars = dd.read_parquet("bars/")          # Symbol, Date, Open, High, Low, Close
    strength = compute_strength(bars, by="Symbol", signal_window=60)
    strength.to_parquet("strength/")

The native call holds the GIL, so a threaded scheduler runs one symbol at a
time; use a ``distributed`` cluster with worker processes to compute symbols
side by side.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, SupportsIndex

from tavrin_strength import _prepare as prep
from tavrin_strength._common import ROLES
from tavrin_strength._many import SymbolError

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd

__all__ = ["compute_strength"]

REQUIRED = ROLES
OUTPUT = ("Date", "Close", "Technical_Strength", "Technical_Strength_Signal")


def _strength_of_group(
    group: pd.DataFrame, by: str, symbol_dtype: Any, signal_window: int, date_format: str | None
) -> pd.DataFrame:
    import pandas as pd

    symbol: Any = group.name
    dialect = dataclasses.replace(prep.API, subject=f"symbol {symbol!r}")
    try:
        # The shuffle that gathers a symbol's rows does not keep their order,
        # so they go back in time order (ties by index) before the indicators.
        bars = group.sort_index(kind="stable")
        result = prep.compute_selected(bars, signal_window, dialect, sort=True, date_format=date_format)
    except (ValueError, TypeError) as error:
        raise SymbolError(symbol, error) from error
    result.insert(0, by, pd.Series(symbol, index=result.index, dtype=symbol_dtype))
    return result


def _meta(source: pd.DataFrame, by: str, date_format: str | None) -> pd.DataFrame:
    import pandas as pd

    # The dtypes the per-symbol conversion gives, from the empty frame dask
    # keeps as the schema.
    converted = prep.convert(source[list(REQUIRED)], prep.API, date_format)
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
    This is ``ddf.groupby(by).apply(...)``: Dask shuffles the rows so each
    symbol sits in one partition, then runs the native function once per
    symbol on that symbol's rows sorted by ``Date``. Rows whose symbol is
    missing are dropped, as in any groupby. Warnings about a symbol (short
    history, missing prices) are raised where it is computed, so on a
    cluster they go to the worker's log.
    """
    window = prep.signal_window(signal_window)
    meta_frame = ddf._meta
    by_position = prep.find_column(meta_frame, by, "the symbol column", prep.API)
    found = prep.resolve_columns(
        meta_frame, columns, prep.API, allow_index=False, also_missing=() if by_position is not None else (by,)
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
    grouped: Any = needed.groupby(by_name, group_keys=False, observed=True)[list(REQUIRED)]
    result: dd.DataFrame = grouped.apply(
        _strength_of_group, by_name, meta[by_name].dtype, window, date_format, meta=meta
    )
    return result
