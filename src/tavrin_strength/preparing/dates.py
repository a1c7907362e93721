"""Dates as the table means them.

Text is parsed in the format its first date shows; where that date reads
both day first and month first and both readings fit every date, the
caller is asked to choose rather than given one silently. Dates keep the
wall time they were written in: one UTC offset or zone for the whole column
gives tz-aware dates in it; offsets that change (daylight saving time) are
dropped, leaving the times as written, with a note; ``tz`` converts to a
zone on request. Whole numbers are YYYYMMDD or Unix time by their digits.
"""

from __future__ import annotations

import re
import warnings
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

from tavrin_strength.preparing.dialect import show_date

if TYPE_CHECKING:
    from tavrin_strength.preparing.dialect import Dialect

# Integer dates by their number of digits: YYYYMMDD, then Unix time in
# seconds, milliseconds, microseconds and nanoseconds (each unit spans two
# digit counts between 1973 and 2286).
_INTEGER_DATES: dict[int, Literal["ymd", "s", "ms", "us", "ns"]] = {8: "ymd", 9: "s", 10: "s", 12: "ms", 13: "ms", 15: "us", 16: "us", 18: "ns", 19: "ns"}
_POWERS = np.array([10**k for k in range(1, 19)], dtype=np.int64)
_DIGITS_ONLY = re.compile(r"\s*[0-9]+\s*")
# Interactive Brokers: "20261026  09:30:00 US/Eastern".
_ZONED = re.compile(r"\s*(\d{8})\s+(\d{1,2}:\d{2}(?::\d{2})?)\s+([A-Za-z][A-Za-z0-9_+\-]*(?:/[A-Za-z0-9_+\-]+)*)\s*")
# A UTC offset (or Z) at the end of a date with a time.
_OFFSET = re.compile(r"(?<=\d)(Z|[+-]\d{2}(?::?\d{2})?)\s*$")
# How many problems one message lists before counting the rest.
SHOWN = 3


# The missing date among int64 ticks: NaT is stored as the smallest int64.
NAT = np.iinfo(np.int64).min
NS = np.dtype("datetime64[ns]")


def first_true(mask: Any) -> int:
    """The position of the first True in ``mask``."""
    return int(np.argmax(mask))


def date_keys(dates: Any) -> np.ndarray[Any, Any] | None:
    """Datetimes as their int64 ticks (in the unit stored), which order and
    compare as the dates do, with NaT (``NAT``) the smallest; None for other
    dates (periods, objects)."""
    if isinstance(dates, (pd.arrays.DatetimeArray, pd.DatetimeIndex)):
        # asi8: the stored int64 ticks as they are (view("i8") costs far more).
        keys: np.ndarray[Any, Any] = getattr(dates, "asi8")  # noqa: B009 - not in pandas' stubs
        return keys
    return None


def _of(dialect: Dialect) -> str:
    return f" of {dialect.source}" if dialect.source else ""


def show_value(value: object, limit: int = 40) -> str:
    """``repr`` of a value from the table, cut short when long: a field of a
    broken file can be megabytes, and a message is one line."""
    if isinstance(value, str) and len(value) > limit:
        return f"{value[: limit // 2]!r}... ({len(value):,} characters)"
    text = repr(value)
    return text if len(text) <= limit + 2 else f"{text[:limit]}... ({len(text):,} characters)"


def also(dialect: Dialect, index: pd.Index, positions: np.ndarray[Any, Any]) -> str:
    """' (2 more ..., on line 9 and line 12)' for the problems after the first."""
    rest = positions[1:]
    if len(rest) == 0:
        return ""
    shown = ", ".join(dialect.row(index, int(p)) for p in rest[:SHOWN])
    more = f" and {len(rest) - SHOWN} more" if len(rest) > SHOWN else ""
    return f" ({len(rest)} more: {shown}{more})"


