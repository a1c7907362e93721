"""From a user's price table to the native call.

Every entry point (``compute_strength`` and the accessor, ``compute_many``, the
Dask helper and the command) goes through here, so each rule about the input
is written once. The native function takes the five columns under their own
names, in time order, with numbers it can feed to numba; everything else (which
column is which, how dates were written, nullable and pyarrow dtypes) is sorted
out before the call, and mistakes are reported in the caller's own terms (a
``Dialect``: ``sort=True`` or ``--sort``, "row 3" or "line 5").
"""

from __future__ import annotations

import dataclasses
import functools
import operator
import re
import warnings
from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength.preparing import names as _columns
from tavrin_strength._common import PACKAGE_DIR, ROLES, TavrinWarning
from tavrin_strength.preparing.dates import dates as _dates
from tavrin_strength.preparing.dates import also as _also
from tavrin_strength.preparing.dates import reverse_if_descending, show_value

PRICES = ("Open", "High", "Low", "Close")
USED_PRICES = ("High", "Low", "Close")
# The 14-bar ATR has its first value on row 13, and Technical_Strength is
# missing wherever the ATR is; the signal needs signal_window of those values.
EMPTY_STRENGTH_ROWS = 13
# The longest moving average: with fewer bars its term never holds.
LONGEST_WINDOW = 200
# The rows before every term can hold: the longest average's first value is
# on its LONGEST_WINDOW-th bar. warmup="blank" leaves them empty.
WARMUP_ROWS = LONGEST_WINDOW - 1
WARMUPS = ("keep", "blank")
# The computed columns warmup="blank" empties on the warm-up rows.
BLANKED = ("Technical_Strength", "Technical_Strength_Signal")



def warn(message: str) -> None:
    # Attributed to the first caller outside the package, whichever entry
    # point it came through.
    warnings.warn(message, TavrinWarning, skip_file_prefixes=(PACKAGE_DIR,))


def _label(value: Any) -> str:
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, pd.Timestamp):
        return _show_date(value)
    if isinstance(value, pd.Period):
        return str(value)
    return repr(value)


def _show_date(value: Any) -> str:
    if isinstance(value, pd.Timestamp) and value.tz is None and value == value.normalize():
        return value.strftime("%Y-%m-%d")
    return str(value)


def _api_row(index: pd.Index, position: int) -> str:
    if isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1:
        return f"row {position}"
    return f"row {position} (index {_label(index[position])})"


@dataclasses.dataclass(frozen=True)
class Dialect:
    """How messages name rows, options and the table for one kind of caller."""

    row: Callable[[pd.Index, int], str] = _api_row
    sort: str = "sort=True"
    date_format: str = "date_format="
    by: Callable[[str], str] = lambda name: f"compute_many(bars, symbol_column={name!r})"
    column: Callable[[str], str] = lambda role: f"columns={{{role!r}: ...}}"
    number_hint: Callable[[str], str] = lambda value: ""
    # How to choose between a month-first and a day-first reading of the dates.
    day_order: Callable[[str, str], str] = (
        lambda month, day: f"dayfirst=False or dayfirst=True (date_format={month!r} or {day!r})"
    )
    # How to put the dates in a time zone.
    tz: str = "tz_convert on tz-aware dates (pd.to_datetime(..., utc=True))"
    # Names the table ("prices.csv"); None for a frame passed in.
    source: str | None = None
    # Put before every warning about this table, e.g. "symbol 'AAPL'";
    # errors get it from whoever catches them (SymbolError, the command).
    subject: str | None = None
    # Dates that fit several orders (day or month first, yymmdd or ddmmyy)
    # are read in the one that runs oldest to newest in even steps, when one
    # clearly does (a file's reader); otherwise the caller is asked.
    order_by_spacing: bool = False

    def text(self, message: str) -> str:
        return f"{self.subject}: {message}" if self.subject else message

    def error(self, message: str) -> ValueError:
        return ValueError(message)

    def warn(self, message: str) -> None:
        warn(self.text(message))

    def about(self, subject: str | None) -> Dialect:
        """This dialect for messages about ``subject``: what
        ``dataclasses.replace`` gives, in a tenth of its time (one per
        symbol of a universe)."""
        new = object.__new__(type(self))
        new.__dict__.update(self.__dict__)
        new.__dict__["subject"] = subject
        return new


API = Dialect()


# --- arguments -------------------------------------------------------------


