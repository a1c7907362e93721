"""Score and ATR_14 beside the result: the score exactly as summed, and the
ATR that scales it, from the API and the command."""

from __future__ import annotations

import io
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import vectorbt

import tavrin_strength
import tavrin_strength._tavrin_formula as native
from tests.bars import make_bars
from tavrin_strength._reference import compute_strength as plain

RESULT = ["Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]


def bits(series: pd.Series) -> np.ndarray:
    return series.to_numpy(dtype=np.float64).view(np.uint64)


def unit_atr_vbt():
    """vectorbt with an ATR of 1.0 on every row: the plain reading's
    Technical_Strength is then its score, unscaled."""
    class ATR:
        @staticmethod
        def run(high, low, close, window):
            return types.SimpleNamespace(atr=pd.Series(1.0, index=close.index))

    return types.SimpleNamespace(ATR=ATR, RSI=vectorbt.RSI, MACD=vectorbt.MACD)


def test_components_are_the_score_as_summed_and_its_atr():
    bars = make_bars(400, seed=8)
    got = tavrin_strength.compute_strength(bars, 30, components=True)
    assert list(got.columns) == RESULT + ["Score", "ATR_14"]
    without = tavrin_strength.compute_strength(bars, 30)
    for name in RESULT[1:]:
        assert (bits(got[name]) == bits(without[name])).all(), name
    score = plain(bars, 30, vbt=unit_atr_vbt())["Technical_Strength"]
    assert (bits(got["Score"]) == bits(score)).all()
    atr = vectorbt.ATR.run(bars["High"], bars["Low"], bars["Close"], window=14).atr
    assert (bits(got["ATR_14"]) == bits(atr)).all()
    assert (bits(got["Score"] * got["ATR_14"]) == bits(got["Technical_Strength"])).all()
    assert got["Score"].between(-2.3500000000000005, 2.3500000000000005).all()


def test_components_leave_the_native_namespace_alone():
    before = list(vars(native))
    tavrin_strength.compute_strength(make_bars(260), components=True)
    assert list(vars(native)) == before


def test_the_command_writes_the_components(tmp_path):
    path = tmp_path / "bars.csv"
    make_bars(260, seed=2).to_csv(path, index=False)
    run = subprocess.run([sys.executable, "-m", "tavrin_strength", str(path), "--components"],
                         capture_output=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = pd.read_csv(io.BytesIO(run.stdout), float_precision="round_trip")
    assert list(out.columns) == RESULT + ["Score", "ATR_14"]
    want = tavrin_strength.compute_strength(pd.read_csv(path, parse_dates=["Date"]), components=True)
    assert np.allclose(out["Score"], want["Score"], equal_nan=True, rtol=0, atol=0)
