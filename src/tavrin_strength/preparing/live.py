"""The bars a live stream takes: its tables prepared by the stages every
table goes through, and the conditions on which the native stream core
takes their arrays as they are.

A stream is given its bars a table at a time: a history, then live bars,
mostly one-row slices of one table, which share its columns. Each table is
resolved and selected as ``columns`` does it (one series, and the same one
as the stream's earlier tables) and converted as ``values`` does it. A
table that holds the five roles once each under their own names is where
resolving ends without a search (``own_columns``): its arrays are taken as
stored when converting would give them back as they are
(``stored_arrays``, ``as_converted``), and the frame is made only for the
whole-table way.

The stream core holds float64 prices and datetime64[ns] dates on an
integer or date row index (``core_reason``); a stream given anything else
computes the whole table with compute_strength on every call, and says why.
There the live way and compute_strength's common way (``arrays``) part:

* integer prices: the common way computes them as float64 where that is
  exact; the stream core is not given an integer High, Low or Close, and
  the stream computes in full.
* missing prices and repeated dates: the common way declines the table (the
  general way words the notes); the stream core takes them, and the stream
  keeps the notes as its bars come (``streams.history``).

API
---
``live_bars(bars, columns, seen, layouts, first) -> LiveBars``
    ``bars``: the table given; ``columns``: the stream's column names (or
    None); ``seen``: the symbol columns' first values so far, kept here;
    ``layouts``: the stream's ``Layouts``; ``first``: the stream has no bars
    yet. Errors and notes as compute_strength words them.
``selected_bars(bars, columns, seen) -> LiveBars``
    The general way alone (resolved and selected, the symbols checked), for
    a bar that takes the place of the last.
``LiveBars``
    ``arrays``: the five stored arrays by role and the row index
    (``"index"``), when taken as stored, else None; ``from_index``: the
    dates are the index; ``table``: the five columns under their own names;
    ``convert(dialect)``: the arrays (and ``"index"``) of the converted table.
``core_reason(arrays, index, joined_to) -> str | None``
    Why the stream core would not take these converted arrays, or None.
``pushed_bar(arrays) -> (high, low, close, date ns, open) | None``
    A one-row table's bar as push takes it, when its dtypes are the core's.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import Any, cast

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, ROLES, USED_PRICES
from tavrin_strength.preparing.columns import INDEX, SYMBOL_NAMES, check_one_series, key, resolve_columns, select, symbol_positions
from tavrin_strength.preparing.dates import NS
from tavrin_strength.preparing.dialect import API, Dialect
from tavrin_strength.preparing.names import TIME_NAMES, first_match
from tavrin_strength.preparing.values import converted

_F64 = np.dtype(np.float64)
# Row indexes the stream core takes: integers (a RangeIndex among them),
# unsigned integers, timedeltas and datetimes.
_INDEX_KINDS = "iumM"


def own_columns(columns: pd.Index) -> tuple[dict[str, int] | None, bool]:
    """Where the five roles are when the columns hold each once under its
    own name (what ``resolve_columns`` finds for them when no column is
    named, with no note), else None; and whether a column is named as a
    symbol column is."""
    unique = columns.is_unique and all(r in columns for r in ROLES)
    # Of unique columns, get_loc answers a position.
    positions = {r: cast(int, columns.get_loc(r)) for r in ROLES} if unique else None
    if positions is not None:
        # A time of day beside the dates may be joined to them (select
        # decides, from its values): the general way's to take.
        time = first_match(list(columns), TIME_NAMES)
        if time is not None and time not in positions.values():
            positions = None
    return positions, bool(symbol_positions(columns))


class Layouts:
    """``own_columns`` of the last columns looked at: slices of one table
    share its columns (an immutable Index), which are looked at once."""

    __slots__ = ("_columns", "_answer")

    def __init__(self) -> None:
        self._columns: pd.Index | None = None
        self._answer: tuple[dict[str, int] | None, bool] = (None, False)

    def of(self, columns: pd.Index) -> tuple[dict[str, int] | None, bool]:
        if columns is not self._columns:
            self._answer = own_columns(columns)
            self._columns = columns
        return self._answer


def stored_arrays(df: pd.DataFrame, positions: Mapping[str, int]) -> dict[str, Any] | None:
    """The five columns' arrays as stored (what ``df[role].to_numpy()``
    gives, without a Series each), a tz-naive Date as its datetime64 array;
    None when one is not a NumPy array."""
    column_array: Any = getattr(df, "_get_column_array")  # noqa: B009 - pandas' own accessor
    arrays = {r: column_array(positions[r]) for r in ROLES}
    dates = arrays["Date"]
    if isinstance(dates, pd.arrays.DatetimeArray) and dates.tz is None:
        arrays["Date"] = dates._ndarray
    for values in arrays.values():
        if not isinstance(values, np.ndarray):
            return None
    return arrays


def as_converted(arrays: Mapping[str, Any], first: bool) -> bool:
    """Whether the stored arrays stand in for the converted table:
    datetime64[ns] dates and NumPy integer or float prices of four bytes or
    more, which ``values.convert`` gives back as they are. Its reading of a
    newest-first table in reverse is for a whole table: a stream's first
    table is taken as stored only when its dates never go back (check words
    the refusal of any other), and later bars are joined to the stream's in
    the order given, as compute_strength joins them."""
    dates = arrays["Date"]
    if dates.dtype != NS:
        return False
    for role in PRICES:
        dtype = arrays[role].dtype
        if dtype.kind not in "iuf" or dtype.itemsize < 4:
            return False
    if first and len(dates) > 1:
        ns = dates.view(np.int64)
        return not bool((ns[1:] < ns[:-1]).any())
    return True


def same_series(bars: pd.DataFrame, seen: dict[Hashable, Any]) -> None:
    """Refuse bars whose symbol columns name another instrument than the
    stream's earlier bars (``seen``: each symbol column's first value,
    kept here), or several, as ``check_one_series`` words it."""
    for position, name in enumerate(bars.columns):
        if key(name) in SYMBOL_NAMES:
            values = bars.iloc[:, position].dropna().unique()
            if len(values):
                first = seen.get(name, values[0])
                check_one_series(pd.DataFrame({name: [first, *values]}), API)
                seen[name] = first


class LiveBars:
    """A table as a stream takes it: see the module docstring."""

    __slots__ = ("_bars", "_selected", "arrays", "from_index", "first")

    def __init__(self, bars: pd.DataFrame, selected: pd.DataFrame | None, arrays: dict[str, Any] | None,
                 from_index: bool, first: bool) -> None:
        self._bars = bars
        self._selected = selected
        self.arrays = arrays
        self.from_index = from_index
        self.first = first  # a stream's first table, not bars joined to its own

    @property
    def index(self) -> pd.Index:
        """The row index as given."""
        return self._bars.index if self.arrays is not None else self.table.index

    @property
    def table(self) -> pd.DataFrame:
        """The five columns under their own names, as given."""
        if self._selected is not None:
            return self._selected
        return self._bars[list(ROLES)]

    def convert(self, dialect: Dialect = API) -> dict[str, Any]:
        """The converted table's arrays by role, and its row index: a first
        table newest first read in reverse, as compute_strength reads it,
        later bars in the order given, as compute_strength joins them."""
        converted = converted_table(self.table, dialect, self.first)
        arrays: dict[str, Any] = {r: converted[r].to_numpy() for r in ROLES}
        arrays["index"] = converted.index
        return arrays


def converted_table(table: pd.DataFrame, dialect: Dialect, first: bool) -> pd.DataFrame:
    return converted(table, dialect, None, None, None, whole=first)[0]


def selected_bars(bars: pd.DataFrame, columns: Mapping[str, Hashable] | None,
                  seen: dict[Hashable, Any], first: bool = False) -> LiveBars:
    """The general way: the five columns as compute_strength selects them,
    resolved once with its notes, the symbol columns checked."""
    if not isinstance(bars, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got {type(bars).__name__}")
    found = resolve_columns(bars, columns, API)
    selected = select(bars, columns, found=found)
    same_series(bars, seen)
    return LiveBars(bars, selected, None, found["Date"] is INDEX, first)


def live_bars(bars: pd.DataFrame, columns: Mapping[str, Hashable] | None, seen: dict[Hashable, Any],
              layouts: Layouts, first: bool) -> LiveBars:
    """The bars as a stream takes them: see the module docstring."""
    if not isinstance(bars, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got {type(bars).__name__}")
    if columns is None:
        positions, symbols = layouts.of(bars.columns)
        if positions is not None:
            arrays = stored_arrays(bars, positions)
            if arrays is not None and as_converted(arrays, False):
                if symbols:
                    selected_bars(bars, columns, seen)
                if not first or as_converted(arrays, True):
                    arrays["index"] = bars.index
                    return LiveBars(bars, None, arrays, False, first)  # Date is a column
    return selected_bars(bars, columns, seen, first)


def core_reason(arrays: Mapping[str, Any], index: pd.Index, joined_to: pd.Index | None) -> str | None:
    """Why the stream core would not take these converted arrays on the row
    index ``index``, after a stream's bars on ``joined_to`` (None for a
    stream without bars); None when it takes them."""
    for role in USED_PRICES:
        if arrays[role].dtype != _F64:
            return f"{role} is {arrays[role].dtype}, not float64"
    if arrays["Date"].dtype != NS:
        return f"Date is {arrays['Date'].dtype}, not datetime64[ns]"
    kind = "i" if isinstance(index, pd.RangeIndex) else index.dtype.kind
    if kind not in _INDEX_KINDS:
        return f"the row index is {index.dtype}"
    if joined_to is not None:
        was = np.dtype(np.int64) if isinstance(joined_to, pd.RangeIndex) else joined_to.dtype
        now = np.dtype(np.int64) if isinstance(index, pd.RangeIndex) else index.dtype
        if was != now:
            return f"the row index changes from {was} to {now}"
    return None


def pushed_bar(arrays: Mapping[str, Any]) -> tuple[float, float, float, int, float] | None:
    """A one-row table's bar as push takes it (High, Low, Close, its date
    in nanoseconds, Open), when its prices are float64 and its date
    datetime64[ns]; None for other dtypes."""
    for role in PRICES:
        if arrays[role].dtype != _F64:
            return None
    dates = arrays["Date"]
    if dates.dtype != NS:
        return None
    stamp: int = dates.view(np.int64).item(0)
    return (float(arrays["High"][0]), float(arrays["Low"][0]), float(arrays["Close"][0]), stamp,
            float(arrays["Open"][0]))
