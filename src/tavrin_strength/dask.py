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

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd

__all__ = ["compute_strength"]

REQUIRED = ("Date", "Open", "High", "Low", "Close")
OUTPUT = ("Date", "Close", "Technical_Strength", "Technical_Strength_Signal")


def _strength_of_group(group: pd.DataFrame, by: str, symbol_dtype: Any, signal_window: int) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength._tavrin_formula import _compute_strength

    # The shuffle that gathers a symbol's rows does not keep their order, so
    # put them back in time order (ties by index) before the indicators run.
    bars = group.sort_index(kind="stable").sort_values("Date", kind="stable")
    result = _compute_strength(bars, signal_window)
    result.insert(0, by, pd.Series(group.name, index=result.index, dtype=symbol_dtype))
    return result


def _meta(ddf: dd.DataFrame, by: str) -> pd.DataFrame:
    import pandas as pd

    source = ddf._meta
    columns = {
        by: source[by].dtype,
        "Date": source["Date"].dtype,
        # The native function passes Close through as it came.
        "Close": source["Close"].dtype,
        "Technical_Strength": "float64",
        "Technical_Strength_Signal": "float64",
    }
    return pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in columns.items()}, index=source.index[:0])


def compute_strength(ddf: dd.DataFrame, by: str = "Symbol", signal_window: int = 60) -> dd.DataFrame:
    """:func:`tavrin_strength.compute_strength` for each symbol of a Dask DataFrame.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        Long-format bars: a ``by`` column naming the symbol, and ``Date``,
        ``Open``, ``High``, ``Low``, ``Close``. A symbol's rows may be spread
        over any partitions.
    by : str, default "Symbol"
        The symbol column.
    signal_window : int, default 60
        As for :func:`tavrin_strength.compute_strength`.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy; columns ``by``, ``Date``, ``Close``, ``Technical_Strength`` and
        ``Technical_Strength_Signal``, with the input rows' index. ``Date``
        and ``Close`` keep the input's dtypes and the symbol column keeps its
        own; the two strength columns are float64. Rows come grouped by
        symbol and in ``Date`` order within a symbol; the partitions of the
        result have unknown divisions.

    Notes
    -----
    This is ``ddf.groupby(by).apply(...)``: Dask shuffles the rows so each
    symbol sits in one partition, then runs the native function once per
    symbol on that symbol's rows sorted by ``Date``. Rows whose symbol is
    missing are dropped, as in any groupby.
    """
    missing = [name for name in (by, *REQUIRED) if name not in ddf.columns]
    if missing:
        raise ValueError(f"Missing column: {missing[0]}")
    if by in REQUIRED:
        raise ValueError(f"by must name the symbol column, not {by!r}")
    if type(signal_window) is not int:
        raise TypeError(
            f"Argument 'signal_window' has incorrect type (expected int, got {type(signal_window).__name__})"
        )

    meta = _meta(ddf, by)
    # Only the columns the native function reads travel through the shuffle.
    needed = ddf[[by, *REQUIRED]]
    grouped: Any = needed.groupby(by, group_keys=False, observed=True)[list(REQUIRED)]
    result: dd.DataFrame = grouped.apply(_strength_of_group, by, meta[by].dtype, signal_window, meta=meta)
    return result