def reverse_if_descending(frame: pd.DataFrame, dialect: Dialect) -> pd.DataFrame:
    """The rows oldest first when every date is later than the next one
    (newest first, as investing.com and Alpha Vantage write them)."""
    values = frame["Date"].array
    if len(values) < 2 or pd.isna(values).any():
        return frame
    try:
        descending = bool(np.all(np.asarray(values[1:] < values[:-1])))
    except TypeError:
        return frame
    if not descending:
        return frame
    dialect.warn(f"the {len(values)} bars are newest first: read in reverse, oldest first")
    return frame.iloc[::-1]


def check_zone(tz: object) -> Any:
    """The zone for ``tz``; ValueError naming it when there is none."""
    if tz is None:
        return None
    try:
        return pd.Timestamp("2000-01-01").tz_localize(tz).tz  # type: ignore[call-overload]
    except Exception as error:
        raise ValueError(f"unknown time zone {tz!r} (use a name such as 'America/New_York' or 'UTC')") from error


def dates(
    series: pd.Series,
    dialect: Dialect,
    date_format: str | None,
    *,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.Series:
    parsed = _read(series, dialect, date_format, dayfirst, tz is not None)
    if tz is not None and isinstance(parsed.dtype, pd.DatetimeTZDtype):
        converted: pd.Series = parsed.dt.tz_convert(check_zone(tz))
        return converted
    if tz is not None and pd.api.types.is_datetime64_dtype(parsed.dtype):
        # Dates without a zone are taken to be written in that zone.
        try:
            placed: pd.Series = parsed.dt.tz_localize(check_zone(tz), ambiguous="raise", nonexistent="raise")
            return placed
        except (ValueError, TypeError) as error:  # pytz's and pandas' Ambiguous/NonExistentTimeError
            raise dialect.error(f"cannot place the dates{_of(dialect)} in {tz}: {error}") from error
    return parsed


def _read(
    series: pd.Series, dialect: Dialect, date_format: str | None, dayfirst: bool | None, converting: bool = False
) -> pd.Series:
    dtype = series.dtype
    if date_format is None:
        if pd.api.types.is_datetime64_any_dtype(dtype) and not isinstance(dtype, pd.ArrowDtype):
            return series
        if isinstance(dtype, pd.PeriodDtype):
            return series
        if isinstance(dtype, pd.ArrowDtype) and pd.api.types.is_datetime64_any_dtype(dtype):
            return series.astype(dtype.pyarrow_dtype.to_pandas_dtype())
    integers = _as_integers(series) if date_format is None else None
    if integers is not None and dialect.order_by_spacing and _six_digit_text(series):
        integers = None
    if integers is not None:
        return _from_integers(series, integers, dialect)
    raw = series.astype(object)
    if date_format is not None:
        raw = raw.map(lambda value: value if value is None or isinstance(value, str) or pd.isna(value) else str(value))
    elif len(raw) and all(isinstance(v, str) and _ZONED.fullmatch(v) for v in raw):
        return _zoned(raw, dialect)
    return _parse(raw, dialect, date_format, dayfirst, converting)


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


def _six_digit_text(series: pd.Series) -> bool:
    """Dates written as six digits (yymmdd and its kin), which no count of
    digits tells apart from Unix time: read by the orders they fit."""
    values = series.dropna()
    return len(values) > 0 and isinstance(values.iloc[0], str) and _SIX_DIGITS.fullmatch(values.iloc[0]) is not None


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
        wrong = np.flatnonzero(~same)
        position = int(wrong[0])
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: {values[position]} on {dialect.row(index, position)} "
            f"has {digits[position]} digits, unlike {values[0]} on {dialect.row(index, 0)}"
            f"{also(dialect, index, wrong)}"
        )
    if kind == "ymd":
        parsed = pd.to_datetime(pd.Series(values.astype(str), index=index), format="%Y%m%d", errors="coerce")
        bad = np.flatnonzero(parsed.isna().to_numpy())
        if len(bad):
            position = int(bad[0])
            raise dialect.error(
                f"cannot parse the Date column{_of(dialect)}: {values[position]} on {dialect.row(index, position)} "
                f"is not a date in the form YYYYMMDD{also(dialect, index, bad)}"
            )
    else:
        parsed = pd.Series(pd.to_datetime(pd.Series(values, index=index), unit=kind), index=index)
    parsed.name = series.name
    return parsed


