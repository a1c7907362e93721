"""A time of day kept in a column of its own beside the dates (MetaTrader's
<DATE> and <TIME>): found by its name, taken only when its values are
times, and joined to the dates."""

from __future__ import annotations

import re
from collections.abc import Hashable, Mapping
from typing import Any

import pandas as pd

from tavrin_strength.preparing import names as _columns


def time_column(df: pd.DataFrame, found: Mapping[str, object]) -> int | None:
    """A time-of-day column to join to the Date column (MetaTrader's
    <DATE> and <TIME>), when there is one and its values are times."""
    position = time_named(df, found)
    if position is None:
        return None
    times = df.iloc[:, position]
    return position if len(times) and _times(times) is not None else None


def time_named(df: pd.DataFrame, found: Mapping[str, object]) -> int | None:
    """The column that time_column would look at, from the names alone."""
    if not isinstance(found.get("Date"), int):
        return None
    position = _columns.first_match(list(df.columns), _columns.TIME_NAMES)
    return None if position is None or position in set(found.values()) else position


def _date_named(columns: Mapping[str, Hashable] | None) -> bool:
    # A Date column the caller named is the dates as they are: no time of
    # day is joined to it.
    return columns is not None and "Date" in columns


def joins(time: int | None, columns: Mapping[str, Hashable] | None) -> int | None:
    """Of the column time_column found, the one joined to the dates."""
    return None if _date_named(columns) else time


def time_to_join(
    df: pd.DataFrame, found: Mapping[str, object], columns: Mapping[str, Hashable] | None
) -> int | None:
    """The time-of-day column select joins to the dates."""
    return None if _date_named(columns) else time_column(df, found)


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
