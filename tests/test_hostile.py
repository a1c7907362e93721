"""Hostile arguments and libraries: each ends in a clean exception or in the
right result, never in a crash.

The cases run in child processes, one per group, so that a crash shows as the
child's exit status; each case announces itself before it runs, so a crash is
put on the case that was running. The child is this file run as a script:
`python tests/test_hostile.py GROUP` (add -v to see each outcome).
"""

from __future__ import annotations

import builtins
import dataclasses
import functools
import gc
import json
import pathlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

from tests.children import run_together
from tests.bars import assert_frames_identical, make_bars
from tests.fake_libraries import Indicators, fake_ta, fake_vbt
from tests.fuzz.differential import MISSING, REQUIRED, bound, compare, compare_with, native, peer_module
from tests.hostile_objects import Boom, CollectingName, PlainName, RaisingName
from tests.lines import ADDED_COLUMNS, LINE
from tests.tracebacks import FILE, FUNC, last_entry, module_entries

HERE = pathlib.Path(__file__).resolve()
ROWS = 250
f = native._compute_strength


# --- the case table -----------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Raises:
    """The call raises `type`; its one module entry is at the line of
    `statement` (None: no entry at all); its message contains `text`."""

    type: str
    statement: str | None
    text: str = ""

    def __post_init__(self):
        assert self.statement is None or self.statement in LINE, self.statement


OK = "ok"  # the case ran to its end (it checks its own result)


@dataclasses.dataclass
class Case:
    group: str
    run: object
    expect: object
    known_fault: str | None = None  # the reason, for a case the module fails


CASES: dict[str, Case] = {}


def case(group, expect=OK, known_fault=None):
    def register(fn):
        CASES[fn.__name__] = Case(group, fn, expect, known_fault)
        return fn

    return register


@functools.cache
def _bars():
    return make_bars(ROWS, seed=7)


def bars():
    return _bars().copy()


@functools.cache
def ind():
    return Indicators.of(_bars())


# --- tables -------------------------------------------------------------------


class Table:
    """Duck-typed table; each test overrides what it needs."""

    columns = REQUIRED

    def copy(self):
        return self


@case("tables", Raises("Boom", "copy", "copy refused"))
def copy_raises():
    class T(Table):
        def copy(self):
            raise Boom("copy refused")

    f(T())


@case("tables")
def copy_returns_itself():
    class SelfCopy(pd.DataFrame):
        def copy(self, deep=True):
            return self

    mine, theirs = SelfCopy(bars()), SelfCopy(bars())
    got = f(mine)
    want = peer_module.compute_strength(theirs)
    assert_frames_identical(got, want)
    # Both wrote their columns into the caller's own table.
    assert list(mine.columns) == list(theirs.columns) == REQUIRED + ADDED_COLUMNS


@case("tables", Raises("AttributeError", "has_column", "'int' object has no attribute 'columns'"))
def copy_returns_an_int():
    class T(Table):
        def copy(self):
            return 42

    f(T())


@case("tables", Raises("AttributeError", "has_column", "'dict' object has no attribute 'columns'"))
def copy_returns_a_dict():
    class T(Table):
        def copy(self):
            return dict(bars())

    f(T())


@case("tables", Raises("TypeError", "atr", "not subscriptable"))
def copy_returns_table_without_getitem():
    f(Table())


@case("tables")
def copy_runs_gc_and_drops_the_only_reference():
    class GcCopy(pd.DataFrame):
        def copy(self, deep=True):
            holder.clear()
            gc.collect()
            return pd.DataFrame(self).copy()

    holder = [GcCopy(bars())]
    got = f(holder.pop())
    assert_frames_identical(got, peer_module.compute_strength(bars()))


@case("tables", Raises("Boom", "has_column", "no lookups"))
def columns_contains_raises():
    class Columns:
        def __contains__(self, key):
            raise Boom("no lookups")

    class T(Table):
        columns = Columns()

    f(T())


