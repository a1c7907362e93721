"""The names other rooms have taken from one module here, each now from
the module that holds it, while their entry points move to ``prepared``.

New code imports the module that holds a name: ``dialect`` (how messages
name things), ``options`` (the caller's options, checked), ``columns``
(which column is which role), ``times`` (a time of day beside the dates),
``values`` (numbers and datetimes), ``rows`` (order, repeats, gaps,
length), ``tickers`` (a download's column levels), ``prepared`` (all of
them in order: the prepared table). The native call and the shaping of its
result are in ``computing``.
"""

from __future__ import annotations

from tavrin_strength._common import PRICES, USED_PRICES
from tavrin_strength.preparing.arrays import exact_prices as _exact_prices
from tavrin_strength.preparing.columns import (
    INDEX,
    SYMBOL_NAMES,
    _Index,
    check_one_series,
    find_column,
    find_symbol_column,
    resolve_columns,
    select,
    symbol_positions,
)
from tavrin_strength.preparing.columns import key as _key
from tavrin_strength.preparing.dates import first_true as _first
from tavrin_strength.preparing.dialect import API, Dialect, warn
from tavrin_strength.preparing.dialect import label as _label
from tavrin_strength.preparing.dialect import listing as _listing
from tavrin_strength.preparing.dialect import show_date as _show_date
from tavrin_strength.preparing.options import PLAIN, PLAIN_OUTPUT, WARMUPS, Dates, Output, output_of, signal_window
from tavrin_strength.preparing.prepared import common_table
from tavrin_strength.preparing.rows import (
    EMPTY_STRENGTH_ROWS,
    LONGEST_WINDOW,
    WARMUP_ROWS,
    check,
    quiet_rows,
    short_history,
    warmup_rows,
    warn_gaps,
    warn_repeats,
    window_for,
)
from tavrin_strength.preparing.tickers import TICKER, ticker_frames, ticker_levels
from tavrin_strength.preparing.times import joined_dates, joined_note, time_column, time_named, time_to_join
from tavrin_strength.preparing.values import convert
from tavrin_strength.preparing.values import numbers as _numbers

__all__ = [
    "API", "EMPTY_STRENGTH_ROWS", "INDEX", "LONGEST_WINDOW", "PLAIN", "PLAIN_OUTPUT", "PRICES", "SYMBOL_NAMES",
    "TICKER", "USED_PRICES", "WARMUPS", "WARMUP_ROWS", "Dates", "Dialect", "Output", "_Index", "_exact_prices",
    "_first", "_key", "_label", "_listing", "_numbers", "_show_date", "check", "check_one_series", "common_table",
    "convert", "find_column", "find_symbol_column", "joined_dates", "joined_note", "output_of", "quiet_rows",
    "resolve_columns", "select", "short_history", "signal_window", "symbol_positions", "ticker_frames",
    "ticker_levels", "time_column", "time_named", "time_to_join", "warmup_rows", "warn", "warn_gaps",
    "warn_repeats", "window_for",
]
