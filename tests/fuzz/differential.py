"""Module against the plain pandas reading, outcome by outcome.

Shared by the reliability tests, the Hypothesis fuzzer in the suite and the
atheris harness: how a price table is built from a handful of drawn
parameters, how one call's outcome is taken, and what "the same outcome"
means (identical frames, or the same exception type and message raised from
the corresponding line).
"""

from __future__ import annotations

import contextlib
import dataclasses
import inspect
import linecache
import warnings

import numpy as np
import pandas as pd

import tavrin_strength._reference as peer_module
import tavrin_strength._tavrin_formula as native
from tests.bars import assert_frames_identical
from tests.frame_state import assert_same_state, describe
from tavrin_strength._reference import library_path
from tests.lines import LINE, TERMS
from tests.tracebacks import module_line

REQUIRED = ["Date", "Open", "High", "Low", "Close"]


# --- where the two readings raise ---------------------------------------------


def _peer_line_map() -> dict[int, set[int]]:
    """Line of the plain reading -> the module lines its statement stands for."""
    lines, first = inspect.getsourcelines(peer_module.compute_strength)
    fragments = [
        ("df = df.copy()", {"copy"}),
        ("if col not in df.columns", {"has_column"}),
        ("raise ValueError", {"missing_column"}),
        ("vbt.ATR.run", {"atr"}),
        (".rolling(w).mean()", {"averages"}),
        ("multiplier=1.0", {"supertrend_14_1", "supertrend_14_1_prices"}),
        ('st["SUPERT_14_1.0"]', {"supertrend_14_1", "supertrend_14_1_take"}),
        ("multiplier=3.0", {"supertrend_10_3", "supertrend_10_3_prices"}),
        ('st["SUPERT_10_3.0"]', {"supertrend_10_3", "supertrend_10_3_take"}),
        ("vbt.RSI.run", {"rsi"}),
        ('df["RSI"].rolling(20)', {"rsi_signal"}),
        ("vbt.MACD.run", {"macd"}),
        ("macd.macd", {"macd_line"}),
        ("macd.signal", {"macd_signal"}),
        ("pd.Series(0.0", {"strength"}),
        ("strength * df", {"scaled"}),
        ("rolling(signal_window)", {"signal"}),
        ("return df[[", {"result"}),
    ]
    terms = iter(TERMS)
    mapping: dict[int, set[int]] = {}
    for offset, text in enumerate(lines):
        if text.strip().startswith("strength += "):
            mapping[first + offset] = {LINE[next(terms)]}
            continue
        for fragment, statements in fragments:
            if fragment in text:
                mapping[first + offset] = {LINE[name] for name in statements}
                break
    assert next(terms, None) is None, "the plain reading has fewer than 15 terms"
    return mapping


PEER_LINES = _peer_line_map()


def peer_line(exc: BaseException) -> int:
    """The line of the plain reading that raised, as a line of the module."""
    tb = exc.__traceback__
    found = None
    while tb is not None:
        if tb.tb_frame.f_code is peer_module.compute_strength.__code__:
            found = tb.tb_lineno
        tb = tb.tb_next
    assert found is not None, "the exception did not pass through the plain reading"
    return found


# --- outcomes -----------------------------------------------------------------


@dataclasses.dataclass
class Outcome:
    result: pd.DataFrame | None = None
    error: BaseException | None = None
    warnings: list = dataclasses.field(default_factory=list)  # (category, text)

    def describe(self) -> str:
        if self.error is None:
            return "a result"
        return f"{type(self.error).__name__}: {self.error}"