@case("tables", Raises("Boom", "has_column", "no columns"))
def columns_attribute_raises():
    class T(Table):
        @property
        def columns(self):
            raise Boom("no columns")

    f(T())


@case("tables")
def columns_contains_answers_an_array():
    class Columns:
        def __contains__(self, key):
            return np.array([True, False])

    class T(Table):
        columns = Columns()

    return compare(T())  # ValueError: the truth value of an array is ambiguous


@case("tables", Raises("ValueError", "missing_column", "Missing column: Close"))
def columns_hide_close():
    class Columns(list):
        def __contains__(self, key):
            return key != "Close"

    class T(Table):
        columns = Columns(REQUIRED)

    f(T())


@case("tables", Raises("KeyError", "atr", "High"))
def getitem_raises_key_error():
    class T(Table):
        def __getitem__(self, key):
            raise KeyError(key)

    f(T())


@case("tables")
def setitem_raises():
    class T(pd.DataFrame):
        def copy(self, deep=True):
            return self

        def __setitem__(self, key, value):
            raise Boom(f"read-only: {key}")

    return compare(T(bars()))


@case("tables")
def duplicate_close_columns():
    df = bars()
    df = pd.concat([df, df[["Close"]]], axis=1)
    return compare(df)


@case("tables")
def column_label_whose_eq_raises():
    class Label:
        def __hash__(self):
            return hash("Close")

        def __eq__(self, other):
            raise Boom("label compared")

    df = bars()
    df[Label()] = 1.0
    return compare(df)


@case("tables")
def a_series_instead_of_a_table():
    return compare(bars()["Close"])


@case("tables")
def none_instead_of_a_table():
    return compare(None)


# --- keyword names ------------------------------------------------------------


@case("keywords", Raises("Boom", "signature", "compared 'df'"))
def raising_name_for_df():
    f(**{RaisingName("df"): bars()})


@case("keywords", Raises("Boom", "signature", "compared 'signal_window'"))
def raising_name_for_signal_window():
    f(bars(), **{RaisingName("signal_window"): 5})


@case("keywords", Raises("Boom", "signature", "compared 'df'"))
def raising_name_through_tp_call():
    f.__call__(**{RaisingName("df"): bars()})


@case("keywords")
def plain_str_subclass_names():
    got = f(**{PlainName("df"): bars(), PlainName("signal_window"): 30})
    assert_frames_identical(got, f(bars(), 30))


@case("keywords", Raises("TypeError", "signature", "unexpected keyword argument 'df'"))
def name_that_collects_and_matches_nothing():
    f(**{CollectingName("df"): bars()})


@case("keywords", Raises("TypeError", "signature", "multiple values for keyword argument 'df'"))
def plain_name_given_twice():
    f(bars(), **{PlainName("df"): bars()})


@case("keywords", Raises("TypeError", None, "keywords must be strings"))
def int_key_through_call():
    f(**{1: bars()})


@case("keywords", Raises("TypeError", None, "keywords must be strings"))
def int_key_through_tp_call():
    f.__call__(bars(), **{1: 5})


@case("keywords", Raises("TypeError", None, "keywords must be strings"))
def tuple_key_through_type_call():
    type(f).__call__(f, bars(), **{"signal_window": 5, ("a",): 1})


@case("keywords", Raises("TypeError", None, "keywords must be strings"))
def mapping_with_int_keys():
    class Mapping:
        def keys(self):
            return [1]

        def __getitem__(self, key):
            return bars()

    f(**Mapping())


@case("keywords", Raises("TypeError", "signature", "unexpected keyword argument 'k0'"))
def many_unknown_keywords():
    f(bars(), **{f"k{i}": i for i in range(200)})


@case("keywords", Raises("AttributeError", "copy", "'Holder' object has no attribute 'copy'"))
def bound_method_takes_the_instance_as_df():
    class Holder:
        run = f

    Holder().run(signal_window=10)


