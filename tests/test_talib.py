"""With TA-Lib installed, pandas_ta's supertrend takes its ATR from TA-Lib: the
module then calls the very talib.ATR pandas_ta would call and walks the bands
natively on its values. Whatever TA-Lib is set to, or replaced by, the outcome
is the plain reading's (bits, warnings, exceptions, lines). Runs where TA-Lib is
installed (make test-talib); skipped elsewhere."""

from __future__ import annotations

import builtins
import contextlib
import sys

import numpy as np
import pandas as pd
import pytest

talib = pytest.importorskip("talib")

import pandas_ta  # noqa: E402

import tavrin_strength._tavrin_formula as native  # noqa: E402
from tests.fuzz.differential import TableSpec, build_table, compare  # noqa: E402

pytestmark = [pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")]


@contextlib.contextmanager
def calls_of(*functions):
    """The names of `functions` (Python or TA-Lib's own) entered while inside."""
    codes = {f.__code__: f.__name__ for f in functions if hasattr(f, "__code__")}
    seen: list[str] = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code in codes:
            seen.append(codes[frame.f_code])

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)


def supertrend_calls():
    return calls_of(pandas_ta.supertrend, talib.ATR)


def ordinary(n: int = 300, **changes) -> pd.DataFrame:
    return build_table(TableSpec(rows=n, seed=9, **changes))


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
    "a gap after the first window, carried by TA-Lib into every later ATR": (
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
    import subprocess
    out = subprocess.run([sys.executable, "-c", FIRST_CALL.format(patch=patch)], capture_output=True,
                         text=True, check=True, timeout=300).stdout.splitlines()
    assert "supertrend" in out[0], out
    assert "supertrend" not in out[1] and out[1].endswith("'ATR', 'ATR']"), out
    assert out[2] == "['ATR', 'ATR']", out
