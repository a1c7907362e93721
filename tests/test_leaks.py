"""Reference and memory leaks: a call, whatever its outcome, leaves no
reference behind on what the caller holds and no memory that grows from one
round of calls to the next.

The indicator libraries are stand-ins handing back precomputed lines, so that
a round of calls is quick; one case uses the real libraries.
"""

from __future__ import annotations

import dataclasses
import gc
import sys
import tracemalloc
import types

import numpy as np
import pytest

from conftest import make_bars
from fuzz.differential import MISSING, Indicators, bound, fake_ta, fake_vbt, module_line, native, peer_module

f = native._compute_strength
ROWS = 120
WARMUP = 5
ROUNDS = 6            # the first one is the baseline
RESULT_CALLS = 5      # calls per round that make a result
ERROR_CALLS = 15      # calls per round that fail (most are quicker)
# Traced memory moves a little from round to round while pandas' and numpy's
# caches fill; a leak grows it in every round, and by more than this.
NOISE = 16 * 1024


class Boom(Exception):
    pass


class PlainName(str):
    __hash__ = str.__hash__


class RaisingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("compared")


@dataclasses.dataclass
class Scenario:
    call: object                 # no arguments; returns the call's result
    keep: tuple                  # what the caller holds across the calls
    raises: type | None = None   # the exception every call must end in
    line: int | None = None      # and its module line (None: no entry)
    libs: dict = dataclasses.field(default_factory=dict)
    calls: int | None = None     # per round; by default by outcome
    # The same call through the plain reading: where the libraries' own
    # caches grow, the module may grow by as much as this does.
    peer: object = None

    def __post_init__(self):
        if self.calls is None:
            self.calls = RESULT_CALLS if self.raises is None else ERROR_CALLS


class World:
    """The objects the scenarios share: a table, its lines, the stand-ins."""

    def __init__(self):
        self.df = make_bars(ROWS, seed=11)
        self.df32 = self.df.astype({c: np.float32 for c in ("Open", "High", "Low", "Close")})
        self.ind = Indicators.of(self.df)
        self.vbt = fake_vbt(self.ind)
        self.ta = fake_ta(self.ind)
        self.window = int("301")  # not a cached small int: its count can move
        self.stubs = {"vbt": self.vbt, "ta": self.ta}
        self.lines = (self.ind.atr, self.ind.rsi, self.ind.macd, self.ind.signal,
                      self.ind.st14, self.ind.st10)


def _raising(name):
    def on_run(indicator, *_):
        if indicator == name:
            raise Boom(f"{indicator} failed")

    return on_run


def _scenarios():
    S = Scenario

    def ok(w, **kw):
        return dict(keep=(w.df, w.window, f) + w.lines, libs=w.stubs, **kw)

    def holder(w):
        class Holder:
            run = f

            def copy(self):
                return w.df.copy()

        return Holder()

    return {
        # results
        "result": lambda w: S(lambda: f(w.df, w.window), **ok(w)),
        "result_general_path": lambda w: S(lambda: f(w.df32, w.window),
                                           **{**ok(w), "keep": (w.df32, w.window) + w.lines}),
        "result_by_keyword": lambda w: S(lambda: f(df=w.df, signal_window=w.window), **ok(w)),
        "result_str_subclass_names": lambda w: (
            lambda names: S(lambda: f(**{names[0]: w.df, names[1]: w.window}),
                            **{**ok(w), "keep": (w.df, w.window) + names}))(
            (PlainName("df"), PlainName("signal_window"))),
        "result_through_tp_call": lambda w: S(lambda: f.__call__(w.df, signal_window=w.window), **ok(w)),
        "result_bound_method": lambda w: (lambda h: S(lambda: h.run(w.window),
                                                      **{**ok(w), "keep": (h, w.window) + w.lines}))(holder(w)),
        "result_supertrend_none": lambda w: S(lambda: f(w.df, w.window), keep=(w.df, w.window),
                                              libs={"vbt": w.vbt, "ta": fake_ta(w.ind, st14=None, st10=None)}),
        "result_real_libraries": lambda w: S(lambda: f(w.df, w.window), keep=(w.df, w.window), calls=2,
                                             peer=lambda: peer_module.compute_strength(w.df, w.window)),
        # binding
        "no_arguments": lambda w: S(lambda: f(), keep=(f,), raises=TypeError, line=7),
        "too_many_arguments": lambda w: S(lambda: f(w.df, w.window, 3), keep=(w.df, w.window),
                                          raises=TypeError, line=7),
        "unexpected_keyword": lambda w: S(lambda: f(w.df, bogus=w.window), keep=(w.df, w.window),
                                          raises=TypeError, line=7),
        "duplicate_keyword": lambda w: S(lambda: f(w.df, df=w.df), keep=(w.df,), raises=TypeError, line=7),
        "int_keyword_through_tp_call": lambda w: S(lambda: f.__call__(w.df, **{1: w.window}),
                                                   keep=(w.df, w.window), raises=TypeError),
        "raising_keyword_name": lambda w: (lambda name: S(lambda: f(**{name: w.df}), keep=(w.df, name),
                                                          raises=Boom, line=7))(RaisingName("df")),
        "window_float": lambda w: (lambda x: S(lambda: f(w.df, x), keep=(w.df, x), raises=TypeError))(301.0),
        "window_bool_with_note": lambda w: S(lambda: f(w.df, True), keep=(w.df,), raises=TypeError),
        # validation
        "copy_raises": lambda w: (lambda t: S(lambda: f(t), keep=(t,), raises=Boom, line=8))(
            types.SimpleNamespace(copy=_raising("copy").__get__("copy"))),
        "copy_returns_int": lambda w: (lambda t: S(lambda: f(t), keep=(t,), raises=AttributeError, line=13))(
            types.SimpleNamespace(copy=lambda: 12345)),
        "missing_column": lambda w: (lambda d: S(lambda: f(d), keep=(d,), raises=ValueError, line=14))(
            w.df.drop(columns="Low")),
        "columns_contains_raises": lambda w: (lambda t: S(lambda: f(t), keep=(t,), raises=Boom, line=13))(
            _raising_columns()),
        # library faults
        "atr_raises": lambda w: S(lambda: f(w.df), keep=(w.df,) + w.lines, raises=Boom, line=17,
                                  libs={"vbt": fake_vbt(w.ind, on_run=_raising("ATR")), "ta": w.ta}),
        "supertrend_raises": lambda w: S(lambda: f(w.df), keep=(w.df,) + w.lines, raises=Boom, line=27,
                                         libs={"vbt": w.vbt, "ta": fake_ta(w.ind, on_call=_raising(10))}),
        "macd_without_signal": lambda w: S(lambda: f(w.df), keep=(w.df,) + w.lines, raises=AttributeError,
                                           line=37, libs={"vbt": _without_signal(w), "ta": w.ta}),
        "np_missing": lambda w: S(lambda: f(w.df), keep=(w.df,) + w.lines, raises=NameError, line=42,
                                  libs={**w.stubs, "np": MISSING}),
        "negative_window": lambda w: (lambda x: S(lambda: f(w.df, x), keep=(w.df, x) + w.lines,
                                                  raises=ValueError, line=65, libs=w.stubs))(-int("301")),
        "window_overflow": lambda w: (lambda x: S(lambda: f(w.df, x), keep=(w.df, x) + w.lines,
                                                  raises=OverflowError, line=65, libs=w.stubs))(2**64),
    }