def signal_window(value: object) -> int:
    """``value`` as an int: any integer type, not bool, at least 1."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("Argument 'signal_window' has incorrect type (expected int, got bool)")
    try:
        window = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"Argument 'signal_window' has incorrect type (expected int, got {type(value).__name__})"
        ) from None
    if window < 1:
        raise ValueError(f"signal_window must be at least 1, got {window}")
    return window


def window_for(rows: int, window: int, dialect: Dialect) -> int:
    if window + EMPTY_STRENGTH_ROWS > rows:
        dialect.warn(
            f"signal_window={window} is too long for {rows} rows: the first signal value would be on row "
            f"{EMPTY_STRENGTH_ROWS} + {window} - 1 = {EMPTY_STRENGTH_ROWS + window - 1}, so "
            "Technical_Strength_Signal is empty"
        )
    # Past the table's length the signal is empty whatever the window, and
    # the native call takes a C long.
    return min(window, rows + 1)


# --- columns ---------------------------------------------------------------


class _Index:
    """The frame's index standing in for the Date column."""


INDEX = _Index()


def _key(name: object) -> str:
    return _columns.key(name)


def _listing(names: pd.Index) -> str:
    shown = [str(name) for name in names[:12]]
    if len(names) > 12:
        shown.append(f"... {len(names) - 12} more")
    return ", ".join(shown) if shown else "no columns"


def find_column(df: pd.DataFrame, name: Hashable, what: str, dialect: Dialect) -> int | None:
    """Position of the column called ``name``: exactly, else ignoring case and
    surrounding spaces; None when there is none."""
    exact = [i for i, column in enumerate(df.columns) if column == name]
    if len(exact) > 1:
        raise dialect.error(f"column {name!r} appears {len(exact)} times: rename the copies")
    if exact:
        return exact[0]
    loose = _columns.matches(list(df.columns), str(name))
    if len(loose) > 1:
        names = ", ".join(repr(df.columns[i]) for i in loose)
        raise dialect.error(f"several columns could be {what}: {names}; choose one with {dialect.column(what)}")
    return loose[0] if loose else None


def find_symbol_column(df: pd.DataFrame, name: Hashable, dialect: Dialect) -> int | None:
    """The column ``name``; for a usual symbol name (Symbol, Ticker, ...) that
    is not there, whichever of those names the table has."""
    position = find_column(df, name, "the symbol column", dialect)
    if position is None and _key(name) in {_key(n) for n in _columns.SYMBOL_NAMES}:
        position = _columns.symbol_column(list(df.columns))
    return position


def _alias(df: pd.DataFrame, role: str, taken: set[int]) -> int | None:
    # A time-of-day name (Time) is the date only when nothing else is: beside
    # a day column it is the time to join to it.
    aliases = _columns.ALIASES.get(role, ())
    times = {_key(name) for name in _columns.TIME_NAMES}
    for alias in sorted(aliases, key=lambda name: _key(name) in times):
        positions = [p for p in _columns.matches(list(df.columns), alias) if p not in taken]
        if positions:
            return positions[0]
    return None


def resolve_columns(
    df: pd.DataFrame,
    columns: Mapping[str, Hashable] | None,
    dialect: Dialect,
    *,
    allow_index: bool = True,
    also_missing: tuple[str, ...] = (),
) -> dict[str, int | _Index]:
    """Where each of the five roles comes from: a column position, or INDEX.

    A role not found under its own name is looked up under the usual names
    sources give it (``_columns.ALIASES``), with a warning naming what was
    taken. ``also_missing`` are other columns the caller found missing,
    named in the same message."""
    chosen: dict[str, Hashable] = {}
    if columns is not None:
        if not isinstance(columns, Mapping):
            raise TypeError(f"columns must be a mapping of role to column name, not {type(columns).__name__}")
        for role, name in columns.items():
            matched = [r for r in ROLES if _key(r) == _key(role)]
            if not matched:
                raise ValueError(f"columns: unknown role {role!r} (the roles are {', '.join(ROLES)})")
            chosen[matched[0]] = name
    found: dict[str, int | _Index] = {}
    for role in ROLES:
        position = find_column(df, chosen.get(role, role), role, dialect)
        if position is not None:
            found[role] = position
    taken = {p for p in found.values() if isinstance(p, int)}
    aliases: list[str] = []
    missing: list[tuple[str, Hashable]] = [(name, name) for name in also_missing]
    for role in ROLES:
        if role in found:
            continue
        name = chosen.get(role, role)
        if role in chosen:
            missing.append((role, name))
        elif role == "Date" and allow_index and isinstance(df.index, pd.DatetimeIndex):
            found[role] = INDEX
        elif (position := _alias(df, role, taken)) is not None:
            found[role] = position
            taken.add(position)
            aliases.append(f"{df.columns[position]!r} as {role}")
        elif role == "Date" and allow_index and _index_has_dates(df.index):
            found[role] = INDEX
        else:
            missing.append((role, name))
    if missing:
        noun = "column" if len(missing) == 1 else "columns"
        named = ", ".join(role if name == role else f"{name!r} (for {role})" for role, name in missing)
        roles = [role for role, _ in missing if role in ROLES]
        hint = f"; name the column to use with {dialect.column(roles[0])}" if roles else ""
        raise dialect.error(f"Missing {noun}: {named} (the table has {_listing(df.columns)}{hint})")
    if aliases:
        dialect.warn(f"read {', '.join(aliases)}")
    return found


