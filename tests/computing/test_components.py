"""Score and ATR_14 beside the result: the score exactly as summed, and the
ATR that scales it, from the API and the command."""

from __future__ import annotations

import io
import re
import types

import numpy as np
import pandas as pd
import pytest
import vectorbt

import tavrin_strength
import tavrin_strength._tavrin_formula as native
from tests.bars import assert_frames_identical, make_bars
from tests.children import run_child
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
    # The score exactly as summed wherever there is an ATR to scale it, and
    # missing where there is none, as Technical_Strength is.
    score = plain(bars, 30, vbt=unit_atr_vbt())["Technical_Strength"]
    has_atr = got["ATR_14"].notna().to_numpy()
    assert not has_atr[:13].any() and has_atr[13:].all()
    assert (bits(got["Score"])[has_atr] == bits(score)[has_atr]).all()
    assert got["Score"][~has_atr].isna().all()
    atr = vectorbt.ATR.run(bars["High"], bars["Low"], bars["Close"], window=14).atr
    assert (bits(got["ATR_14"]) == bits(atr)).all()
    assert (bits(got["Score"] * got["ATR_14"]) == bits(got["Technical_Strength"])).all()
    assert got["Score"].dropna().between(-2.3500000000000005, 2.3500000000000005).all()


def test_components_leave_the_native_namespace_alone():
    before = list(vars(native))
    tavrin_strength.compute_strength(make_bars(260), components=True)
    assert list(vars(native)) == before


def test_the_command_writes_the_components(tmp_path):
    path = tmp_path / "bars.csv"
    make_bars(260, seed=2).to_csv(path, index=False)
    run = run_child(["-m", "tavrin_strength", str(path), "--components"])
    assert run.returncode == 0, run.report()
    out = pd.read_csv(io.StringIO(run.stdout), float_precision="round_trip")
    assert list(out.columns) == RESULT + ["Score", "ATR_14"]
    want = tavrin_strength.compute_strength(pd.read_csv(path, parse_dates=["Date"]), components=True)
    assert np.allclose(out["Score"], want["Score"], equal_nan=True, rtol=0, atol=0)


# --- the terms --------------------------------------------------------------

from tavrin_strength.command.cli import main  # noqa: E402
from tavrin_strength.computing.shape import term_table  # noqa: E402

TERMS = [condition for condition, _, _ in term_table()]


def summed(terms: pd.DataFrame) -> np.ndarray:
    """0.0 plus each term's weight, in table order, as the score is summed."""
    total = np.zeros(len(terms))
    for condition, if_true, if_false in term_table():
        total = total + np.where(terms[condition].to_numpy(), if_true, if_false)
    return total


def gapped(n: int, seed: int) -> pd.DataFrame:
    bars = make_bars(n, seed)
    bars.loc[bars.sample(frac=0.02, random_state=seed).index, ["High", "Close"]] = np.nan
    return bars


@pytest.mark.parametrize(
    "bars",
    [make_bars(260, 1), make_bars(1_500, 2), gapped(600, 3),
     make_bars(400, 4).round().astype({name: "int64" for name in ("Open", "High", "Low", "Close")})],
    ids=["short", "long", "missing-prices", "integer-prices"],
)
def test_the_true_terms_weights_sum_to_score_bit_for_bit(bars):
    got = tavrin_strength.compute_strength(bars, 30, components="terms")
    assert list(got.columns) == RESULT + ["Score", "ATR_14"] + TERMS
    assert all(got[name].dtype == bool for name in TERMS)
    components = tavrin_strength.compute_strength(bars, 30, components=True)
    assert_frames_identical(got[list(components.columns)], components)
    has_score = got["Score"].notna().to_numpy()
    assert (summed(got)[has_score].view(np.uint64) == bits(got["Score"])[has_score]).all()
    # Every term both holds and fails somewhere on a long enough history.
    if len(bars) >= 1_000:
        assert all(0 < got[name].sum() < len(got) for name in TERMS)


def test_the_terms_are_the_conditions_the_score_is_built_from(native, monkeypatch):
    # With numpy seen through a recorder the module scores term by term with
    # np.where; the terms given are the conditions it was handed.
    bars = make_bars(500, seed=5)
    fast = tavrin_strength.compute_strength(bars, components="terms")
    seen = []

    class Where(types.ModuleType):
        def __getattr__(self, name):
            if name == "where":
                return lambda cond, a, b: (seen.append(np.asarray(cond).copy()), np.where(cond, a, b))[1]
            return getattr(np, name)

    monkeypatch.setitem(vars(native), "np", Where("numpy_proxy"))
    general = tavrin_strength.compute_strength(bars, components="terms")
    assert len(seen) == len(TERMS)
    for name, condition in zip(TERMS, seen, strict=True):
        assert (general[name].to_numpy() == condition).all(), name
        assert (fast[name].to_numpy() == condition).all(), name
    assert (bits(general["Score"]) == bits(fast["Score"])).all()


def test_the_documented_table_is_the_native_one():
    doc = tavrin_strength.compute_strength.__doc__
    rows = re.findall(r"^\s*(\d+)\s+``(.+?)``\s+(-?[\d.]+)\s+(-?[\d.]+)\s*$", doc, re.MULTILINE)
    assert [(c, float(t), float(f)) for _, c, t, f in rows] == list(term_table())


def test_the_command_writes_the_terms(tmp_path, monkeypatch, capsysbinary):
    bars = make_bars(260, seed=6)
    bars.to_csv(tmp_path / "bars.csv", index=False)
    monkeypatch.chdir(tmp_path)
    # --components before the input still takes the input as the input.
    for args in (["bars.csv", "--components", "terms"], ["--components", "bars.csv"]):
        assert main(args) == 0
        out = pd.read_csv(io.BytesIO(capsysbinary.readouterr().out), parse_dates=["Date"],
                          float_precision="round_trip")
        want = tavrin_strength.compute_strength(bars, components="terms" if "terms" in args else True)
        pd.testing.assert_frame_equal(out, want, check_exact=True)
    with pytest.raises(SystemExit) as usage:
        main(["bars.csv", "--components=term"])
    assert usage.value.code == 2
    assert "--components: takes nothing or terms, got 'term'" in capsysbinary.readouterr().err.decode()
