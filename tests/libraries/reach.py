"""What each library path calls, found by watching one real call.

`reached(path)` runs the library call of one fast path on a small table under
sys.monitoring and returns, for every call made from the library's own code
into numpy, pandas, vectorbt or pandas_ta, the name through which the callable
was found: (holder, attribute), the holder a module (`pandas_ta.overlap.
supertrend`) or a class in one (`pandas.core.series:Series`). The same names
are what src/native/libraries/reach.def lists and the module compares at every
call; `resolve()` reads one the way the module does (a class attribute through
the class's MRO, unbound).
"""

from __future__ import annotations

import re
import sys
import types
from pathlib import Path

import numpy as np
import pandas as pd

LIBRARIES = ("numpy", "pandas", "vectorbt", "pandas_ta")
CALLERS = ("vectorbt", "pandas_ta")
REACH_DEF = Path(__file__).resolve().parents[2] / "src" / "native" / "libraries" / "reach.def"
ENTRY = re.compile(r'^TAVRIN_REACH\(([a-z_|]+),\s*"([^"]+)",\s*"([^"]+)"\)', re.MULTILINE)
_IMMUTABLE = 1 << 8
_HEAP = 1 << 9


def table() -> dict[tuple[str, str], set[str]]:
    """The entries of reach.def: (holder, attribute) -> the paths that reach it."""
    out: dict[tuple[str, str], set[str]] = {}
    for paths, holder, attr in ENTRY.findall(REACH_DEF.read_text()):
        out.setdefault((holder, attr), set()).update(paths.split("|"))
    return out


def _holder(holder: str):
    module, _, cls = holder.partition(":")
    obj = sys.modules.get(module) or __import__(module, fromlist=["_"])
    for part in filter(None, cls.split(".")):
        obj = getattr(obj, part)
    return obj


def resolve(holder: str, attr: str):
    obj = _holder(holder)
    if isinstance(obj, type):
        for base in obj.__mro__:
            if attr in base.__dict__:
                return base.__dict__[attr]
        raise AttributeError(attr)
    return obj.__dict__[attr]


def _within(module: str | None, packages: tuple[str, ...]) -> bool:
    return bool(module) and any(module == p or module.startswith(p + ".") for p in packages)


def _owner_module(callable_) -> str:
    if isinstance(callable_, types.MethodType):
        return getattr(callable_.__func__, "__module__", "") or ""
    if isinstance(callable_, np.ufunc):
        return "numpy"
    if isinstance(callable_, types.BuiltinMethodType) and not isinstance(
        getattr(callable_, "__self__", None), types.ModuleType
    ):
        owner = callable_.__self__
        return (owner if isinstance(owner, type) else type(owner)).__module__
    return getattr(callable_, "__module__", "") or ""


def _library(name: str | None) -> bool:
    return bool(name) and name.split(".")[0] in LIBRARIES + ("talib",)


def _find_in(module_name: str, target) -> str | None:
    module = sys.modules.get(module_name)
    if module is None:
        return None
    for key, value in vars(module).items():
        if value is target:
            return key
    return None


def _name_of(callable_, caller: str):
    """(holder, attribute) through which library code at `caller` found `callable_`."""
    if isinstance(callable_, types.MethodType):
        owner = callable_.__self__
        func = callable_.__func__
        if isinstance(owner, type):  # a classmethod, bound to its class
            cls = owner
        else:
            cls = type(owner)
        if not _library(getattr(func, "__module__", None)) or "<locals>" in func.__qualname__:
            return None
        return f"{cls.__module__}:{cls.__qualname__}", func.__name__
    if isinstance(callable_, types.BuiltinMethodType) and not isinstance(
        getattr(callable_, "__self__", None), types.ModuleType
    ):
        owner = callable_.__self__
        cls = owner if isinstance(owner, type) else type(owner)
        if cls.__flags__ & _IMMUTABLE or not cls.__flags__ & _HEAP or not _library(cls.__module__):
            return None
        return f"{cls.__module__}:{cls.__qualname__}", callable_.__name__
    module = getattr(callable_, "__module__", None)
    qualname = getattr(callable_, "__qualname__", "") or ""
    if isinstance(callable_, np.ufunc):
        module = "numpy"
    if not _library(module) or "<locals>" in qualname:
        return None
    for holder in (caller, module, "numpy", "pandas"):
        key = _find_in(holder, callable_)
        if key is not None:
            return holder, key
    return None


