"""A stream's state after every call: a refused call changes nothing a
caller can observe, a taken one leaves the stream equal to compute_strength
of the joined table (the bars in time order, as compute_strength reads them);
a universe's advance moves every stream or none."""

from __future__ import annotations

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import tavrin_strength as ts
from tavrin_strength import StrengthStream, StrengthStreams
from tests.bars import assert_frames_identical, make_bars

VALUES = ["Technical_Strength", "Technical_Strength_Signal"]
DAY = pd.Timedelta("1D")


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def frame_key(frame: pd.DataFrame | None):
    if frame is None:
        return None
    return (list(frame.columns), type(frame.index).__name__, repr(frame.index), frame.index.dtype.str,
            tuple((str(frame[c].dtype), frame[c].to_numpy().tobytes()) for c in frame.columns),
            dict(frame.attrs))


def _key(value):
    if isinstance(value, pd.DataFrame):
        return frame_key(value)
    if isinstance(value, pd.Index):
        return (type(value).__name__, repr(value), value.dtype.str, value.to_numpy().tobytes())
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.tobytes())
    if isinstance(value, dict):
        return {k: _key(v) for k, v in value.items()}
    if isinstance(value, tuple | list):
        return tuple(_key(v) for v in value)
    if isinstance(value, bytes):
        return value
    return repr(value)


def observe(stream: StrengthStream) -> dict:
    """Everything observable about a stream: its length, its result to the
    bit, mode, revised, what it keeps (its pickled state: bars, labels,
    dates, notes, symbols) and where its indicators' state stands (the
    speed of the next call)."""
    return {
        "len": len(stream),
        "result": frame_key(quiet(lambda: stream.result)),
        "full": stream.full_recompute,
        "revised": stream.revised,
        "kept": _key(stream.__getstate__()),
        "state_rows": stream._core.state_rows,
    }


def assert_bits(got: pd.DataFrame, want: pd.DataFrame) -> None:
    assert_frames_identical(got, want)
    for name in VALUES:
        assert (got[name].to_numpy().view(np.int64) == want[name].to_numpy().view(np.int64)).all(), name


def reading(table: pd.DataFrame) -> pd.DataFrame:
    """The table as compute_strength reads it: newest first reversed."""
    dates = table.index if "Date" not in table.columns else table["Date"]
    if len(table) > 1 and (np.diff(dates.to_numpy().astype("datetime64[ns]").view(np.int64)) < 0).all():
        return table.iloc[::-1]
    return table


def histories() -> dict[str, pd.DataFrame]:
    t = make_bars(260, 3)
    return {
        "float": t,
        "integer-open": t.assign(Open=t["Open"].round().astype(np.int64)),
        "integer-prices": t.assign(**{k: t[k].round().astype(np.int64) for k in ("Open", "High", "Low", "Close")}),
        "float32": t.assign(**{k: t[k].astype(np.float32) for k in ("Open", "High", "Low", "Close")}),
        "dated": t.set_index("Date"),
        "empty": t.iloc[:0],
        "empty-dated": t.iloc[:0].set_index("Date"),
        "one-bar": t.iloc[:1],
        "newest-first": t.iloc[::-1].reset_index(drop=True),
    }


def last_date(table: pd.DataFrame):
    if len(table) == 0:
        return pd.Timestamp("2021-06-01")
    return table.index[-1] if "Date" not in table.columns else table["Date"].iloc[-1]


def bar_frame(table: pd.DataFrame, date, high=101.0, low=99.0, close=100.0, open=np.nan, **extra) -> pd.DataFrame:
    """One bar as a stream labels it: the next label of a RangeIndex, or its
    date where the index holds the dates."""
    prices = {"Open": [open], "High": [high], "Low": [low], "Close": [close], **{k: [v] for k, v in extra.items()}}
    if "Date" not in table.columns:
        return pd.DataFrame(prices, index=pd.DatetimeIndex([date], name=table.index.name))
    index = table.index
    start, step = (index.stop, index.step) if len(index) else (0, 1)
    return pd.DataFrame({"Date": [date], **prices}, index=pd.RangeIndex(start, start + step, step))


