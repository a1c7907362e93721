"""The benchmark's stand-ins stand for the real libraries.

The "own work" figure of benchmarks/bench.py swaps vectorbt and pandas_ta for
objects that hand back precomputed outputs. These checks make sure that what
is timed there is the same computation: with the stand-ins bound, the module
(and the peer) give exactly the result they give with the real libraries, the
stand-ins are actually consulted, and the binding is undone afterwards.
"""

from __future__ import annotations

import pandas as pd
import pandas_ta
import pytest
import vectorbt

from tavrin_strength._reference import compute_strength as peer

from benchmarks import bench, standins


# 10 rows: pandas_ta answers None for both supertrends; 260 rows: every
# indicator, SMA_200 included, has values.
@pytest.fixture(params=[10, 260])
def table(request):
    return bench.make_bars(request.param, seed=request.param)


def test_module_with_standins_matches_real_libraries(native, table):
    want = native._compute_strength(table)
    stand = standins.precompute(table)
    with standins.bound(native, vbt=stand.vbt, ta=stand.ta):
        got = native._compute_strength(table)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    # Each library entry point answered once per call, supertrend twice:
    # the module really read the stand-ins, not libraries it kept aside.
    assert stand.calls() == {"ATR": 1, "RSI": 1, "MACD": 1, "supertrend": 2}


def test_peer_with_standins_matches_real_libraries(table):
    want = peer(table)
    stand = standins.precompute(table)
    got = peer(table, vbt=stand.vbt, ta=stand.ta)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert stand.calls() == {"ATR": 1, "RSI": 1, "MACD": 1, "supertrend": 2}


def test_bench_subjects_agree(native):
    # The four calls the benchmark times, on one table: module and peer agree
    # in both settings, and the stand-ins are back out of the module after.
    df = bench.make_bars(300)
    s = bench.Subjects(df, standins.precompute(df))
    whole = s.module_whole()
    pd.testing.assert_frame_equal(whole, s.peer_whole(), check_exact=True)
    with s.own_bound():
        own = s.module_own()
    pd.testing.assert_frame_equal(own, whole, check_exact=True)
    pd.testing.assert_frame_equal(s.peer_own(), whole, check_exact=True)
    assert vars(native)["vbt"] is vectorbt and vars(native)["ta"] is pandas_ta


def test_binding_is_restored_after_an_error(native):
    df = bench.make_bars(50)
    stand = standins.precompute(df)
    with pytest.raises(ValueError, match="Missing column: Open"):
        with standins.bound(native, vbt=stand.vbt, ta=stand.ta):
            assert vars(native)["vbt"] is stand.vbt
            native._compute_strength(df.drop(columns="Open"))
    assert vars(native)["vbt"] is vectorbt and vars(native)["ta"] is pandas_ta


def test_standins_refuse_another_table(native):
    # Results precomputed for one table must not be served for another length.
    stand = standins.precompute(bench.make_bars(260))
    other = bench.make_bars(300)
    with pytest.raises(ValueError, match="260 rows"):
        with standins.bound(native, vbt=stand.vbt, ta=stand.ta):
            native._compute_strength(other)
    with pytest.raises(ValueError, match="260 rows"):
        peer(other, vbt=stand.vbt, ta=stand.ta)


def test_standins_refuse_other_parameters():
    df = bench.make_bars(260)
    stand = standins.precompute(df)
    with pytest.raises(ValueError):
        stand.vbt.ATR.run(df["High"], df["Low"], df["Close"], window=20)
    with pytest.raises(ValueError):
        stand.ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"], length=7, multiplier=3.0)


def test_quick_run_prints_a_table(capsys):
    assert bench.main(["--sizes", "300", "--runs", "1", "--no-write", "--no-breakdown"]) == 0
    out = capsys.readouterr().out
    assert "| 300 |" in out and "results differ" not in out