# --- indicator libraries ------------------------------------------------------


def _deleting(name):
    def on_run(indicator):
        vars(native).pop(name, None)

    return on_run


@case("libraries", Raises("NameError", "term_close_sma_10", "name 'np' is not defined"))
def np_deleted_during_atr():
    with bound(vbt=fake_vbt(ind(), on_run=_deleting("np")), np=vars(native)["np"]):
        f(bars())


@case("libraries", Raises("NameError", "strength", "name 'pd' is not defined"))
def pd_deleted_during_atr():
    with bound(vbt=fake_vbt(ind(), on_run=_deleting("pd")), pd=vars(native)["pd"]):
        f(bars())


@case("libraries", Raises("NameError", "rsi", "name 'vbt' is not defined"))
def vbt_deleted_during_atr():
    with bound(vbt=fake_vbt(ind(), on_run=_deleting("vbt"))):
        f(bars())


@case("libraries", Raises("NameError", "supertrend_10_3", "name 'ta' is not defined"))
def ta_deleted_during_first_supertrend():
    with bound(ta=fake_ta(ind(), on_call=lambda length: vars(native).pop("ta", None))):
        f(bars())


@case("libraries", Raises("AttributeError", "term_close_sma_10", "where"))
def np_replaced_during_rsi():
    def swap(indicator):
        if indicator == "RSI":
            vars(native)["np"] = types.SimpleNamespace(nan=np.nan)

    with bound(vbt=fake_vbt(ind(), on_run=swap), np=vars(native)["np"]):
        f(bars())


@case("libraries")
def np_found_in_builtins():
    builtins.np = np
    try:
        with bound(np=MISSING):
            got = f(bars())
    finally:
        del builtins.np
    assert_frames_identical(got, peer_module.compute_strength(bars()))


@case("libraries")
def atr_shorter_series():
    return compare_with(bars(), vbt=fake_vbt(ind(), atr=ind().atr.iloc[:-7]))


@case("libraries")
def atr_longer_series():
    longer = pd.Series(np.arange(ROWS + 10, dtype=float))
    return compare_with(bars(), vbt=fake_vbt(ind(), atr=longer))


@case("libraries")
def atr_shorter_array():
    return compare_with(bars(), vbt=fake_vbt(ind(), atr=ind().atr.to_numpy()[:-7]))


@case("libraries")
def atr_two_column_table():
    two = pd.DataFrame({"a": ind().atr, "b": ind().atr})
    return compare_with(bars(), vbt=fake_vbt(ind(), atr=two))


@case("libraries")
def atr_shuffled_index():
    return compare_with(bars(), vbt=fake_vbt(ind(), atr=ind().atr.sample(frac=1.0, random_state=3)))


@case("libraries")
def rsi_object_dtype():
    return compare_with(bars(), vbt=fake_vbt(ind(), rsi=ind().rsi.astype(object)))


@case("libraries")
def rsi_int_dtype():
    return compare_with(bars(), vbt=fake_vbt(ind(), rsi=ind().rsi.fillna(0).astype(np.int64)))


@case("libraries")
def rsi_strings():
    return compare_with(bars(), vbt=fake_vbt(ind(), rsi=pd.Series(["x"] * ROWS)))


@case("libraries")
def macd_bool_dtype():
    return compare_with(bars(), vbt=fake_vbt(ind(), macd=ind().macd > 0))


@case("libraries")
def signal_float32():
    return compare_with(bars(), vbt=fake_vbt(ind(), signal=ind().signal.astype(np.float32)))


@case("libraries")
def supertrend_other_index():
    other = ind().st14.set_axis(ind().st14.index + 10_000)
    return compare_with(bars(), ta=fake_ta(ind(), st14=other))


@case("libraries")
def supertrend_none():
    return compare_with(bars(), ta=fake_ta(ind(), st14=None, st10=None))