def replaced(table: pd.DataFrame, date) -> pd.DataFrame:
    last = table.iloc[-1:].copy()
    if "Date" in last.columns:
        last["Date"] = date
    else:
        last.index = pd.DatetimeIndex([date], name=last.index.name)
    return pd.concat([table.iloc[:-1], last])


def joined(table, bars):
    return quiet(lambda: pd.concat([table, bars])) if len(table) else bars


def verdict(table: pd.DataFrame) -> pd.DataFrame | None:
    """compute_strength's rule on dates: the table as it reads it (in time
    order, or newest first reversed), None when it refuses it."""
    dates = (table.index if "Date" not in table.columns else table["Date"]).to_numpy().astype("datetime64[ns]")
    steps = np.diff(dates.view(np.int64))
    if np.isnat(dates).any():
        return None
    if (steps >= 0).all():
        return table
    return table.iloc[::-1] if (steps < 0).all() else None


# Each operation: (stream, table the stream equals) -> (call, the joined table
# when the call is to be taken, None when refused).
def op_push_next(stream, table):
    date = last_date(table) + DAY
    return lambda: stream.push(101.0, 99.0, 100.0, date, 100.5), joined(table, bar_frame(table, date, open=100.5))


def op_push_no_open(stream, table):
    date = last_date(table) + DAY
    return lambda: stream.push(101.0, 99.0, 100.0, date), joined(table, bar_frame(table, date))


def op_push_stale_int(stream, table):
    date = pd.Timestamp("1999-01-01")
    want = joined(table, bar_frame(table, date, 100, 99, 100, 99))
    return lambda: stream.push(100, 99, 100, date, 99), verdict(want)


def op_push_nat(stream, table):
    return lambda: stream.push(101.0, 99.0, 100.0, pd.NaT), None


def op_push_undated(stream, table):
    dates = np.asarray(table.index if "Date" not in table.columns else table["Date"])
    taken = len(table) > 0 and dates[0] == dates[-1]  # one date throughout: made without dates
    want = joined(table, bar_frame(table, last_date(table))) if taken else None
    return lambda: stream.push(101.0, 99.0, 100.0), want


def op_append_next(stream, table):
    bar = bar_frame(table, last_date(table) + DAY, open=100.5)
    return lambda: stream.append(bar), joined(table, bar)


def op_append_wrong_symbol_back(stream, table):
    bar = bar_frame(table, last_date(table) - 30 * DAY, Symbol="WRONG")
    return lambda: stream.append(bar), verdict(joined(table, bar))


def op_replace_nat(stream, table):
    return lambda: stream.replace_last({"Date": pd.NaT}), None


def op_replace_back(stream, table):
    if len(table) < 3:
        return lambda: stream.replace_last({"Date": pd.NaT}), None
    before = table.index[-2] if "Date" not in table.columns else table["Date"].iloc[-2]
    return lambda: stream.replace_last({"Date": before - DAY}), None


def op_replace_later(stream, table):
    if len(table) == 0:
        return lambda: stream.replace_last({"Close": 1.0}), None
    date = last_date(table) + pd.Timedelta("1min")
    return lambda: stream.replace_last({"Date": date}), replaced(table, date)


def op_replace_frame_later(stream, table):
    if len(table) == 0:
        return lambda: stream.replace_last(table), None
    date = last_date(table) + pd.Timedelta("1min")
    want = replaced(table, date)
    return lambda: stream.replace_last(want.iloc[-1:]), want


