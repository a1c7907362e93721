"""The prepared table: one value whichever way it was made.

The common table's way (its stored arrays) and the general way (select,
convert, check) must give the same value: the same frame for the native
call to the bit, the same window, the same integer Close to give back, the
same account of how the dates were found, the same notes. Notes can be kept
for later instead of given, and are then the same texts.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from tavrin_strength.preparing import prepared as _prepared
from tavrin_strength.preparing.dialect import API
from tavrin_strength.preparing.options import Options
from tests.bars import assert_frames_identical, make_bars

PRICES = ["Open", "High", "Low", "Close"]
ROLES = ["Date", *PRICES]
BARS = make_bars(260, seed=4)


def _ints(bars, columns=PRICES):
    return bars.assign(**{name: np.rint(bars[name] * 100).astype("int64") for name in columns})


def _noted(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = call()
    return value, [str(w.message) for w in caught]


def _both(monkeypatch, table, options=_prepared.DEFAULT, dialect=API):
    common, common_notes = _noted(lambda: _prepared.prepare(table, options, dialect))
    with monkeypatch.context() as patch:
        patch.setattr(_prepared, "common", lambda *a: None)
        general, general_notes = _noted(lambda: _prepared.prepare(table, options, dialect))
    return (common, common_notes), (general, general_notes)


# (table, taken by the common way)
TABLES = {
    "float64": (BARS, True),
    "date-index": (BARS.set_index("Date"), True),
    "int64": (_ints(BARS), True),
    "int64-close-only": (_ints(BARS, ["Close"]), True),
    "tz-aware": (BARS.assign(Date=BARS["Date"].dt.tz_localize("Europe/Berlin")), True),
    "seconds": (BARS.assign(Date=BARS["Date"].astype("datetime64[s]")), True),
    "short": (make_bars(40), True),
    "missing-close": (BARS.assign(Close=BARS["Close"].where(BARS.index != 20)), False),
    "text-dates": (BARS.assign(Date=BARS["Date"].dt.strftime("%Y-%m-%d")), False),
}


@pytest.mark.parametrize("name", list(TABLES))
def test_both_ways_give_the_same_value(monkeypatch, name):
    table, fast = TABLES[name]
    (common, common_notes), (general, general_notes) = _both(monkeypatch, table, Options.of(30))
    assert (common.arrays is not None) == fast
    assert general.arrays is None
    assert common_notes == general_notes
    # By role: the native call takes the columns by name.
    assert_frames_identical(common.frame[ROLES], general.frame[ROLES])
    assert common.index.equals(general.index)
    assert common.window == general.window
    assert (common.close is None) == (general.close is None)
    if common.close is not None:
        assert common.close.dtype == general.close.dtype
        assert np.array_equal(common.close, general.close)
        assert np.array_equal(common.close, table["Close"].to_numpy())
    assert common.dates == general.dates
    assert (common.subject, common.notes, common.unloaded) == (general.subject, general.notes, general.unloaded)


def test_how_the_dates_were_found():
    newest_first, _ = _noted(lambda: _prepared.prepare(BARS.iloc[::-1]))
    assert newest_first.dates.reversed and newest_first.dates.column == "Date"
    assert newest_first.frame["Date"].is_monotonic_increasing

    timed = BARS.assign(Date=BARS["Date"].dt.strftime("%Y-%m-%d"), Time="09:30")
    joined, notes = _noted(lambda: _prepared.prepare(timed))
    assert (joined.dates.column, joined.dates.time, joined.dates.from_index) == ("Date", "Time", False)
    assert any("joined the date column 'Date' and the time column 'Time'" in note for note in notes)
    assert joined.frame["Date"].iloc[0] == BARS["Date"].iloc[0] + pd.Timedelta(hours=9, minutes=30)

    zoned, _ = _noted(lambda: _prepared.prepare(BARS.set_index("Date").rename_axis("When"), Options.of(tz="UTC")))
    assert (zoned.dates.from_index, zoned.dates.zone, zoned.dates.index_name) == (True, "UTC", "When")
    assert not zoned.dates.reversed


def test_owed_notes_are_the_notes_given_later_in_their_order():
    # A close under another name, a repeated date and a short history: three
    # notes, made at three stages.
    table = make_bars(60).rename(columns={"Close": "Price"})
    table.loc[5, "Date"] = table.loc[4, "Date"]
    dialect = API.about("symbol 'X'")
    given, notes = _noted(lambda: _prepared.prepare(table, Options.of(20), dialect))
    assert len(notes) == 3 and all(note.startswith("symbol 'X': ") for note in notes)
    owing, none = _noted(lambda: _prepared.prepare(table, Options.of(20), dialect, owe_notes=True))
    assert none == []
    assert list(owing.notes) == notes
    assert_frames_identical(owing.frame, given.frame)
    _, later = _noted(owing.give_notes)
    assert later == notes and owing.notes == ()
