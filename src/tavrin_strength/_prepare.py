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
import operator
import os
import re
import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import Any, Literal

import numpy as np
import pandas as pd

from tavrin_strength._common import ROLES, TavrinWarning

PRICES = ("Open", "High", "Low", "Close")
USED_PRICES = ("High", "Low", "Close")
# Columns that name an instrument: a table with several of their values holds
# several series, which one call would run together.
SYMBOL_NAMES = frozenset({"symbol", "ticker"})

# The 14-bar ATR has its first value on row 13, and Technical_Strength is
# missing wherever the ATR is; the signal needs signal_window of those values.
EMPTY_STRENGTH_ROWS = 13
# The longest moving average: with fewer bars its term never holds.
LONGEST_WINDOW = 200

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def warn(message: str) -> None:
    # Attributed to the first caller outside the package, whichever entry
    # point it came through.
    warnings.warn(message, TavrinWarning, skip_file_prefixes=(_PACKAGE_DIR,))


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
    # Names the table ("prices.csv"); None for a frame passed in.
    source: str | None = None
    # Put before every warning about this table, e.g. "symbol 'AAPL'";
    # errors get it from whoever catches them (SymbolError, the command).
    subject: str | None = None

    def text(self, message: str) -> str:
        return f"{self.subject}: {message}" if self.subject else message

    def error(self, message: str) -> ValueError:
        return ValueError(message)

    def warn(self, message: str) -> None:
        warn(self.text(message))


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
    return str(name).strip().casefold()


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
    loose = [i for i, column in enumerate(df.columns) if _key(column) == _key(name)]
    if len(loose) > 1:
        names = ", ".join(repr(df.columns[i]) for i in loose)
        raise dialect.error(f"several columns could be {what}: {names}; choose one with {dialect.column(what)}")
    return loose[0] if loose else None


def resolve_columns(
    df: pd.DataFrame,
    columns: Mapping[str, Hashable] | None,
    dialect: Dialect,
    *,
    allow_index: bool = True,
    also_missing: tuple[str, ...] = (),
) -> dict[str, int | _Index]:
    """Where each of the five roles comes from: a column position, or INDEX.

    ``also_missing`` are other columns the caller found missing, named in
    the same message."""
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
    missing: list[tuple[str, Hashable]] = [(name, name) for name in also_missing]
    for role in ROLES:
        name = chosen.get(role, role)
        position = find_column(df, name, role, dialect)
        if position is not None:
            found[role] = position
        elif role == "Date" and role not in chosen and allow_index and _index_has_dates(df.index):
            found[role] = INDEX
        else:
            missing.append((role, name))
    if missing:
        noun = "column" if len(missing) == 1 else "columns"
        named = ", ".join(role if name == role else f"{name!r} (for {role})" for role, name in missing)
        roles = [role for role, _ in missing if role in ROLES]
        hint = f"; name the column to use with {dialect.column(roles[0])}" if roles else ""
        raise dialect.error(f"Missing {noun}: {named} (the table has {_listing(df.columns)}{hint})")
    return found


def _index_has_dates(index: pd.Index) -> bool:
    return isinstance(index, pd.DatetimeIndex) or (index.nlevels == 1 and _key(index.name) == "date")