OPS = {name[3:]: op for name, op in globals().copy().items() if name.startswith("op_")}


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("kind", list(histories()))
def test_each_call_on_each_kind_of_stream(kind, op):
    history = histories()[kind]
    stream = quiet(lambda: StrengthStream(history))
    table = reading(history)
    call, want = OPS[op](stream, table)
    before = observe(stream)
    if want is None:
        with pytest.raises((ValueError, IndexError, TypeError)), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
        assert observe(stream) == before
    else:
        quiet(call)
        assert_bits(quiet(lambda: stream.result), quiet(lambda: ts.compute_strength(want)))
        table = want
    # The next bar is taken as from a stream that never saw the refusal.
    call, want = op_push_next(stream, table)
    quiet(call)
    assert_bits(quiet(lambda: stream.result), quiet(lambda: ts.compute_strength(want)))
    if kind in ("float", "dated", "integer-open") or (kind != "newest-first" and len(want) > 250):
        assert stream.full_recompute is None or kind not in ("float", "dated", "integer-open")


def test_a_refused_stale_tick_keeps_the_stream_fast():
    stream = quiet(lambda: StrengthStream(make_bars(300, 1)))
    rows = stream._core.state_rows
    with pytest.raises(ValueError, match="a stream takes its bars in time order"):
        stream.push(100, 99, 100, pd.Timestamp("1999-01-01"))
    assert stream.full_recompute is None and stream._core.state_rows == rows


def test_dated_rows_are_named_by_their_dates_and_undated_bars_refused():
    table = make_bars(260, 2).set_index("Date")
    stream = quiet(lambda: StrengthStream(table))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stream.push(101.0, np.nan, 100.0, table.index[-1] + DAY)
    assert any("row 260 (index 2020-09-17)" in str(w.message) for w in caught), [str(w.message) for w in caught]
    with pytest.raises(ValueError, match=r"the bar has no date, and the stream's bars are dated \(the last on "
                                         r"2020-09-17\): give its date, push\(high, low, close, date\)"):
        stream.push(101.0, 99.0, 100.0)


def universe():
    t = make_bars(260, 5)
    return {"A": t, "B": t.set_index("Date"), "C": t.assign(Open=t["Open"].round().astype(np.int64)),
            "D": t.assign(Close=t["Close"].astype(np.float32))}


BAD_BARS = {
    "goes back": lambda t: (101.0, 99.0, 100.0, pd.Timestamp("1999-01-01")),
    "two-tuple": lambda t: (101.0, 99.0),
    "text price": lambda t: (101.0, "x", 100.0, pd.Timestamp("2021-01-01")),
    "time zone": lambda t: (101.0, 99.0, 100.0, pd.Timestamp("2021-01-01", tz="Europe/Berlin")),
    "no date": lambda t: (101.0, 99.0, 100.0),
    # A bar by name (a frame's row) is not read by position: Close would be taken for High.
    "row by name": lambda t: pd.Series({"Close": 100.0, "High": 101.0, "Low": 99.0, "Date": pd.Timestamp("2021-01-01")}),
    "mapping": lambda t: {"High": 101.0, "Low": 99.0, "Close": 100.0, "Date": pd.Timestamp("2021-01-01")},
}