def reached(run, callers: tuple[str, ...] = CALLERS,
            callees: tuple[str, ...] = LIBRARIES) -> set[tuple[str, str]]:
    """The names `run()` reaches from code of the `callers` packages into the
    `callees` packages, on its third call (warm)."""
    run()
    run()
    mon = sys.monitoring
    tool = mon.PROFILER_ID
    found: set[tuple[str, str]] = set()

    def on_start(code, offset):
        # Methods and operators (`a - b`, `s.ewm(...)`) start a Python function
        # of the receiver's class: found there through its MRO.
        frame = sys._getframe(1)
        back = frame.f_back
        if back is None or not _within(back.f_globals.get("__name__", ""), callers):
            return None
        if not _within(frame.f_globals.get("__name__", ""), callees) or not code.co_argcount:
            return None
        owner = frame.f_locals.get(code.co_varnames[0])
        cls = owner if isinstance(owner, type) else type(owner)
        if not cls.__flags__ & _HEAP:
            return None
        # The class attribute whose function runs this code (a decorated
        # operator's wrapper has a name of its own).
        local = frame.f_locals
        for base in cls.__mro__:
            for key, value in vars(base).items():
                func = getattr(value, "__func__", value)
                func = getattr(func, "fget", func)
                if getattr(func, "__code__", None) is not code:
                    continue
                # Wrappers made by one decorator share their code: the
                # closure tells which one this is.
                cells = func.__closure__ or ()
                if all(local.get(n, c.cell_contents) is c.cell_contents
                       for n, c in zip(code.co_freevars, cells)):
                    found.add((f"{cls.__module__}:{cls.__qualname__}", key))
                    return None
        return None

    def on_call(code, offset, callable_, arg0):
        caller = sys._getframe(1).f_globals.get("__name__", "")
        if not _within(caller, callers):
            return None
        if isinstance(callable_, types.FunctionType) and arg0 is not mon.MISSING and "." in callable_.__qualname__:
            cls = arg0 if isinstance(arg0, type) else type(arg0)
            if not _within(callable_.__module__, callees):
                return None
            for base in cls.__mro__:
                if base.__dict__.get(callable_.__name__) is callable_:
                    found.add((f"{cls.__module__}:{cls.__qualname__}", callable_.__name__))
                    return None
        name = _name_of(callable_, caller)
        if name is not None and _within(_owner_module(callable_), callees):
            found.add(name)
        if isinstance(callable_, type) and _within(callable_.__module__, callees):
            for special in ("__new__", "__init__"):
                for base in callable_.__mro__:
                    if special in base.__dict__:
                        if _library(getattr(base, "__module__", None)) and base.__flags__ & _HEAP:
                            found.add((f"{callable_.__module__}:{callable_.__qualname__}", special))
                        break
        return None

    mon.use_tool_id(tool, "reach")
    try:
        mon.register_callback(tool, mon.events.CALL, on_call)
        mon.register_callback(tool, mon.events.PY_START, on_start)
        mon.set_events(tool, mon.events.CALL | mon.events.PY_START)
        run()
    finally:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.CALL, None)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)
    return found


def bars(n: int = 60) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    close = 100 + rng.standard_normal(n).cumsum()
    return pd.DataFrame({"High": close + 1.0, "Low": close - 1.0, "Close": close})


# Whose calls are watched on each path, and into which packages: the
# libraries' own code for the indicator paths; the plain reading of the body,
# into numpy and pandas, for the table operations the native code stands in for.
SCOPES = {
    "atr": (CALLERS, LIBRARIES),
    "rsi": (CALLERS, LIBRARIES),
    "macd": (CALLERS, LIBRARIES),
    "supertrend": (CALLERS, LIBRARIES),
    "table": (("tavrin_strength._reference",), ("numpy", "pandas")),
    # pandas_ta's supertrend with its ATR from TA-Lib, TA-Lib's own code watched too.
    "talib": (CALLERS + ("talib",), LIBRARIES + ("talib",)),
}


def talib_importable() -> bool:
    import importlib.util

    return importlib.util.find_spec("talib") is not None


def _with_talib(on: bool, call):
    """`call` with pandas_ta's TA-Lib switch as given, restored after."""
    def run():
        from pandas_ta.maps import Imports

        saved = Imports["talib"]
        Imports["talib"] = on
        try:
            return call()
        finally:
            Imports["talib"] = saved
    return run


def path_calls():
    """The library call of each fast path, as the body makes it."""
    import pandas_ta as ta
    import vectorbt as vbt

    from tavrin_strength._reference import compute_strength

    df = bars()

    def supertrend():
        return ta.supertrend(high=df["High"], low=df["Low"], close=df["Close"], length=14, multiplier=1.0)

    dated = bars(260).assign(Date=pd.date_range("2001-01-01", periods=260), Open=lambda d: d["Close"])
    return {
        "table": lambda: compute_strength(dated),
        "atr": lambda: vbt.ATR.run(df["High"], df["Low"], df["Close"], window=14).atr,
        "rsi": lambda: vbt.RSI.run(df["Close"]).rsi,
        "macd": lambda: (lambda m: (m.macd, m.signal))(vbt.MACD.run(df["Close"])),
        "supertrend": _with_talib(False, supertrend),
        "talib": _with_talib(True, supertrend),
    }
