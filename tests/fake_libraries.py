"""Stand-ins for the indicator libraries and for numpy, bound into the native
module's namespace (and the plain reading's) by the tests."""

from __future__ import annotations

import dataclasses
import types

import numpy as np
import pandas as pd


class Result:
    """An indicator result: the named outputs as attributes."""

    def __init__(self, **outputs):
        self.__dict__.update(outputs)


class Recorder:
    """Wraps the real vectorbt and pandas_ta, logging every lookup, call and
    output read, and handing back the libraries' own results."""

    def __init__(self, vbt, ta):
        self.log = []
        self.outputs = {}
        recorder = self

        class Indicator:
            def __init__(self, name):
                self.name = name

            def run(self, *args, **kwargs):
                recorder.log.append((f"{self.name}.run", describe(args), describe_kw(kwargs)))
                real = getattr(vbt, self.name).run(*args, **kwargs)
                return Output(self.name, real)

        class Output:
            def __init__(self, name, real):
                self._name, self._real = name, real

            def __getattr__(self, attr):
                recorder.log.append((f"{self._name}.{attr}",))
                value = getattr(self._real, attr)
                recorder.outputs[f"{self._name}.{attr}"] = value
                return value

        class Vbt:
            def __getattr__(self, name):
                recorder.log.append((f"vbt.{name}",))
                return Indicator(name)

        class Table:
            def __init__(self, real, key):
                self._real, self._key = real, key

            def __getitem__(self, column):
                recorder.log.append((f"{self._key}[{column!r}]",))
                value = self._real[column]
                recorder.outputs[f"{self._key}[{column!r}]"] = value
                return value

        class Ta:
            def __getattr__(self, name):
                recorder.log.append((f"ta.{name}",))

                def call(*args, **kwargs):
                    recorder.log.append((f"ta.{name}()", describe(args), describe_kw(kwargs)))
                    real = getattr(ta, name)(*args, **kwargs)
                    key = f"supertrend_{kwargs.get('length')}"
                    return None if real is None else Table(real, key)

                return call

        self.vbt = Vbt()
        self.ta = Ta()


def describe(args):
    return tuple(describe_value(a) for a in args)


def describe_kw(kwargs):
    return tuple((k, describe_value(v)) for k, v in kwargs.items())


def describe_value(v):
    if isinstance(v, pd.Series):
        return f"Series:{v.name}"
    return (type(v).__name__, v)


def fixed_libraries(n, *, atr=1.0, rsi=np.nan, macd=np.nan, signal=np.nan, st14=np.nan,
                    st10=np.nan, index=None):
    """vbt and ta stand-ins whose outputs are the given columns (scalars are
    broadcast) on the table's index."""

    def series(values, like):
        return pd.Series(np.broadcast_to(np.asarray(values, dtype=float), n).copy(), index=like.index)

    class Indicator:
        def __init__(self, make):
            self.run = make

    vbt = types.SimpleNamespace(
        ATR=Indicator(lambda high, low, close, window: Result(atr=series(atr, close))),
        RSI=Indicator(lambda close: Result(rsi=series(rsi, close))),
        MACD=Indicator(lambda close: Result(macd=series(macd, close), signal=series(signal, close))),
    )

    def supertrend(high, low, close, length, multiplier):
        line = st14 if length == 14 else st10
        return pd.DataFrame({f"SUPERT_{length}_{multiplier}": series(line, close)})

    ta = types.SimpleNamespace(supertrend=supertrend)
    return vbt, ta


class NumpyProxy(types.ModuleType):
    """numpy seen through another object: the module must then use what it
    finds, operation by operation, and may not take its native shortcuts."""

    def __init__(self, real=np):
        super().__init__("numpy_proxy")
        self._real = real
        self.where_calls = 0

    def __getattr__(self, name):
        value = getattr(self._real, name)
        if name == "where":
            def where(*args, **kwargs):
                self.where_calls += 1
                return value(*args, **kwargs)
            return where
        return value


# --- the real libraries' lines, handed back -----------------------------------

_REAL = object()  # an output not given: the real line


@dataclasses.dataclass
class Indicators:
    """The real libraries' lines for one table, to hand back from stand-ins."""

    atr: pd.Series
    rsi: pd.Series
    macd: pd.Series
    signal: pd.Series
    st14: pd.DataFrame | None
    st10: pd.DataFrame | None

    @classmethod
    def of(cls, df: pd.DataFrame) -> "Indicators":
        import pandas_ta
        import vectorbt

        macd = vectorbt.MACD.run(df["Close"])
        st = [pandas_ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"],
                                   length=n, multiplier=m) for n, m in ((14, 1.0), (10, 3.0))]
        return cls(
            atr=vectorbt.ATR.run(df["High"], df["Low"], df["Close"], window=14).atr,
            rsi=vectorbt.RSI.run(df["Close"]).rsi,
            macd=macd.macd,
            signal=macd.signal,
            st14=st[0],
            st10=st[1],
        )


def fake_vbt(ind: Indicators, *, atr=_REAL, rsi=_REAL, macd=_REAL, signal=_REAL,
             on_run=None):
    """A vectorbt that answers with precomputed lines; any of them replaced.
    on_run(indicator_name) runs first on every call (it may raise)."""

    def indicator(name, **outputs):
        def run(*args, **kwargs):
            if on_run is not None:
                on_run(name)
            return types.SimpleNamespace(**outputs)

        return types.SimpleNamespace(run=run)

    pick = lambda given, real: real if given is _REAL else given  # noqa: E731
    return types.SimpleNamespace(
        ATR=indicator("ATR", atr=pick(atr, ind.atr)),
        RSI=indicator("RSI", rsi=pick(rsi, ind.rsi)),
        MACD=indicator("MACD", macd=pick(macd, ind.macd), signal=pick(signal, ind.signal)),
    )


def fake_ta(ind: Indicators, *, st14=_REAL, st10=_REAL, on_call=None):
    """A pandas_ta whose supertrend answers with precomputed tables."""

    def supertrend(*, high, low, close, length, multiplier):
        if on_call is not None:
            on_call(length)
        given, real = (st14, ind.st14) if length == 14 else (st10, ind.st10)
        return real if given is _REAL else given

    return types.SimpleNamespace(supertrend=supertrend)
