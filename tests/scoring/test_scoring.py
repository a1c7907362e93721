"""The score, its scaling by ATR, the signal line and the result frame."""

from __future__ import annotations

import cProfile
import functools
import pstats

import numpy as np
import pandas as pd
import pytest

from tavrin_strength._reference import compute_strength as peer

from tests.bars import assert_frames_identical, make_bars
from tests.fake_libraries import NumpyProxy, fixed_libraries
from tests.lines import LINE
from tests.tracebacks import fails_at

ALL_FAIL = [-0.05, -0.1, -0.2, -0.3, -0.5, -0.1, -0.2, -0.1, 0, 0, -0.1, -0.1, -0.2, -0.2, -0.2]


def table_sum(values):
    """0.0 plus each value in turn, in double precision."""
    return functools.reduce(lambda s, v: s + v, values, 0.0)


def expect(**holding):
    """ALL_FAIL with the terms named t<k> replaced."""
    values = list(ALL_FAIL)
    for name, value in holding.items():
        values[int(name[1:]) - 1] = value
    return table_sum(values)


@pytest.fixture(params=["native pass", "term by term"])
def scoring_path(request, native, monkeypatch):
    """Runs a test once with the module's own numpy (its single-pass kernel
    applies) and once with numpy behind a proxy (the operations one by one)."""
    if request.param == "term by term":
        proxy = NumpyProxy()
        monkeypatch.setitem(vars(native), "np", proxy)
        yield proxy
        assert proxy.where_calls % 15 == 0 and proxy.where_calls > 0
    else:
        yield None


def strength_of(native, monkeypatch, close, **libs):
    """Technical_Strength with ATR at 1.0: the score itself, row by row."""
    close = np.asarray(close, dtype=float)
    n = len(close)
    df = pd.DataFrame({"Date": pd.RangeIndex(n), "Open": close, "High": close + 1,
                       "Low": close - 1, "Close": close})
    vbt, ta = fixed_libraries(n, **libs)
    monkeypatch.setitem(vars(native), "vbt", vbt)
    monkeypatch.setitem(vars(native), "ta", ta)
    return native._compute_strength(df)["Technical_Strength"].to_numpy()


FLAT = np.full(30, 100.0)
UP = 100.0 + 0.5 * np.arange(260)
RISING_RSI = np.linspace(50.5, 60.0, 260)

DESIGNED = {
    "every comparison fails": (FLAT, {}, expect()),
    "RSI exactly 50": (FLAT, dict(rsi=50.0), expect()),
    "RSI exactly 70": (FLAT, dict(rsi=70.0), expect(t6=0.1, t7=0.2)),
    "RSI exactly 30": (FLAT, dict(rsi=30.0), expect()),
    "RSI 20 with its signal near 40": (FLAT, dict(rsi=np.r_[np.full(29, 780 / 19), 20.0]),
                                       expect(t10=0.1)),
    "RSI 75 rising": (FLAT, dict(rsi=np.linspace(72.0, 75.0, 30)),
                      expect(t6=0.1, t7=0.2, t8=0.1, t9=-0.1)),
    "MACD exactly 0 above its signal": (FLAT, dict(macd=0.0, signal=-1.0), expect(t11=0.1)),
    "MACD signal exactly 0": (FLAT, dict(macd=1.0, signal=0.0), expect(t11=0.1, t12=0.1)),
    "MACD equal to its signal": (FLAT, dict(macd=1.0, signal=1.0), expect(t12=0.1, t13=0.2)),
    "Close equal to both supertrend lines": (FLAT, dict(st14=100.0, st10=100.0), expect()),
    "Close above both supertrend lines": (FLAT, dict(st14=99.0, st10=99.0),
                                          expect(t14=0.2, t15=0.2)),
    "equal neighbouring averages": (np.full(210, 100.0), {}, expect()),
    "SMA_200 missing throughout": (UP[:150], {}, expect(t1=0.05, t2=0.1, t3=0.2, t4=0.3)),
    "SMA_100 and SMA_200 missing throughout": (UP[:60], {}, expect(t1=0.05, t2=0.1, t3=0.2)),
    "every comparison holds": (
        UP, dict(rsi=RISING_RSI, macd=2.0, signal=1.0, st14=UP - 1, st10=UP - 2),
        2.3500000000000005),
    "every comparison holds but RSI is 75": (
        UP, dict(rsi=np.linspace(72.0, 75.0, 260), macd=2.0, signal=1.0, st14=UP - 1, st10=UP - 2),
        2.2500000000000004),
}


@pytest.mark.parametrize("close, libs, want", DESIGNED.values(), ids=DESIGNED.keys())
def test_designed_last_rows_score_the_table_sum(native, monkeypatch, scoring_path, close, libs,
                                                want):
    got = strength_of(native, monkeypatch, close, **libs)
    assert got[-1] == want, (got[-1], want)
    assert got[-1].tobytes() == np.float64(want).tobytes()


def test_first_row_scores_the_sum_of_failures(native, monkeypatch, scoring_path):
    got = strength_of(native, monkeypatch, UP[:40], rsi=np.r_[np.nan, np.full(39, 60.0)])
    assert got[0] == -2.3500000000000005 == table_sum(ALL_FAIL)


