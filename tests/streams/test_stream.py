"""StrengthStream and StrengthStreams against compute_strength: after every
call the stream's result must equal a full computation over all the bars so
far to the bit (NaN payloads included), with the same warnings."""

from __future__ import annotations

import pickle
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

import tavrin_strength as ts
from tests.bars import assert_frames_identical, make_bars
from tavrin_strength import StrengthStream, StrengthStreams

STREAM_NOTE = "StrengthStream computes the whole history"
RESULT = ["Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]


VALUES = ["Technical_Strength", "Technical_Strength_Signal"]


def recorded(call):
    """The call's value and its warnings, but for the stream's own note and
    numba's: vectorbt's kernels compile on their first use in a process (a
    cold cache warns NumbaPendingDeprecationWarning), in whichever call comes
    first, so that warning is about the compiler and this process, not the call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = call()
    return value, [(w.category, str(w.message)) for w in caught
                   if STREAM_NOTE not in str(w.message) and not w.category.__module__.startswith("numba")]


def assert_bits(got: pd.DataFrame, want: pd.DataFrame) -> None:
    assert_frames_identical(got, want)
    for name in ("Technical_Strength", "Technical_Strength_Signal"):
        a, b = got[name].to_numpy(), want[name].to_numpy()
        differs = a.view(np.int64) != b.view(np.int64)
        assert not differs.any(), f"{name}: bits differ first at row {int(np.argmax(differs))}"


class Mirror:
    """A stream and the table it should equal, checked after every call."""

    def __init__(self, history: pd.DataFrame, window: int = 60) -> None:
        self.window = window
        self.table = history
        self.last: pd.DataFrame | None = None
        self.stream, got = recorded(lambda: StrengthStream(history, window))
        if len(history):
            self.check(got)

    def check(self, got_warnings, returned: pd.DataFrame | None = None, new: int = 0) -> pd.DataFrame:
        want, want_warnings = recorded(lambda: ts.compute_strength(self.table, self.window))
        assert_bits(self.stream.result, want)
        assert got_warnings == want_warnings
        if returned is not None:
            revised = returned.attrs["revised"]
            assert revised == self.stream.revised
            # As compute_strength shapes it: no Date column when the dates are the index.
            assert list(returned.columns) == [*want.columns, "Revised"]
            assert returned["Revised"].tolist() == [False] * new + [True] * revised
            # The new bars' rows, then exactly the earlier rows that changed.
            kept = len(want) - new
            changed = []
            if self.last is not None and kept:
                before = self.last[VALUES].iloc[:kept].to_numpy(dtype=np.float64).view(np.int64)
                after = want[VALUES].iloc[:kept].to_numpy(dtype=np.float64).view(np.int64)
                changed = np.flatnonzero((before != after).any(axis=1)).tolist()
            positions = [*range(kept, len(want)), *changed]
            assert list(returned.index) == list(want.index[positions])
            assert_bits(returned[list(want.columns)].reset_index(drop=True), want.iloc[positions].reset_index(drop=True))
        self.last = want
        return want

    def append(self, bars: pd.DataFrame) -> pd.DataFrame:
        self.table = pd.concat([self.table, bars]) if len(self.table) else bars
        returned, got = recorded(lambda: self.stream.append(bars))
        return self.check(got, returned, len(bars))

    def replace_last(self, bar: pd.DataFrame) -> None:
        self.table = pd.concat([self.table.iloc[:-1], bar])
        returned, got = recorded(lambda: self.stream.replace_last(bar))
        self.check(got, returned, 1)

    def push(self, bar: pd.Series) -> None:
        label = pd.RangeIndex(len(self.table), len(self.table) + 1)
        self.table = pd.concat([self.table, pd.DataFrame([bar], index=label)])
        values, got = recorded(lambda: self.stream.push(bar.High, bar.Low, bar.Close, bar.Date, bar.Open))
        want = self.check(got)
        assert np.array(values).view(np.int64).tolist() == want.iloc[-1, 2:].to_numpy(dtype=np.float64).view(np.int64).tolist()


def chunks(rng: np.random.Generator, n: int, start: int, most: int):
    i = start
    while i < n:
        size = int(rng.integers(1, most + 1))
        yield i, min(n, i + size)
        i += size


def _dataset(name: str) -> pd.DataFrame:
    if name == "goog":
        from backtesting.test import GOOG

        return GOOG
    import arch.data.nasdaq
    import arch.data.sp500

    return {"sp500": arch.data.sp500, "nasdaq": arch.data.nasdaq}[name].load()


@pytest.mark.parametrize("name", ["sp500", "nasdaq", "goog"])
def test_real_tables_bar_by_bar_then_in_random_chunks(name):
    table = _dataset(name)
    rng = np.random.default_rng(len(name))
    mirror = Mirror(table.iloc[:0])
    for i in range(260):
        mirror.append(table.iloc[i : i + 1])
    for lo, hi in chunks(rng, len(table), 260, 400):
        mirror.append(table.iloc[lo:hi])
    assert mirror.stream.full_recompute is None


def generated(kind: str, n: int, seed: int) -> pd.DataFrame:
    """make_bars with one kind of hard value put in."""
    rng = np.random.default_rng(seed)
    df = make_bars(n, seed)
    h, l, c = (df[k].to_numpy(copy=True) for k in ("High", "Low", "Close"))
    rows = rng.random(n) < 0.05
    if kind == "nan":
        for col in (h, l, c):
            col[rng.random(n) < 0.04] = np.nan
    elif kind == "nan-bits":
        bits = (np.uint64(0x7FF8000000000000) | rng.integers(1, 1 << 50, n).astype(np.uint64)).view(np.float64)
        c[rows] = bits[rows]
    elif kind == "inf":
        c[rows] = np.where(rng.random(n) < 0.5, np.inf, -np.inf)[rows]
    elif kind == "inf-high":
        h[rows] = np.inf
    elif kind == "subnormal":
        for col in (h, l, c):
            col *= 1e-310
    elif kind == "flat":
        for lo in rng.integers(0, max(1, n - 30), 4):
            h[lo : lo + 25] = l[lo : lo + 25] = c[lo : lo + 25] = c[lo]
    elif kind == "zero-range-late":
        late = n - 15
        h[late] = l[late] = c[late]
    elif kind == "repeats":
        # Dates that repeat the one before (the note names the first).
        dates = df["Date"].to_numpy(copy=True)
        for i in np.flatnonzero(rows[1:]) + 1:
            dates[i] = dates[i - 1]
        df = df.assign(Date=dates)
    return df.assign(High=h, Low=l, Close=c)


KINDS = ["plain", "nan", "nan-bits", "inf", "inf-high", "subnormal", "flat", "zero-range-late", "repeats"]


@pytest.mark.parametrize("kind", KINDS)
def test_generated_tables_grow_from_nothing_past_every_window(kind):
    table = generated(kind, 320, KINDS.index(kind))
    rng = np.random.default_rng(7)
    window = int(rng.choice([1, 2, 13, 60, 200, 300]))
    mirror = Mirror(table.iloc[:0], window)
    for i in range(230):
        mirror.append(table.iloc[i : i + 1])
    for lo, hi in chunks(rng, len(table), 230, 30):
        mirror.append(table.iloc[lo:hi])


def test_signal_windows_from_1_to_300():
    table = make_bars(330, 11)
    rng = np.random.default_rng(3)
    for window in sorted({1, 300, *rng.integers(1, 301, 6).tolist()}):
        mirror = Mirror(table.iloc[:40], window)
        for lo, hi in chunks(rng, len(table), 40, 60):
            mirror.append(table.iloc[lo:hi])


def test_a_first_zero_range_late_revises_earlier_rows():
    table = generated("plain", 400, 5)
    mirror = Mirror(table.iloc[:399])
    bar = table.iloc[399:].copy()
    bar["High"] = bar["Low"] = bar["Close"]
    mirror.append(bar)


@pytest.mark.parametrize("seed", range(4))
def test_short_tables_fill_the_supertrends_in_later(seed):
    table = make_bars(40, seed)
    mirror = Mirror(table.iloc[:3])
    for i in range(3, 40):
        mirror.append(table.iloc[i : i + 1])


def test_push_and_replace_last_with_pickling_midway():
    table = generated("nan", 360, 9).reset_index(drop=True)
    rng = np.random.default_rng(1)
    mirror = Mirror(table.iloc[:200], 20)
    for i in range(200, 360):
        bar = table.iloc[i]
        mirror.push(bar)
        if i % 3 == 0:
            moved = table.iloc[i : i + 1].copy()
            moved["Close"] = moved["Close"] * (1 + rng.normal(0, 0.01))
            if i % 9 == 0:  # a flat bar, then not again: the ranges' shift comes and goes
                moved["High"] = moved["Low"] = moved["Close"]
            mirror.replace_last(moved)
            if i % 9 == 0:
                mirror.replace_last(table.iloc[i : i + 1])
        if i == 280:
            mirror.stream = pickle.loads(pickle.dumps(mirror.stream))
        if i == 320:
            mirror.stream = StrengthStream.from_bytes(mirror.stream.to_bytes())


def test_a_date_going_back_is_refused_and_changes_nothing():
    table = make_bars(250, 4)
    mirror = Mirror(table.iloc[:249])
    bad = table.iloc[249:].copy()
    bad["Date"] = table["Date"].iloc[100]
    with pytest.raises(ValueError) as got:
        mirror.stream.append(bad)
    with pytest.raises(ValueError, match="Date must be ascending"):
        ts.compute_strength(pd.concat([mirror.table, bad]))
    # compute_strength's refusal, worded for a stream: no sort=True to point to.
    assert str(got.value) == (
        "Date must be ascending, but 2020-04-10 on row 249 is earlier than 2020-09-05 on row 248, the stream's "
        "last bar: a stream takes its bars in time order, each dated no earlier than the one before")
    mirror.append(table.iloc[249:])


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda t: t.assign(Close=np.round(t["Close"]).astype(np.int64)), id="integer-close"),
        pytest.param(lambda t: t.set_axis(t.index.astype(np.float64)), id="float-index"),
        pytest.param(lambda t: t.astype({k: np.float32 for k in ("Open", "High", "Low", "Close")}), id="float32"),
    ],
)
def test_tables_the_kernels_do_not_take_are_computed_in_full(change):
    table = change(make_bars(260, 6))
    mirror = Mirror(table.iloc[:230])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for lo, hi in chunks(np.random.default_rng(0), len(table), 230, 10):
            mirror.append(table.iloc[lo:hi])
    notes = [w for w in caught if STREAM_NOTE in str(w.message)]
    assert mirror.stream.full_recompute is not None
    assert len(notes) <= 1
    if isinstance(mirror.table.index, pd.RangeIndex):
        # Bars pushed without their open, then without a close: all-missing values joined to the bars, quietly.
        last = table.iloc[-1]
        for days, close in ((1, 100.0), (2, np.nan)):
            mirror.push(pd.Series({"Date": last.Date + pd.Timedelta(days=days), "Open": np.nan, "High": 101.0,
                                   "Low": 99.0, "Close": close}))


@pytest.mark.parametrize("form", ["frame", "mapping", "mapping-undated"])
def test_streams_advance_many_symbols_in_one_call(form):
    tables = {f"S{k}": generated(KINDS[k % len(KINDS)], 330, k) for k in range(12)}
    if form == "mapping-undated":
        # Streams made without dates (one date throughout): a bar without a
        # date takes the last bar's, and every new bar repeats it.
        tables = {s: t.assign(Date=t["Date"].iloc[0]) for s, t in tables.items()}
    streams, _ = recorded(lambda: StrengthStreams({s: t.iloc[:300] for s, t in tables.items()}, signal_window=30))
    for i in range(300, 330):
        if form == "frame":
            bars = pd.DataFrame(
                {k: [t[k].iloc[i] for t in tables.values()] for k in ("Date", "High", "Low", "Close")},
                index=list(tables),
            )
        else:
            roles = ("High", "Low", "Close") + (("Date",) if form == "mapping" else ())
            bars = {s: tuple(t[k].iloc[i] for k in roles) for s, t in tables.items()}
        out, got_warnings = recorded(lambda: streams.advance(bars))
        want_warnings = []
        for symbol, t in tables.items():
            done = pd.concat([t.iloc[:300], t.iloc[300 : i + 1].assign(Open=np.nan)])
            want, notes = recorded(lambda: ts.compute_strength(done, 30))
            want_warnings += [(category, f"symbol {symbol!r}: {text}") for category, text in notes]
            assert_bits(streams[symbol].result, want)
            got = out.loc[symbol].to_numpy(dtype=np.float64).view(np.int64)
            assert (got == want.iloc[-1, 2:].to_numpy(dtype=np.float64).view(np.int64)).all()
        # Each stream's notes, named by its symbol as compute_many names them.
        assert sorted(got_warnings, key=str) == sorted(want_warnings, key=str)


def test_an_advance_leaves_no_column_a_stream_has_let_go():
    """A universe's native pass keeps where each stream's columns are; once
    an advance has moved a stream's columns to larger arrays (here when
    they fill up, the bars carried on natively until then), the arrays they
    had are let go."""
    table = make_bars(420, 21)
    streams, _ = recorded(lambda: StrengthStreams({"A": table.iloc[:300], "B": table.iloc[:300]}))
    moved = 0
    for i in range(300, 420):
        held = {s: [weakref.ref(c.data) for c in streams[s]._all] for s in streams}
        bar = tuple(table.iloc[i][["High", "Low", "Close", "Date"]])
        recorded(lambda: streams.advance({"A": bar, "B": bar}))
        for s in streams:
            for ref, column in zip(held[s], streams[s]._all, strict=True):
                if ref() is not column.data:
                    moved += 1
                    assert ref() is None, (s, i)
    assert moved == 2 * 5  # each column of each stream moved once
    done = pd.concat([table.iloc[:300], table.iloc[300:].assign(Open=np.nan)])
    assert_bits(streams["A"].result, recorded(lambda: ts.compute_strength(done))[0])


def test_memory_of_a_stream_is_its_columns_and_a_few_kilobytes():
    stream, _ = recorded(lambda: StrengthStream(make_bars(10_000, 1)))
    per_row = (stream.nbytes - 16_384) / len(stream)
    assert per_row < 2 * 12 * 8  # ten float64 columns, with room to grow


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("window", [1, 60, 250])
def test_the_one_pass_equals_the_statements_one_by_one(native, kind, window):
    """A plain call runs every indicator in one pass; with the components the
    statements run one by one and keep their columns. Both through the
    kernels, or both through the libraries, the bits are the same."""
    from tavrin_strength.computing.native import internals

    for n, seed in ((30, 1), (400, 2)):
        table = generated(kind, n, seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            whole = native._compute_strength(table, window)
            unloaded = internals.compute_unloaded(table, window)
            steps = internals.compute_components(table, window)
        assert_bits(whole, steps[RESULT])
        if unloaded is not None:
            assert_bits(unloaded, steps[RESULT])


def test_a_call_that_fails_leaves_the_stream_as_it_was(monkeypatch):
    """The libraries' computation raising inside a call (here made to, for a
    stream that falls back to it) gives the stream back unchanged."""
    from tavrin_strength.computing import strength as _strength

    table = make_bars(260, 8)
    mirror = Mirror(table.iloc[:258])
    before = mirror.stream.result

    def refuse(*args, **kwargs):
        raise RuntimeError("no")

    monkeypatch.setattr(_strength, "compute_selected", refuse)
    monkeypatch.setattr(type(mirror.stream), "_guard", lambda self: False)
    bar = table.iloc[258:259]
    for call in (lambda: mirror.stream.append(bar), lambda: mirror.stream.push(1.0, 0.5, 0.8, bar["Date"].iloc[0]),
                 lambda: mirror.stream.replace_last(table.iloc[257:258].assign(Close=99.0))):
        with pytest.raises(RuntimeError), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
        assert_bits(mirror.stream.result, before)
        assert len(mirror.stream) == len(before)
    monkeypatch.undo()
    mirror.append(table.iloc[258:])


R = pd.RangeIndex


@pytest.mark.parametrize(("current", "new"), [
    (R(0, 5), R(5, 8)), (R(0, 5), R(6, 8)), (R(0, 10, 2), R(10, 14, 2)), (R(0, 10, 2), R(10, 14)),
    (R(0, 1), R(1, 3)), (R(0, 5, name="i"), R(5, 8, name="i")), (R(0, 5, name="i"), R(5, 8)),
    (R(0, 5), R(5, 5)), (R(10, 0, -2), R(0, -4, -2)), (R(0, 5), pd.Index([5, 6])),
])
def test_a_range_going_on_is_joined_as_append_joins_it(current, new):
    from tavrin_strength.streams.frames import joined as joined_ranges

    joined, appended = joined_ranges(current, new), current.append(new)
    assert type(joined) is type(appended) and repr(joined) == repr(appended)


LIBRARIES_OUT = "the libraries' state in this process keeps the kernels out"


def test_a_stream_says_why_it_computes_in_full_while_a_library_call_is_patched(monkeypatch):
    """A library call patched after the stream was made keeps the kernels out:
    each call then computes the whole table, and full_recompute says why
    while the patch lasts, on every path (a push, an append, a universe's
    advance)."""
    table = make_bars(264, 12)
    mirror = Mirror(table.iloc[:259])
    streams, _ = recorded(lambda: StrengthStreams({"A": table.iloc[:259]}))
    assert mirror.stream.full_recompute is None and streams["A"].full_recompute is None
    mean = pd.Series.mean
    monkeypatch.setattr(pd.Series, "mean", lambda self, *args, **kwargs: mean(self, *args, **kwargs))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mirror.push(table.iloc[259])
        assert mirror.stream.full_recompute == LIBRARIES_OUT
        mirror.append(table.iloc[260:261])
        assert mirror.stream.full_recompute == LIBRARIES_OUT
        streams.advance({"A": tuple(table.iloc[259][["High", "Low", "Close", "Date"]])})
        assert streams["A"].full_recompute == LIBRARIES_OUT
    # (The mirror's calls keep their warnings: it holds them to compute_strength's.)
    said = [str(w.message) for w in caught if STREAM_NOTE in str(w.message)]
    assert said == [f"symbol 'A': StrengthStream computes the whole history on every call: {LIBRARIES_OUT}"]
    monkeypatch.undo()
    mirror.append(table.iloc[261:262])
    assert mirror.stream.full_recompute is None
    mirror.push(table.iloc[262])
    streams.advance({"A": tuple(table.iloc[260][["High", "Low", "Close", "Date"]])})
    assert mirror.stream.full_recompute is None and streams["A"].full_recompute is None


@pytest.mark.parametrize("kind", ["float", "integer-high", "empty"])
def test_a_column_read_under_another_name_is_noted_as_compute_strength_notes_it(kind):
    """The dates under a name of another source's (Datetime): the stream
    notes what it read once a call, as compute_strength does."""
    table = make_bars(262, 13).rename(columns={"Date": "Datetime"})
    if kind == "integer-high":
        table = table.assign(High=table["High"].round().astype(np.int64))
    mirror = Mirror(table.iloc[: 0 if kind == "empty" else 260])
    mirror.append(table.iloc[260:261] if kind != "empty" else table.iloc[:260])
    mirror.append(table.iloc[261:])