@pytest.mark.parametrize("bad", list(BAD_BARS))
@pytest.mark.parametrize("failing", list(universe()))
def test_a_universe_moves_every_stream_or_none(failing, bad):
    streams = quiet(lambda: StrengthStreams(universe()))
    before = {s: observe(streams[s]) for s in streams}
    date = pd.Timestamp("2021-01-01")
    bars = {s: (101.0, 99.0, 100.0, date) for s in streams}
    bars[failing] = BAD_BARS[bad](None)
    with pytest.raises(ValueError, match=f"symbol '{failing}'"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        streams.advance(bars)
    assert {s: observe(streams[s]) for s in streams} == before
    # Then a right advance moves each as compute_strength says.
    bars[failing] = (101.0, 99.0, 100.0, date)
    quiet(lambda: streams.advance(bars))
    for symbol, history in universe().items():
        want = joined(history, bar_frame(history, date))
        assert_bits(quiet(lambda: streams[symbol].result), quiet(lambda: ts.compute_strength(want)))


def test_a_universe_refuses_what_it_cannot_take_by_name():
    streams = quiet(lambda: StrengthStreams(universe()))
    before = {s: observe(streams[s]) for s in streams}
    date = pd.Timestamp("2021-01-01")
    twice = pd.DataFrame({"High": [101.0, 101.0], "Low": [99.0, 99.0], "Close": [100.0, 100.0],
                          "Date": [date + DAY, date]}, index=["A", "A"])
    zoned = pd.DataFrame({"High": [101.0], "Low": [99.0], "Close": [100.0],
                          "Date": [date.tz_localize("Europe/Berlin")]}, index=["B"])
    for bars, error, text in [
        (twice, ValueError, "symbol 'A' is given twice"),
        (zoned, ValueError, "advance: symbol 'B': a stream takes dates without a time zone"),
        ({"X": (1.0, 1.0, 1.0, date)}, KeyError, "no stream for symbol 'X'"),
        ({"A": (101.0, 99.0, 100.0)}, ValueError, "^advance: symbol 'A': the bar has no date"),
        ({"A": {"Close": 100.0, "High": 101.0, "Low": 99.0, "Date": date}}, ValueError,
         "^advance: symbol 'A': the bar is a dict of names; give \\(high, low, close\\) or \\(high, low, close, date\\)"),
        (pd.DataFrame({"High": [1.0], "Low": [1.0], "Close": [1.0], "Date": [date]}, index=["X"]), KeyError,
         "add it first: add\\('X', history\\)"),
        (pd.DataFrame({"Symbol": ["A"], "High": [1.0], "Low": [1.0], "Close": [1.0], "Date": [date]}), KeyError,
         "no stream for symbol 0 .*index the frame by symbol: bars.set_index\\('Symbol'\\)"),
    ]:
        with pytest.raises(error, match=text), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            streams.advance(bars)
    assert {s: observe(streams[s]) for s in streams} == before


def test_a_universe_gives_every_stream_back_when_the_libraries_raise(monkeypatch):
    from tavrin_strength.computing import strength as _strength

    streams = quiet(lambda: StrengthStreams(universe()))
    before = {s: observe(streams[s]) for s in streams}

    def refuse(*args, **kwargs):
        raise RuntimeError("no")

    monkeypatch.setattr(_strength, "compute_selected", refuse)
    with pytest.raises(RuntimeError) as got, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        streams.advance({s: (101.0, 99.0, 100.0, pd.Timestamp("2021-01-01")) for s in streams})
    assert any("(advance: symbol '" in note for note in got.value.__notes__)
    assert {s: observe(streams[s]) for s in streams} == before


def test_a_warning_turned_into_an_error_changes_nothing():
    """A note raised as an error comes after the core took the bar: the
    stream (and each stream of a universe, carried on natively or not) is
    given back, its native state included."""
    t = make_bars(300, 6)
    date = t["Date"].iloc[-1] + DAY
    short = quiet(lambda: StrengthStream(t.iloc[:150]))  # notes its short history on every call
    calls = [lambda: short.push(101.0, 99.0, 100.0, t["Date"].iloc[149] + DAY, 100.0),
             lambda: short.append(bar_frame(t.iloc[:150], t["Date"].iloc[149] + DAY)),
             lambda: short.replace_last({"Close": 99.0})]
    for call in calls:
        before = observe(short)
        with pytest.raises(ts.TavrinWarning), warnings.catch_warnings():
            warnings.simplefilter("error")
            call()
        assert observe(short) == before
    streams = quiet(lambda: StrengthStreams({"A": t, "B": t.set_index("Date"), "C": t.iloc[:150], "D": t}))
    before = {s: observe(streams[s]) for s in streams}
    with pytest.raises(ts.TavrinWarning, match="symbol 'C'"), warnings.catch_warnings():
        warnings.simplefilter("error")
        streams.advance({s: (101.0, 99.0, 100.0, date) for s in ("A", "B", "D")}
                        | {"C": (101.0, 99.0, 100.0, t["Date"].iloc[149] + DAY)})
    assert {s: observe(streams[s]) for s in streams} == before
