"""Thin wrappers around the genuine library callables.

Bound as the module's `vbt` and `ta`, they make every indicator statement find
a callable that is not the library's own, so the module calls the library
exactly as the plain reading does, on the very same inputs: the way to run the
library path wherever the native kernels would otherwise be taken.
"""

from __future__ import annotations

import contextlib
import types

import pandas_ta
import vectorbt


class _Indicator:
    def __init__(self, cls):
        self._cls = cls

    def run(self, *args, **kwargs):
        return self._cls.run(*args, **kwargs)


def _supertrend(*args, **kwargs):
    return pandas_ta.supertrend(*args, **kwargs)


VBT = types.SimpleNamespace(ATR=_Indicator(vectorbt.ATR), RSI=_Indicator(vectorbt.RSI),
                            MACD=_Indicator(vectorbt.MACD))
TA = types.SimpleNamespace(supertrend=_supertrend)


@contextlib.contextmanager
def library_path(module):
    """The module's statements call the libraries while this is entered."""
    namespace = vars(module)
    saved = {name: namespace[name] for name in ("vbt", "ta")}
    namespace.update(vbt=VBT, ta=TA)
    try:
        yield
    finally:
        namespace.update(saved)