def _zoned(raw: pd.Series, dialect: Dialect) -> pd.Series:
    """'20261026  09:30:00 US/Eastern': wall time in the named zone."""
    parts = raw.str.extract(_ZONED.pattern)
    zones = parts[2].unique()
    stamps = pd.to_datetime(parts[0] + " " + parts[1], format="mixed", errors="coerce")
    bad = np.flatnonzero(stamps.isna().to_numpy())
    if len(bad):
        position = int(bad[0])
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: {show_value(raw.iloc[position])} on "
            f"{dialect.row(raw.index, position)} is not a date{also(dialect, raw.index, bad)}"
        )
    if len(zones) > 1:
        dialect.warn(
            f"the dates name {len(zones)} time zones ({', '.join(map(str, zones[:3]))}): kept as the wall time "
            f"written, without a zone; {dialect.tz} converts them to one"
        )
        return pd.Series(stamps.to_numpy(), index=raw.index, name=raw.name)
    try:
        zone = check_zone(zones[0])
        local = stamps.dt.tz_localize(zone, ambiguous="raise", nonexistent="raise")
    except (ValueError, TypeError) as error:
        raise dialect.error(f"cannot parse the Date column{_of(dialect)}: {error}") from error
    return pd.Series(local.array, index=raw.index, name=raw.name)


def _to_datetime(raw: pd.Series, date_format: str | None, dayfirst: bool = False) -> pd.Series:
    with warnings.catch_warnings():
        # pandas warns about mixed UTC offsets (handled by the caller) and
        # about formats it guessed; neither is the user's business here.
        warnings.simplefilter("ignore")
        parsed = pd.to_datetime(raw, format=date_format, errors="coerce", dayfirst=dayfirst)
    return parsed


def _guess(text: object, dayfirst: bool) -> str | None:
    from pandas.tseries import api as tseries

    if not isinstance(text, str):
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        guessed: str | None = tseries.guess_datetime_format(text, dayfirst=dayfirst)  # type: ignore[attr-defined]
    return guessed


def _wall_time(raw: pd.Series, dialect: Dialect, date_format: str | None) -> tuple[pd.Series, str]:
    """Dates whose UTC offsets change along the column: the times as
    written, the offsets dropped; and the note that says so, given once the
    reading is chosen."""
    offsets = raw.map(lambda v: m.group(1) if isinstance(v, str) and (m := _OFFSET.search(v)) else None)
    stripped = raw.map(lambda v: _OFFSET.sub("", v) if isinstance(v, str) else v)
    fmt = None if date_format is None else date_format.replace("%z", "").replace("%Z", "").rstrip()
    parsed = _to_datetime(stripped, fmt)
    seen = [o for o in pd.unique(offsets.dropna())][:3]
    return parsed, (
        f"the dates carry changing UTC offsets ({', '.join(seen)}{', ...' if offsets.nunique() > 3 else ''}, "
        f"daylight saving time): kept as the wall time written, without a zone; {dialect.tz} converts them to one"
    )


# No date is written in more characters than this; a longer text (a pasted
# document, a corrupt field) is not handed to the parsers, whose time grows
# with its length (dateutil reads it a character at a time).
LONGEST_DATE = 200


def _within_date_length(raw: pd.Series) -> pd.Series:
    """``raw`` with texts longer than any date blanked, so they read as no date."""
    long = np.fromiter((isinstance(v, str) and len(v) > LONGEST_DATE for v in raw), bool, len(raw))
    if not long.any():
        return raw
    readable = raw.copy()
    readable[long] = None
    return readable