@case("libraries")
def supertrend_without_its_column():
    return compare_with(bars(), ta=fake_ta(ind(), st10=ind().st10.drop(columns="SUPERT_10_3.0")))


@case("libraries")
def supertrend_an_int():
    return compare_with(bars(), ta=fake_ta(ind(), st14=5))


@case("libraries")
def atr_result_without_atr():
    vbt = fake_vbt(ind())
    vbt.ATR = types.SimpleNamespace(run=lambda *a, **k: object())
    return compare_with(bars(), vbt=vbt)


@case("libraries")
def macd_result_without_signal():
    vbt = fake_vbt(ind())
    vbt.MACD = types.SimpleNamespace(run=lambda close: types.SimpleNamespace(macd=ind().macd))
    return compare_with(bars(), vbt=vbt)


@case("libraries")
def macd_run_raises():
    def on_run(indicator):
        if indicator == "MACD":
            raise Boom("macd failed")

    return compare_with(bars(), vbt=fake_vbt(ind(), on_run=on_run))


@case("libraries", Raises("KeyboardInterrupt", "atr"))
def atr_run_interrupted():
    def on_run(indicator):
        raise KeyboardInterrupt

    with bound(vbt=fake_vbt(ind(), on_run=on_run)):
        f(bars())


@case("libraries", Raises("MemoryError", "atr"))
def atr_run_out_of_memory():
    def on_run(indicator):
        raise MemoryError

    with bound(vbt=fake_vbt(ind(), on_run=on_run)):
        f(bars())


@case("libraries")
def where_gives_a_short_list():
    stub = types.SimpleNamespace(where=lambda c, a, b: [a] * 3, nan=np.nan)
    return compare_with(bars(), np=stub)


@case("libraries")
def series_gives_a_list():
    stub = types.SimpleNamespace(Series=lambda value, index: [value] * len(index))
    return compare_with(bars(), pd=stub)


@case("libraries")
def series_gives_an_array():
    stub = types.SimpleNamespace(Series=lambda value, index: np.full(len(index), value))
    return compare_with(bars(), pd=stub)


@case("libraries")
def reentrant_call_from_a_library():
    inner = []

    def on_run(indicator):
        if indicator == "RSI" and not inner:
            inner.append(None)
            inner[0] = f(bars(), 20)

    with bound(vbt=fake_vbt(ind(), on_run=on_run), ta=fake_ta(ind())):
        got = f(bars(), 20)
    want = peer_module.compute_strength(bars(), 20, vbt=fake_vbt(ind()), ta=fake_ta(ind()))
    assert_frames_identical(got, want)
    assert_frames_identical(inner[0], want)


@case("libraries")
def library_overwrites_an_average_in_the_working_copy():
    class Ta:
        def supertrend(self, *, high, low, close, length, multiplier):
            table = high._cacher[1]()  # pandas' link from a column to its table
            table["SMA_10"] = 1e9
            return ind().st14 if length == 14 else ind().st10

    # pandas_ta turns copy-on-write on when imported; without it, a column
    # taken from a table keeps a link back to the table.
    with pd.option_context("mode.copy_on_write", False):
        return compare_with(bars(), ta=Ta())


# --- signal_window ------------------------------------------------------------


def _window_case(name, value):
    def run():
        return compare(bars(), value)

    run.__name__ = name
    case("windows")(run)


for _name, _value in [
    ("window_int64_max", 2**63 - 1),
    ("window_int64_max_plus_one", 2**63),
    ("window_int64_min", -(2**63)),
    ("window_uint64_max_plus_one", 2**64),
    ("window_googol", 10**100),
    ("window_minus_one", -1),
    ("window_zero", 0),
    ("window_longer_than_table", ROWS + 1),
]:
    _window_case(_name, _value)


