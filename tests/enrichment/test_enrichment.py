"""Indicator columns: what is asked of vectorbt and pandas_ta, in what order,
what is taken from their answers, and which line a failure reports."""

from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pandas_ta
import pytest
import vectorbt

from tavrin_strength._reference import compute_strength as peer

from tests.bars import assert_frames_identical, make_bars
from tests.fake_libraries import NumpyProxy, Recorder, Result, fixed_libraries
from tests.hostile_objects import Boom
from tests.lines import AVERAGE_WINDOWS, LINE
from tests.tracebacks import fails_at


@pytest.fixture
def bind(native, monkeypatch):
    """Binds names into the module's namespace for one test."""

    def bind(**names):
        for name, value in names.items():
            monkeypatch.setitem(vars(native), name, value)

    return bind


EXPECTED_LOG = [
    ("vbt.ATR",),
    ("ATR.run", ("Series:High", "Series:Low", "Series:Close"), (("window", ("int", 14)),)),
    ("ATR.atr",),
    ("ta.supertrend",),
    ("ta.supertrend()", (), (("high", "Series:High"), ("low", "Series:Low"),
                             ("close", "Series:Close"), ("length", ("int", 14)),
                             ("multiplier", ("float", 1.0)))),
    ("supertrend_14['SUPERT_14_1.0']",),
    ("ta.supertrend",),
    ("ta.supertrend()", (), (("high", "Series:High"), ("low", "Series:Low"),
                             ("close", "Series:Close"), ("length", ("int", 10)),
                             ("multiplier", ("float", 3.0)))),
    ("supertrend_10['SUPERT_10_3.0']",),
    ("vbt.RSI",),
    ("RSI.run", ("Series:Close",), ()),
    ("RSI.rsi",),
    ("vbt.MACD",),
    ("MACD.run", ("Series:Close",), ()),
    ("MACD.macd",),
    ("MACD.signal",),
]


def test_libraries_are_asked_exactly_this_in_this_order(native, bind):
    df = make_bars(260, seed=3)
    recorder = Recorder(vectorbt, pandas_ta)
    bind(vbt=recorder.vbt, ta=recorder.ta)
    got = native._compute_strength(df)
    assert recorder.log == EXPECTED_LOG
    assert_frames_identical(got, peer(df))


def _conditions(native, bind, df):
    """The fifteen condition series the score is built from, as np.where sees them."""
    seen = []

    class Where(NumpyProxy):
        def __getattr__(self, name):
            if name == "where":
                return lambda cond, a, b: (seen.append(np.asarray(cond).copy()), np.where(cond, a, b))[1]
            return getattr(np, name)

    bind(np=Where())
    native._compute_strength(df)
    return seen


def _library_columns(df):
    """The columns as the libraries compute them from the caller's table."""
    h, l, c = df["High"], df["Low"], df["Close"]
    cols = {"Close": c, "ATR_14": vectorbt.ATR.run(h, l, c, window=14).atr}
    for name, w in AVERAGE_WINDOWS.items():
        cols[name] = c.rolling(w).mean()
    for length, mult, name in ((14, 1.0, "Supertrend_14_1"), (10, 3.0, "Supertrend_10_3")):
        st = pandas_ta.supertrend(high=h, low=l, close=c, length=length, multiplier=mult)
        cols[name] = pd.Series(np.nan, index=df.index) if st is None else st[f"SUPERT_{length}_{mult}"]
    cols["RSI"] = vectorbt.RSI.run(c).rsi
    cols["RSI_Signal"] = cols["RSI"].rolling(20).mean()
    macd = vectorbt.MACD.run(c)
    cols["MACD"], cols["MACD_Signal"] = macd.macd, macd.signal
    return cols


TERM_CONDITIONS = [
    lambda k: k["Close"] > k["SMA_10"],
    lambda k: k["SMA_10"] > k["SMA_20"],
    lambda k: k["SMA_20"] > k["SMA_50"],
    lambda k: k["SMA_50"] > k["SMA_100"],
    lambda k: k["SMA_100"] > k["SMA_200"],
    lambda k: k["RSI"] > 50,
    lambda k: k["RSI_Signal"] > 50,
    lambda k: k["RSI"] > k["RSI_Signal"],
    lambda k: k["RSI"] > 70,
    lambda k: k["RSI"] < 30,
    lambda k: k["MACD"] > k["MACD_Signal"],
    lambda k: k["MACD"] > 0,
    lambda k: k["MACD_Signal"] > 0,
    lambda k: k["Close"] > k["Supertrend_14_1"],
    lambda k: k["Close"] > k["Supertrend_10_3"],
]


