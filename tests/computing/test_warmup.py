"""warmup="blank": Technical_Strength and its signal missing before every
term of the score can hold, every later value the default's to the bit."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tests.computing.test_api_shape import AAA, BBB, download
import tavrin_strength
from tavrin_strength import compute_strength
from tavrin_strength.command.cli import main
from tavrin_strength._tavrin_formula import _compute_strength

BLANKED = ["Technical_Strength", "Technical_Strength_Signal"]
# The 200-bar average has its first value on row 199.
FIRST_KEPT = 199


def assert_blanked_from(got: pd.DataFrame, want: pd.DataFrame, first_kept: int = FIRST_KEPT) -> None:
    """got is want with the two computed columns empty before first_kept."""
    head = got.iloc[:first_kept]
    assert head[BLANKED].isna().all().all()
    assert_frames_identical(got.iloc[first_kept:], want.iloc[first_kept:])
    assert_frames_identical(got.drop(columns=BLANKED), want.drop(columns=BLANKED))


@pytest.mark.parametrize(
    ("rows", "window", "seed"),
    [(150, 60, 0), (199, 60, 1), (200, 60, 2), (201, 1, 3), (400, 30, 4), (400, 250, 5), (1_000, 60, 6)],
)
def test_blank_empties_the_warm_up_and_keeps_every_later_bit(rows, window, seed):
    bars = make_bars(rows, seed)
    default = compute_strength(bars, window)
    assert_frames_identical(default, _compute_strength(bars, window))  # the default is the module's
    assert_frames_identical(compute_strength(bars, window, warmup="keep"), default)
    assert_blanked_from(compute_strength(bars, window, warmup="blank"), default)


def test_blank_keeps_integer_prices_components_and_the_date_index():
    bars = make_bars(300, 7).round().astype({name: "int64" for name in ("Open", "High", "Low", "Close")})
    default = compute_strength(bars.set_index("Date"), components=True)
    got = compute_strength(bars.set_index("Date"), components=True, warmup="blank")
    assert got["Close"].dtype == np.int64
    # Score and ATR_14 explain every row, the warm-up's too.
    assert_blanked_from(got, default)


def test_each_ticker_of_a_download_has_its_own_warm_up():
    # BBB starts trading ten days after AAA: its warm-up is its own 199 bars.
    got = compute_strength(download({"AAA": AAA, "BBB": BBB}), warmup="blank")
    for name, bars in (("AAA", AAA), ("BBB", BBB)):
        mine = got[got["Ticker"] == name].drop(columns="Ticker")
        assert_blanked_from(mine, compute_strength(bars.set_index("Date")).set_axis(mine.index))


def test_the_accessor_and_the_command_blank_the_same_rows(tmp_path, monkeypatch, capsysbinary):
    bars = make_bars(260, 8)
    want = compute_strength(bars, 20, warmup="blank")
    assert_frames_identical(bars.tavrin.strength(20, warmup="blank"), want)
    bars.to_csv(tmp_path / "prices.csv", index=False)
    monkeypatch.chdir(tmp_path)
    assert main(["prices.csv", "--signal-window", "20", "--warmup", "blank"]) == 0
    out = pd.read_csv(io.BytesIO(capsysbinary.readouterr().out), parse_dates=["Date"], float_precision="round_trip")
    assert_frames_identical(out, want)


@pytest.mark.parametrize(
    ("value", "error"),
    [("Blank", ValueError), ("", ValueError), (None, TypeError), (True, TypeError)],
)
def test_an_unknown_warmup_is_refused_naming_the_choices(value, error):
    with pytest.raises(error, match=r'^warmup must be "keep" .* or "blank" .*, got '):
        compute_strength(make_bars(20), warmup=value)


# --- the streams and compute_many -------------------------------------------------


def test_a_blank_stream_gives_the_blank_result_whichever_way_it_is_fed():
    bars = make_bars(420, seed=9)
    want = compute_strength(bars, 30, warmup="blank")
    stream = tavrin_strength.StrengthStream(bars.iloc[:120], 30, warmup="blank")
    assert stream.result[BLANKED].isna().all().all()
    pushed = []
    for i in range(120, 230):  # across the end of the warm-up
        bar = bars.iloc[i]
        pushed.append(stream.push(bar.High, bar.Low, bar.Close, bar.Date, bar.Open))
    rows = stream.append(bars.iloc[230:300])
    assert_frames_identical(rows.drop(columns="Revised"), want.iloc[230:300])
    last = stream.replace_last(bars.iloc[299:300])
    assert_frames_identical(last.drop(columns="Revised").iloc[:1], want.iloc[299:300])
    assert_frames_identical(stream.result, want.iloc[:300])
    pairs = np.array(pushed)
    assert np.isnan(pairs[: FIRST_KEPT - 120]).all()
    expected = want[BLANKED].to_numpy()[FIRST_KEPT:230]
    assert (pairs[FIRST_KEPT - 120 :].view(np.uint64) == expected.view(np.uint64)).all()
    # Saved and resumed, the stream still blanks; a default one does not.
    resumed = tavrin_strength.StrengthStream.from_bytes(stream.to_bytes())
    resumed.append(bars.iloc[300:])
    assert_frames_identical(resumed.result, want)
    default = tavrin_strength.StrengthStream(bars.iloc[:300], 30)
    assert_frames_identical(default.result, compute_strength(bars.iloc[:300], 30))


def test_streams_advance_blanks_each_symbols_own_warm_up():
    # AAA is past its warm-up, BBB inside it: one advance, each its own.
    bars = {"AAA": make_bars(260, seed=10), "BBB": make_bars(260, seed=11)}
    starts = {"AAA": 230, "BBB": 150}
    streams = tavrin_strength.StrengthStreams(
        {s: b.iloc[:starts[s]] for s, b in bars.items()}, 20, warmup="blank")
    for step in range(20):
        got = streams.advance({s: tuple(b.iloc[starts[s] + step][["High", "Low", "Close", "Date"]])
                               for s, b in bars.items()})
        for symbol, b in bars.items():
            row = starts[symbol] + step
            want = compute_strength(b.iloc[: row + 1], 20, warmup="blank").iloc[-1]
            assert_frames_identical(got.loc[[symbol], BLANKED].reset_index(drop=True),
                                    want[BLANKED].to_frame().T.astype(float).reset_index(drop=True))
            assert np.isnan(got.loc[symbol, "Technical_Strength"]) == (row < FIRST_KEPT)


def test_compute_many_blanks_each_symbol_as_compute_strength_does():
    from concurrent.futures import ThreadPoolExecutor

    bars = {"AAA": make_bars(300, seed=12), "BBB": make_bars(150, seed=13), "CCC": make_bars(520, seed=14)}
    with ThreadPoolExecutor(2) as executor:
        for kwargs in ({}, {"executor": executor}):
            got = tavrin_strength.compute_many(bars, 30, warmup="blank", **kwargs)
            for symbol, own in bars.items():
                assert_frames_identical(got[symbol], compute_strength(own, 30, warmup="blank"))
    long = tavrin_strength.compute_many(bars, 30, warmup="blank", as_frame=True)
    for symbol, own in bars.items():
        mine = long[long["Symbol"] == symbol].drop(columns="Symbol")
        assert_frames_identical(mine, compute_strength(own, 30, warmup="blank").set_axis(mine.index))
    with pytest.raises(ValueError, match='^warmup must be "keep"'):
        tavrin_strength.compute_many(bars, warmup="none")
