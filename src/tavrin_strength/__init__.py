"""Technical-strength indicator for pandas price bars.

The computation lives in the native module ``tavrin_strength._tavrin_formula``;
it is imported on first use so that importing the package stays cheap (the
native module pulls in pandas, vectorbt and pandas_ta). The same holds for
matplotlib, tqdm and the process pool behind :func:`plot_strength` and
:func:`compute_many`, and for pandas itself: the ``DataFrame.tavrin`` accessor
is registered when pandas is (or already was) imported.
"""

from __future__ import annotations

import os
from collections.abc import Hashable, Mapping
from typing import IO, TYPE_CHECKING, Any, Literal, SupportsIndex, overload

from tavrin_strength.computing import accessor as _accessor
from tavrin_strength._common import TavrinWarning
from tavrin_strength._common import __version__ as __version__
from tavrin_strength.computing.crossings import crossings

if TYPE_CHECKING:
    import pandas as pd
    import polars as pl

    from tavrin_strength.charts.plot import chart_formats, plot_strength, save_chart
    from tavrin_strength.streams import StrengthStream, StrengthStreams
    from tavrin_strength.universes import SymbolError, compute_many

__all__ = [
    "StrengthStream",
    "StrengthStreams",
    "SymbolError",
    "TavrinWarning",
    "chart_formats",
    "compute_many",
    "compute_strength",
    "crossings",
    "plot_strength",
    "read_prices",
    "save_chart",
]

_accessor.install()


