"""One process-wide state, set in a fresh interpreter, then one table run
through the module, through the module with every indicator sent to its
library, and through the plain reading; compared as the differential tests
compare (bits, warnings, exceptions, lines). Prints "same" and the number of
library calls the module made when it agrees; fails otherwise.

python tests/libraries/state_child.py STATE
"""

from __future__ import annotations

import ctypes
import functools
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))  # the tests package

STATE = sys.argv[1]
if STATE == "numba_disable_jit":
    os.environ["NUMBA_DISABLE_JIT"] = "1"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas_ta as ta  # noqa: E402
import vectorbt as vbt  # noqa: E402
from tests.calls import entered  # noqa: E402
from tests.fuzz.differential import compare, ordinary  # noqa: E402

FE = {"upward": 0x800, "downward": 0x400, "toward_zero": 0xC00}


ordinary = functools.partial(ordinary, seed=11)


def tiny(n=300):
    # Prices near 1e-306: the library's divisions underflow.
    df = ordinary(n)
    for c in ("Open", "High", "Low", "Close"):
        df[c] = df[c] * 1e-308
    return df


def raising(*a, **k):
    raise RuntimeError("patched below the callable")


def table_for(state: str) -> pd.DataFrame:
    if state == "talib_leading_gaps":
        # TA-Lib starts at the first row with every price present.
        df = ordinary()
        df.loc[:4, ["High", "Low", "Close"]] = np.nan
        return df
    if state == "talib_gap_in_first_window":
        # ... and carries a later gap into every ATR after it: none is left.
        df = ordinary()
        df.loc[3, "Low"] = np.nan
        return df
    if state.startswith("errstate"):
        return tiny()
    if state == "use_inf_as_na":
        return ordinary(infinities=0.02)
    if state.startswith("index_from"):
        df = ordinary()
        if state.endswith("dates"):
            return df.set_axis(pd.date_range("2001-01-01", periods=len(df)))
        return df.set_axis(np.arange(len(df)) * 2 + 5)
    if state == "numba_disable_jit":
        df = ordinary()
        for c in ("Open", "High", "Low", "Close"):
            df[c] = 100.0
        return df
    if state.startswith("category"):
        df = ordinary(40)
        labels = [f"r{i}" for i in range(len(df))]
        labels[20] = "category"
        if state == "category_multiindex":
            return df.set_axis(pd.MultiIndex.from_arrays([labels, range(len(df))]))
        if state == "category_object":
            return df.set_axis(pd.Index(labels, dtype=object))
        if state == "category_string":
            return df.set_axis(pd.Index(labels, dtype="string"))
        return df.set_axis(pd.CategoricalIndex(labels))
    return ordinary()


