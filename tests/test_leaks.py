"""Reference and memory leaks: a call, whatever its outcome, leaves no
reference behind on what the caller holds and no memory that grows from one
round of calls to the next.

The indicator libraries are stand-ins handing back precomputed lines, so that
a round of calls is quick; one case uses the real libraries. Where memory
grows in every round, the same loop through the plain pandas reading tells how
much of it is the libraries' and the interpreter's caches filling (they fill
slowly with the system allocator, as under the sanitizers).
"""

from __future__ import annotations

import dataclasses
import gc
import sys
import tracemalloc
import types

import numpy as np
import pytest

from tests.bars import make_bars
from tests.fake_libraries import Indicators, fake_ta, fake_vbt
from tests.fuzz.differential import MISSING, bound, native, peer_module
from tests.hostile_objects import Boom, PlainName, RaisingName
from tests.lines import LINE
from tavrin_strength.computing.native import internals
from tests.tracebacks import module_line

# One worker runs them all in turn: each scenario then starts on caches the
# earlier ones settled, as in a serial run; spread over fresh workers, the
# first calls of a scenario still fill caches while they are measured.
pytestmark = pytest.mark.xdist_group("leaks")

f = native._compute_strength
ROWS = 120
WARMUP = 20           # enough for the caches to settle in a fresh worker process too
ROUNDS = 6            # the first one is the baseline
RESULT_CALLS = 5      # calls per round that make a result
ERROR_CALLS = 15      # calls per round that fail (most are quicker)
# Traced memory moves a little from round to round while pandas' and numpy's
# caches fill; a leak grows it in every round, and by more than this.
NOISE = 16 * 1024


@dataclasses.dataclass
class Scenario:
    args: tuple = ()
    kwargs: dict = dataclasses.field(default_factory=dict)
    keep: tuple = ()             # what the caller holds across the calls
    raises: type | None = None   # the exception every call must end in
    statement: str | None = None  # and the statement of its module line (None: no entry)
    libs: dict = dataclasses.field(default_factory=dict)
    # call: f(...); tp_call: f.__call__(...); method: holder.run(...);
    # unloaded: _internals.compute_unloaded(...), the computation without the module
    via: str = "call"
    holder: object = None
    # Whether the plain reading takes the same arguments; the module may grow
    # by as much as the plain reading grows in the same loop.
    peer: bool = True
    calls: int | None = None     # per round; by default by outcome

    def __post_init__(self):
        if self.calls is None:
            self.calls = RESULT_CALLS if self.raises is None else ERROR_CALLS

    def native_call(self):
        if self.via == "method":
            return self.holder.run(*self.args, **self.kwargs)
        if self.via == "unloaded":
            result = internals.compute_unloaded(*self.args)
            assert result is not None, "computing without the module declined"
            return result
        fn = f.__call__ if self.via == "tp_call" else f
        return fn(*self.args, **self.kwargs)

    def peer_call(self):
        args = (self.holder, *self.args) if self.via == "method" else self.args
        libs = {k: v for k, v in self.libs.items() if k in ("vbt", "ta")}
        return peer_module.compute_strength(*args, **self.kwargs, **libs)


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


SCENARIOS = {}


def scenario(build):
    SCENARIOS[build.__name__] = build
    return build


def _raising(name):
    def on_run(indicator, *_):
        if indicator == name:
            raise Boom(f"{indicator} failed")

    return on_run


# results


@scenario
def result(w):
    return Scenario((w.df, w.window), keep=(w.df, w.window, f) + w.lines, libs=w.stubs)


@scenario
def result_on_the_kernels(w):  # the real libraries: the kernels, the result from the blocks
    return Scenario((w.df, w.window), keep=(w.df, w.window, f))


@scenario
def result_without_the_module(w):  # the public layer's path while vectorbt is not imported
    return Scenario((w.df, w.window), keep=(w.df, w.window), via="unloaded")


@scenario
def result_general_path(w):  # float32 prices: no column is held natively
    return Scenario((w.df32, w.window), keep=(w.df32, w.window) + w.lines, libs=w.stubs)


@scenario
def result_by_keyword(w):
    return Scenario(kwargs={"df": w.df, "signal_window": w.window}, keep=(w.df, w.window), libs=w.stubs)


@scenario
def result_str_subclass_names(w):
    names = PlainName("df"), PlainName("signal_window")
    return Scenario(kwargs={names[0]: w.df, names[1]: w.window}, keep=(w.df, w.window) + names,
                    libs=w.stubs)


@scenario
def result_through_tp_call(w):
    return Scenario((w.df,), {"signal_window": w.window}, keep=(w.df, w.window), libs=w.stubs,
                    via="tp_call")


@scenario
def result_bound_method(w):
    class Holder:
        run = f

        def copy(self):
            return w.df.copy()

    holder = Holder()
    return Scenario((w.window,), keep=(holder, w.window, w.df), libs=w.stubs, via="method", holder=holder)


@scenario
def result_supertrend_none(w):
    return Scenario((w.df, w.window), keep=(w.df, w.window),
                    libs={"vbt": w.vbt, "ta": fake_ta(w.ind, st14=None, st10=None)})


@scenario
def result_real_libraries(w):
    return Scenario((w.df, w.window), keep=(w.df, w.window), calls=2)


# binding


@scenario
def no_arguments(w):
    return Scenario(keep=(f,), raises=TypeError, statement="signature", peer=False)


