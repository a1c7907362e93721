"""The bars a live stream takes: the shortcut to a table's stored arrays
agrees with resolving and converting it, and a stream given what its core
does not hold says why it computes in full."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength import StrengthStream, TavrinWarning, compute_strength
from tavrin_strength.preparing.columns import resolve_columns
from tavrin_strength.preparing.dialect import API
from tavrin_strength.preparing.live import as_converted, own_columns, stored_arrays
from tavrin_strength.preparing.values import convert

BARS = make_bars(12, seed=3)


def renamed(**names):
    return BARS.rename(columns=names)


@pytest.mark.parametrize(
    ("table", "taken"),
    [
        (BARS, True),
        (BARS[["Close", "Date", "Low", "Open", "High"]], True),
        (BARS.assign(Symbol="AAPL", Volume=1), True),
        (renamed(Close="close"), False),
        (renamed(Close="Price"), False),
        (BARS.set_index("Date"), False),
        (pd.concat([BARS, BARS[["High"]]], axis=1), False),
        (BARS.assign(Time="10:30"), False),
    ],
    ids=["own names", "own names in another order", "own names beside others", "a name in another case",
         "an alias", "dates as the index", "a role named twice", "a time of day beside the dates"],
)
def test_the_shortcut_finds_what_resolving_finds_without_a_note(table, taken):
    positions, _ = own_columns(table.columns)
    assert (positions is not None) is taken
    if positions is None:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert resolve_columns(table, None, API) == positions


def test_the_shortcut_tells_a_symbol_column():
    assert own_columns(BARS.assign(Ticker="X").columns)[1]
    assert not own_columns(BARS.assign(Volume=1).columns)[1]


def _with(prices=None, dates=None):
    table = BARS.copy()
    if prices is not None:
        for role in ("Open", "High", "Low", "Close"):
            table[role] = (table[role] * 100).astype(prices)
    if dates is not None:
        table["Date"] = dates
    return table


@pytest.mark.parametrize(
    ("table", "first", "taken"),
    [
        (_with(), True, True),
        (_with("float32"), True, True),
        (_with("int64"), True, True),
        (_with("uint32"), True, True),
        (_with("int16"), True, False),
        (_with("float16"), True, False),
        (_with(dates=BARS["Date"].astype("datetime64[s]")), True, False),
        (_with(dates=BARS["Date"].to_numpy()[::-1]), True, False),
        (_with(dates=BARS["Date"].dt.tz_localize("UTC")), True, False),
    ],
    ids=["float64", "float32", "int64", "uint32", "int16 (not taken)", "float16 (converted)",
         "dates in seconds (converted)", "a first table newest first (read in reverse)",
         "dates with a zone (not NumPy's)"],
)
def test_stored_arrays_are_taken_only_where_converting_gives_them_back(table, first, taken):
    """Where the stored arrays stand in for the converted table, converting
    gives back the same arrays, in the same order, to the bit."""
    positions, _ = own_columns(table.columns)
    assert positions is not None
    arrays = stored_arrays(table, positions)
    assert (arrays is not None and as_converted(arrays, first)) is taken
    if not taken:
        return
    converted = convert(table, API)
    for role, values in arrays.items():
        got = converted[role].to_numpy()
        assert got.dtype == values.dtype, role
        assert np.array_equal(got.view(np.uint8), values.view(np.uint8)), role


@pytest.mark.parametrize("dates", ["datetime64[ns]", "text"])
def test_later_bars_newest_first_are_refused_as_the_joined_table_is(dates):
    """Later bars are joined in the order given: newest first after the
    stream's bars, they go back, as in compute_strength of the joined
    table; they are not read in reverse as a whole table would be, whether
    the stored arrays are taken (datetime64[ns] dates) or converted (text)."""
    stream = _quiet_stream(HISTORY.iloc[:250])
    later = HISTORY.iloc[250:].iloc[::-1]
    if dates == "text":
        later = later.assign(Date=later["Date"].dt.strftime("%Y-%m-%d"))
    else:
        positions, _ = own_columns(later.columns)
        assert positions is not None
        arrays = stored_arrays(later, positions)
        assert arrays is not None and as_converted(arrays, False)
    with pytest.raises(ValueError, match="Date must be ascending") as refused:
        stream.append(later)
    with pytest.raises(ValueError, match="Date must be ascending") as joined:
        compute_strength(pd.concat([HISTORY.iloc[:250], later]))
    assert str(refused.value).split(" is earlier than ")[0] == str(joined.value).split(" is earlier than ")[0]
    assert len(stream) == 250


def test_a_time_of_day_beside_the_dates_is_joined_to_them_as_compute_strength_joins_it():
    """Daily dates with their time of day in a column of its own: the
    stream's dates are compute_strength's, from the first table and from
    later bars."""
    timed = HISTORY.assign(Time="10:30:00")
    whole = compute_strength(timed)
    assert (whole["Date"].dt.strftime("%H:%M") == "10:30").all()
    stream = _quiet_stream(timed.iloc[:250])
    stream.append(timed.iloc[250:])
    assert stream.result["Date"].equals(whole["Date"])
    assert np.array_equal(stream.result["Technical_Strength"].to_numpy(), whole["Technical_Strength"].to_numpy(),
                          equal_nan=True)


def _quiet_stream(history):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TavrinWarning)
        return StrengthStream(history)


HISTORY = make_bars(260, seed=9)


@pytest.mark.parametrize(
    ("history", "later", "reason"),
    [
        (HISTORY.assign(Close=(HISTORY["Close"] * 100).astype("int64")), None, "Close is int64, not float64"),
        (HISTORY.assign(High=HISTORY["High"].astype("float32")), None, "High is float32, not float64"),
        (HISTORY.assign(Date=HISTORY["Date"].astype("datetime64[s]")), None,
         "Date is datetime64[s], not datetime64[ns]"),
        (HISTORY.set_axis([f"r{i}" for i in range(len(HISTORY))]), None, "the row index is object"),
        (HISTORY.iloc[:250], HISTORY.iloc[250:].set_axis(pd.Index(range(250, 260), dtype="uint64")),
         "the row index changes from int64 to uint64"),
        (HISTORY.iloc[:250], HISTORY.iloc[250:].assign(Low=HISTORY["Low"].iloc[250:].astype("float32")),
         "Low is float32, not float64"),
    ],
    ids=["integer closes", "float32 highs", "dates in seconds", "labels as text",
         "later bars on another integer index", "later bars of float32 lows"],
)
def test_a_stream_computes_in_full_and_says_why(history, later, reason):
    """What the stream core does not hold sends the stream to compute the
    whole table, for good, with the reason named once."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", TavrinWarning)
        stream = StrengthStream(history)
        if later is not None:
            stream.append(later)
    assert stream.full_recompute == reason
    said = [str(w.message) for w in caught if "computes the whole history" in str(w.message)]
    assert said == [f"StrengthStream computes the whole history on every call: {reason}"]


def test_a_stream_the_core_holds_computes_nothing_in_full():
    stream = _quiet_stream(HISTORY.iloc[:250])
    stream.append(HISTORY.iloc[250:])
    assert stream.full_recompute is None