def test_scaling_is_missing_exactly_where_atr_is(native, monkeypatch, scoring_path):
    atr = np.linspace(0.5, 2.0, 80)
    atr[[0, 13, 40]] = np.nan
    got = strength_of(native, monkeypatch, UP[:80], atr=atr, rsi=55.0)
    assert np.array_equal(np.isnan(got), np.isnan(atr))
    score = strength_of(native, monkeypatch, UP[:80], atr=1.0, rsi=55.0)
    ok = ~np.isnan(atr)
    assert (got[ok] == score[ok] * atr[ok]).all()


# --- the native pass against the operations one by one -------------------------

def _odd_table(kind, seed):
    n = 240
    rng = np.random.default_rng(seed)
    df = make_bars(n, seed=seed, extra=True)
    for col in ("High", "Low", "Close"):
        df.loc[rng.random(n) < 0.03, col] = np.nan
    df.loc[rng.random(n) < 0.01, "Close"] = np.inf
    df.loc[rng.random(n) < 0.01, "Low"] = -np.inf
    indexes = {
        "range": None,
        "duplicates": np.repeat(np.arange(n // 2), 2),
        "strings": [f"bar{i}" for i in range(n)],
        "dates": pd.date_range("1999-01-01", periods=n, freq="B"),
        "descending": np.arange(n)[::-1],
    }
    if kind in indexes and indexes[kind] is not None:
        df.index = indexes[kind]
    if kind == "int64 Close":
        df["Close"] = np.round(make_bars(n, seed=seed)["Close"]).astype(np.int64)
    if kind == "float32 prices":
        df = df.astype({c: np.float32 for c in ("Open", "High", "Low", "Close")})
    return df[["Volume", "Close", "Low", "High", "Open", "Date"]]


KINDS = ["range", "duplicates", "strings", "dates", "descending", "int64 Close", "float32 prices"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_native_pass_equals_operations_one_by_one(native, monkeypatch, kind, seed):
    df = _odd_table(kind, seed)
    fast = native._compute_strength(df, 30)
    monkeypatch.setitem(vars(native), "np", NumpyProxy())
    slow = native._compute_strength(df, 30)
    assert_frames_identical(fast, slow)
    assert_frames_identical(fast, peer(df, 30))


def _comparisons_made(native, df):
    """How many pandas comparisons the call makes (a term by term score makes 15)."""
    profiler = cProfile.Profile()
    profiler.runcall(native._compute_strength, df)
    stats = pstats.Stats(profiler).stats
    return sum(calls[1] for (file, _, name), calls in stats.items()
               if name in ("__gt__", "__lt__") and "pandas" in file)


def test_native_pass_is_taken_for_plain_float_tables(native, monkeypatch):
    df = make_bars(120)
    assert _comparisons_made(native, df) == 0
    monkeypatch.setitem(vars(native), "np", NumpyProxy())
    assert _comparisons_made(native, df) == 15


# --- signal line and result -----------------------------------------------------

@pytest.mark.parametrize("rows", [0, 1, 59, 60, 61, 500])
@pytest.mark.parametrize("window", [1, 20, 60, 10_000, 0])
def test_whole_results_equal_the_plain_pandas_body(native, rows, window):
    df = make_bars(rows, seed=rows)
    got = native._compute_strength(df, window)
    assert_frames_identical(got, peer(df, window))
    assert len(got) == rows


def test_signal_line_rules(native):
    df = make_bars(300, seed=4)
    default = native._compute_strength(df)
    ts, sig = default["Technical_Strength"], default["Technical_Strength_Signal"]
    assert sig.iloc[:59].isna().all() and sig.iloc[59 + 13:].notna().all()
    assert_frames_identical(native._compute_strength(df, 60), default)
    assert_frames_identical(native._compute_strength(df, signal_window=60), default)
    one = native._compute_strength(df, 1)
    pd.testing.assert_series_equal(one["Technical_Strength_Signal"], ts, check_names=False)
    assert native._compute_strength(df, 301)["Technical_Strength_Signal"].isna().all()


@pytest.mark.parametrize("window, exc_type", [(-1, ValueError), (-(2**63), ValueError),
                                              (2**63, OverflowError), (2**64, OverflowError)])
def test_windows_pandas_refuses_fail_at_the_signal_line(native, window, exc_type):
    df = make_bars(80)
    with pytest.raises(exc_type) as want:
        peer(df, window)
    error = fails_at(lambda: native._compute_strength(df, window), exc_type, LINE["signal"])
    assert str(error) == str(want.value)


def test_result_keeps_the_callers_rows_and_only_four_columns(native):
    df = make_bars(230, seed=9, extra=True)
    df.index = pd.Index([f"r{i}" for i in range(230)][::-1])
    df = df.iloc[::-1]
    before = df.copy(deep=True)
    got = native._compute_strength(df)
    assert list(got.columns) == ["Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    assert got.index.equals(df.index)
    pd.testing.assert_series_equal(got["Date"], df["Date"])
    pd.testing.assert_series_equal(got["Close"], df["Close"])
    pd.testing.assert_frame_equal(df, before, check_exact=True)


def test_an_empty_table_gives_an_empty_result(native):
    got = native._compute_strength(make_bars(0))
    assert got.shape == (0, 4)
    assert (got.dtypes.iloc[2:] == np.float64).all()