# "GMT+0200" (Dukascopy), "UTC+02:00": an offset written after a word.
_NAMED_OFFSET = re.compile(r"\s*(?:GMT|UTC)\s*([+-])(\d{1,2}):?(\d{2})?\s*$")
# Six digits, then perhaps a time: a date with a two-digit year (Finam's
# yymmdd), in one of three orders.
_SIX_DIGITS = re.compile(r"\s*(\d{6})(?:([ T])(\d{2})(:?)(\d{2})(?:\4(\d{2}))?)?\s*")
_SIX_DIGIT_ORDERS = ("%y%m%d", "%d%m%y", "%m%d%y")
# Day and month (in either order) then a two-digit year: 01.03.24, 3/1/24.
_TWO_DIGIT_YEAR = re.compile(r"(\s*\d{1,2}([./-])\d{1,2}\2)(\d{2})(\s.*)?")


def _named_offsets(raw: pd.Series) -> pd.Series:
    def plain(value: object) -> object:
        if not isinstance(value, str) or (match := _NAMED_OFFSET.search(value)) is None:
            return value
        sign, hours, minutes = match.groups()
        return f"{value[: match.start()]}{sign}{int(hours):02d}{minutes or '00'}"

    if not any(isinstance(v, str) and ("GMT" in v or "UTC" in v) for v in raw.iloc[:50]):
        return raw
    return raw.map(plain)


def _six_digit_formats(first: object) -> list[str | None] | None:
    if not isinstance(first, str) or (match := _SIX_DIGITS.fullmatch(first)) is None:
        return None
    _, between, _, colon, _, seconds = match.groups()
    time = ""
    if between is not None:
        time = between + "%H" + colon + "%M" + (colon + "%S" if seconds is not None else "")
    return [order + time for order in _SIX_DIGIT_ORDERS]


