"""Each kernel beside the library call it replaces, and what that call did."""

from __future__ import annotations

import contextlib
import dataclasses
import warnings
from typing import Any, Callable

import numpy as np
import pandas as pd
import pandas_ta as ta
import vectorbt as vbt

from tavrin_strength.computing.native import internals as K

Arrays = tuple[np.ndarray, ...]


@dataclasses.dataclass
class Outcome:
    """What a library call returned, warned and raised."""

    columns: Arrays | None
    warnings: list[str]
    error: BaseException | None

    @property
    def clean(self) -> bool:
        return self.error is None and self.columns is not None and not self.warnings


def observe(call: Callable[[], Arrays | None]) -> Outcome:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            columns, error = call(), None
        except Exception as exc:  # the library's own failure is the observation
            columns, error = None, exc
    return Outcome(columns, [f"{w.category.__name__}: {w.message}" for w in caught], error)


def series(values: np.ndarray) -> pd.Series:
    return pd.Series(values.copy())


@dataclasses.dataclass(frozen=True)
class Indicator:
    name: str
    defaults: tuple[Any, ...]
    native: Callable[..., Arrays]
    in_domain: Callable[..., bool]
    library: Callable[..., Arrays | None]
    # Windows whose edges the generated row counts crowd around.
    edges: Callable[[tuple[Any, ...]], tuple[int, ...]]
    sample: Callable[[np.random.Generator], tuple[Any, ...]]

    def outcome(self, h, l, c, params) -> Outcome:
        return observe(lambda: self.library(h, l, c, *params))


def _vbt_kwargs(names, params, defaults):
    return {k: v for k, v, d in zip(names, params, defaults) if v != d}


def _atr_library(h, l, c, window):
    # As the module calls it: the window always passed by keyword.
    return (vbt.ATR.run(series(h), series(l), series(c), window=window).atr.to_numpy(),)


def _rsi_library(h, l, c, window):
    kwargs = _vbt_kwargs(("window",), (window,), (14,))
    return (vbt.RSI.run(series(c), **kwargs).rsi.to_numpy(),)


def _macd_library(h, l, c, fast, slow, signal):
    names = ("fast_window", "slow_window", "signal_window")
    result = vbt.MACD.run(series(c), **_vbt_kwargs(names, (fast, slow, signal), (12, 26, 9)))
    return result.macd.to_numpy(), result.signal.to_numpy()


try:
    import talib
except ImportError:
    talib = None


@contextlib.contextmanager
def talib_switch(on: bool):
    """pandas_ta's TA-Lib switch as given (it is set at pandas_ta's import
    when TA-Lib is findable), restored after."""
    saved = ta.Imports["talib"]
    ta.Imports["talib"] = on
    try:
        yield
    finally:
        ta.Imports["talib"] = saved


def _supertrend_call(h, l, c, length, multiplier):
    frame = ta.supertrend(
        high=series(h), low=series(l), close=series(c), length=length, multiplier=multiplier
    )
    return None if frame is None else (frame[f"SUPERT_{length}_{multiplier}"].to_numpy(),)


def _supertrend_library(h, l, c, length, multiplier):
    # pandas_ta's own ATR, with or without TA-Lib installed.
    with talib_switch(False):
        return _supertrend_call(h, l, c, length, multiplier)


def _supertrend_talib_library(h, l, c, length, multiplier):
    with talib_switch(True):
        return _supertrend_call(h, l, c, length, multiplier)


def talib_atr(h, l, c, length):
    """The ATR pandas_ta's atr takes from TA-Lib: talib.ATR on the Series."""
    return talib.ATR(series(h), series(l), series(c), length).to_numpy()


def _window(rng, default=14):
    return int(rng.choice([default, default, int(rng.integers(1, 41)), int(rng.integers(1, 301))]))


def _macd_params(rng):
    if rng.random() < 0.4:
        return (12, 26, 9)
    return tuple(int(x) for x in rng.integers(1, 41, 3))


def _supertrend_params(rng):
    pick = rng.random()
    if pick < 0.3:
        return (14, 1.0)
    if pick < 0.6:
        return (10, 3.0)
    length = int(rng.choice([1, 2, 3, 7, 20, int(rng.integers(1, 61))]))
    return (length, float(rng.choice([0.5, 1.0, 2.5, 3.0, 1e-3, 7.25, 1e3, 1e300])))


ATR = Indicator(
    "atr",
    (14,),
    lambda h, l, c, w: (K.atr(h, l, c, w),),
    lambda h, l, c, w: K.atr_in_domain(h, l, c, w),
    _atr_library,
    lambda p: p,
    lambda rng: (_window(rng),),
)
RSI = Indicator(
    "rsi",
    (14,),
    lambda h, l, c, w: (K.rsi(c, w),),
    lambda h, l, c, w: K.rsi_in_domain(c, w),
    _rsi_library,
    lambda p: (p[0] + 1,),
    lambda rng: (_window(rng),),
)
MACD = Indicator(
    "macd",
    (12, 26, 9),
    lambda h, l, c, f, s, g: K.macd(c, f, s, g),
    lambda h, l, c, f, s, g: K.macd_in_domain(c, f, s, g),
    _macd_library,
    lambda p: (p[0], p[1], max(p[0], p[1]) + p[2] - 1),
    _macd_params,
)
SUPERTREND = Indicator(
    "supertrend",
    (14, 1.0),
    lambda h, l, c, n, m: (K.supertrend(h, l, c, n, m),),
    lambda h, l, c, n, m: K.supertrend_in_domain(h, l, c, n, m),
    _supertrend_library,
    lambda p: (p[0] + 1,),
    _supertrend_params,
)
# With TA-Lib installed: the native walk on TA-Lib's own ATR values against
# pandas_ta's supertrend taking its ATR from TA-Lib.
SUPERTREND_TALIB = Indicator(
    "supertrend_talib",
    (14, 1.0),
    lambda h, l, c, n, m: (K.supertrend_from_atr(h, l, c, talib_atr(h, l, c, n), n, m),),
    lambda h, l, c, n, m: K.supertrend_from_atr_in_domain(h, l, c, talib_atr(h, l, c, n), n, m),
    _supertrend_talib_library,
    lambda p: (p[0] + 1,),
    _supertrend_params,
)
INDICATORS = (ATR, RSI, MACD, SUPERTREND) + ((SUPERTREND_TALIB,) if talib else ())

# The calls the module makes, with the parameters it makes them with.
MODULE_CALLS = (
    (ATR, (14,)),
    (RSI, (14,)),
    (MACD, (12, 26, 9)),
    (SUPERTREND, (14, 1.0)),
    (SUPERTREND, (10, 3.0)),
) + (((SUPERTREND_TALIB, (14, 1.0)), (SUPERTREND_TALIB, (10, 3.0))) if talib else ())


def first_difference(got: Arrays, want: Arrays) -> str | None:
    """None when every column is the same to the bit, else where they part."""
    if len(got) != len(want):
        return f"{len(got)} columns, library has {len(want)}"
    for k, (g, w) in enumerate(zip(got, want)):
        if g.dtype != np.float64 or w.dtype != np.float64 or g.shape != w.shape:
            return f"column {k}: {g.dtype}{g.shape} against {w.dtype}{w.shape}"
        if not np.array_equal(g.view(np.uint64), w.view(np.uint64)):
            row = int(np.flatnonzero(g.view(np.uint64) != w.view(np.uint64))[0])
            return (
                f"column {k} row {row}: {g[row]!r} ({g.view(np.uint64)[row]:#x}) against "
                f"{w[row]!r} ({w.view(np.uint64)[row]:#x})"
            )
    return None
