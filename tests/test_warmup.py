"""warmup="blank": Technical_Strength and its signal missing before every
term of the score can hold, every later value the default's to the bit."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tests.test_api_shape import AAA, BBB, download
from tavrin_strength import compute_strength
from tavrin_strength._cli import main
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
