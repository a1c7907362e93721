"""The result as the caller gets it, built by the native call: the caller's
integer Close given back, no Date column when the dates are the index (the
index kept, or made of the dates in the zone asked for), the Score of rows
without an ATR missing. Each case is held to what the result was when the
native call's frame was patched afterwards in Python: the same frame in the
same state, the same warnings and errors, the caller's table untouched."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import tavrin_strength
from tavrin_strength.computing import call, shape, strength
from tavrin_strength.computing.native import internals
from tavrin_strength.preparing.options import PLAIN_OUTPUT
from tests.bars import assert_frames_identical, make_bars
from tests.children import run_child
from tests.frame_state import assert_same_state, describe
from tests.fuzz.differential import outcome

PRICES = ["Open", "High", "Low", "Close"]


def patched(result, prepared, output):
    """The native call's plain frame patched as the public layer once did."""
    names = list(result.columns)
    if prepared.close is not None:
        result.isetitem(names.index("Close"), prepared.close.copy())
    if output.warmup == "blank":
        shape.blank_warmup(result)
    if output.components == "terms":
        shape.expand_terms(result)
    if output.extra:
        values = result["Score"].to_numpy(copy=True)
        np.putmask(values, np.isnan(result["ATR_14"].to_numpy()), np.nan)
        result.isetitem(names.index("Score"), values)
    dates = prepared.dates
    if dates.from_index:
        dates_read = result.pop("Date")
        if dates.zone is not None:
            result.index = pd.DatetimeIndex(dates_read, name=dates.index_name)
    return result


def patched_run(prepared, output=PLAIN_OUTPUT):
    result = call.compute(prepared.frame, prepared.window, output.components, prepared.unloaded)
    return patched(result, prepared, output)


def prices(dtype, bars=None, scale=100.0):
    bars = make_bars(300, seed=4) if bars is None else bars
    return bars.assign(**{name: np.rint(bars[name] * scale).astype(dtype) for name in PRICES})


def tickers(table):
    """Two tickers of one download: price columns over (field, ticker)."""
    other = prices("int64", make_bars(300, seed=9)).set_index("Date")
    frame = pd.concat({"AAA": table, "BBB": other}, axis=1).swaplevel(axis=1)
    return frame.sort_index(axis=1)


BARS = make_bars(300, seed=4)
DATED = BARS.set_index("Date")
LOCAL = BARS.assign(Date=BARS["Date"].dt.tz_localize("Europe/Paris"))
SHORT = make_bars(150, seed=2)  # short of a full warm-up: a note, and rows without an ATR

CASES = {
    "float Close": (BARS, {}),
    "int64 Close": (prices("int64"), {}),
    "int32 Close": (prices("int32"), {}),
    "uint32 Close": (prices("uint32"), {}),
    "int64 beyond float64's integers": (prices("int64", scale=1e14), {}),
    "dated index": (DATED, {}),
    "named dated index, int Close": (prices("int64").set_index("Date").rename_axis("When"), {}),
    "dated index in a zone": (DATED, {"tz": "America/New_York"}),
    "unnamed dated index in a zone, int Close": (prices("int64").set_index("Date").rename_axis(None), {"tz": "UTC"}),
    "dates in a zone, the column": (LOCAL, {"tz": "UTC"}),
    "named integer index": (prices("int64").rename_axis("bar"), {}),
    "components, dated index": (prices("int64").set_index("Date"), {"components": True}),
    "components, short": (SHORT, {"components": True}),
    "terms, int Close, zone": (prices("int64").set_index("Date"), {"components": "terms", "tz": "UTC"}),
    "warm-up blanked, dated index": (prices("int64").set_index("Date"), {"warmup": "blank"}),
    "terms with the warm-up blanked": (SHORT, {"components": "terms", "warmup": "blank"}),
    "reversed dates": (prices("int64").iloc[::-1], {}),
    "reversed dated index, components": (DATED.iloc[::-1], {"components": True}),
    "sorted by request": (prices("int64").sample(frac=1.0, random_state=3).set_index("Date"), {"sort": True}),
    "dates as text": (BARS.assign(Date=BARS["Date"].dt.strftime("%d/%m/%Y")), {"date_format": "%d/%m/%Y"}),
    "one ticker": (pd.concat({"AAA": DATED}, axis=1).swaplevel(axis=1), {}),
    "tickers": (tickers(prices("int64").set_index("Date")), {}),
    "tickers, components, zone": (tickers(DATED), {"components": True, "tz": "UTC"}),
    "too short": (make_bars(10), {}),
    "a missing price": (prices("int64").assign(Close=lambda t: t["Close"].astype(float).where(t.index != 5)), {}),
}


