"""The native indicator kernels inside the body.

Each indicator statement uses its kernel only when the callable it looked up
is the library's own and the inputs lie where the kernel is proven to give
the library's bits; otherwise it calls the library. Here the module runs both
ways on the same tables (the library way by binding thin wrappers around the
genuine callables, `library_path` of the plain reading's module): results to the bit, NaN payloads
included, the same warnings, the same exceptions from the same lines.
"""

from __future__ import annotations

import contextlib
import functools
import importlib.util

import numpy as np
import pandas as pd
import pandas.core.nanops as nanops
import pandas_ta
import pandas_ta.maps
import pytest
import vectorbt

import tavrin_strength._tavrin_formula as native
from tests.calls import entered
from tests.fuzz.differential import TableSpec, assert_same_bits, build_table, ordinary, outcome
from tavrin_strength._reference import library_path

# pandas_ta computes with the NaN and inf prices it is given.
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")


def both_paths(df: pd.DataFrame, signal_window: int = 60):
    got = outcome(native._compute_strength, df.copy(), signal_window)
    with library_path(native):
        want = outcome(native._compute_strength, df.copy(), signal_window)
    assert_same_bits(got, want)
    return got


# --- where the libraries are called --------------------------------------------

LIBRARY_CODE = {
    vectorbt.ATR.run.__func__.__code__: "ATR",
    vectorbt.RSI.run.__func__.__code__: "RSI",
    vectorbt.MACD.run.__func__.__code__: "MACD",
    pandas_ta.supertrend.__code__: "supertrend",
}


def library_calls():
    """The libraries' indicator functions entered while inside, by name."""
    return entered(lambda frame: LIBRARY_CODE.get(frame.f_code))


ordinary = functools.partial(ordinary, seed=5)


def test_kernels_stand_in_for_every_library_call_on_ordinary_bars():
    with library_calls() as seen:
        native._compute_strength(ordinary())
    assert seen == []
    with library_calls() as seen, library_path(native):
        native._compute_strength(ordinary())
    assert seen == ["ATR", "supertrend", "supertrend", "RSI", "MACD"]


# Conditions under which a statement must call its library, with the calls
# that must then be seen.
ALL = ["ATR", "supertrend", "supertrend", "RSI", "MACD"]
def no_change(monkeypatch):
    return contextlib.nullcontext()


TALIB = importlib.util.find_spec("talib") is not None

DECLINED = [
    pytest.param(lambda mp: mp.setitem(vectorbt.settings, "engine", "rust"), ordinary, ["ATR"],
                 id="vectorbt told to use its Rust engine (absent: the library raises)"),
    # With TA-Lib installed, the statement walks TA-Lib's ATR natively, which
    # takes no mean through pandas.
    pytest.param(lambda mp: mp.setitem(pandas_ta.maps.Imports, "talib", True), ordinary,
                 [] if TALIB else ["supertrend"],
                 id="pandas_ta believing TA-Lib importable (absent: it raises)"),
    pytest.param(lambda mp: mp.setattr(nanops, "_USE_BOTTLENECK", True), ordinary,
                 [] if TALIB else ["supertrend"], id="pandas told to use bottleneck (absent: it raises)"),
    pytest.param(no_change, lambda: ordinary().set_axis(np.arange(300) * 0.5), ALL,
                 id="a float index, which pandas_ta slices by label"),
    pytest.param(no_change, lambda: ordinary(dtype="float32"), ALL, id="float32 prices"),
    pytest.param(no_change, lambda: ordinary(wide=True), ALL,
                 id="a table too wide to hold columns natively"),
    pytest.param(lambda mp: pd.option_context("mode.copy_on_write", False), ordinary, ALL,
                 id="copy-on-write off"),
    pytest.param(no_change, lambda: ordinary(10), ["supertrend", "supertrend"],
                 id="too few bars for a Supertrend line"),
]


@pytest.mark.parametrize(("condition", "table", "calls"), DECLINED)
def test_the_library_is_called_where_the_kernel_is_not_proven(condition, table, calls, monkeypatch):
    with condition(monkeypatch) or contextlib.nullcontext():
        with library_calls() as seen:
            got = outcome(native._compute_strength, table())
        with library_path(native):
            want = outcome(native._compute_strength, table())
    assert sorted(seen) == sorted(calls)
    assert_same_bits(got, want)


def test_prices_where_a_library_warns_go_to_the_library():
    df = ordinary()
    df.loc[150, ["High", "Low"]] = [1.7e308, 1.6e308]  # overflows High + Low
    with library_calls() as seen:
        got = both_paths(df)
    assert "supertrend" in seen
    assert any(category is RuntimeWarning for category, _ in got.warnings)


# --- the same outcome both ways ------------------------------------------------


def real_bars():
    from arch.data import nasdaq, sp500
    from backtesting.test import GOOG

    yield "S&P 500", sp500.load().reset_index()
    yield "NASDAQ", nasdaq.load().reset_index()
    yield "GOOG", GOOG.reset_index().rename(columns={"index": "Date"})


@pytest.mark.parametrize("signal_window", [60, 1, 250])
def test_real_bars_give_the_libraries_bits(signal_window):
    for name, bars in real_bars():
        with library_calls() as seen:
            native._compute_strength(bars, signal_window)
        assert seen == [], name
        both_paths(bars, signal_window)


SPECS = [
    TableSpec(rows=n, seed=n, **changes)
    for n in (0, 1, 2, 9, 10, 11, 13, 14, 15, 16, 20, 25, 26, 27, 33, 34, 35, 199, 200, 201, 1200)
    for changes in ({}, {"missing": 0.05}, {"infinities": 0.02}, {"flat": True},
                    {"blank": ("High", "Low")}, {"blank": ("Close",)}, {"missing": 0.6},
                    {"index": "strings"}, {"dtype": "int64_close"}, {"collide": True})
]


@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_generated_tables_give_the_same_outcome_both_ways(spec):
    both_paths(build_table(spec))