def time_column(df: pd.DataFrame, found: Mapping[str, int | _Index]) -> int | None:
    """A time-of-day column to join to the Date column (MetaTrader's
    <DATE> and <TIME>), when there is one and its values are times."""
    position = time_named(df, found)
    if position is None:
        return None
    times = df.iloc[:, position]
    return position if len(times) and _times(times) is not None else None


def time_named(df: pd.DataFrame, found: Mapping[str, int | _Index]) -> int | None:
    """The column that time_column would look at, from the names alone."""
    if not isinstance(found.get("Date"), int):
        return None
    position = _columns.first_match(list(df.columns), _columns.TIME_NAMES)
    return None if position is None or position in set(found.values()) else position


_TIME_OF_DAY = re.compile(r"\s*(\d{1,2}):?(\d{2})(?::?(\d{2}(?:\.\d+)?))?\s*")


def _times(values: pd.Series) -> pd.Series | None:
    """The times as 'HH:MM:SS' text, or None when any is not a time of day."""
    text = values.astype(object).map(lambda v: v if isinstance(v, str) else None if pd.isna(v) else str(v))
    parts = text.str.fullmatch(_TIME_OF_DAY.pattern)
    # A missing value is no time of day (and fillna on these objects would
    # warn of pandas' coming change to downcasting).
    if parts.isna().any() or not parts.all():
        return None
    pieces = text.str.extract(_TIME_OF_DAY.pattern)
    hours = pieces[0].astype(int)
    if not hours.between(0, 23).all() or not pieces[1].astype(int).between(0, 59).all():
        return None
    return pieces[0].str.zfill(2) + ":" + pieces[1] + ":" + pieces[2].fillna("00")


def time_to_join(
    df: pd.DataFrame, found: Mapping[str, int | _Index], columns: Mapping[str, Hashable] | None
) -> int | None:
    """The time-of-day column select joins to the dates: none when the
    caller named the Date column."""
    return time_column(df, found) if columns is None or "Date" not in columns else None


def joined_note(df: pd.DataFrame, date: int, time: int) -> str:
    return f"joined the date column {df.columns[date]!r} and the time column {df.columns[time]!r}"


def joined_dates(df: pd.DataFrame, date: int, time: int) -> Any:
    """The dates with the times of day joined, as text or datetimes."""
    days = df.iloc[:, date]
    times = _times(df.iloc[:, time])
    assert times is not None
    if pd.api.types.is_datetime64_any_dtype(days.dtype):
        return (days + pd.to_timedelta(times)).array
    text = days.astype(object).map(lambda v: v if isinstance(v, str) or pd.isna(v) else str(v))
    return (text + " " + times).array


def _index_has_dates(index: pd.Index) -> bool:
    return isinstance(index, pd.DatetimeIndex) or (index.nlevels == 1 and _key(index.name) == "date")


