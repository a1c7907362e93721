"""With TA-Lib installed, pandas_ta's supertrend takes its ATR from TA-Lib: the
module then calls the very talib.ATR pandas_ta would call and walks the bands
natively on its values. Whatever TA-Lib is set to, or replaced by, the outcome
is the plain reading's (bits, warnings, exceptions, lines). Runs where TA-Lib is
installed (make test-talib); skipped elsewhere."""

from __future__ import annotations

import builtins
import contextlib
import functools
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

talib = pytest.importorskip("talib")

import pandas_ta  # noqa: E402

import tavrin_strength._tavrin_formula as native  # noqa: E402
from tavrin_strength.computing.native import internals as K  # noqa: E402
from tests.children import run_child  # noqa: E402
from tests.calls import calls_of  # noqa: E402
from tests.fuzz.differential import compare, ordinary  # noqa: E402

pytestmark = [pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")]


def supertrend_calls():
    return calls_of(pandas_ta.supertrend, talib.ATR)


ordinary = functools.partial(ordinary, seed=9)


def with_prices(rows, **columns):
    def make():
        df = ordinary()
        for name, value in columns.items():
            df.loc[rows, name] = value
        return df
    return make


# table -> whether the native walk takes TA-Lib's values (else the library runs)
TABLES = {
    "ordinary bars": (ordinary, True),
    "long bars": (lambda: ordinary(20_000), True),
    "bars with leading gaps, which TA-Lib skips": (with_prices(slice(0, 4), High=np.nan, Low=np.nan), True),
    "a missing Close after the first window: TA-Lib takes the next range as High - Low": (
        with_prices(200, Close=np.nan), True),
    "a gap in the first window: no ATR, the library's TypeError": (with_prices(5, Low=np.nan), False),
    "an infinite high, carried into every later ATR": (with_prices(150, High=np.inf), True),
    "rows with High equal to Low": (lambda: ordinary(flat=True), True),
    "prices that overflow High + Low: the library warns": (
        with_prices(150, High=1.7e308, Low=1.6e308), False),
    "too few bars for a line": (lambda: ordinary(12), False),
}


def module_calls(df) -> list[str]:
    """What the module's call of `df` calls of pandas_ta's supertrend and talib.ATR."""
    with supertrend_calls() as seen:
        try:
            native._compute_strength(df)
        except Exception:  # noqa: BLE001 - compare() checks the outcome
            pass
    return seen


@pytest.mark.parametrize("case", TABLES, ids=lambda c: f"with TA-Lib's ATR, {c}")
def test_the_walk_on_talibs_atr_agrees_with_the_plain_reading(case):
    make, walked = TABLES[case]
    compare(make())
    seen = module_calls(make())
    if walked:  # TA-Lib's ATR called by the module itself, once a line
        assert seen == ["ATR", "ATR"], seen
    else:
        assert "supertrend" in seen, seen


@contextlib.contextmanager
def unstable_period(n):
    saved = talib.get_unstable_period("ATR")
    talib.set_unstable_period("ATR", n)
    try:
        yield
    finally:
        talib.set_unstable_period("ATR", saved)


@contextlib.contextmanager
def compatibility(mode):
    saved = talib.get_compatibility()
    talib.set_compatibility(mode)
    try:
        yield
    finally:
        talib.set_compatibility(saved)


# setting, and whether it changes the strength of these bars (TA-Lib's ATR
# takes nothing from Metastock compatibility)
@pytest.mark.parametrize(("setting", "changes"), [
    pytest.param(lambda: unstable_period(30), True, id="an unstable period of 30 bars"),
    pytest.param(lambda: unstable_period(250), True, id="an unstable period beyond most of the table"),
    pytest.param(lambda: compatibility(1), False, id="Metastock compatibility"),
])
def test_talibs_own_settings_are_obeyed_on_the_native_walk(setting, changes):
    df = ordinary()
    with setting():
        compare(df)
        assert module_calls(df) == ["ATR", "ATR"]
        under = native._compute_strength(df)
    assert changes == (not native._compute_strength(df).equals(under))


def test_pandas_ta_toggled_off_takes_its_own_atr_again(monkeypatch):
    monkeypatch.setitem(pandas_ta.maps.Imports, "talib", False)
    compare(ordinary())
    assert module_calls(ordinary()) == []  # the true-range kernel


def _doubled_atr(monkeypatch):
    original = talib.ATR
    monkeypatch.setattr(talib, "ATR", lambda *a: original(*a) * 2.0)


def _warning_atr(monkeypatch):
    original = talib.ATR

    def ATR(*a):
        import warnings
        warnings.warn("patched ATR", UserWarning)
        return original(*a)
    monkeypatch.setattr(talib, "ATR", ATR)


def _ndarray_atr(monkeypatch):
    original = talib.ATR
    monkeypatch.setattr(talib, "ATR", lambda *a: original(*a).to_numpy())


def _no_atr(monkeypatch):
    monkeypatch.delattr(talib, "ATR")


def _wrapped_import(monkeypatch):
    original = builtins.__import__
    monkeypatch.setattr(builtins, "__import__", lambda *a, **k: original(*a, **k))


def _module_replaced(monkeypatch):
    # Another module at sys.modules["talib"], even one holding TA-Lib's own
    # ATR, is not the TA-Lib the probe vouched for.
    stand_in = types.ModuleType("talib")
    stand_in.ATR = talib.ATR
    monkeypatch.setitem(sys.modules, "talib", stand_in)


def _shut_down(monkeypatch):
    # TA-Lib's functions then raise RuntimeError.
    talib._ta_shutdown()
    monkeypatch.setattr(talib, "_restart", True, raising=False)


@pytest.fixture
def restart_talib():
    yield
    if getattr(talib, "_restart", False):
        talib._ta_initialize()


# patch -> the outcome expected of both readings
PATCHES = {
    "talib.ATR doubled": (_doubled_atr, "result"),
    "talib.ATR warning": (_warning_atr, "result"),
    "talib.ATR answering an array": (_ndarray_atr, "AttributeError"),
    "talib without ATR": (_no_atr, "ImportError"),
    "__import__ wrapped": (_wrapped_import, "result"),
    "talib replaced in sys.modules": (_module_replaced, "result"),
    "TA-Lib shut down": (_shut_down, "RuntimeError"),
}


@pytest.mark.parametrize("patch", PATCHES, ids=lambda p: f"under {p}, the module does as the library does")
def test_a_replaced_or_failing_talib_is_obeyed(patch, monkeypatch, restart_talib):
    apply, expected = PATCHES[patch]
    df = ordinary()
    apply(monkeypatch)
    got, want = compare(df)
    assert (want.error is None and expected == "result") or type(want.error).__name__ == expected, want.describe()
    if patch == "talib.ATR doubled":  # the doubled ATR shows in the strength
        under = native._compute_strength(df)
        monkeypatch.undo()
        assert not native._compute_strength(df).equals(under)


# What the first call on the TA-Lib path meets is not taken for TA-Lib: a patch
# in place then is refused, and once it is undone the walk takes TA-Lib's
# values again (the call that captures TA-Lib also runs the probe, whose calls
# of talib.ATR come first). Each case in a new process, whose first call it is.
FIRST_CALL = """
import pytest
from tests.test_talib import PATCHES, module_calls, ordinary
import talib
with pytest.MonkeyPatch.context() as mp:
    PATCHES[{patch!r}][0](mp)
    print(module_calls(ordinary()))
print(module_calls(ordinary()))
print(module_calls(ordinary()))
"""


@pytest.mark.parametrize("patch", ["talib.ATR doubled", "talib.ATR answering an array", "__import__ wrapped"])
def test_a_patch_met_by_the_first_call_is_not_kept_for_talib(patch):
    done = run_child(["-c", FIRST_CALL.format(patch=patch)])
    assert done.returncode == 0, done.report()
    out = done.stdout.splitlines()
    assert "supertrend" in out[0], out
    assert "supertrend" not in out[1] and out[1].endswith("'ATR', 'ATR']"), out
    assert out[2] == "['ATR', 'ATR']", out


# --- the probe: which TA-Lib the walk trusts ---------------------------------
#
# At its first call on the TA-Lib path the module compares talib.ATR, called
# as pandas_ta calls it, with its own kernel of TA-Lib's ATR on probe tables,
# every bit, whatever the release; only an ATR that agrees is trusted. Below,
# an ATR written out step by step from TA-Lib's definition, and each way an
# ATR could plausibly differ from it as one change of that definition: every
# change must be refused.

TINY = 2.2250738585072014e-308  # the smallest normal double


def _steps(h, l, c, length, unstable=0, *, begins_at_high=False, absolute_range=False,
           zero_range=None, close_gap_carried=False, flush=False, seed="mean", smooth="fused",
           gap_skipped=False, shift=0):
    n = len(h)
    present = ~np.isnan(h) if begins_at_high else ~(np.isnan(h) | np.isnan(l) | np.isnan(c))
    begin = int(np.argmax(present)) if present.any() else n - 1
    out = np.full(n, np.nan)
    keep = (length - 1) / length
    take = 1.0 - keep

    def true_range(i):
        if close_gap_carried and math.isnan(c[i - 1]):
            return math.nan
        greatest = abs(h[i] - l[i]) if absolute_range else h[i] - l[i]
        if zero_range is not None and greatest == 0.0:
            greatest = zero_range
        up, down = abs(c[i - 1] - h[i]), abs(c[i - 1] - l[i])
        greatest = up if up > greatest else greatest
        greatest = down if down > greatest else greatest
        return 0.0 if flush and abs(greatest) < TINY else greatest

    def step(atr, r):
        if smooth == "classic":
            return (atr * (length - 1) + r) / length
        if smooth == "unfused":
            return atr * keep + r * take
        if smooth == "incremental":
            return atr + (r - atr) / length
        if smooth == "overflowing" and math.isinf(atr * (length - 1)):
            return math.inf
        return math.fma(atr, keep, r * take)

    ranges = [true_range(i) for i in range(begin + 1, n)]
    if len(ranges) < length + unstable:
        return out
    if seed == "first range":
        atr = ranges[0]
        for r in ranges[1:length]:
            atr = step(atr, r)
    else:
        atr = 0.0
        for r in ranges[:length]:
            atr = atr + r
        atr = atr / length
    values = [atr]
    for r in ranges[length:]:
        if not (gap_skipped and math.isnan(r)):
            atr = step(atr, r)
        values.append(atr)
    for k, value in enumerate(values):
        row = begin + length + k + shift
        if begin + length + unstable <= row < n:
            out[row] = value
    return out


def stepwise_atr(**change):
    """An ATR as pandas_ta calls TA-Lib's: Series in, a Series on the first
    one's index out."""
    def ATR(high, low, close, length):
        values = _steps(high.to_numpy(), low.to_numpy(), close.to_numpy(), length, **change)
        return pd.Series(values, index=high.index)
    return ATR


# way -> an ATR differing from TA-Lib's in that way only
DIFFERENT_ATRS = {
    "warm-up a row longer": stepwise_atr(shift=1),
    "first value from the first range on, smoothed": stepwise_atr(seed="first range"),
    "leading gaps: starting at the first High": stepwise_atr(begins_at_high=True),
    "a missing Close carried into the next range": stepwise_atr(close_gap_carried=True),
    "a gap in the middle skipped": stepwise_atr(gap_skipped=True),
    "Wilder's smoothing as (atr * (n - 1) + tr) / n": stepwise_atr(smooth="classic"),
    "the smoothing without the fused multiply-add": stepwise_atr(smooth="unfused"),
    "the smoothing as atr + (tr - atr) / n": stepwise_atr(smooth="incremental"),
    "large magnitudes: overflowing in atr * (n - 1)": stepwise_atr(smooth="overflowing"),
    "tiny magnitudes: subnormal ranges flushed to zero": stepwise_atr(flush=True),
    "High == Low taken as machine epsilon": stepwise_atr(zero_range=np.finfo(float).eps),
    "High below Low: the range's magnitude": stepwise_atr(absolute_range=True),
    "an array in place of a Series": lambda *a: stepwise_atr()(*a).to_numpy(),
    "a Series on an index of its own": lambda *a: pd.Series(stepwise_atr()(*a).to_numpy()),
}


def test_the_probe_accepts_this_talib_and_atr_as_defined():
    assert K.talib_probe(talib.ATR) is True
    assert K.talib_probe(stepwise_atr()) is True


@pytest.mark.parametrize("way", DIFFERENT_ATRS)
def test_the_probe_refuses_an_atr_that_differs(way):
    assert K.talib_probe(DIFFERENT_ATRS[way]) is False


def test_the_probe_holds_talib_to_its_unstable_period():
    with unstable_period(5):
        assert K.talib_probe(talib.ATR, 5) is True
        assert K.talib_probe(talib.ATR, 0) is False
    assert K.talib_probe(stepwise_atr(unstable=5), 5) is True


def test_an_atr_that_fails_leaves_the_probe_undecided():
    def ATR(*a):
        raise RuntimeError("TA-Lib is not initialized")
    assert K.talib_probe(ATR) is None

    def interrupted(*a):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        K.talib_probe(interrupted)


# The first call meets a TA-Lib whose own ATR, as the wrapper passes it on,
# gives other values: the probe refuses it for good (the line stays
# pandas_ta's even once it is undone), and the outcome is the plain reading's.
# Each case in a new process, whose first call it is.
def _doubled_series(mp):
    original = talib._pd_Series

    class Pandas(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, original)

    class Doubled(metaclass=Pandas):
        def __new__(cls, values, index):
            return original(values * 2.0, index=index)

    mp.setattr(talib, "_pd_Series", Doubled)


def _another_extension_function(mp):
    # A function of TA-Lib's extension (the normalized ATR) under ATR's name,
    # wrapped as talib wraps its own: what the wrapper check takes for TA-Lib's.
    natr = talib.NATR.__wrapped__
    assert type(natr).__name__.endswith("cython_function_or_method")
    mp.setattr(natr, "__name__", "ATR")
    mp.setattr(talib, "ATR", talib._wrapper(natr))


REFUSED = {"the wrapper's Series doubling the values": _doubled_series,
           "another function of the extension named ATR": _another_extension_function}

REFUSED_CALL = """
import pytest
from tests.test_talib import REFUSED, compare, module_calls, ordinary
with pytest.MonkeyPatch.context() as mp:
    REFUSED[{case!r}](mp)
    compare(ordinary())
    print(module_calls(ordinary()))
compare(ordinary())
print(module_calls(ordinary()))
"""


@pytest.mark.parametrize("case", REFUSED)
def test_a_talib_whose_atr_differs_is_refused_for_good(case):
    done = run_child(["-c", REFUSED_CALL.format(case=case)])
    assert done.returncode == 0, done.report()
    out = done.stdout.splitlines()
    assert out[0].count("supertrend") == 2 and out[1].count("supertrend") == 2, out