@pytest.mark.parametrize(("table", "kwargs"), CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("window", [60, 1])
def test_the_native_shape_is_the_patched_one(monkeypatch, table, kwargs, window):
    caller, copy = table.copy(), table.copy()
    got = outcome(tavrin_strength.compute_strength, caller, window, **kwargs)
    with monkeypatch.context() as patch:
        patch.setattr(strength, "run", patched_run)
        want = outcome(tavrin_strength.compute_strength, copy, window, **kwargs)
    assert got.warnings == want.warnings
    assert (type(got.error), str(got.error)) == (type(want.error), str(want.error))
    for frame in (caller, copy):
        pd.testing.assert_frame_equal(frame, table)
    if want.result is None:
        return
    assert_frames_identical(got.result, want.result)
    assert got.result.index.name == want.result.index.name
    assert getattr(got.result.index, "freq", None) == getattr(want.result.index, "freq", None)
    assert_same_state(describe(got.result, caller), describe(want.result, copy))


_UNLOADED_CHILD = r"""
import sys, warnings
sys.path.insert(0, ".")
import numpy as np, pandas as pd
import tavrin_strength
from tavrin_strength.computing import call, shape, strength
from tavrin_strength.preparing.options import PLAIN_OUTPUT
from tests.bars import assert_frames_identical, make_bars
from tests.children import run_child
from tests.frame_state import assert_same_state, describe

{patched}

{patched_run}

bars = make_bars(300, seed=4)
ints = bars.assign(**{{name: np.rint(bars[name] * 100).astype("int64") for name in ("Open", "High", "Low", "Close")}})
cases = [(ints, {{}}), (ints.set_index("Date"), {{}}), (ints.set_index("Date").rename_axis("When"), {{"tz": "UTC"}}),
         (bars.set_index("Date"), {{"warmup": "blank"}})]
shaped_run = strength.run
for table, kwargs in cases:
    outcomes = []
    for way in (shaped_run, patched_run):
        strength.run = way
        caller = table.copy()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = tavrin_strength.compute_strength(caller, 30, **kwargs)
        outcomes.append((result, caller, [str(w.message) for w in caught]))
    (got, got_caller, got_warned), (want, want_caller, want_warned) = outcomes
    assert got_warned == want_warned, (got_warned, want_warned)
    assert_frames_identical(got, want)
    assert got.index.name == want.index.name
    assert_same_state(describe(got, got_caller), describe(want, want_caller))
print(len(cases), "vectorbt" in sys.modules)
"""


def test_the_native_shape_is_the_patched_one_without_the_module():
    # Before vectorbt is imported the call is computed without loading the
    # module, and shaped there too (the first call also finds numpy's and
    # pandas' types before any capture of the libraries).
    import inspect

    code = _UNLOADED_CHILD.format(patched=inspect.getsource(patched), patched_run=inspect.getsource(patched_run))
    run = run_child(["-c", code])
    assert run.returncode == 0, run.report()
    assert run.stdout.split() == ["4", "False"]


def test_the_accessor_gives_the_same_frame():
    table = prices("int64").set_index("Date")
    assert_frames_identical(table.tavrin.strength(components=True),
                            tavrin_strength.compute_strength(table, components=True))


def long_table():
    """Symbols whose dates are the long table's index; one has a missing
    High, which the kernels do not serve: it goes the way of the workers."""
    parts = {symbol: make_bars(260, seed=seed).set_index("Date").assign(Close=lambda t: np.rint(t["Close"] * 100))
             for seed, symbol in enumerate(["AAA", "BBB", "CCC", "DDD"])}
    parts["DDD"].iloc[7, 1] = np.nan
    table = pd.concat(parts, names=["Symbol"]).reset_index("Symbol").astype({"Close": "int64"})
    return {symbol: table[table["Symbol"] == symbol].drop(columns="Symbol") for symbol in parts}, table


@pytest.mark.parametrize("executor", [None, ThreadPoolExecutor], ids=["in process", "on an executor"])
def test_compute_many_gives_each_symbol_as_compute_strength_does(executor):
    parts, table = long_table()
    if executor is None:
        results = tavrin_strength.compute_many(table, 30)
    else:
        with executor(2) as pool:
            results = tavrin_strength.compute_many(table, 30, executor=pool)
    assert list(results) == list(parts)
    for symbol, part in parts.items():
        want = tavrin_strength.compute_strength(part, 30)
        assert list(want.columns) == ["Close", "Technical_Strength", "Technical_Strength_Signal"]
        assert want["Close"].dtype == np.int64
        assert_frames_identical(results[symbol], want)
        assert results[symbol].index.name == want.index.name


OPTIONS = [
    ({"close": [1, 2]}, TypeError, "argument 'close' must be a numpy array or None, not list"),
    ({"close": np.zeros((2, 150), dtype=np.int64)}, ValueError, "argument 'close' must be one-dimensional"),
    ({"dates": "column"}, ValueError, "argument 'dates' must be None, 'index' or 'zone', not 'column'"),
    ({"mask_score": 1}, TypeError, "argument 'mask_score' must be a bool, not int"),
    ({"zone": "UTC"}, TypeError, "got an unexpected keyword argument 'zone'"),
]


@pytest.mark.parametrize("function", ["compute_strength", "compute_components", "compute_unloaded"])
@pytest.mark.parametrize(("options", "error", "message"), OPTIONS)
def test_the_internal_calls_check_their_options(function, options, error, message):
    import tavrin_strength._tavrin_formula  # noqa: F401 - the internal calls need the module's state

    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(internals, function)(make_bars(150), 60, **options)


@pytest.mark.parametrize("function", ["compute_strength", "compute_components"])
def test_the_given_close_must_have_the_tables_rows(function):
    import tavrin_strength._tavrin_formula  # noqa: F401

    with pytest.raises(ValueError, match="close has 3 values for a table of 150 rows"):
        getattr(internals, function)(make_bars(150), 60, close=np.zeros(3, dtype=np.int64))


def test_compute_strength_itself_takes_no_option():
    from tavrin_strength._tavrin_formula import _compute_strength

    with pytest.raises(TypeError, match="_compute_strength\\(\\) got an unexpected keyword argument 'dates'"):
        _compute_strength(make_bars(150), 60, dates="index")
