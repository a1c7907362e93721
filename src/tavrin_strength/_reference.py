"""The body of _compute_strength written plainly with pandas and numpy: the
plain reading the native module is checked and measured against.

The native module must agree with it bit for bit; the tests compare whole
results and raised exceptions against it and the benchmark times it side by
side. It is installed with the package so that both import it by name, but
the package never imports it at run time. The indicator libraries can be
swapped for stand-ins through `vbt` and `ta`; `library_path` sends the native
module's indicator statements to the libraries instead of its kernels.
"""

from __future__ import annotations

import contextlib
import types
from collections.abc import Iterator
from typing import Any

import numpy as np
import pandas as pd
import pandas_ta
import vectorbt  # type: ignore[import-untyped]


def compute_strength(df: pd.DataFrame, signal_window: int = 60, *, vbt: Any = vectorbt,
                     ta: Any = pandas_ta) -> pd.DataFrame:
    df = df.copy()
    required_cols = ["Date", "Open", "High", "Low", "Close"]
    for col in required_cols:
        if col not in df.columns:
            raise ValueError(f"Missing column: {col}")

    df["ATR_14"] = vbt.ATR.run(df["High"], df["Low"], df["Close"], window=14).atr
    for w in (10, 20, 50, 100, 200):
        df[f"SMA_{w}"] = df["Close"].rolling(w).mean()

    # pandas_ta answers None on tables shorter than length + 1 bars.
    st = ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"], length=14, multiplier=1.0)
    df["Supertrend_14_1"] = np.nan if st is None else st["SUPERT_14_1.0"]
    st = ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"], length=10, multiplier=3.0)
    df["Supertrend_10_3"] = np.nan if st is None else st["SUPERT_10_3.0"]

    df["RSI"] = vbt.RSI.run(df["Close"]).rsi
    df["RSI_Signal"] = df["RSI"].rolling(20).mean()
    macd = vbt.MACD.run(df["Close"])
    df["MACD"] = macd.macd
    df["MACD_Signal"] = macd.signal

    strength = pd.Series(0.0, index=df.index)
    strength += np.where(df["Close"] > df["SMA_10"], 0.05, -0.05)
    strength += np.where(df["SMA_10"] > df["SMA_20"], 0.1, -0.1)
    strength += np.where(df["SMA_20"] > df["SMA_50"], 0.2, -0.2)
    strength += np.where(df["SMA_50"] > df["SMA_100"], 0.3, -0.3)
    strength += np.where(df["SMA_100"] > df["SMA_200"], 0.5, -0.5)

    strength += np.where(df["RSI"] > 50, 0.1, -0.1)
    strength += np.where(df["RSI_Signal"] > 50, 0.2, -0.2)
    strength += np.where(df["RSI"] > df["RSI_Signal"], 0.1, -0.1)
    strength += np.where(df["RSI"] > 70, -0.1, 0)
    strength += np.where(df["RSI"] < 30, 0.1, 0)

    strength += np.where(df["MACD"] > df["MACD_Signal"], 0.1, -0.1)
    strength += np.where(df["MACD"] > 0, 0.1, -0.1)
    strength += np.where(df["MACD_Signal"] > 0, 0.2, -0.2)

    strength += np.where(df["Close"] > df["Supertrend_14_1"], 0.2, -0.2)
    strength += np.where(df["Close"] > df["Supertrend_10_3"], 0.2, -0.2)

    df["Technical_Strength"] = strength * df["ATR_14"]
    df["Technical_Strength_Signal"] = df["Technical_Strength"].rolling(signal_window).mean()
    return df[["Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]]


# --- the module's statements sent to the libraries -------------------------


class _Indicator:
    def __init__(self, cls: Any) -> None:
        self._cls = cls

    def run(self, *args: Any, **kwargs: Any) -> Any:
        return self._cls.run(*args, **kwargs)


def _supertrend(*args: Any, **kwargs: Any) -> Any:
    return pandas_ta.supertrend(*args, **kwargs)


# Thin wrappers around the genuine callables. Bound as the native module's
# `vbt` and `ta`, they make every indicator statement find a callable that is
# not the library's own, so the module calls the library, as the plain reading
# does, on the very same inputs instead of using its kernels.
LIBRARY_VBT = types.SimpleNamespace(ATR=_Indicator(vectorbt.ATR), RSI=_Indicator(vectorbt.RSI),
                                    MACD=_Indicator(vectorbt.MACD))
LIBRARY_TA = types.SimpleNamespace(supertrend=_supertrend)


def through_libraries(module: types.ModuleType) -> dict[str, Any]:
    """Binds the wrappers as the module's `vbt` and `ta`; returns what they replaced."""
    namespace = vars(module)
    saved = {name: namespace[name] for name in ("vbt", "ta")}
    namespace.update(vbt=LIBRARY_VBT, ta=LIBRARY_TA)
    return saved


@contextlib.contextmanager
def library_path(module: types.ModuleType) -> Iterator[None]:
    """The module's statements call the libraries while this is entered."""
    saved = through_libraries(module)
    try:
        yield
    finally:
        vars(module).update(saved)
