"""Stand-ins for the indicator libraries and for numpy, bound into the native
module's namespace by the tests."""

from __future__ import annotations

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