def __getattr__(name: str) -> object:
    # The live streams need pandas: imported on first use, as the rest, and
    # asked of their room every time.
    if name in ("StrengthStream", "StrengthStreams"):
        from tavrin_strength import streams

        return getattr(streams, name)
    # compute_many and the charts: their rooms are imported on first use too,
    # so that a process that never asks for them (the command without
    # --plot, a script of compute_strength calls) does not load them; then
    # bound here, as an import at the top would have bound them.
    if name in ("SymbolError", "compute_many"):
        from tavrin_strength import universes

        value = getattr(universes, name)
    elif name in ("chart_formats", "plot_strength", "save_chart"):
        from tavrin_strength.charts import plot

        value = getattr(plot, name)
    else:
        raise AttributeError(f"module 'tavrin_strength' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})


@overload
def compute_strength(
    df: pd.DataFrame,
    signal_window: SupportsIndex = 60,
    *,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    components: bool | Literal["terms"] = False,
    dayfirst: bool | None = None,
    tz: str | None = None,
    warmup: Literal["keep", "blank"] = "keep",
) -> pd.DataFrame: ...
@overload
def compute_strength(
    df: pl.DataFrame,
    signal_window: SupportsIndex = 60,
    *,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    components: bool | Literal["terms"] = False,
    dayfirst: bool | None = None,
    tz: str | None = None,
    warmup: Literal["keep", "blank"] = "keep",
) -> pl.DataFrame: ...
def compute_strength(
    df: Any,
    signal_window: SupportsIndex = 60,
    *,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    components: bool | Literal["terms"] = False,
    dayfirst: bool | None = None,
    tz: str | None = None,
    warmup: Literal["keep", "blank"] = "keep",
) -> Any:
    """Technical strength of one instrument's price bars.

    Parameters
    ----------
    df : pandas.DataFrame, polars.DataFrame or pyarrow.Table
        A polars or pyarrow table is computed as pandas and the result given
        back in its type (a date index as its Date column). One row per bar, oldest first, with the columns ``Date``, ``Open``,
        ``High``, ``Low`` and ``Close``, matched ignoring case and surrounding
        spaces (``date``, `` Close ``). Without a date column, ``Date`` comes
        from the index when it is a DatetimeIndex (or is named Date). Other
        columns are ignored. yfinance's ``download()`` frames, with a price
        and a ticker column level (in either order), are read per ticker
        (see Returns).
    signal_window : int, default 60
        Number of rows in the rolling mean that makes
        ``Technical_Strength_Signal``: any integer type (``int``,
        ``numpy.int64``, ...) of at least 1, not a ``bool`` or a ``float``.
        Longer than the table allows gives a :class:`TavrinWarning` and an
        empty signal.
    columns : mapping, optional
        The column to use for a role, e.g. ``{"Close": "Adj Close"}``; the
        roles not named are found as above.
    sort : bool, default False
        Sort the bars by ``Date`` (stable) first. Without it, dates that go
        back in time are an error: bars must be oldest first.
    date_format : str, optional
        The ``strftime`` format of ``Date`` when it is text, e.g.
        ``"%d.%m.%Y"``. Without it, text is parsed as pandas does; whole
        numbers of 8 digits are read as YYYYMMDD and of 9 to 10 digits as
        Unix time in seconds (12 to 13: milliseconds). Dates keep their wall
        time: one UTC offset or zone gives tz-aware dates in it; offsets that
        change along the column are dropped, the times kept as written,
        with a warning.
    components : bool or "terms", default False
        ``True``: also return ``Score`` and ``ATR_14`` (see below).
        ``"terms"``: those and the fifteen terms of the score, why each bar
        scores as it does (see below).
    dayfirst : bool, optional
        For text dates that read both day first and month first (which is
        refused without it): ``True`` reads ``01/02/2012`` as 1 February.
    tz : str or tzinfo, optional
        Converts dates that carry a zone or UTC offset to this zone; dates
        without one are taken as wall time in it.
    warmup : {"keep", "blank"}, default "keep"
        ``"blank"``: ``Technical_Strength`` and ``Technical_Strength_Signal``
        are missing (NaN) on the first 199 rows, before the 200-bar average
        exists and so before every term can hold (there the score leans
        negative: see Notes); every later value is the same, to the bit, as
        with ``"keep"``, which gives every value as computed. The signal's
        first values after the warm-up still average over warm-up rows, as
        the rolling mean is defined.

    Returns
    -------
    pandas.DataFrame
        A new frame with the same rows and index as ``df`` and the columns:

        ``Date``
            The input's ``Date`` column; a datetime column is unchanged, text
            and numbers are parsed as under ``date_format``. When the dates
            come from the index there is no ``Date`` column: the index is
            the result's.
        ``Close``
            The input's ``Close``; NumPy integer and float columns are
            unchanged, others (nullable ``Float64``/``Int64``, pyarrow,
            numbers held as objects) become float64 with NaN where missing.
            Integer prices are computed as the float64 values they hold
            where that is exact (below 2**53, and ``Close`` summed over the
            table too), which gives the bits the libraries give on the
            integers.
        ``Technical_Strength``
            ``score * ATR_14``: the fifteen-term score below, scaled by the
            14-bar average true range so that it reads in price units. It is
            missing (NaN) wherever the ATR is: the first 13 rows.
        ``Technical_Strength_Signal``
            Rolling mean of ``Technical_Strength`` over ``signal_window``
            rows. Missing in the first ``13 + signal_window - 1`` rows and
            wherever the window contains a missing value.

        With ``components=True`` two more columns follow, for comparing
        instruments:

        ``Score``
            The bounded score exactly as summed from the fifteen terms (about
            -2.35 to 2.35: see Notes), before it is scaled; missing where
            ``ATR_14`` is.
        ``ATR_14``
            The ATR that scales it: vectorbt's, an exponential mean of the
            true range with span 14, so ``Technical_Strength`` is
            ``Score * ATR_14`` to the bit.

        With ``components="terms"`` the fifteen terms follow, one boolean
        column each, in the order of the table in Notes and named by the
        condition each tests (``"Close > SMA_10"``, ``"RSI < 30"``, ...):
        ``True`` where the condition holds. They come from the same native
        pass as the score, so that, starting from 0.0 and adding each term's
        weight (where it holds, or where it does not) in table order, the
        sum is ``Score`` to the bit. On the rows where ``Score`` is missing
        (no ATR yet) the terms still say which conditions held.

        With ``sort=True`` the rows come in ``Date`` order, with their index.

        For a download of several tickers, one long frame: a ``Ticker``
        column (named as the column level) and then the columns above,
        ticker after ticker in column order, each ticker's rows with their
        index; rows on which a ticker has no price at all are left out of
        its part. Warnings and errors name the ticker.

    Raises
    ------
    ValueError
        Before any computation, naming what to fix: missing columns (all of
        them, ``"Missing column: High ..."``), a price that is not a number
        (its column, row and value), a date that cannot be read, dates out of
        order, an empty table, a ``Symbol`` or ``Ticker`` column holding
        several symbols (use :func:`compute_many`), a ``signal_window`` below 1,
        a ``components`` or ``warmup`` text not among its choices.
    TypeError
        For arguments of the wrong type, e.g. a float ``signal_window``.

    Warns
    -----
    TavrinWarning
        Repeated dates (naming the first), missing prices (their count and
        the first row: each changes up to 200 later rows, as the indicators
        are defined), fewer than 200 bars (the 200-bar average terms never
        hold), a ``signal_window`` too long for the table.

    Notes
    -----
    Indicators, all computed from the input columns:

    * ``ATR_14``: vectorbt ATR with window 14.
    * ``SMA_10``, ``SMA_20``, ``SMA_50``, ``SMA_100``, ``SMA_200``: simple
      moving averages of ``Close``.
    * ``Supertrend_14_1`` and ``Supertrend_10_3``: pandas_ta supertrend with
      (length 14, multiplier 1.0) and (length 10, multiplier 3.0).
    * ``RSI``: vectorbt RSI (default window 14); ``RSI_Signal`` is its
      20-row rolling mean.
    * ``MACD`` and ``MACD_Signal``: vectorbt MACD (12/26/9) line and signal.

    The score of a row starts at 0 and adds one value per term, in table
    order, in float64:

    ====  ============================  =====================  ===========================
    Term  Condition                     Added where it holds   Added where it does not
    ====  ============================  =====================  ===========================
    1     ``Close > SMA_10``            0.05                   -0.05
    2     ``SMA_10 > SMA_20``           0.1                    -0.1
    3     ``SMA_20 > SMA_50``           0.2                    -0.2
    4     ``SMA_50 > SMA_100``          0.3                    -0.3
    5     ``SMA_100 > SMA_200``         0.5                    -0.5
    6     ``RSI > 50``                  0.1                    -0.1
    7     ``RSI_Signal > 50``           0.2                    -0.2
    8     ``RSI > RSI_Signal``          0.1                    -0.1
    9     ``RSI > 70``                  -0.1                   0
    10    ``RSI < 30``                  0.1                    0
    11    ``MACD > MACD_Signal``        0.1                    -0.1
    12    ``MACD > 0``                  0.1                    -0.1
    13    ``MACD_Signal > 0``           0.2                    -0.2
    14    ``Close > Supertrend_14_1``   0.2                    -0.2
    15    ``Close > Supertrend_10_3``   0.2                    -0.2
    ====  ============================  =====================  ===========================

    The score lies between -2.35 and 2.35 as the weights add up on paper;
    as summed in float64, the extremes come out as -2.3500000000000005 and
    2.3500000000000005 (0.05 and 0.1 have no exact binary value), and those
    bits are kept: they are the libraries' own sums. A comparison with a
    missing value does not hold, so it adds the value of the last column:
    until the 200-bar average exists, the score leans negative (see
    ``warmup``).
    """
    from tavrin_strength.computing import strength
    from tavrin_strength.preparing.interop import pandas_form
    from tavrin_strength.preparing.options import Options

    frame, back = pandas_form(df)
    return back(strength.compute(frame, Options.of(
        signal_window, columns=columns, sort=sort, date_format=date_format, components=components,
        dayfirst=dayfirst, tz=tz, warmup=warmup,
    )))


def read_prices(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview | IO[bytes] | IO[str],
    *,
    sep: str | None = None,
    decimal: str | None = None,
    thousands: str | None = None,
    encoding: str | None = None,
    no_header: bool = False,
    date_format: str | None = None,
    tz: str | None = None,
    sort: bool = False,
    adjust: bool = False,
    symbol: str | None = None,
    by: str | None = None,
    columns: Mapping[str, str] | None = None,
    price_scale: float | None = None,
    keep: bool = False,
    date: str | int | None = None,
    open: str | int | None = None,  # noqa: A002 - the command's --open
    high: str | int | None = None,
    low: str | int | None = None,
    close: str | int | None = None,
) -> pd.DataFrame:
    """The clean bars of a price file, as the ``tavrin-strength`` command
    reads it: ``compute_strength(read_prices(f))`` is the command's result.

    Parameters
    ----------
    source : path, bytes or buffer
        A CSV, JSON or Parquet file as a path, its bytes, or a binary or
        text buffer. Compressed files (gzip, bzip2, xz, a zip archive of one
        file) are opened; the encoding, separator, decimal mark, thousands
        separator, lines above the header, the header's language, the date
        format and order, and a long file's symbol column are found from the
        file.
    sep, decimal, thousands, encoding, no_header, date_format, tz, sort,
    adjust, symbol, by, price_scale, keep
        The command's options of the same names, for what the file does not
        say: ``price_scale=10000`` divides prices written in units of
        1/10,000 (QuantConnect LEAN's equities); ``keep=True`` keeps the
        file's other columns (Volume, ...) after the prices, as numbers
        where every value is one.
    columns : mapping, optional
        The column for a role, e.g. ``{"Close": "Last"}``.
    date, open, high, low, close : str or int, optional
        The same, one role at a time, as the command's ``--date`` ...
        ``--close`` (a position's number for a file without a header).

    Returns
    -------
    pandas.DataFrame
        ``Date`` (datetime64, tz-aware where the file gives one offset or
        zone), ``Open``, ``High``, ``Low``, ``Close`` (float64, or int64 for
        a column of whole numbers), oldest first, rows numbered from 0.
        A long file of several symbols comes back with its symbol column
        first, each symbol's bars in time order: pass it to
        :func:`compute_many` (its ``attrs["symbol_column"]`` names the
        column).

    Raises
    ------
    ValueError
        One line naming what the file holds and the option that reads it,
        e.g. a scale the file does not state, or dates that read in two
        orders equally well.

    Warns
    -----
    TavrinWarning
        What was inferred: columns taken under other names, rows skipped
        (footers, dividends, holidays without prices), lines above the
        header, the encoding, a reversed (newest first) order.
    """
    from tavrin_strength.reading import bars

    keywords: dict[str, Any] = dict(
        sep=sep, decimal=decimal, thousands=thousands, encoding=encoding, no_header=no_header,
        date_format=date_format, tz=tz, sort=sort, adjust=adjust, symbol=symbol, by=by, columns=columns,
        price_scale=price_scale, keep=keep, date=date, open=open, high=high, low=low, close=close,
    )
    return bars.read_prices(source, **keywords)