def set_state(state: str) -> None:
    if state == "errstate_under_raise":
        np.seterr(under="raise")
    elif state == "errstate_under_warn":
        np.seterr(under="warn")
    elif state == "errstate_all_raise":
        np.seterr(all="raise")
    elif state == "errstate_entered":
        np.errstate(under="raise").__enter__()
    elif state == "errstate_all_call":
        np.seterrcall(lambda kind, flag: print("fp", kind, file=sys.stderr))
        np.seterr(all="call")
    elif state.startswith("round_"):
        assert ctypes.CDLL(None).fesetround(FE[state[len("round_"):]]) == 0
    elif state.startswith("index_from"):
        vbt.settings.broadcasting["index_from"] = state.split("_")[2]
    elif state == "engine_numba_by_name":
        vbt.settings["engine"] = "numba"
    elif state == "engine_rust_absent":
        vbt.settings["engine"] = "rust"
    elif state == "broadcasting_replaced":
        vbt.settings["broadcasting"] = dict(vbt.settings["broadcasting"], index_from="reset")
    elif state == "broadcasting_key_added":
        dict.__setitem__(vbt.settings.broadcasting, "to_pd", False)  # past its frozen keys
    elif state == "caching_whitelist_cleared":
        vbt.settings.caching["whitelist"].clear()
    elif state == "use_inf_as_na":
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pd.set_option("mode.use_inf_as_na", True)
    elif state == "code_swapped":
        m = sys.modules["pandas_ta.volatility.true_range"]
        m.non_zero_range.__code__ = (lambda high, low: (high - low) * 2.0).__code__
    elif state == "defaults_changed":
        import pandas_ta.utils._validate as v
        v.v_pos_default.__defaults__ = (0, False, False)
    elif state == "rust_availability_patched":
        import vectorbt._engine as e
        e.is_rust_available = lambda: True
    elif state == "atr_run_replaced":
        def run(cls, *a, **k):
            raise RuntimeError("replaced run")
        vbt.ATR.run = classmethod(run)
    elif state == "series_shift":
        original = pd.Series.shift
        pd.Series.shift = lambda self, *a, **k: original(self, *a, **k) * 0.5
    elif state == "series_rolling":
        original = pd.Series.rolling
        def rolling(self, *a, **k):
            import warnings
            warnings.warn("rolling seen", UserWarning)
            return original(self, *a, **k)
        pd.Series.rolling = rolling
    elif state == "frame_setitem":
        original = pd.DataFrame.__setitem__
        def setitem(self, key, value):
            import warnings
            warnings.warn(f"set {key}", UserWarning)
            original(self, key, value)
        pd.DataFrame.__setitem__ = setitem
    elif state == "series_gt":
        pd.Series.__gt__ = lambda self, other: pd.Series.__le__(self, other)
    elif state == "np_where":
        original = np.where
        np.where = lambda *a: original(*a) + 0.0
    elif state == "supertrend_globals_atr":
        ta.supertrend.__globals__["atr"] = raising
    elif state == "true_range_changed":
        m = sys.modules["pandas_ta.volatility.true_range"]  # the package's name is the function
        m.non_zero_range = lambda h, l: (h - l) * 2.0
    elif state == "vbt_nb_kernel":
        import vectorbt.indicators.nb as nb
        nb.atr_apply_nb = raising
    elif state == "vbt_engine_resolution":
        import vectorbt.indicators.dispatch as d
        d.resolve_engine = raising
    elif state == "series_ewm":
        pd.Series.ewm = raising
    elif state == "series_mean":
        original = pd.Series.mean
        pd.Series.mean = lambda self, *a, **k: original(self, *a, **k) * 1.5
    elif state == "vectorbt_rust_later":
        import types
        rust = types.ModuleType("vectorbt_rust")
        rust.__version__ = vbt.__version__
        sys.modules["vectorbt_rust"] = rust
        from vectorbt._engine import clear_engine_cache
        clear_engine_cache()
    elif state.startswith("talib"):
        set_talib_state(state)
    elif state == "import_wrapped":
        import builtins
        original = builtins.__import__
        builtins.__import__ = lambda *a, **k: original(*a, **k)
    elif state in ("default", "numba_disable_jit") or state.startswith("category"):
        pass
    else:
        raise SystemExit(f"unknown state {state}")


def set_talib_state(state: str) -> None:
    import talib

    if state == "talib_atr_patched":
        original = talib.ATR
        talib.ATR = lambda *a: original(*a) * 1.5
    elif state == "talib_unstable_period":
        talib.set_unstable_period("ATR", 25)
    elif state == "talib_compatibility":
        talib.set_compatibility(1)
    elif state == "talib_switch_off":
        ta.Imports["talib"] = False
    elif state == "talib_series_replaced":
        original = talib._pd_Series
        talib._pd_Series = lambda values, index: original(values * 2.0, index=index)
    elif state == "talib_closure_swapped":
        cell = talib.ATR.__closure__[0]
        original = cell.cell_contents
        cell.cell_contents = lambda *a: original(*a) * 2.0
    elif state in ("talib_imported_by_the_call", "talib_leading_gaps", "talib_gap_in_first_window"):
        pass
    else:
        raise SystemExit(f"unknown state {state}")


def main() -> None:
    import tavrin_strength._tavrin_formula as native

    warm = ordinary(60)
    if STATE == "talib_imported_by_the_call":
        # Warmed on pandas_ta's own ATR, so that the call below imports TA-Lib.
        ta.Imports["talib"] = False
        native._compute_strength(warm)
        ta.Imports["talib"] = True
        if "talib" in sys.modules:
            raise SystemExit("TA-Lib was imported before the call")
    else:
        native._compute_strength(warm)  # compiles numba's kernels before the state is set
    set_state(STATE)
    df = table_for(STATE)
    named = ("run", "supertrend")
    with entered(lambda frame: frame.f_code.co_name if frame.f_code.co_name in named else None) as calls:
        try:
            native._compute_strength(df.copy())
        except Exception:
            pass
    got, want = compare(df)
    print("same", len(calls), "error" if want.error else "result", want.warnings[:1])


if __name__ == "__main__":
    main()
