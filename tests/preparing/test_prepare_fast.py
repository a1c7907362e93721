"""The public layer's way for the common table against its general path.

compute_strength takes a table of numpy float64 or integer prices and
datetime64 dates in order straight to the native call; every other table
goes through the general conversions and checks. Both must give the same
outcome: the same frame in the same state (frame_state), the same warnings,
the same exception, and the caller's table untouched. Each case runs both
ways: as compute_strength runs it, and with the common table's way turned
off, so that the general path takes it from the start.

Integer prices are computed as float64 on either way; where the libraries'
own integer arithmetic is exact (int64 below 2**53), that gives the bits
the libraries give on the integer columns.
"""

from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pandas_ta
import vectorbt

import tavrin_strength
import tavrin_strength._tavrin_formula as native
from tests.bars import assert_frames_identical, make_bars
from tests.children import run_child
from tests.fake_libraries import Recorder
from tests.frame_state import assert_same_state, describe
from tests.fuzz.differential import outcome, table_specs
from tests.fuzz.tables import build_table
from tavrin_strength.preparing import arrays as _fast
from tavrin_strength.preparing import prepared as _prepared
from tavrin_strength._reference import library_path

PRICES = ["Open", "High", "Low", "Close"]


def both_ways(monkeypatch, table, *args, **kwargs):
    """compute_strength's outcome on `table` with the common table's way on
    and off, each on its own copy; asserts they agree and returns whether
    the common table's way computed it."""
    taken = []
    ready = _fast.ready_arrays

    def watched(df, found):
        answer = ready(df, found)
        taken.append(answer is not None)
        return answer

    caller, copy = table.copy(), table.copy()
    with monkeypatch.context() as patch:
        patch.setattr(_fast, "ready_arrays", watched)
        got = outcome(tavrin_strength.compute_strength, caller, *args, **kwargs)
    with monkeypatch.context() as patch:
        patch.setattr(_prepared, "common", lambda *a: None)
        want = outcome(tavrin_strength.compute_strength, copy, *args, **kwargs)
    assert got.warnings == want.warnings
    assert (type(got.error), str(got.error)) == (type(want.error), str(want.error))
    for frame in (caller, copy):
        assert_frames_identical(frame, table)
    if want.result is not None:
        assert_frames_identical(got.result, want.result)
        assert_same_state(describe(got.result, caller), describe(want.result, copy))
    return any(taken)


def with_prices(dtype, scale=100.0, bars=None):
    bars = make_bars(260, seed=4) if bars is None else bars
    return bars.assign(**{name: np.rint(bars[name] * scale).astype(dtype) for name in PRICES})


BARS = make_bars(260, seed=4)
GAPPED = pd.Index(np.arange(260, dtype=np.int64) * 3 + 7)


class Bars(pd.DataFrame):
    @property
    def _constructor(self):
        return Bars


def _with_attrs(frame):
    frame = frame.copy()
    frame.attrs["source"] = "download"
    return frame


def _set(frame, row, column, value):
    frame = frame.copy()
    frame.iloc[row, frame.columns.get_loc(column)] = value
    return frame


