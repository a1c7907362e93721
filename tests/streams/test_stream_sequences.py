"""Generated sequences of taken and refused stream calls, the invariant of
tests/streams/test_stream_state.py checked after each."""

from __future__ import annotations

import os
import warnings
from unittest.mock import patch

import numpy as np
import pandas as pd
import pytest

import tavrin_strength as ts
from tavrin_strength import StrengthStream, StrengthStreams
from tavrin_strength.streams import universe as universe_module
from tests.streams.test_stream_state import (
    DAY, OPS, assert_bits, bar_frame, frame_key, histories, joined, last_date, observe, quiet, reading, universe,
    verdict,
)

# make fuzz runs more of them (TAVRIN_STREAM_SEQUENCES).
SEQUENCES = int(os.environ.get("TAVRIN_STREAM_SEQUENCES", "3000"))
GROUPS = 30


def _random_call(rng, stream, table):
    """A call drawn at random, and the joined table when it is to be taken
    (None when refused), with compute_strength's own verdict for tables."""
    op = list(OPS)[int(rng.integers(len(OPS)))]
    if op in ("push_next", "append_next") and rng.random() < 0.5:
        # a price kind drawn too: NaN, a flat bar, an integer
        call, want = OPS[op](stream, table)
        date = last_date(table) + DAY * int(rng.integers(0, 2))
        value = [np.nan, 100.0, 100][int(rng.integers(3))]
        bar = bar_frame(table, date, value, 99.0 if value == value else value, 100.0)
        return op, lambda: stream.append(bar), joined(table, bar)
    return (op, *OPS[op](stream, table))


@pytest.mark.parametrize("group", range(GROUPS))
def test_generated_sequences_of_taken_and_refused_calls(group):
    rng = np.random.default_rng(group)
    kinds = histories()
    for _ in range(max(1, SEQUENCES // GROUPS)):
        kind = list(kinds)[int(rng.integers(len(kinds)))]
        n = int(rng.integers(0, 40))
        history = kinds[kind]
        history = history.iloc[:n] if kind != "newest-first" else history.iloc[-n:] if n else history.iloc[:0]
        stream = quiet(lambda: StrengthStream(history, signal_window=int(rng.choice([1, 5, 60]))))
        table = reading(history)
        for _ in range(int(rng.integers(1, 6))):
            op, call, want = _random_call(rng, stream, table)
            before = observe(stream)
            try:
                quiet(call)
            except (ValueError, IndexError, TypeError, KeyError):
                assert want is None, (kind, n, op, len(table))
                assert observe(stream) == before
                continue
            assert want is not None, (kind, n, op, len(table))
            table = want
            got, expected = quiet(lambda: stream.result), quiet(lambda: ts.compute_strength(table, stream.signal_window))
            assert_bits(got, expected)


def _outcome(call):
    """What a universe's advance gives: its frame to the bit, or its error;
    and its warnings in order (warnings turned into errors when ``strict``)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = ("frame", frame_key(call()))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            got = ("error", type(error), str(error), getattr(error, "__notes__", None))
    return got, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("group", range(GROUPS // 3))
def test_generated_advances_move_every_stream_or_none(group):
    """Universes of four kinds of stream advanced by bars drawn at random,
    one bad now and then (a date going back or missing, no date, a price
    that is no number) or one the stream says something of (a repeated
    date, a missing price, a flat bar that revises rows): a refused advance
    changes no stream, a taken one leaves each equal to compute_strength of
    its joined table. A twin universe advanced by the general path, stream
    by stream, gives the same outcome, the same warnings and the same
    streams as the native pass (histories long enough for its quiet bars
    too)."""
    rng = np.random.default_rng(1000 + group)
    kinds = universe()
    for _ in range(max(1, SEQUENCES // GROUPS // 10)):
        n = int(rng.integers(1, 30)) if rng.random() < 0.6 else int(rng.integers(190, 261))
        tables = {s: t.iloc[:n] for s, t in kinds.items()}
        window = int(rng.choice([1, 5, 60]))
        streams = quiet(lambda: StrengthStreams(tables, signal_window=window))
        twin = quiet(lambda: StrengthStreams(tables, signal_window=window))
        for _ in range(int(rng.integers(1, 6))):
            symbols = [s for s in tables if rng.random() < 0.8] or ["A"]
            bars, wants, bad = {}, {}, False
            for symbol in symbols:
                table = tables[symbol]
                date = last_date(table) + DAY * int(rng.integers(-1, 3))
                high = float(rng.normal(100, 3))
                bar = [high, high - abs(float(rng.normal(0, 1))), high - 0.5, date]
                draw = rng.random()
                if draw < 0.05:
                    bar[3] = pd.NaT
                elif draw < 0.1:
                    bar = bar[:3]  # no date: refused on a dated stream
                elif draw < 0.13:
                    bar[1] = "x"
                elif draw < 0.16:
                    bar[1] = bar[2] = high  # a flat bar
                elif draw < 0.18:
                    bar[2] = np.nan
                want = verdict(joined(table, bar_frame(table, bar[3] if len(bar) == 4 else last_date(table),
                                                       *bar[:3]))) if isinstance(bar[1], float) else None
                if len(bar) == 3:
                    dates = np.asarray(table.index if "Date" not in table.columns else table["Date"])
                    if dates[0] != dates[-1]:
                        want = None
                bad |= want is None
                bars[symbol], wants[symbol] = tuple(bar), want
            before = {s: observe(streams[s]) for s in tables}
            got = _outcome(lambda: streams.advance(bars))
            with patch.object(universe_module, "NATIVE_PASS", False):
                assert _outcome(lambda: twin.advance(bars)) == got
            assert {s: observe(streams[s]) for s in tables} == {s: observe(twin[s]) for s in tables}
            if got[0][0] == "error":
                assert bad and got[0][1] in (ValueError, KeyError, TypeError), (bars, got)
                assert {s: observe(streams[s]) for s in tables} == before
                continue
            assert not bad, bars
            tables.update(wants)
            for symbol, table in tables.items():
                window = streams[symbol].signal_window
                assert_bits(quiet(lambda: streams[symbol].result), quiet(lambda: ts.compute_strength(table, window)))