def outcome(fn, *args, **kwargs) -> Outcome:
    """The call's result or exception, and the warnings it gave (numba's, which
    come with whichever call compiles a kernel first, left out)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = Outcome(result=fn(*args, **kwargs))
        except Exception as e:  # noqa: BLE001 - any exception is an outcome
            got = Outcome(error=e)
    got.warnings = [(w.category, str(w.message)) for w in caught
                    if not w.category.__module__.startswith("numba")]
    return got


def assert_same_outcome(got: Outcome, want: Outcome) -> None:
    """The module's outcome is the plain reading's, to the bit or to the line,
    with the same warnings on the way."""
    assert got.warnings == want.warnings, (got.warnings, want.warnings)
    if want.error is None:
        if got.error is not None:
            raise AssertionError(f"module raised {got.describe()}, the plain reading did not") from got.error
        assert_frames_identical(got.result, want.result)
        return
    if got.error is None:
        raise AssertionError(f"the plain reading raised {want.describe()}, the module did not") from want.error
    assert type(got.error) is type(want.error), (got.describe(), want.describe())
    assert str(got.error) == str(want.error), (got.describe(), want.describe())
    line = module_line(got.error)
    where = peer_line(want.error)
    text = linecache.getline(peer_module.__file__, where).strip()
    assert where in PEER_LINES, f"no module line is known for the plain reading's {where}: {text}"
    assert line in PEER_LINES[where], f"module line {line} for the plain reading's {where}: {text}"


def assert_same_bits(got: Outcome, want: Outcome) -> None:
    """The same outcome, float columns compared bit by bit (NaN payloads too)."""
    assert got.warnings == want.warnings, (got.warnings, want.warnings)
    if want.error is not None or got.error is not None:
        assert (type(got.error), str(got.error)) == (type(want.error), str(want.error))
        assert module_line(got.error) == module_line(want.error)
        return
    a, b = got.result, want.result
    assert list(a.columns) == list(b.columns) and a.index.equals(b.index)
    for name in a.columns:
        x, y = a[name].to_numpy(), b[name].to_numpy()
        if x.dtype.kind == "f":
            bits = x.view(f"u{x.itemsize}") == y.view(f"u{y.itemsize}")
            assert bits.all(), f"{name}: first difference at row {int(np.argmin(bits))}"
        else:
            assert x.dtype == y.dtype and np.array_equal(x, y), name


def compare(df, *args, **kwargs) -> tuple[Outcome, Outcome]:
    """Runs the module, the module with every indicator sent to its library,
    and the plain reading on the same arguments, each on its own copy."""
    copies = [df.copy() if isinstance(df, pd.DataFrame) else df for _ in range(3)]
    got = outcome(native._compute_strength, copies[0], *args, **kwargs)
    with library_path(native):
        through_libraries = outcome(native._compute_strength, copies[1], *args, **kwargs)
    want = outcome(peer_module.compute_strength, copies[2], *args, **kwargs)
    assert_same_outcome(got, want)
    assert_same_bits(got, through_libraries)
    if isinstance(want.result, pd.DataFrame) and isinstance(copies[2], pd.DataFrame):
        # Last: describing a frame writes into it and into the caller's table.
        state = describe(want.result, copies[2])
        assert_same_state(describe(got.result, copies[0]), state)
        assert_same_state(describe(through_libraries.result, copies[1]), state)
    return got, want


def compare_unloaded(worker, spec, window, cow=True) -> str:
    """The public layer's computation without the module (in `worker`, a
    process that never imported vectorbt: tests/unloaded.py) against the
    module's on the same table: declined, or the same frame, state, warnings
    and exceptions. Returns "declined" or "served"."""
    answer = worker.ask(spec, window, cow)
    assert not answer.vectorbt_imported, "computing without the module imported vectorbt"
    if answer.result is None and answer.error is None:
        assert not answer.warnings, answer.warnings
        return "declined"
    with pd.option_context("mode.copy_on_write", cow):
        caller = (spec if isinstance(spec, pd.DataFrame) else build_table(spec)).copy()
        got = outcome(native._compute_strength, caller, window)
        assert [(c.__name__, m) for c, m in got.warnings] == answer.warnings
        if answer.error is not None:
            assert got.error is not None and (type(got.error).__name__, str(got.error)) == answer.error
            return "served"
        assert got.error is None, got.describe()
        assert_frames_identical(answer.result, got.result)
        assert_same_state(answer.state, describe(got.result, caller))
    return "served"


# --- libraries bound into both ------------------------------------------------

_MISSING = object()


@contextlib.contextmanager
def bound(**names):
    """Binds stand-ins as the module's globals (np, pd, vbt, ta), and np and pd
    as the plain reading's too. Restores both afterwards."""
    saved = []
    targets = [vars(native)]
    for key, value in names.items():
        spaces = targets + ([vars(peer_module)] if key in ("np", "pd") else [])
        for space in spaces:
            saved.append((space, key, space.get(key, _MISSING)))
            if value is _MISSING:
                space.pop(key, None)
            else:
                space[key] = value
    try:
        yield
    finally:
        for space, key, value in reversed(saved):
            if value is _MISSING:
                space.pop(key, None)
            else:
                space[key] = value