# (table, taken by the common table's way)
TABLES = {
    "float64": (BARS, True),
    "date-index": (BARS.set_index("Date"), True),
    "date-index-and-column": (BARS.set_index(BARS["Date"].rename("When")), True),
    "gapped-index": (BARS.set_axis(GAPPED), True),
    "string-index": (BARS.set_axis([f"bar{i}" for i in range(260)]), True),
    "repeated-index-labels": (BARS.set_axis(np.arange(260) // 2), True),
    "row-multiindex": (BARS.set_index([["X"] * 260, BARS.index]), True),
    "lower-case-and-extra": (BARS.rename(columns=str.lower).assign(volume=1, Symbol="XYZ"), True),
    "shuffled-columns": (BARS[["Close", "Low", "Date", "High", "Open"]], True),
    "chosen-columns": (BARS.rename(columns={"Close": "Adj Close"}), True),
    "short": (make_bars(40), True),
    "one-row": (make_bars(1), True),
    "missing-open": (_set(BARS, 5, "Open", np.nan), True),
    "infinite-close": (_set(BARS, 30, "Close", np.inf), True),
    "tz-aware": (BARS.assign(Date=BARS["Date"].dt.tz_localize("Europe/Berlin")), True),
    "tz-aware-index": (BARS.set_index(BARS["Date"].dt.tz_localize("UTC")).drop(columns="Date"), True),
    "seconds": (BARS.assign(Date=BARS["Date"].astype("datetime64[s]")), True),
    "with-attrs": (_with_attrs(BARS), True),
    "no-duplicate-labels": (BARS.set_flags(allows_duplicate_labels=False), True),
    "2d-block": (pd.DataFrame(BARS[PRICES].to_numpy(), columns=PRICES).assign(Date=BARS["Date"]), True),
    "int64": (with_prices("int64"), True),
    "int32": (with_prices("int32"), True),
    "int16": (with_prices("int16", 1.0), True),
    "uint32": (with_prices("uint32"), True),
    "uint64": (with_prices("uint64"), True),
    "int64-close-only": (BARS.assign(Close=np.rint(BARS["Close"]).astype("int64")), True),
    "int64-at-2**53": (_set(with_prices("int64"), 9, "Open", 2**53), False),
    "int64-close-summed-past-2**53": (with_prices("int64", 1e12), False),
    "int64-at-minus-2**53": (_set(with_prices("int64"), 9, "Low", -(2**53)), False),
    "uint64-huge": (_set(with_prices("uint64"), 9, "High", 2**64 - 1), False),
    "float32": (BARS.astype({name: "float32" for name in PRICES}), False),
    "float16": (BARS.astype({"Close": "float16"}), False),
    "object-prices": (BARS.astype({"Close": object}), False),
    "text-prices": (BARS.assign(Close=BARS["Close"].map(repr)), False),
    "nullable-Int64": (with_prices("Int64"), False),
    "nullable-Float64": (BARS.astype({"High": "Float64"}), False),
    "pyarrow-prices": (BARS.astype({"Low": "double[pyarrow]"}), False),
    "bool-prices": (BARS.assign(Close=BARS["Close"] > 100), False),
    "text-dates": (BARS.assign(Date=BARS["Date"].dt.strftime("%d.%m.%Y")), False),
    "integer-dates": (BARS.assign(Date=BARS["Date"].dt.strftime("%Y%m%d").astype(int)), False),
    "period-dates": (BARS.assign(Date=BARS["Date"].dt.to_period("D")), False),
    "object-timestamps": (BARS.astype({"Date": object}), False),
    "pyarrow-dates": (BARS.astype({"Date": "timestamp[ns][pyarrow]"}), False),
    "string-index-named-date": (BARS.assign(Date=BARS["Date"].astype(str)).set_index("Date"), False),
    "missing-close": (_set(BARS, 20, "Close", np.nan), False),
    "missing-high-and-low": (_set(_set(BARS, 20, "High", np.nan), 21, "Low", np.nan), False),
    "missing-date": (_set(BARS, 12, "Date", pd.NaT), False),
    "missing-first-date": (_set(BARS, 0, "Date", pd.NaT), False),
    "repeated-date": (_set(BARS, 12, "Date", BARS["Date"][11]), False),
    "newest-first": (BARS.iloc[::-1], False),
    "empty": (BARS.iloc[:0], False),
    "several-symbols": (BARS.assign(Symbol=["A", "B"] * 130), False),
    "missing-column": (BARS.drop(columns="Low"), False),
    "subclass": (Bars(BARS), False),
}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("name", list(TABLES))
def test_common_table_way_agrees_with_the_general_path(monkeypatch, name):
    table, fast = TABLES[name]
    kwargs = {"columns": {"Close": "Adj Close"}} if name == "chosen-columns" else {}
    assert both_ways(monkeypatch, table, 20, **kwargs) == fast


@pytest.mark.parametrize(
    "kwargs",
    [{"components": True}, {"sort": True}, {"signal_window": 250}, {"signal_window": 10**30},
     {"date_format": "%Y-%m-%d"}],
    ids=["components", "sort", "window-too-long", "huge-window", "date-format"],
)
@pytest.mark.parametrize("table", ["float64", "int64", "date-index", "newest-first"])
def test_arguments_agree_both_ways(monkeypatch, table, kwargs):
    frame = TABLES[table][0]
    if "date_format" in kwargs and table == "date-index":
        kwargs = {}
    taken = both_ways(monkeypatch, frame, **kwargs)
    assert taken == (TABLES[table][1] and "date_format" not in kwargs)


@pytest.mark.parametrize("cow", [True, False, "warn"])
@pytest.mark.parametrize("joined", [True, False], ids=["one-price-block", "price-columns-as-views"])
def test_both_frame_layouts_agree_under_every_copy_on_write_mode(monkeypatch, cow, joined):
    # Small tables go to the native call with the prices in one block, large
    # ones as views of the caller's columns; the result must not tell.
    monkeypatch.setattr(_fast, "JOINED_ROWS", 10**9 if joined else 0)
    for table in (BARS, TABLES["2d-block"][0], TABLES["date-index"][0], TABLES["int32"][0]):
        with pd.option_context("mode.copy_on_write", cow):
            assert both_ways(monkeypatch, table, 30)


def test_without_block_constructors_the_frame_is_built_by_pandas(monkeypatch):
    monkeypatch.setattr(_fast, "_blocks", None)
    assert both_ways(monkeypatch, BARS, 30)


FUZZ = settings(max_examples=60, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@FUZZ
@given(
    table_specs(
        rows=st.one_of(st.integers(0, 30), st.integers(190, 320)),
        missing=st.sampled_from([0.0, 0.0, 0.0, 0.02]),
        infinities=st.sampled_from([0.0, 0.0, 0.01]),
        blank=st.sampled_from([(), (), ("Open",), ("Close",)]),
        drop=None,
    ),
    st.one_of(st.just(60), st.integers(-2, 400)),
    st.sampled_from([True, True, False]),
)
def test_generated_tables_agree_both_ways(monkeypatch, spec, window, cow):
    with pd.option_context("mode.copy_on_write", cow):
        both_ways(monkeypatch, build_table(spec), window)


# --- integer prices ------------------------------------------------------------


@pytest.mark.parametrize(
    ("dtype", "scale", "converted"),
    [("int64", 1.0, True), ("int64", 100.0, True), ("int32", 100.0, True), ("int64", 1e9, True),
     # Past 2**53, or with Close summed past it (vectorbt's moving average
     # keeps a running sum in the input's type), the libraries compute the
     # integers themselves.
     ("int64", 1e12, False), ("int64", 2.0**46, False)],
    ids=["units", "cents", "int32-cents", "large", "running-sum-past-2**53", "past-2**53"],
)
def test_integer_prices_give_the_libraries_bits_on_integers(dtype, scale, converted):
    ints = with_prices(dtype, scale, make_bars(400, seed=11))
    assert (_fast.exact_prices(ints) is not None) == converted
    got = tavrin_strength.compute_strength(ints, 30, components=True)
    # The module with every indicator sent to its library, on the integer
    # columns themselves: what integer prices gave before.
    with library_path(native):
        want = native._compute_strength(ints, 30)
    assert got["Close"].dtype == dtype
    assert_frames_identical(got[list(want.columns)], want)


def _unsigned(bars, dtype):
    return bars.assign(**{name: np.rint(bars[name] - bars["Low"].min() + 1).astype(dtype) for name in PRICES})


@pytest.mark.parametrize(
    "make",
    [
        # A Low above the previous Close is a huge unsigned range.
        lambda bars: _unsigned(bars, "uint32"),
        lambda bars: _unsigned(bars, "uint8"),
        # vectorbt's running sum of an int16 Close passes 32767.
        lambda bars: bars.assign(**{name: np.rint(bars[name]).astype("int16") for name in PRICES}),
        # High + Low of int32 prices overflows.
        lambda bars: bars.assign(**{name: np.rint(bars[name] * 1e7).astype("int32") for name in PRICES}),
    ],
    ids=["unsigned", "unsigned-narrow", "narrow", "int32-sums-wrap"],
)
def test_integer_prices_are_the_values_they_stand_for(make):
    # The libraries' own arithmetic on these wraps around; computed as
    # float64, they give the result of the prices they hold.
    ints = make(make_bars(400, seed=12))
    floats = ints.astype({name: "float64" for name in PRICES})
    got = tavrin_strength.compute_strength(ints, 30)
    assert_frames_identical(got, native._compute_strength(floats, 30).assign(Close=ints["Close"]))
    with library_path(native):
        wrapped = native._compute_strength(ints, 30)
    assert not np.array_equal(wrapped["Technical_Strength"], got["Technical_Strength"], equal_nan=True)


@pytest.mark.parametrize("dtype", ["int64", "uint16"])
def test_integer_prices_need_neither_vectorbt_nor_a_compile(dtype):
    # In a fresh process the kernels serve integer prices: vectorbt (and its
    # numba kernels, which would compile for integers first) is never loaded.
    code = (
        "import sys, numpy as np, pandas as pd, tavrin_strength\n"
        "n = 300\n"
        "close = 1000 + np.cumsum(np.random.default_rng(1).integers(-5, 6, n))\n"
        f"bars = pd.DataFrame({{'Date': pd.date_range('2020-01-01', periods=n), 'Open': close, "
        f"'High': close + 3, 'Low': close - 3, 'Close': close}}).astype({{c: '{dtype}' for c in "
        "('Open', 'High', 'Low', 'Close')})\n"
        "result = tavrin_strength.compute_strength(bars)\n"
        "print(result['Close'].dtype, result['Technical_Strength'].notna().sum(), 'vectorbt' in sys.modules)\n"
    )
    run = run_child(["-c", code])
    assert run.returncode == 0, run.report()
    assert run.stdout.split() == [dtype, "287", "False"], run.stderr


# --- libraries standing in ---------------------------------------------------------


class Failing:
    """vectorbt whose ATR fails, as a broken or patched library would."""

    def __getattr__(self, name):
        def run(*args, **kwargs):
            raise RuntimeError(f"{name} is broken")

        return types.SimpleNamespace(run=run)


@pytest.mark.parametrize("table", ["float64", "int64", "date-index", "tz-aware", "short"])
def test_libraries_are_called_with_the_same_columns_both_ways(monkeypatch, table):
    # The libraries stand in for the kernels here; what they are handed on
    # the two ways must not differ, down to dtypes, values and index.
    logs = []
    for way in ("common", "general"):
        recorder = Recorder(vectorbt, pandas_ta)
        with monkeypatch.context() as patch:
            patch.setitem(vars(native), "vbt", recorder.vbt)
            patch.setitem(vars(native), "ta", recorder.ta)
            if way == "general":
                patch.setattr(_prepared, "common", lambda *a: None)
            tavrin_strength.compute_strength(TABLES[table][0].copy(), 20)
        logs.append((recorder.log, recorder.outputs))
    (calls, outputs), (general_calls, general_outputs) = logs
    assert calls == general_calls and calls
    assert list(outputs) == list(general_outputs)
    for key, value in outputs.items():
        # What the libraries answer shows what they were given.
        if isinstance(value, pd.DataFrame):
            assert_frames_identical(value, general_outputs[key])
        else:
            pd.testing.assert_series_equal(value, general_outputs[key], check_exact=True)
    with monkeypatch.context() as patch:
        patch.setitem(vars(native), "vbt", Failing())
        both_ways(monkeypatch, TABLES[table][0], 20)


_UNLOADED_CHILD = r"""
import sys, warnings
sys.path.insert(0, "tests")
import numpy as np, pandas as pd
import tavrin_strength
from tavrin_strength.preparing import prepared as _prepared
from tests.bars import assert_frames_identical, make_bars
from tests.frame_state import assert_same_state, describe

bars = make_bars(260, seed=4)
ints = bars.assign(**{name: np.rint(bars[name] * 100).astype("int64") for name in ("Open", "High", "Low", "Close")})
tables = [bars, bars.set_index("Date"), ints, make_bars(40), bars.assign(Date=bars["Date"].dt.tz_localize("UTC"))]
general = lambda *args: None
fast = _prepared.common
for table in tables:
    outcomes = []
    for way in (fast, general):
        _prepared.common = way
        caller = table.copy()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = tavrin_strength.compute_strength(caller, 30)
        outcomes.append((result, caller, [str(w.message) for w in caught]))
    (got, got_caller, got_warned), (want, want_caller, want_warned) = outcomes
    assert got_warned == want_warned, (got_warned, want_warned)
    assert_frames_identical(got, want)
    assert_same_state(describe(got, got_caller), describe(want, want_caller))
print(len(tables), "vectorbt" in sys.modules)
"""


def test_both_ways_agree_without_the_module():
    # Before vectorbt is imported the public layer computes without loading
    # the module; the two ways must agree there too, and load nothing more.
    run = run_child(["-c", _UNLOADED_CHILD])
    assert run.returncode == 0, run.report()
    assert run.stdout.split() == ["5", "False"]