@pytest.mark.parametrize("rows", [0, 1, 4, 14, 15, 200, 201, 3000])
def test_score_reads_the_libraries_own_values(native, bind, rows):
    df = make_bars(rows, seed=rows)
    before = df.copy(deep=True)
    seen = _conditions(native, bind, df)
    cols = _library_columns(df)
    assert len(seen) == 15
    for k, (got, want) in enumerate(zip(seen, TERM_CONDITIONS), start=1):
        np.testing.assert_array_equal(got, want(cols).to_numpy(), err_msg=f"term {k}")
    # Technical_Strength carries ATR_14 to the bit.
    result = native._compute_strength(df)
    assert_frames_identical(result, peer(df))
    pd.testing.assert_frame_equal(df, before, check_exact=True)


def test_short_tables_get_a_missing_supertrend_line(native, bind):
    """pandas_ta answers None below length + 1 bars; the line is then missing
    on every row rather than failing the call."""
    df = make_bars(12, seed=1)  # None for length 14, a table for length 10
    assert pandas_ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"], length=14,
                                multiplier=1.0) is None
    seen = _conditions(native, bind, df)
    assert not seen[13].any()
    cols = _library_columns(df)
    np.testing.assert_array_equal(seen[14], (cols["Close"] > cols["Supertrend_10_3"]).to_numpy())


def test_existing_indicator_columns_are_replaced_in_the_copy_only(native):
    df = make_bars(250, seed=5)
    clean = native._compute_strength(df)
    dirty = df.assign(ATR_14=-1.0, SMA_50="x", RSI=1e9, Supertrend_14_1=np.inf,
                      Technical_Strength=7.0, Technical_Strength_Signal="old")
    before = dirty.copy(deep=True)
    assert_frames_identical(native._compute_strength(dirty), clean)
    pd.testing.assert_frame_equal(dirty, before, check_exact=True)


# --- injected faults ----------------------------------------------------------

def raising(*args, **kwargs):
    raise Boom("injected")


def libraries_with(**changes):
    """Real-shaped stand-ins with one piece broken."""
    vbt, ta = fixed_libraries(300, atr=1.0, rsi=55.0, macd=1.0, signal=0.5, st14=90.0, st10=80.0)
    for path, value in changes.items():
        owner, *inner, attr = path.split("__")
        obj = {"vbt": vbt, "ta": ta}[owner]
        for name in inner:
            obj = getattr(obj, name)
        setattr(obj, attr, value)
    return vbt, ta


def output_without(indicator, missing):
    """An indicator whose result lacks one output."""
    real = fixed_libraries(300, rsi=55.0, macd=1.0, signal=0.5)[0]

    def run(*args, **kwargs):
        outputs = vars(getattr(real, indicator).run(*args, **kwargs)).copy()
        del outputs[missing]
        return Result(**outputs)

    return run


def supertrend_answering(answers):
    """ta.supertrend giving the answers in turn (a callable answer is called)."""
    calls = iter(answers)

    def supertrend(**kwargs):
        answer = next(calls)
        if callable(answer):
            return answer(**kwargs)
        return answer

    return supertrend


def real_supertrend(**kwargs):
    return fixed_libraries(len(kwargs["close"]), st14=90.0, st10=80.0)[1].supertrend(**kwargs)