@case("windows", Raises("TypeError", None, "expected int, got bool"))
def window_bool():
    try:
        f(bars(), True)
    except TypeError as e:
        assert any("TAVRIN_ACCEPT_INT_SUBCLASSES" in n for n in getattr(e, "__notes__", [])), e
        raise


@case("windows", Raises("TypeError", None, "expected int, got Big"))
def window_int_subclass():
    class Big(int):
        pass

    f(bars(), Big(10))


@case("windows", Raises("TypeError", None, "expected int, got numpy.int64"))
def window_numpy_int():
    f(bars(), np.int64(10))


# --- the child ----------------------------------------------------------------

MARK = "@@case "


def _record(name, error, returned):
    if error is None:
        agreed = returned[0].describe() if isinstance(returned, tuple) else None
        return {"case": name, "outcome": OK, "agreed": agreed}
    return {
        "case": name,
        "outcome": "raised",
        "type": type(error).__name__,
        "message": str(error),
        "entries": module_entries(error),
        "last": list(last_entry(error)),
    }


def child(group: str, verbose: bool) -> None:
    ind()  # the stand-ins' lines, and numba's kernels warmed up
    for name, c in CASES.items():
        if c.group != group:
            continue
        print(MARK + json.dumps({"begin": name}), flush=True)
        returned = None
        try:
            returned = c.run()
            error = None
        except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt is a case too
            error = e
        record = _record(name, error, returned)
        del error, returned
        gc.collect()
        print(MARK + json.dumps(record), flush=True)
        if verbose:
            print(record, file=sys.stderr)
    # A call still works after everything above.
    assert_frames_identical(f(bars()), peer_module.compute_strength(bars()))
    print(MARK + json.dumps({"end": group}), flush=True)


# --- the tests ----------------------------------------------------------------


@dataclasses.dataclass
class GroupRun:
    returncode: int
    records: dict
    begun: list
    ended: bool
    stderr: str


GROUPS = sorted({c.group for c in CASES.values()})

pytestmark = pytest.mark.xdist_group("children")  # see children.py


@pytest.fixture(scope="module")
def runs():
    out = {}
    for g, done in run_together({g: [str(HERE), g] for g in GROUPS}, timeout=900).items():
        records, begun, ended = {}, [], False
        for line in done.stdout.splitlines():
            if not line.startswith(MARK):
                continue
            item = json.loads(line[len(MARK):])
            if "begin" in item:
                begun.append(item["begin"])
            elif "end" in item:
                ended = True
            else:
                records[item["case"]] = item
        out[g] = GroupRun(done.returncode, records, begun, ended, done.stderr)
    return out


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=pytest.mark.xfail(strict=True, reason=c.known_fault)) if c.known_fault else n
    for n, c in CASES.items()
])
def test_hostile_case(name, runs):
    c = CASES[name]
    run = runs[c.group]
    record = run.records.get(name)
    if record is None:
        culprit = run.begun[-1] if run.begun else "(none: before the first case)"
        pytest.fail(
            f"{name} has no outcome: the {c.group} process ended with status {run.returncode} "
            f"while running {culprit}\n{run.stderr[-4000:]}"
        )
    if c.expect == OK:
        assert record["outcome"] == OK, record
        return
    exp: Raises = c.expect
    assert record["outcome"] == "raised", f"expected {exp.type}, got a result"
    assert record["type"] == exp.type, record
    assert exp.text in record["message"], record
    if exp.statement is None:
        assert record["entries"] == [], record
    else:
        assert record["entries"] == [[FILE, LINE[exp.statement], FUNC]], record


@pytest.mark.parametrize("group", GROUPS)
def test_process_stays_usable_and_exits_cleanly(group, runs):
    run = runs[group]
    assert run.ended and run.returncode == 0, f"status {run.returncode}\n{run.stderr[-4000:]}"


if __name__ == "__main__":
    child(sys.argv[1], "-v" in sys.argv[2:])