def _parse(
    raw: pd.Series,
    dialect: Dialect,
    date_format: str | None,
    dayfirst: bool | None = None,
    converting: bool = False,
) -> pd.Series:
    """``converting``: the caller puts the dates in a zone of its choice, so
    changing offsets are read as the instants they name."""
    given = raw.notna().to_numpy()
    readable = _named_offsets(_within_date_length(raw))
    first = readable.iloc[first_true(given)] if given.any() else None
    formats: list[str | None] = [date_format]
    if date_format is None and first is not None:
        month, day = _guess(first, False), _guess(first, True)
        if month is None and day is None and isinstance(first, str) and (two := _TWO_DIGIT_YEAR.fullmatch(first)):
            # pandas guesses no format for a two-digit year (01.03.24), and
            # dateutil would read each date as it likes: the formats of the
            # same date with the year in full, the year then written short.
            expanded = f"{two.group(1)}20{two.group(3)}{two.group(4) or ''}"
            month, day = (None if f is None else f.replace("%Y", "%y")
                          for f in (_guess(expanded, False), _guess(expanded, True)))
        if month is not None and month.startswith("%Y"):
            # Year first is year, month, day: nobody writes 2024-31-01.
            day = month
        six = _six_digit_formats(first) if dialect.order_by_spacing else None
        if six is not None and dayfirst is None:
            formats = list(six)
        elif dayfirst is not None:
            formats = [day if dayfirst else month] if (day if dayfirst else month) else [None]
        else:
            formats = [f for f in dict.fromkeys((month, day)) if f is not None] or [None]
    readings = []
    for fmt in formats:
        parsed = _to_datetime(readable, fmt, dayfirst=bool(dayfirst))
        said = None
        if parsed.dtype == object:
            if converting:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    parsed = pd.to_datetime(readable, format=fmt, errors="coerce", utc=True)
            else:
                parsed, said = _wall_time(readable, dialect, fmt)
        readings.append((fmt, parsed, given & parsed.isna().to_numpy(), said))
    fitting = [(fmt, parsed, said) for fmt, parsed, bad, said in readings if not bad.any()]
    distinct: list[tuple[str | None, pd.Series, str | None]] = []
    for reading in fitting:
        if not any(reading[1].equals(other[1]) for other in distinct):
            distinct.append(reading)
    if len(distinct) > 1 and dialect.order_by_spacing:
        chosen = _by_spacing(distinct, given)
        if chosen is not None:
            others = " and ".join(str(fmt) for fmt, _, _ in distinct if fmt != chosen[0])
            dialect.warn(
                f"the dates fit {chosen[0]} and {others}: read as {chosen[0]}, the order in which they step evenly"
            )
            distinct = [chosen]
    if len(distinct) > 1:
        (month_format, month_first, _), (day_format, day_first, _) = distinct[:2]
        position = first_true(given & (month_first != day_first).to_numpy())
        readings_said = (
            "both month first and day first" if len(formats) == 2 and six_free(formats)
            else f"in {len(distinct)} orders"
        )
        raise dialect.error(
            f"cannot parse the Date column{_of(dialect)}: its dates read {readings_said} "
            f"({show_value(raw.iloc[position])} on {dialect.row(raw.index, position)} is "
            f"{show_date(month_first.iloc[position])} or {show_date(day_first.iloc[position])}); "
            f"choose with {dialect.day_order(str(month_format), str(day_format))}"
        )
    if distinct:
        if distinct[0][2] is not None:
            dialect.warn(distinct[0][2])
        return distinct[0][1]
    # None fits: report against the reading that fails least.
    fmt, parsed, bad, _ = min(readings, key=lambda reading: int(reading[2].sum()))
    wrong = np.flatnonzero(bad)
    position = int(wrong[0])
    value = raw.iloc[position]
    if date_format is not None:
        why = f"does not match the format {date_format!r}"
    else:
        if fmt and position != first_true(given):
            why = f"does not match the format of the first date ({fmt})"
        else:
            why = "is not a date"
        why += f"; give the format with {dialect.date_format}"
    raise dialect.error(
        f"cannot parse the Date column{_of(dialect)}: {show_value(value)} on {dialect.row(raw.index, position)} "
        f"{why}{also(dialect, raw.index, wrong)}"
    )


def six_free(formats: list[str | None]) -> bool:
    return not any(f is not None and f.startswith(_SIX_DIGIT_ORDERS) for f in formats)


# A reading is taken over the others when its steps are this many times
# more even (the longest over the shortest).
CLEARLY_MORE_REGULAR = 2.0


def _by_spacing(
    readings: list[tuple[str | None, pd.Series, str | None]], given: np.ndarray[Any, Any]
) -> tuple[str | None, pd.Series, str | None] | None:
    """Of the readings that fit every date, the one whose dates go one way
    (oldest or newest first) in the most even steps, when it is clearly
    that one: monthly bars dated on the 1st read day first step a month at
    a time, read month first a day, then eleven months."""
    scored = []
    for reading in readings:
        spread = _spread(reading[1], given)
        if spread is not None:
            scored.append((spread, reading))
    if not scored:
        return None
    scored.sort(key=lambda item: item[0])
    if len(scored) == 1 or scored[0][0] * CLEARLY_MORE_REGULAR <= scored[1][0]:
        return scored[0][1]
    return None


def _spread(parsed: pd.Series, given: np.ndarray[Any, Any]) -> float | None:
    """The longest step over the shortest, for dates that never go back
    (or never forward); None for dates that go both ways or never move."""
    # asi8: the int64 ticks, in UTC for dates with a zone (not in pandas' stubs).
    ticks: np.ndarray[Any, Any] = getattr(pd.DatetimeIndex(parsed[given]).as_unit("ns"), "asi8")  # noqa: B009
    steps = np.diff(ticks)
    if not ((steps >= 0).all() or (steps <= 0).all()):
        return None
    moving = np.abs(steps[steps != 0])
    if len(moving) == 0:
        return None
    return float(moving.max()) / float(moving.min())
