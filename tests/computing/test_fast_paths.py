"""The columns the module computes natively against pandas computing them.

A DataFrame subclass turns every native shortcut off (the module cannot know
what a subclass does with its columns), so the same call made on a subclass
is the module running everything through pandas."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from tavrin_strength._reference import compute_strength as peer

from tests.bars import assert_frames_identical, make_bars
from tests.fake_libraries import fixed_libraries


class ThroughPandas(pd.DataFrame):
    @property
    def _constructor(self):
        return ThroughPandas


def both_ways(native, df, window):
    fast = native._compute_strength(df, window)
    slow = native._compute_strength(ThroughPandas(df), window)
    assert type(slow) is ThroughPandas
    return fast, pd.DataFrame(slow)


def awkward_values(n, seed):
    """Values that stress a running mean: missing values, infinities, runs of
    one value, signs, magnitudes far apart."""
    rng = np.random.default_rng(seed)
    v = rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-8, 9, n)
    v[rng.random(n) < 0.08] = np.nan
    v[rng.random(n) < 0.02] = np.inf
    v[rng.random(n) < 0.02] = -np.inf
    for start in rng.integers(0, max(n - 30, 1), 4):
        v[start:start + rng.integers(2, 30)] = rng.choice([0.0, -0.0, 1.5, -2.25, 1e300])
    if n > 50:
        v[20:40] = np.abs(v[20:40])
        v[40:50] = -np.abs(v[40:50])
    return v


def finite_values(n, seed):
    """Values with none missing, so that long stretches take the steady
    loop: magnitudes far apart, stretches of one sign (whose means pandas
    holds at zero when the sums' residue has the other sign), runs of one
    value long enough to fill a window, zeros of both signs."""
    rng = np.random.default_rng(seed)
    v = rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-3, 17, n)
    for start in range(0, n, 300):
        v[start:start + 150] = -np.abs(v[start:start + 150])
        v[start + 150:start + 300] = np.abs(v[start + 150:start + 300])
    for start in rng.integers(0, n - 250, 6):
        v[start:start + rng.integers(2, 240)] = rng.choice([0.0, -0.0, 1.5, -2.25, -1e-300])
    return v


# The values, and how many: the awkward ones take the mean's step row by row,
# those with none missing mostly its steady loop.
VALUES = {"awkward": (awkward_values, 400), "none-missing": (finite_values, 1500)}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("window", [1, 2, 3, 7, 10, 20, 60, 199, 200, 400, 1000])
@pytest.mark.parametrize("values", list(VALUES))
def test_native_rolling_mean_is_pandas_to_the_bit(native, monkeypatch, values, seed, window):
    make, n = VALUES[values]
    # With ATR as the values and a fixed score, Technical_Strength is those
    # values scaled, and the signal line is their rolling mean.
    vbt, ta = fixed_libraries(n, atr=make(n, seed), rsi=55.0)
    monkeypatch.setitem(vars(native), "vbt", vbt)
    monkeypatch.setitem(vars(native), "ta", ta)
    fast, slow = both_ways(native, make_bars(n, seed=seed), window)
    assert_frames_identical(fast, slow)
    ts = fast["Technical_Strength"]
    want = ts.rolling(window).mean()
    assert_frames_identical(fast[["Technical_Strength_Signal"]],
                            want.to_frame("Technical_Strength_Signal"))


@pytest.mark.parametrize("rows", [0, 1, 13, 14, 15, 199, 200, 201, 2500])
def test_native_columns_give_the_pandas_result(native, rows):
    df = make_bars(rows, seed=rows)
    df.loc[df.index[::17], "Close"] = np.nan
    fast, slow = both_ways(native, df, 30)
    assert_frames_identical(fast, slow)
    assert_frames_identical(fast, peer(df, 30))


@pytest.mark.parametrize("case", ["duplicate column labels", "many columns", "numba engine"])
def test_tables_pandas_would_treat_differently_go_through_pandas(native, case):
    df = make_bars(260, seed=7)
    if case == "duplicate column labels":
        df = pd.concat([df, df[["Open"]]], axis=1)
    elif case == "many columns":
        df = pd.concat([df, pd.DataFrame(np.ones((260, 90)), columns=[f"x{i}" for i in range(90)])],
                       axis=1)
    engine = case == "numba engine"
    with pd.option_context("compute.use_numba", engine):
        got = native._compute_strength(df)
        want = peer(df)
    assert_frames_identical(got, want)


def test_library_results_kept_by_the_library_do_not_show_through(native, monkeypatch):
    """A column held natively is a copy, as a table assignment is: a library
    changing its earlier answer afterwards changes nothing."""
    n = 120
    vbt, ta = fixed_libraries(n, atr=2.0, rsi=60.0, macd=1.0, signal=0.5)
    answers = {}
    atr_run = vbt.ATR.run

    def remembering_atr(*args, **kwargs):
        answers["atr"] = atr_run(*args, **kwargs)
        return answers["atr"]

    rsi_run = vbt.RSI.run

    def spoiling_rsi(close):
        answers["atr"].atr.iloc[:] = -1.0
        return rsi_run(close)

    vbt.ATR.run, vbt.RSI.run = remembering_atr, spoiling_rsi
    monkeypatch.setitem(vars(native), "vbt", vbt)
    monkeypatch.setitem(vars(native), "ta", ta)
    df = make_bars(n)
    fast, slow = both_ways(native, df, 5)
    assert_frames_identical(fast, slow)
    assert (answers["atr"].atr == -1.0).all()