def _raising_columns():
    class Columns:
        def __contains__(self, key):
            raise Boom("contains")

    return types.SimpleNamespace(copy=lambda: types.SimpleNamespace(columns=Columns()))


def _without_signal(w):
    vbt = fake_vbt(w.ind)
    result = types.SimpleNamespace(macd=w.ind.macd)
    vbt.MACD = types.SimpleNamespace(run=lambda close: result)
    return vbt


SCENARIOS = _scenarios()


@pytest.fixture(scope="module")
def world():
    w = World()
    # The collector runs after every round; leave the interpreter's and the
    # libraries' long-lived objects out of its walks to keep that quick.
    gc.collect()
    gc.freeze()
    yield w
    gc.unfreeze()


def _checked(scenario: Scenario):
    def once():
        try:
            scenario.call()
        except Exception as e:  # noqa: BLE001
            if scenario.raises is None or type(e) is not scenario.raises:
                raise
            assert module_line(e) == scenario.line, e
        else:
            assert scenario.raises is None, f"expected {scenario.raises.__name__}"

    return once


def _drop_dead_pandas_refs(objects):
    """pandas keeps a list of weak references from every block and index to
    the tables that share it, and prunes dead ones only now and then; the
    kept table and lines would seem to grow on every call. Prune them now."""
    for obj in objects:
        mgr = getattr(obj, "_mgr", None)
        holders = [getattr(b, "refs", None) for b in getattr(mgr, "blocks", ())]
        holders += [getattr(ax, "_references", None) for ax in getattr(mgr, "axes", ())]
        for refs in holders:
            clear = getattr(refs, "_clear_dead_references", None)
            if clear is not None:
                clear(force=True)


def _traced_growth(once, calls, held):
    """Traced memory after each of ROUNDS rounds of `calls` calls, as steps."""
    for _ in range(WARMUP):
        once()
    gc.collect()
    tracemalloc.start()
    try:
        sizes = []
        for _ in range(ROUNDS):
            for _ in range(calls):
                once()
            gc.collect()
            _drop_dead_pandas_refs(held)
            sizes.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return [b - a for a, b in zip(sizes, sizes[1:])]


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_repeated_calls_leak_nothing(name, world):
    scenario = SCENARIOS[name](world)
    once = _checked(scenario)
    held = scenario.keep + world.lines + (world.df, world.df32)
    with bound(**scenario.libs):
        once()
        gc.collect()
        counts = [sys.getrefcount(o) for o in scenario.keep]
        steps = _traced_growth(once, scenario.calls, held)
        gc.collect()
        after = [sys.getrefcount(o) for o in scenario.keep]
    moved = {i: (b, a) for i, (b, a) in enumerate(zip(counts, after)) if a != b}
    assert not moved, f"reference counts moved (position: before, after): {moved}"
    allowance = NOISE
    if scenario.peer is not None:
        allowance += max(0, sum(_traced_growth(scenario.peer, scenario.calls, held)))
    assert not (min(steps) > 0 and sum(steps) > allowance), (
        f"traced memory grew in every round of {scenario.calls} calls: {steps} (allowed {allowance})")