def select(
    df: pd.DataFrame,
    columns: Mapping[str, Hashable] | None = None,
    dialect: Dialect = API,
    *,
    found: Mapping[str, int | _Index] | None = None,
) -> pd.DataFrame:
    """The five columns under their own names, in a new frame with df's index
    (``found``: where resolve_columns found them, if the caller asked it)."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got {type(df).__name__}")
    if found is None:
        found = resolve_columns(df, columns, dialect)
    time = time_to_join(df, found, columns)
    data: dict[str, Any] = {}
    for role, where in found.items():
        data[role] = df.index.array if isinstance(where, _Index) else df.iloc[:, where].array
    if time is not None:
        date = found["Date"]
        assert isinstance(date, int)
        dialect.warn(joined_note(df, date, time))
        data["Date"] = joined_dates(df, date, time)
    return pd.DataFrame(data, index=df.index, copy=False)


# The usual symbol columns' names as _key gives them.
SYMBOL_NAMES = frozenset(_key(name) for name in _columns.SYMBOL_NAMES)


def check_one_series(df: pd.DataFrame, dialect: Dialect, positions: Sequence[int] | None = None) -> None:
    """Refuse a table whose Symbol or Ticker column names several instruments
    (``positions``: those columns, as symbol_positions found them, for
    tables that share their column names)."""
    if positions is None:
        positions = symbol_positions(df.columns)
        # read_prices names the symbol column of a long file it read.
        named = df.attrs.get("symbol_column") if isinstance(df.attrs, dict) else None
        if named is not None and named in df.columns:
            positions = [*positions, *(p for p in _columns.matches(list(df.columns), str(named)) if p not in positions)]
    for position in positions:
        values = df.iloc[:, position].dropna().unique()
        if len(values) > 1:
            raise dialect.error(
                f"column {df.columns[position]!r} holds {len(values)} symbols ({_label(values[0])}, "
                f"{_label(values[1])}, ...), which one computation would run together: "
                f"use {dialect.by(str(df.columns[position]))}"
            )


def symbol_positions(columns: pd.Index) -> list[int]:
    """The columns named as a Symbol or Ticker column is."""
    return [position for position, name in enumerate(columns) if _key(name) in SYMBOL_NAMES]


# --- values ----------------------------------------------------------------


def convert(
    frame: pd.DataFrame,
    dialect: Dialect = API,
    date_format: str | None = None,
    *,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.DataFrame:
    """Prices as numbers numba accepts and Date as datetimes, in a new frame;
    strictly descending dates (newest first) reversed, with a warning. Every
    column is checked before any problem is reported, all in one message."""
    out = frame.copy(deep=False)
    problems = []
    for role in PRICES:
        try:
            out[role] = _numbers(frame[role], role, dialect)
        except ValueError as error:
            problems.append(str(error))
    try:
        out["Date"] = _dates(frame["Date"], dialect, date_format, dayfirst=dayfirst, tz=tz)
    except ValueError as error:
        problems.append(str(error))
    if problems:
        raise dialect.error("; ".join(problems))
    return reverse_if_descending(out, dialect)


def _first(mask: Any) -> int:
    return int(np.argmax(mask))


def _numbers(series: pd.Series, role: str, dialect: Dialect) -> pd.Series:
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        raise dialect.error(f"{role} holds True/False values, not prices")
    if isinstance(dtype, np.dtype):
        if dtype.kind in "iu" or dtype in (np.float32, np.float64):
            return series
        if dtype.kind == "f":
            return series.astype("float64")
        if dtype.kind != "O":
            raise dialect.error(f"{role} holds {dtype} values, not prices")
    elif pd.api.types.is_numeric_dtype(dtype):
        # Nullable (Float64, Int64) and pyarrow numbers: the indicators
        # need plain floats, with NaN for the missing values.
        values = series.to_numpy(dtype="float64", na_value=np.nan)
        return pd.Series(values, index=series.index, name=series.name)
    elif not (pd.api.types.is_string_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype)):
        raise dialect.error(f"{role} holds {dtype} values, not prices")
    raw = series.astype(object)
    numbers = pd.to_numeric(raw, errors="coerce")
    bad = np.flatnonzero((raw.notna() & numbers.isna()).to_numpy())
    if len(bad):
        position = int(bad[0])
        value = raw.iloc[position]
        hint = dialect.number_hint(value) if isinstance(value, str) and len(value) < 100 else ""
        raise dialect.error(
            f"{role}: {show_value(value)} on {dialect.row(series.index, position)} is not a number{hint}"
            f"{_also(dialect, series.index, bad)}"
        )
    try:
        # float() per value: pandas' own text parser can be a unit in the
        # last place off, and a price written in full must read back as itself.
        return raw.where(raw.notna(), np.nan).astype("float64")
    except (TypeError, ValueError):
        return numbers.astype("float64")


# --- rows ------------------------------------------------------------------


def check(frame: pd.DataFrame, dialect: Dialect = API, *, sort: bool = False) -> pd.DataFrame:
    """Time order (sorted here if asked), then notes on what limits the result."""
    rows = len(frame)
    if rows == 0:
        raise dialect.error(f"{dialect.source or 'the table'} has no rows")
    dates = frame["Date"].array
    keys = _date_keys(dates)
    missing = keys == _NAT if keys is not None else np.asarray(pd.isna(dates))
    if missing.any():
        position = _first(missing)
        raise dialect.error(f"Date is missing on {dialect.row(frame.index, position)}")
    earlier = keys[1:] < keys[:-1] if keys is not None else np.asarray(dates[1:] < dates[:-1])
    if earlier.any():
        if not sort:
            position = _first(earlier) + 1
            raise dialect.error(
                f"Date must be ascending, but {_show_date(dates[position])} on "
                f"{dialect.row(frame.index, position)} is earlier than {_show_date(dates[position - 1])} on "
                f"{dialect.row(frame.index, position - 1)}; {dialect.sort} sorts the bars by Date"
            )
        # By position: an index named Date would make the label ambiguous.
        order = np.argsort(keys, kind="stable") if keys is not None else dates.argsort(kind="stable")
        frame = frame.take(order)
        dates = frame["Date"].array
        keys = _date_keys(dates)
    repeated = keys[1:] == keys[:-1] if keys is not None else np.asarray(dates[1:] == dates[:-1])
    if repeated.any():
        position = _first(repeated) + 1
        warn_repeats(dialect, dates[position], dialect.row(frame.index, position), int(repeated.sum()))
    # Open feeds no indicator: a missing one changes nothing.
    gaps = [_missing(frame[role].array) for role in USED_PRICES]
    gappy = gaps[0] | gaps[1] | gaps[2]
    if gappy.any():
        position = _first(gappy)
        named = ", ".join(role for role, gap in zip(USED_PRICES, gaps, strict=True) if gap[position])
        warn_gaps(dialect, int(gappy.sum()), dialect.row(frame.index, position), named)
    short_history(rows, dialect)
    return frame


def _date_keys(dates: Any) -> np.ndarray[Any, Any] | None:
    """Datetimes as their int64 ticks, which order and compare as the
    dates do, with NaT the smallest; None for other dates (periods)."""
    if isinstance(dates, pd.arrays.DatetimeArray):
        # asi8: the stored int64 ticks as they are (view("i8") costs far more).
        keys: np.ndarray[Any, Any] = getattr(dates, "asi8")  # noqa: B009 - not in pandas' stubs
        return keys
    return None


_NAT = np.iinfo(np.int64).min


def _missing(values: Any) -> np.ndarray[Any, Any]:
    array = np.asarray(values) if isinstance(values, pd.arrays.NumpyExtensionArray) else values
    if isinstance(array, np.ndarray) and array.dtype.kind == "f":
        return np.isnan(array)
    return np.asarray(pd.isna(array))


def warn_repeats(dialect: Dialect, date: Any, row: str, count: int) -> None:
    """The note on repeated dates: the first repeated ``date`` on ``row``."""
    dialect.warn(
        f"Date {_show_date(date)} appears more than once ({row} repeats it"
        f"{f'; {count} rows repeat a date' if count > 1 else ''}): each row counts as a bar"
    )


def warn_gaps(dialect: Dialect, count: int, row: str, named: str) -> None:
    """The note on ``count`` rows with a missing price, the first on ``row``."""
    dialect.warn(
        f"{count} {'row has' if count == 1 else 'rows have'} a missing price, the first on "
        f"{row} ({named}): as the indicators are defined, a missing price "
        f"can change the next {LONGEST_WINDOW} rows and more"
    )


def quiet_rows(window: int) -> int:
    """The fewest rows for which neither short_history nor window_for warns."""
    return max(LONGEST_WINDOW, window + EMPTY_STRENGTH_ROWS)


def short_history(rows: int, dialect: Dialect) -> None:
    if rows < LONGEST_WINDOW:
        dialect.warn(
            f"only {rows} bars: the {LONGEST_WINDOW}-bar average needs {LONGEST_WINDOW}, so its terms never hold "
            "and the score leans negative; give a longer history"
        )


# --- what the result holds ---------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Output:
    """What a result holds beyond its four columns, and how its warm-up reads:
    ``components`` False, True (``Score`` and ``ATR_14``) or ``"terms"``
    (those and the fifteen terms); ``warmup`` "keep" (the module's values)
    or "blank"."""

    components: bool | str = False
    warmup: str = "keep"

    @classmethod
    def of(cls, value: Output | bool | str) -> Output:
        return value if isinstance(value, Output) else cls(value)

    @property
    def extra(self) -> bool:
        """Score and ATR_14 follow the four columns."""
        return self.components is not False


PLAIN_OUTPUT = Output()


def output_of(components: object, warmup: object) -> Output:
    """The checked ``components`` and ``warmup`` arguments."""
    if isinstance(components, np.bool_):
        components = bool(components)
    if not (isinstance(components, bool) or (isinstance(components, str) and components == "terms")):
        raise (ValueError if isinstance(components, str) else TypeError)(
            f"components must be True, False or \"terms\", got {components!r}"
        )
    if not (isinstance(warmup, str) and warmup in WARMUPS):
        raise (ValueError if isinstance(warmup, str) else TypeError)(
            f"warmup must be \"keep\" (the default: every value as computed) or \"blank\" (missing until every "
            f"term can hold, before bar {LONGEST_WINDOW}), got {warmup!r}"
        )
    return Output(components, warmup)


def warmup_rows(before: int, rows: int) -> int:
    """Of ``rows`` bars that follow ``before`` earlier bars of the same
    series, how many are still in the warm-up."""
    return max(0, min(rows, WARMUP_ROWS - before))


def blank_warmup(result: pd.DataFrame, before: int = 0) -> None:
    """Empties, in place, ``Technical_Strength`` and its signal on the rows of
    ``result`` that are in the warm-up (``before``: the series' bars that came
    earlier); every other value keeps its bits."""
    blank_rows(result, np.arange(before, before + warmup_rows(before, len(result))))


def blank_rows(result: pd.DataFrame, positions: Any) -> None:
    """``blank_warmup`` for rows that are not consecutive: row k of
    ``result`` is bar ``positions[k]`` of its series (or the first
    ``len(positions)`` rows are those bars)."""
    positions = np.asarray(positions, dtype=np.intp)
    warm = np.flatnonzero(positions < WARMUP_ROWS)
    if not len(warm):
        return
    names = list(result.columns)
    for name in BLANKED:
        values = result[name].to_numpy(dtype=np.float64, copy=True)
        values[warm] = np.nan
        result.isetitem(names.index(name), values)


# --- the call --------------------------------------------------------------


def call_native(frame: pd.DataFrame, window: int, output: Output | bool = False) -> pd.DataFrame:
    """The native computation; ``output`` (an Output, or ``components``
    alone) says what follows the four result columns (from the internal
    module, so that the native module's own namespace stays as it is) and
    how the warm-up reads.

    Integer prices are computed as float64 where that is exact (see
    ``_fast.exact_floats``): the libraries give the same bits on both, and
    the native kernels, which take float64 only, then serve them in place of
    the libraries (and of numba compiling the libraries' kernels for
    integers). ``Close`` comes back as the caller's integers."""
    floats = _exact_prices(frame)
    if floats is None:
        return native(frame, window, output)
    return native(floats, window, output, close=frame["Close"].to_numpy())


def _exact_prices(frame: pd.DataFrame) -> pd.DataFrame | None:
    """``frame`` with its NumPy integer prices as float64; None when it has
    none or a value would not convert exactly."""
    from tavrin_strength.preparing.arrays import exact_floats

    converted: dict[str, Any] = {}
    for role in PRICES:
        values = frame[role].array
        if not isinstance(values, pd.arrays.NumpyExtensionArray) or values.dtype.kind not in "iu":
            continue
        floats = exact_floats(values.to_numpy(), role)
        if floats is None:
            return None
        converted[role] = floats
    if not converted:
        return None
    out = frame.copy(deep=False)
    for role, values in converted.items():
        out[role] = values
    return out


def native(
    frame: pd.DataFrame, window: int, output: Output | bool = False, *, close: np.ndarray[Any, Any] | None = None
) -> pd.DataFrame:
    """The native call on a ready frame; ``close``, the caller's integer
    Close that ``frame`` holds as float64, goes back into the result."""
    from tavrin_strength.computing.call import compute

    output = Output.of(output)
    result: pd.DataFrame = compute(frame, window, output.components)
    names = list(result.columns)
    if close is not None:
        result.isetitem(names.index("Close"), close.copy())
    if output.warmup == "blank":
        blank_warmup(result)
    if output.components == "terms":
        _expand_terms(result)
    if output.extra:
        # The score of a row without an ATR scales to nothing: it is missing
        # there, as Technical_Strength is.
        score = names.index("Score")
        values = result["Score"].to_numpy(copy=True)
        # A named call: a failure inside numpy then names numpy, not this line.
        np.putmask(values, np.isnan(result["ATR_14"].to_numpy()), np.nan)
        result.isetitem(score, values)
    return result


@functools.cache
def term_table() -> tuple[tuple[str, float, float], ...]:
    """The score's terms in table order, as the native score holds them: the
    condition each tests (the name of its column), the weight added where it
    holds and where it does not."""
    from tavrin_strength.computing.native import internals

    table: tuple[tuple[str, float, float], ...] = internals.term_table()
    return table


def _expand_terms(result: pd.DataFrame) -> None:
    """The native ``Terms`` column (each row's term mask) as one boolean
    column per term, named by its condition, in table order, at the end."""
    masks = result.pop("Terms").to_numpy().astype(np.uint32)
    for bit, (condition, _, _) in enumerate(term_table()):
        result[condition] = (masks >> np.uint32(bit)) & np.uint32(1) == 1


@dataclasses.dataclass(frozen=True)
class Dates:
    """How the caller asked for the dates to be read."""

    format: str | None = None
    dayfirst: bool | None = None
    tz: object = None

    def plain(self) -> bool:
        """No date option given: the common table's way takes only those
        calls (a format on datetimes is refused, a zone converts)."""
        return self.format is None and self.dayfirst is None and self.tz is None


PLAIN = Dates()


def compute_selected(
    frame: pd.DataFrame,
    window: int,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    output: Output | bool = False,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.DataFrame:
    """The result for a frame ``select`` made; ``window`` already checked."""
    ready = ready_frame(frame, dialect, sort=sort, date_format=date_format, dayfirst=dayfirst, tz=tz)
    return call_native(ready, window_for(len(ready), window, dialect), output)


def ready_frame(
    frame: pd.DataFrame,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.DataFrame:
    return check(convert(frame, dialect, date_format, dayfirst=dayfirst, tz=tz), dialect, sort=sort)


def compute(
    df: pd.DataFrame,
    window: object,
    *,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    dialect: Dialect = API,
    components: object = False,
    dayfirst: bool | None = None,
    tz: object = None,
    warmup: object = "keep",
) -> pd.DataFrame:
    """``compute_strength``: the result on the caller's index, with a Date
    column when the dates came from one."""
    checked = signal_window(window)
    wanted = output_of(components, warmup)
    dates = Dates(date_format, dayfirst, tz)
    if not isinstance(df, pd.DataFrame):
        select(df, columns, dialect)  # raises the TypeError naming what df is
    if isinstance(df.columns, pd.MultiIndex):
        return _by_ticker(df, checked, columns, sort, dates, dialect, wanted)
    return _one(df, checked, columns, sort, dates, dialect, wanted)


def compute_frame(
    df: pd.DataFrame,
    window: int,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    columns: Mapping[str, Hashable] | None = None,
    found: dict[str, int | _Index] | None = None,
    timed: bool = True,
    output: Output = PLAIN_OUTPUT,
) -> pd.DataFrame:
    """``compute_strength`` of one instrument's frame (``window`` already
    checked; ``found``: its columns as resolve_columns found them, for a
    frame the caller has also passed through check_one_series; ``timed``
    False: time_named found no time column to look at), the common table's
    way included."""
    return _one(df, window, columns, sort, PLAIN if date_format is None else Dates(date_format), dialect, output,
                found=found, timed=timed)


def _one(
    df: pd.DataFrame,
    checked: int,
    columns: Mapping[str, Hashable] | None,
    sort: bool,
    dates: Dates,
    dialect: Dialect,
    output: Output,
    found: dict[str, int | _Index] | None = None,
    timed: bool = True,
) -> pd.DataFrame:
    if found is None:
        found = resolve_columns(df, columns, dialect)
        check_one_series(df, dialect)
    result = _fast_path(df, found, checked, dialect, output, dates, timed)
    if result is None:
        selected = select(df, columns, dialect, found=found)
        result = compute_selected(
            selected, checked, dialect, sort=sort, date_format=dates.format, output=output,
            dayfirst=dates.dayfirst, tz=dates.tz,
        )
    if found["Date"] is INDEX:
        # The dates are the caller's index, which the result keeps (in the
        # zone asked for, if one was).
        dates_read = result.pop("Date")
        if dates.tz is not None:
            result.index = pd.DatetimeIndex(dates_read, name=df.index.name)
    return result


def common_table(
    df: pd.DataFrame,
    found: dict[str, int | _Index],
    window: int,
    dialect: Dialect,
    dates: Dates = PLAIN,
    timed: bool = True,
) -> tuple[dict[str, Any], Any, int] | None:
    """For the common table (see _fast): the five columns as the native call
    takes them, the caller's integer Close (or None) and the signal window
    the call takes, with the warnings about the table's length given; None,
    with nothing done, for any other. ``timed`` False: time_named found no
    time column to look at."""
    from tavrin_strength.preparing import arrays as _fast

    if type(df) is not pd.DataFrame or not dates.plain() or (timed and time_column(df, found) is not None):
        return None
    ready = _fast.ready_arrays(df, found)
    if ready is None:
        return None
    arrays, close = ready
    rows = len(df)
    short_history(rows, dialect)
    return arrays, close, window_for(rows, window, dialect)


def _fast_path(
    df: pd.DataFrame,
    found: dict[str, int | _Index],
    window: int,
    dialect: Dialect,
    output: Output,
    dates: Dates,
    timed: bool,
) -> pd.DataFrame | None:
    """The result as the general path gives it, for the common table; None,
    with nothing done, for any other."""
    from tavrin_strength.preparing import arrays as _fast

    common = common_table(df, found, window, dialect, dates, timed)
    if common is None:
        return None
    arrays, close, window = common
    return native(_fast.frame(arrays, df.index), window, output, close=close)


# --- columns by ticker -----------------------------------------------------

# The name of the ticker column in the long result when the column level
# holding the tickers has none.
TICKER = "Ticker"


def ticker_levels(df: pd.DataFrame, columns: Mapping[str, Hashable] | None) -> tuple[int, int]:
    """Of two column levels (yfinance's ``download()``: price and ticker, in
    either order), the one naming the prices and the one naming the
    tickers."""
    levels = df.columns.nlevels
    if levels != 2:
        raise ValueError(
            f"the columns have {levels} levels; two are read (the price names and the tickers, "
            "as yfinance's download() gives them)"
        )
    wanted = {_key(name) for name in (*ROLES, *(columns or {}).values())}
    hits = [sum(_key(name) in wanted for name in df.columns.unique(level)) for level in range(2)]
    if hits[0] == hits[1]:
        raise ValueError(
            "cannot tell which column level names the prices and which the tickers "
            f"(the levels hold {_listing(df.columns.unique(0))} and {_listing(df.columns.unique(1))})"
        )
    prices = 0 if hits[0] > hits[1] else 1
    return prices, 1 - prices


def ticker_frames(
    df: pd.DataFrame, columns: Mapping[str, Hashable] | None
) -> tuple[list[tuple[Hashable, pd.DataFrame]], Hashable]:
    """Each ticker's bars with plain column names, in column order, and the
    name of the ticker level."""
    _, tickers = ticker_levels(df, columns)
    name = df.columns.names[tickers]
    frames: list[tuple[Hashable, pd.DataFrame]] = []
    for ticker in df.columns.unique(tickers):
        frame = df.xs(ticker, axis=1, level=tickers)
        frames.append((ticker, frame if isinstance(frame, pd.DataFrame) else frame.to_frame()))
    return frames, name


def _by_ticker(
    df: pd.DataFrame,
    checked: int,
    columns: Mapping[str, Hashable] | None,
    sort: bool,
    dates: Dates,
    dialect: Dialect,
    output: Output,
) -> pd.DataFrame:
    """One ticker: its result, the level dropped. Several: one long frame,
    the ticker column first, each ticker's rows with their index; rows on
    which a ticker has no price at all (a download puts every ticker on the
    dates any of them traded) are not its bars."""
    frames, name = ticker_frames(df, columns)
    if len(frames) == 1:
        return _one(frames[0][1], checked, columns, sort, dates, dialect, output)
    label = name if isinstance(name, str) and name not in ROLES else TICKER
    parts = []
    for ticker, frame in frames:
        subject = dataclasses.replace(dialect, subject=dialect.text(f"ticker {_label(ticker)}"))
        try:
            result = _one(_traded(frame, columns, subject), checked, columns, sort, dates, subject, output)
        except (ValueError, TypeError) as error:
            if type(error) not in (ValueError, TypeError):
                raise
            raise type(error)(subject.text(str(error))) from error
        result.insert(0, label, pd.Series([ticker] * len(result), index=result.index, dtype=object))
        parts.append(result)
    return pd.concat(parts)


def _traded(frame: pd.DataFrame, columns: Mapping[str, Hashable] | None, dialect: Dialect) -> pd.DataFrame:
    """The rows of one ticker's frame that hold any of its prices."""
    found = resolve_columns(frame, columns, dialect)
    prices = [frame.iloc[:, where] for role, where in found.items() if role in PRICES and isinstance(where, int)]
    traded = ~np.logical_and.reduce([np.asarray(pd.isna(values)) for values in prices])
    return frame if traded.all() else frame[traded]
