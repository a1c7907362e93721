"""Dates as the table means them, through the Python API: newest-first
tables, UTC offsets and zones, day or month first, and messages that name
every problem once and stay short."""

from __future__ import annotations

import re
import warnings

import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength import TavrinWarning, compute_strength
from tavrin_strength._tavrin_formula import _compute_strength

WINDOW = 20
BARS = make_bars(260, seed=7)
WANT = _compute_strength(BARS, WINDOW)


def strength_and_warnings(df, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = compute_strength(df, WINDOW, **kwargs)
    return result, [str(w.message) for w in caught if issubclass(w.category, TavrinWarning)]


def test_newest_first_is_read_in_reverse():
    result, caught = strength_and_warnings(BARS.iloc[::-1])
    assert caught == ["the 260 bars are newest first: read in reverse, oldest first"]
    pd.testing.assert_frame_equal(result, WANT, check_exact=True)
    # Newest first as text, as the files write it, and by a date index.
    text = BARS.assign(Date=BARS["Date"].dt.strftime("%Y-%m-%d")).iloc[::-1]
    result, caught = strength_and_warnings(text)
    pd.testing.assert_frame_equal(result, WANT, check_exact=True)
    indexed = BARS.set_index("Date").iloc[::-1]
    result, caught = strength_and_warnings(indexed)
    assert caught == ["the 260 bars are newest first: read in reverse, oldest first"]
    assert result.index.equals(BARS.set_index("Date").index)


def test_a_repeated_date_is_not_newest_first():
    repeated = BARS.iloc[::-1].copy()
    repeated.iloc[5, 0] = repeated.iloc[4, 0]
    with pytest.raises(ValueError, match="Date must be ascending"):
        compute_strength(repeated, WINDOW)


NEW_YORK = pd.Series(pd.date_range("2024-01-02 09:30", periods=260, freq="min", tz="America/New_York"))
BERLIN = pd.Series(pd.date_range("2024-01-02", periods=260, freq="D", tz="Europe/Berlin"))


@pytest.mark.parametrize(
    ("dates", "want", "said"),
    [
        (NEW_YORK.map(pd.Timestamp.isoformat), NEW_YORK.dt.tz_convert("UTC-05:00"), []),
        (BERLIN.map(pd.Timestamp.isoformat), BERLIN.dt.tz_localize(None),
         ["the dates carry changing UTC offsets (+01:00, +02:00, daylight saving time): kept as the wall time "
          "written, without a zone; tz_convert on tz-aware dates (pd.to_datetime(..., utc=True)) converts them to one"]),
        (NEW_YORK.map(lambda t: f"{t:%Y%m%d}  {t:%H:%M:%S} US/Eastern"), NEW_YORK.dt.tz_convert("US/Eastern"), []),
        (BARS["Date"].dt.strftime("%Y-%m-%dT%H:%M:%SZ"), BARS["Date"].dt.tz_localize("UTC"), []),
    ],
    ids=["one-offset", "changing-offsets", "interactive-brokers-zone", "utc-z"],
)
def test_dates_keep_their_wall_time(dates, want, said):
    result, caught = strength_and_warnings(BARS.assign(Date=dates))
    assert caught == said
    pd.testing.assert_series_equal(result["Date"], want.rename("Date"), check_exact=True)
    pd.testing.assert_frame_equal(result.drop(columns="Date"), WANT.drop(columns="Date"), check_exact=True)


@pytest.mark.parametrize("frame", ["column", "index", "text"])
def test_tz_converts_zoned_dates_and_localizes_naive_ones(frame):
    zoned = BARS.assign(Date=BARS["Date"].dt.tz_localize("UTC"))
    tables = {"column": zoned, "index": zoned.set_index("Date"),
              "text": BARS.assign(Date=BARS["Date"].dt.strftime("%Y-%m-%d"))}
    result, _ = strength_and_warnings(tables[frame], tz="America/New_York")
    dates = result.index.to_series() if frame == "index" else result["Date"]
    want = (BARS["Date"].dt.tz_localize("America/New_York") if frame == "text"
            else zoned["Date"].dt.tz_convert("America/New_York"))
    assert list(dates) == list(want)
    assert str(dates.dt.tz) == "America/New_York"
    values = ["Close", "Technical_Strength", "Technical_Strength_Signal"]
    pd.testing.assert_frame_equal(result[values].reset_index(drop=True), WANT[values], check_exact=True)


def test_day_and_month_first_both_fitting_is_refused():
    months = pd.Series(pd.date_range("2000-01-01", periods=260, freq="MS"))
    uk = BARS.assign(Date=months.dt.strftime("%d/%m/%Y"))
    with pytest.raises(ValueError, match=re.escape(
        "cannot parse the Date column: its dates read both month first and day first ('01/02/2000' on row 1 is "
        "2000-01-02 or 2000-02-01); choose with dayfirst=False or dayfirst=True (date_format='%m/%d/%Y' or '%d/%m/%Y')"
    )):
        compute_strength(uk, WINDOW)
    for choice in ({"date_format": "%d/%m/%Y"}, {"dayfirst": True}):
        result, _ = strength_and_warnings(uk, **choice)
        pd.testing.assert_series_equal(result["Date"], months.rename("Date"))
    us = BARS.assign(Date=months.dt.strftime("%m/%d/%Y"))
    result, _ = strength_and_warnings(us, dayfirst=False)
    pd.testing.assert_series_equal(result["Date"], months.rename("Date"))
    # Daily dates fit one reading only: no question.
    daily = BARS.assign(Date=BARS["Date"].dt.strftime("%d/%m/%Y"))
    result, caught = strength_and_warnings(daily)
    assert caught == []
    pd.testing.assert_frame_equal(result, WANT, check_exact=True)
    # Year first is never day first.
    iso_months = BARS.assign(Date=months.dt.strftime("%Y-%m-%d"))
    pd.testing.assert_series_equal(strength_and_warnings(iso_months)[0]["Date"], months.rename("Date"))


def test_every_problem_is_named_in_one_message():
    bad = BARS.astype({"High": object, "Close": object, "Date": object})
    bad.loc[3, "High"] = "n/v"
    for row in (10, 11, 12, 13, 14):
        bad.loc[row, "Close"] = "-"
    bad.loc[20, "Date"] = "someday"
    with pytest.raises(ValueError) as raised:
        compute_strength(bad, WINDOW)
    assert str(raised.value) == (
        "High: 'n/v' on row 3 is not a number; Close: '-' on row 10 is not a number (4 more: row 11, row 12, row 13 "
        "and 1 more); cannot parse the Date column: 'someday' on row 20 is not a date; give the format with "
        "date_format="
    )


def test_a_long_value_is_shown_by_its_start_and_length():
    bad = BARS.astype({"Close": object, "Date": object})
    bad.loc[5, "Close"] = "7" * 5_000_000
    bad.loc[6, "Date"] = "x" * 3_000_000
    with pytest.raises(ValueError) as raised:
        compute_strength(bad, WINDOW)
    message = str(raised.value)
    assert len(message) < 400
    assert message.startswith("Close: '77777777777777777777'... (5,000,000 characters) on row 5 is not a number;")
    assert "'xxxxxxxxxxxxxxxxxxxx'... (3,000,000 characters) on row 6 is not a date" in message