FAULTS = {
    "ATR.run raises": (dict(vbt__ATR__run=raising), Boom, LINE["atr"]),
    "ATR result lacks atr": (dict(vbt__ATR__run=lambda *a, **k: Result()), AttributeError,
                             LINE["atr"]),
    "first supertrend raises": (dict(ta__supertrend=supertrend_answering([raising])), Boom,
                                LINE["supertrend_14_1"]),
    "second supertrend raises": (
        dict(ta__supertrend=supertrend_answering([real_supertrend, raising])), Boom,
        LINE["supertrend_10_3"]),
    "first supertrend table lacks its column": (
        dict(ta__supertrend=supertrend_answering([pd.DataFrame({"x": [1.0]})])), KeyError,
        LINE["supertrend_14_1_take"]),
    "second supertrend table lacks its column": (
        dict(ta__supertrend=supertrend_answering([real_supertrend, pd.DataFrame({"x": [1.0]})])),
        KeyError, LINE["supertrend_10_3_take"]),
    "supertrend answers a non-table": (
        dict(ta__supertrend=supertrend_answering([42])), TypeError, LINE["supertrend_14_1_take"]),
    "RSI.run raises": (dict(vbt__RSI__run=raising), Boom, LINE["rsi"]),
    "RSI result lacks rsi": (dict(vbt__RSI__run=output_without("RSI", "rsi")), AttributeError,
                             LINE["rsi"]),
    "MACD.run raises": (dict(vbt__MACD__run=raising), Boom, LINE["macd"]),
    "MACD result lacks macd": (dict(vbt__MACD__run=output_without("MACD", "macd")), AttributeError,
                               LINE["macd_line"]),
    "MACD result lacks signal": (
        dict(vbt__MACD__run=output_without("MACD", "signal")), AttributeError, LINE["macd_signal"]),
}


@pytest.mark.parametrize("changes, exc_type, line", FAULTS.values(), ids=FAULTS.keys())
def test_library_faults_reach_the_caller_with_their_line(native, bind, changes, exc_type, line):
    vbt, ta = libraries_with(**changes)
    bind(vbt=vbt, ta=ta)
    df = make_bars(300, seed=2)
    before = df.copy(deep=True)
    fails_at(lambda: native._compute_strength(df), exc_type, line)
    pd.testing.assert_frame_equal(df, before, check_exact=True)


# alias, the line of its first use
ALIASES = {"vbt": LINE["atr"], "ta": LINE["supertrend_14_1"], "pd": LINE["strength"],
           "np": LINE["term_close_sma_10"]}


@pytest.mark.parametrize("alias, line", ALIASES.items(), ids=[f"{a} deleted" for a in ALIASES])
def test_a_deleted_alias_is_a_name_error_at_its_first_use(native, monkeypatch, alias, line):
    monkeypatch.delitem(vars(native), alias)
    fails_at(lambda: native._compute_strength(make_bars(50)), NameError, line,
             match=f"^name '{alias}' is not defined$")


def test_an_alias_found_in_builtins_is_used(native, monkeypatch):
    import builtins

    recorder = Recorder(vectorbt, pandas_ta)
    monkeypatch.delitem(vars(native), "vbt")
    monkeypatch.setattr(builtins, "vbt", recorder.vbt, raising=False)
    df = make_bars(60)
    assert_frames_identical(native._compute_strength(df), peer(df))
    assert ("vbt.ATR",) in recorder.log


class FailingFetch(pd.DataFrame):
    """A table whose n-th fetch of one column fails; its copies are the same kind."""

    @property
    def _constructor(self):
        return FailingFetch

    def copy(self, deep=True):
        out = FailingFetch(pd.DataFrame(self).copy(deep=deep))
        out.attrs.update(fail_on=self.attrs["fail_on"], fetches=0)
        return out

    def __getitem__(self, key):
        name, nth = self.attrs["fail_on"]
        if isinstance(key, str) and key == name:
            self.attrs["fetches"] = self.attrs.get("fetches", 0) + 1
            if self.attrs["fetches"] == nth:
                raise Boom(f"fetch {nth} of {name}")
        return super().__getitem__(key)


@pytest.mark.parametrize("nth, line", [(1, LINE["atr"]), (2, LINE["supertrend_14_1_prices"]),
                                       (3, LINE["supertrend_10_3_prices"])],
                         ids=["for the ATR", "for the first supertrend", "for the second supertrend"])
def test_a_failing_price_fetch_reports_its_statement(native, nth, line):
    df = FailingFetch(make_bars(40))
    df.attrs["fail_on"] = ("High", nth)
    fails_at(lambda: native._compute_strength(df), Boom, line)