@scenario
def too_many_arguments(w):
    return Scenario((w.df, w.window, 3), keep=(w.df, w.window), raises=TypeError,
                    statement="signature", peer=False)


@scenario
def unexpected_keyword(w):
    return Scenario((w.df,), {"bogus": w.window}, keep=(w.df, w.window), raises=TypeError,
                    statement="signature", peer=False)


@scenario
def duplicate_keyword(w):
    return Scenario((w.df,), {"df": w.df}, keep=(w.df,), raises=TypeError, statement="signature",
                    peer=False)


@scenario
def int_keyword_through_tp_call(w):
    return Scenario((w.df,), {1: w.window}, keep=(w.df, w.window), raises=TypeError, via="tp_call",
                    peer=False)


@scenario
def raising_keyword_name(w):
    name = RaisingName("df")
    return Scenario(kwargs={name: w.df}, keep=(w.df, name), raises=Boom, statement="signature",
                    peer=False)


@scenario
def window_float(w):
    x = 301.0
    return Scenario((w.df, x), keep=(w.df, x), raises=TypeError, peer=False)


@scenario
def window_bool_with_note(w):
    return Scenario((w.df, True), keep=(w.df,), raises=TypeError, peer=False)


# validation


@scenario
def copy_raises(w):
    table = types.SimpleNamespace(copy=lambda: _raising("copy")("copy"))
    return Scenario((table,), keep=(table,), raises=Boom, statement="copy")


@scenario
def copy_returns_int(w):
    table = types.SimpleNamespace(copy=lambda: 12345)
    return Scenario((table,), keep=(table,), raises=AttributeError, statement="has_column")


@scenario
def missing_column(w):
    table = w.df.drop(columns="Low")
    return Scenario((table,), keep=(table,), raises=ValueError, statement="missing_column")


@scenario
def columns_contains_raises(w):
    class Columns:
        def __contains__(self, key):
            raise Boom("contains")

    table = types.SimpleNamespace(copy=lambda: types.SimpleNamespace(columns=Columns()))
    return Scenario((table,), keep=(table,), raises=Boom, statement="has_column")


# library faults


@scenario
def atr_raises(w):
    return Scenario((w.df,), keep=(w.df,) + w.lines, raises=Boom, statement="atr",
                    libs={"vbt": fake_vbt(w.ind, on_run=_raising("ATR")), "ta": w.ta})


@scenario
def supertrend_raises(w):
    return Scenario((w.df,), keep=(w.df,) + w.lines, raises=Boom, statement="supertrend_10_3",
                    libs={"vbt": w.vbt, "ta": fake_ta(w.ind, on_call=_raising(10))})


@scenario
def macd_without_signal(w):
    vbt = fake_vbt(w.ind)
    result = types.SimpleNamespace(macd=w.ind.macd)
    vbt.MACD = types.SimpleNamespace(run=lambda close: result)
    return Scenario((w.df,), keep=(w.df,) + w.lines, raises=AttributeError, statement="macd_signal",
                    libs={"vbt": vbt, "ta": w.ta})


@scenario
def np_missing(w):
    return Scenario((w.df,), keep=(w.df,) + w.lines, raises=NameError, statement="term_close_sma_10",
                    libs={**w.stubs, "np": MISSING})


@scenario
def negative_window(w):
    x = -int("301")
    return Scenario((w.df, x), keep=(w.df, x) + w.lines, raises=ValueError, statement="signal",
                    libs=w.stubs)


@scenario
def window_overflow(w):
    x = 2**64
    return Scenario((w.df, x), keep=(w.df, x) + w.lines, raises=OverflowError, statement="signal",
                    libs=w.stubs)


@pytest.fixture(scope="module")
def world():
    w = World()
    # The collector runs after every round; leave the interpreter's and the
    # libraries' long-lived objects out of its walks to keep that quick.
    gc.collect()
    gc.freeze()
    yield w
    gc.unfreeze()


def _checked(call, scenario: Scenario, *, check_line=True):
    def once():
        try:
            call()
        except Exception as e:  # noqa: BLE001
            if scenario.raises is None or type(e) is not scenario.raises:
                raise
            if check_line:
                want = None if scenario.statement is None else LINE[scenario.statement]
                assert module_line(e) == want, e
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


def _steady_growth(steps):
    """The growth over all the rounds as the rounds but the one that grew most
    show it. A table that the interpreter keeps for the whole process grows
    in jumps: after a long run of tests in one worker, one call was seen to
    leave 7,689,734 bytes in 4 blocks, the size of a table of 2**19 slots
    keyed by str (the interned names alone number some 169,000 there), and
    the next rounds grew by their usual kilobyte again. The new table is
    traced and the old one was not, so the round it falls in grows by the
    whole table. That happens at one instant, so in one round; a leak grows
    every round alike and shows undiminished in the others."""
    rest = sorted(steps)[:-1]
    return sum(rest) * len(steps) / len(rest)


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
    once = _checked(scenario.native_call, scenario)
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
    growth = _steady_growth(steps)
    grew = min(steps) > 0 and growth > allowance
    if grew and scenario.peer:
        plain = _checked(scenario.peer_call, scenario, check_line=False)
        with bound(**scenario.libs):
            allowance += max(0, _steady_growth(_traced_growth(plain, scenario.calls, held)))
        grew = growth > allowance
    assert not grew, (
        f"traced memory grew in every round of {scenario.calls} calls: {steps}, "
        f"{growth:.0f} as the steadiest rounds show it (allowed {allowance:.0f})")