def compare_with(df, signal_window=60, **libs) -> tuple[Outcome, Outcome]:
    """compare() with stand-ins for some libraries in both readings."""
    peer_libs = {k: v for k, v in libs.items() if k in ("vbt", "ta")}
    with bound(**libs):
        got = outcome(native._compute_strength, df.copy(), signal_window)
        want = outcome(peer_module.compute_strength, df.copy(), signal_window, **peer_libs)
    assert_same_outcome(got, want)
    return got, want


# bound() unbinds a name given as MISSING.
MISSING = _MISSING


# --- generated tables (fuzz/tables.py, which imports no indicator library) ----

from tests.fuzz.tables import DTYPES, INDEX_KINDS, TableSpec, build_table, ordinary  # noqa: E402,F401


def table_specs(**draws):
    """The hypothesis strategy for a TableSpec: each field drawn as the
    differential fuzzing draws it, but for those `draws` names, drawn from the
    strategy given, or left at the spec's default where that is None."""
    from hypothesis import strategies as st

    fields = {
        "rows": st.one_of(st.integers(0, 40), st.integers(0, 400)),
        "seed": st.integers(0, 2**32 - 1),
        "missing": st.sampled_from([0.0, 0.0, 0.02, 0.3, 0.9]),
        "infinities": st.sampled_from([0.0, 0.0, 0.01, 0.2]),
        "flat": st.booleans(),
        "blank": st.sampled_from([(), (), (), ("Close",), ("High", "Low"), ("Open",), ("High",)]),
        "index": st.sampled_from(INDEX_KINDS),
        "dtype": st.sampled_from(DTYPES),
        "shuffle_columns": st.booleans(),
        "extra": st.booleans(),
        "collide": st.sampled_from([False, False, True]),
        "wide": st.sampled_from([False, False, False, True]),
        "drop": st.sampled_from([None] * 7 + REQUIRED),
    }
    unknown = set(draws) - set(fields)
    assert not unknown, f"TableSpec draws no {sorted(unknown)}"
    fields.update(draws)
    return st.builds(TableSpec, **{name: s for name, s in fields.items() if s is not None})


# --- one drawn call -----------------------------------------------------------

_MISSING_SHARES = [0.0, 0.0, 0.01, 0.1, 0.5, 0.95, 1.0]
_INFINITE_SHARES = [0.0, 0.0, 0.005, 0.1, 0.5]
_BLANK = [(), (), (), ("Close",), ("High",), ("Low",), ("High", "Low"), ("Open",),
          ("Open", "High", "Low", "Close")]
_DROP = [None] * 8 + list(REQUIRED)


def draw_call(fdp) -> tuple[TableSpec, int, object]:
    """A table, a signal_window and a copy-on-write setting drawn from `fdp`,
    which answers as atheris.FuzzedDataProvider does (the atheris harness
    passes one; tests/fuzz/driver.py a seeded random stand-in)."""
    rows = fdp.ConsumeIntInRange(0, 40) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 420)
    spec = TableSpec(
        rows=rows,
        seed=fdp.ConsumeUInt(4),
        missing=fdp.PickValueInList(_MISSING_SHARES),
        infinities=fdp.PickValueInList(_INFINITE_SHARES),
        flat=fdp.ConsumeProbability() < 0.1,
        blank=fdp.PickValueInList(_BLANK),
        index=fdp.PickValueInList(list(INDEX_KINDS)),
        dtype=fdp.PickValueInList(list(DTYPES)),
        shuffle_columns=fdp.ConsumeBool(),
        extra=fdp.ConsumeBool(),
        collide=fdp.ConsumeProbability() < 0.3,
        wide=fdp.ConsumeProbability() < 0.2,
        drop=fdp.PickValueInList(_DROP),
    )
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        window = fdp.PickValueInList([60, 0, 1, 2, -1, 2**63 - 1, 2**63, -(2**63)])
    elif kind == 1:
        window = fdp.ConsumeIntInRange(-3, rows + 3)
    elif kind == 2:
        window = fdp.ConsumeIntInRange(rows, rows + 5000)
    else:
        window = fdp.ConsumeInt(8)
    cow = fdp.PickValueInList([True, True, False, "warn"])
    return spec, window, cow
