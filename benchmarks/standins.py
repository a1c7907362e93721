"""Stand-ins for vectorbt and pandas_ta that hand back precomputed results.

The benchmark's "own work" figure times the body without the indicator
libraries: the real outputs for one table are computed once, and these
objects return them on every call. They look like the libraries to the body:
``vbt.ATR.run(...).atr``, ``vbt.RSI.run(...).rsi``, ``vbt.MACD.run(...).macd``
and ``.signal``, and ``ta.supertrend(...)`` returning the library's own
DataFrame (or None, as pandas_ta answers on tables that are too short).

They refuse a call whose table length or parameters differ from the ones the
results were computed for, so a benchmark cannot silently time the wrong
thing. Each stand-in counts its calls, so a caller can check it was used.
"""

from __future__ import annotations

import contextlib
from dataclasses import dataclass

import pandas_ta
import vectorbt

_MISSING = object()

# The parameters the body passes; the results are computed with exactly these.
ATR_WINDOW = 14
SUPERTRENDS = ((14, 1.0), (10, 3.0))


class Output:
    """An indicator result: the named outputs as plain attributes."""

    def __init__(self, **outputs):
        self.__dict__.update(outputs)


class _Indicator:
    def __init__(self, name: str, rows: int, result: Output, kwargs: dict):
        self.name, self.rows, self.result, self.kwargs = name, rows, result, kwargs
        self.calls = 0

    def run(self, *args, **kwargs):
        if not args or len(args[0]) != self.rows:
            raise ValueError(f"{self.name} stand-in holds results for {self.rows} rows")
        if kwargs != self.kwargs:
            raise ValueError(f"{self.name} stand-in computed with {self.kwargs}, called with {kwargs}")
        self.calls += 1
        return self.result


class VbtStandIn:
    """vectorbt's ATR, RSI and MACD for one table."""

    def __init__(self, rows: int, atr, rsi, macd, signal):
        self.ATR = _Indicator("ATR", rows, Output(atr=atr), {"window": ATR_WINDOW})
        self.RSI = _Indicator("RSI", rows, Output(rsi=rsi), {})
        self.MACD = _Indicator("MACD", rows, Output(macd=macd, signal=signal), {})


class TaStandIn:
    """pandas_ta's supertrend for one table, per (length, multiplier)."""

    def __init__(self, rows: int, tables: dict):
        self.rows, self.tables = rows, tables
        self.calls = 0

    def supertrend(self, high=None, low=None, close=None, length=None, multiplier=None, **kwargs):
        if kwargs or close is None or len(close) != self.rows:
            raise ValueError(f"supertrend stand-in holds results for {self.rows} rows")
        key = (length, float(multiplier))
        if key not in self.tables:
            raise ValueError(f"supertrend stand-in has no result for {key}")
        self.calls += 1
        return self.tables[key]


@dataclass
class StandIns:
    vbt: VbtStandIn
    ta: TaStandIn

    def calls(self) -> dict:
        return {
            "ATR": self.vbt.ATR.calls,
            "RSI": self.vbt.RSI.calls,
            "MACD": self.vbt.MACD.calls,
            "supertrend": self.ta.calls,
        }

    def reset_calls(self) -> None:
        self.vbt.ATR.calls = self.vbt.RSI.calls = self.vbt.MACD.calls = self.ta.calls = 0


def precompute(df, *, vbt=vectorbt, ta=pandas_ta) -> StandIns:
    """Run the real libraries once on df's columns, as the body calls them."""
    high, low, close = df["High"], df["Low"], df["Close"]
    rows = len(df)
    atr = vbt.ATR.run(high, low, close, window=ATR_WINDOW).atr
    rsi = vbt.RSI.run(close).rsi
    macd = vbt.MACD.run(close)
    tables = {
        (length, multiplier): ta.supertrend(
            high=high, low=low, close=close, length=length, multiplier=multiplier
        )
        for length, multiplier in SUPERTRENDS
    }
    return StandIns(VbtStandIn(rows, atr, rsi, macd.macd, macd.signal), TaStandIn(rows, tables))


@contextlib.contextmanager
def bound(module, **names):
    """Bind names into module's namespace for the duration; restore after."""
    namespace = vars(module)
    saved = {name: namespace.get(name, _MISSING) for name in names}
    namespace.update(names)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                namespace.pop(name, None)
            else:
                namespace[name] = value