def select(
    df: pd.DataFrame, columns: Mapping[str, Hashable] | None = None, dialect: Dialect = API
) -> pd.DataFrame:
    """The five columns under their own names, in a new frame with df's index."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got {type(df).__name__}")
    found = resolve_columns(df, columns, dialect)
    data: dict[str, Any] = {}
    for role, where in found.items():
        data[role] = df.index.array if isinstance(where, _Index) else df.iloc[:, where].array
    return pd.DataFrame(data, index=df.index, copy=False)


def check_one_series(df: pd.DataFrame, dialect: Dialect) -> None:
    """Refuse a table whose Symbol or Ticker column names several instruments."""
    for position, name in enumerate(df.columns):
        if _key(name) in SYMBOL_NAMES:
            values = df.iloc[:, position].dropna().unique()
            if len(values) > 1:
                raise dialect.error(
                    f"column {name!r} holds {len(values)} symbols ({_label(values[0])}, {_label(values[1])}, ...), "
                    f"which one computation would run together: use {dialect.by(str(name))}"
                )


# --- values ----------------------------------------------------------------


def convert(frame: pd.DataFrame, dialect: Dialect = API, date_format: str | None = None) -> pd.DataFrame:
    """Prices as numbers numba accepts and Date as datetimes, in a new frame."""
    out = frame.copy(deep=False)
    for role in PRICES:
        out[role] = _numbers(frame[role], role, dialect)
    out["Date"] = _dates(frame["Date"], dialect, date_format)
    return out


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
    bad = (raw.notna() & numbers.isna()).to_numpy()
    if bad.any():
        position = _first(bad)
        value = raw.iloc[position]
        hint = dialect.number_hint(value) if isinstance(value, str) else ""
        raise dialect.error(
            f"{role}: {value!r} on {dialect.row(series.index, position)} is not a number{hint}"
        )
    try:
        # float() per value: pandas' own text parser can be a unit in the
        # last place off, and a price written in full must read back as itself.
        return raw.where(raw.notna(), np.nan).astype("float64")
    except (TypeError, ValueError):
        return numbers.astype("float64")


# Integer dates by their number of digits: YYYYMMDD, then Unix time in
# seconds, milliseconds, microseconds and nanoseconds (each unit spans two
# digit counts between 1973 and 2286).
_INTEGER_DATES: dict[int, Literal["ymd", "s", "ms", "us", "ns"]] = {8: "ymd", 9: "s", 10: "s", 12: "ms", 13: "ms", 15: "us", 16: "us", 18: "ns", 19: "ns"}
_POWERS = np.array([10**k for k in range(1, 19)], dtype=np.int64)
_DIGITS_ONLY = re.compile(r"\s*[0-9]+\s*")


def _dates(series: pd.Series, dialect: Dialect, date_format: str | None) -> pd.Series:
    dtype = series.dtype
    if date_format is None:
        if pd.api.types.is_datetime64_any_dtype(dtype) and not isinstance(dtype, pd.ArrowDtype):
            return series
        if isinstance(dtype, pd.PeriodDtype):
            return series
        if isinstance(dtype, pd.ArrowDtype) and pd.api.types.is_datetime64_any_dtype(dtype):
            return series.astype(dtype.pyarrow_dtype.to_pandas_dtype())
    integers = _as_integers(series) if date_format is None else None
    if integers is not None:
        return _from_integers(series, integers, dialect)
    raw = series.astype(object)
    if date_format is not None:
        raw = raw.map(lambda value: value if value is None or isinstance(value, str) or pd.isna(value) else str(value))
    return _parse(raw, dialect, date_format)


def _as_integers(series: pd.Series) -> np.ndarray[Any, Any] | None:
    """The dates as int64 when all of them are written as whole numbers."""
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return None
    if pd.api.types.is_integer_dtype(dtype):
        if series.isna().any():
            return None
        return series.to_numpy(dtype="int64")
    if pd.api.types.is_float_dtype(dtype):
        floats = series.to_numpy(dtype="float64", na_value=np.nan)
        if not np.all(np.isfinite(floats)) or not np.all(floats == np.round(floats)):
            return None
        if len(floats) and np.abs(floats).max() >= 2.0**63:
            return None
        return floats.astype("int64")
    if dtype == object or pd.api.types.is_string_dtype(dtype):
        raw = series.astype(object)
        if len(raw) == 0 or not all(_whole_number(v) for v in raw):
            return None
        try:
            return np.array([int(v) for v in raw], dtype=np.int64)
        except OverflowError:
            return None
    return None


def _whole_number(value: object) -> bool:
    if isinstance(value, str):
        return _DIGITS_ONLY.fullmatch(value) is not None
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _from_integers(series: pd.Series, values: np.ndarray[Any, Any], dialect: Dialect) -> pd.Series:
    index = series.index
    if len(values) == 0:
        return pd.Series(values.astype("datetime64[ns]"), index=index, name=series.name)
    digits = np.where(values > 0, np.searchsorted(_POWERS, values, side="right") + 1, 0)
    kind = _INTEGER_DATES.get(int(digits[0]))
    if kind is None:
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: {values[0]} on {dialect.row(index, 0)} is a whole "
            "number but neither YYYYMMDD (8 digits) nor Unix time (10 digits in seconds, 13 in milliseconds); "
            f"give the format with {dialect.date_format}"
        )
    same = np.isin(digits, [d for d, k in _INTEGER_DATES.items() if k == kind])
    if not same.all():
        position = _first(~same)
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: {values[position]} on {dialect.row(index, position)} "
            f"has {digits[position]} digits, unlike {values[0]} on {dialect.row(index, 0)}"
        )
    if kind == "ymd":
        parsed = pd.to_datetime(pd.Series(values.astype(str), index=index), format="%Y%m%d", errors="coerce")
        bad = parsed.isna().to_numpy()
        if bad.any():
            position = _first(bad)
            raise dialect.error(
                f"cannot parse the Date column{_of(dialect)}: {values[position]} on {dialect.row(index, position)} "
                "is not a date in the form YYYYMMDD"
            )
    else:
        parsed = pd.Series(pd.to_datetime(pd.Series(values, index=index), unit=kind), index=index)
    parsed.name = series.name
    return parsed


def _of(dialect: Dialect) -> str:
    return f" of {dialect.source}" if dialect.source else ""


def _to_datetime(raw: pd.Series, date_format: str | None) -> pd.Series:
    with warnings.catch_warnings():
        # pandas warns about mixed UTC offsets (taken as UTC below) and
        # about formats it guessed; neither is the user's business here.
        warnings.simplefilter("ignore")
        parsed = pd.to_datetime(raw, format=date_format, errors="coerce")
        if parsed.dtype == object:
            parsed = pd.to_datetime(raw, format=date_format, errors="coerce", utc=True)
    return parsed


def _guess(text: object, dayfirst: bool) -> str | None:
    from pandas.tseries import api as tseries

    if not isinstance(text, str):
        return None
    guessed: str | None = tseries.guess_datetime_format(text, dayfirst=dayfirst)  # type: ignore[attr-defined]
    return guessed


def _parse(raw: pd.Series, dialect: Dialect, date_format: str | None) -> pd.Series:
    parsed = _to_datetime(raw, date_format)
    if parsed.dtype == object:
        raise dialect.error(f"cannot parse the Date column{_of(dialect)}: it mixes dates of different kinds")
    given = raw.notna().to_numpy()
    bad = given & parsed.isna().to_numpy()
    if bad.any() and date_format is None and given.any():
        # pandas guesses the format from the first date, month first when
        # it could be either; day first may be the one that fits them all.
        first = raw.iloc[_first(given)]
        guessed, dayfirst = _guess(first, False), _guess(first, True)
        if dayfirst is not None and dayfirst != guessed:
            again = _to_datetime(raw, dayfirst)
            if again.dtype != object and not (given & again.isna().to_numpy()).any():
                return again
    if bad.any():
        position = _first(bad)
        value = raw.iloc[position]
        if date_format is not None:
            why = f"does not match the format {date_format!r}"
        else:
            guessed = _guess(raw.iloc[_first(given)], False)
            if guessed and position != _first(given):
                why = f"does not match the format of the first date ({guessed})"
            else:
                why = "is not a date"
            why += f"; give the format with {dialect.date_format}"
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: {value!r} on {dialect.row(raw.index, position)} {why}"
        )
    return parsed


# --- rows ------------------------------------------------------------------


def check(frame: pd.DataFrame, dialect: Dialect = API, *, sort: bool = False) -> pd.DataFrame:
    """Time order (sorted here if asked), then notes on what limits the result."""
    rows = len(frame)
    if rows == 0:
        raise dialect.error(f"{dialect.source or 'the table'} has no rows")
    dates = frame["Date"].array
    missing = pd.isna(dates)
    if missing.any():
        position = _first(np.asarray(missing))
        raise dialect.error(f"Date is missing on {dialect.row(frame.index, position)}")
    earlier = np.asarray(dates[1:] < dates[:-1])
    if earlier.any():
        if not sort:
            position = _first(earlier) + 1
            raise dialect.error(
                f"Date must be ascending, but {_show_date(dates[position])} on "
                f"{dialect.row(frame.index, position)} is earlier than {_show_date(dates[position - 1])} on "
                f"{dialect.row(frame.index, position - 1)}; {dialect.sort} sorts the bars by Date"
            )
        frame = frame.sort_values("Date", kind="stable")
        dates = frame["Date"].array
    repeated = np.asarray(dates[1:] == dates[:-1])
    if repeated.any():
        position = _first(repeated) + 1
        warn_repeats(dialect, dates[position], dialect.row(frame.index, position), int(repeated.sum()))
    # Open feeds no indicator: a missing one changes nothing.
    gaps = frame[list(USED_PRICES)].isna().to_numpy()
    gappy = gaps.any(axis=1)
    if gappy.any():
        position = _first(gappy)
        named = ", ".join(role for role, gap in zip(USED_PRICES, gaps[position], strict=True) if gap)
        warn_gaps(dialect, int(gappy.sum()), dialect.row(frame.index, position), named)
    warn_short(dialect, rows)
    return frame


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


def warn_short(dialect: Dialect, rows: int) -> None:
    if rows < LONGEST_WINDOW:
        dialect.warn(
            f"only {rows} bars: the {LONGEST_WINDOW}-bar average needs {LONGEST_WINDOW}, so its terms never hold "
            "and the score leans negative; give a longer history"
        )


# --- the call --------------------------------------------------------------


def call_native(frame: pd.DataFrame, window: int, components: bool = False) -> pd.DataFrame:
    """The native computation; with ``components``, ``Score`` and ``ATR_14``
    follow the four result columns (from the internal module, so that the
    native module's own namespace stays as it is)."""
    from tavrin_strength._compute import compute

    result: pd.DataFrame = compute(frame, window, components)
    return result


def compute_selected(
    frame: pd.DataFrame,
    window: int,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    components: bool = False,
) -> pd.DataFrame:
    """The result for a frame ``select`` made; ``window`` already checked."""
    ready = ready_frame(frame, dialect, sort=sort, date_format=date_format)
    return call_native(ready, window_for(len(ready), window, dialect), components)


def ready_frame(
    frame: pd.DataFrame, dialect: Dialect = API, *, sort: bool = False, date_format: str | None = None
) -> pd.DataFrame:
    return check(convert(frame, dialect, date_format), dialect, sort=sort)


def compute(
    df: pd.DataFrame,
    window: object,
    *,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    dialect: Dialect = API,
    components: bool = False,
) -> pd.DataFrame:
    checked = signal_window(window)
    selected = select(df, columns, dialect)
    check_one_series(df, dialect)
    return compute_selected(
        selected, checked, dialect, sort=sort, date_format=date_format, components=components
    )
