"""The loaded module: its namespace, the function object it offers and the
lookup of the library aliases at use. (Loading itself, in fresh processes, is
test_reliability.py's.)"""

from __future__ import annotations

import builtins
import inspect
import sys
import types

import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tests.lines import LINE
from tests.tracebacks import FILE, FUNC, module_entries

NAME = "tavrin_strength._tavrin_formula"


# --- namespace --------------------------------------------------------------

WRITTEN_BY_MODULE = ["__builtins__", "np", "pd", "vbt", "ta", "_compute_strength", "__test__"]
FROM_SPEC = ["__name__", "__doc__", "__loader__", "__file__", "__package__"]
IMPORT_SYSTEM = {"__spec__", "__cached__"}


def test_namespace_holds_the_libraries_and_nothing_else(native):
    ns = vars(native)
    for alias, library in [("np", "numpy"), ("pd", "pandas"), ("vbt", "vectorbt"),
                           ("ta", "pandas_ta")]:
        assert ns[alias] is sys.modules[library], alias
    assert ns["__builtins__"] is builtins
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}
    assert set(ns) - IMPORT_SYSTEM == set(FROM_SPEC + WRITTEN_BY_MODULE)
    assert [k for k in ns if k in WRITTEN_BY_MODULE] == WRITTEN_BY_MODULE
    assert native.__doc__ is None
    assert native.__name__ == NAME and native.__package__ == "tavrin_strength"
    assert native.__file__ == native.__spec__.origin
    assert native.__loader__ is native.__spec__.loader


# --- the function object ----------------------------------------------------

def test_signature_text(native):
    assert str(inspect.signature(native._compute_strength)) == (
        "(df: 'pd.DataFrame', signal_window: 'int' = 60) -> 'pd.DataFrame'")


ATTRIBUTES = [
    ("__name__", "_compute_strength"),
    ("__qualname__", "_compute_strength"),
    ("__module__", NAME),
    ("__doc__", None),
    ("__defaults__", (60,)),
    ("__kwdefaults__", None),
    ("__closure__", None),
]


@pytest.mark.parametrize("attr, value", ATTRIBUTES, ids=[a for a, _ in ATTRIBUTES])
def test_function_attribute(native, attr, value):
    assert getattr(native._compute_strength, attr) == value
    if value is None:
        assert getattr(native._compute_strength, attr) is None


def test_annotations_are_unevaluated_strings_in_order(native):
    assert list(native._compute_strength.__annotations__.items()) == [
        ("df", "pd.DataFrame"), ("signal_window", "int"), ("return", "pd.DataFrame")]


def test_globals_are_the_module_namespace(native):
    assert native._compute_strength.__globals__ is vars(native)


CODE_FIELDS = [
    ("co_argcount", 2),
    ("co_posonlyargcount", 0),
    ("co_kwonlyargcount", 0),
    ("co_varnames", ("df", "signal_window", "required_cols", "col", "w", "macd", "strength")),
    ("co_filename", FILE),
    ("co_name", "_compute_strength"),
    ("co_firstlineno", LINE["signature"]),
]


@pytest.mark.parametrize("field, value", CODE_FIELDS, ids=[f for f, _ in CODE_FIELDS])
def test_code_object_field(native, field, value):
    code = native._compute_strength.__code__
    assert isinstance(code, types.CodeType)
    assert getattr(code, field) == value


def test_assigned_defaults_do_not_change_the_default_used(native, monkeypatch):
    f = native._compute_strength
    monkeypatch.setattr(f, "__defaults__", (5,))
    assert f.__defaults__ == (5,)
    got = f(make_bars(120, seed=4))
    want = got["Technical_Strength"].rolling(60).mean()
    pd.testing.assert_series_equal(got["Technical_Strength_Signal"], want, check_names=False)


# --- name lookup at use -----------------------------------------------------

class Recorder(types.ModuleType):
    """Stands in for a library and records the attributes read from it."""

    def __init__(self, target):
        super().__init__(target.__name__)
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "seen", [])

    def __getattribute__(self, name):
        if name in ("_target", "seen", "__class__", "__dict__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "seen").append(name)
        return getattr(object.__getattribute__(self, "_target"), name)


@pytest.fixture(scope="module")
def table():
    return make_bars(220, seed=7)


@pytest.fixture(scope="module")
def expected(native, table):
    return native._compute_strength(table)


# alias, the attributes the body reads from it in one call
READS = [
    ("vbt", ["ATR", "RSI", "MACD"]),
    ("ta", ["supertrend", "supertrend"]),
    ("pd", ["Series"]),
    ("np", ["where"] * 15),
]


@pytest.mark.parametrize("alias, reads", READS, ids=[f"rebound {a} is used" for a, _ in READS])
def test_rebound_alias_is_used_by_the_next_call(native, table, expected, monkeypatch, alias, reads):
    proxy = Recorder(vars(native)[alias])
    monkeypatch.setitem(vars(native), alias, proxy)
    assert_frames_identical(native._compute_strength(table), expected)
    assert proxy.seen == reads


@pytest.mark.parametrize("alias, reads", READS, ids=[f"{a} from builtins" for a, _ in READS])
def test_deleted_alias_is_found_among_builtins(native, table, expected, monkeypatch, alias, reads):
    proxy = Recorder(vars(native)[alias])
    monkeypatch.delitem(vars(native), alias)
    monkeypatch.setattr(builtins, alias, proxy, raising=False)
    assert_frames_identical(native._compute_strength(table), expected)
    assert proxy.seen == reads


# alias, line of its first use
FIRST_USE = [("vbt", LINE["atr"]), ("ta", LINE["supertrend_14_1"]), ("pd", LINE["strength"]),
             ("np", LINE["term_close_sma_10"])]


@pytest.mark.parametrize("alias, line", FIRST_USE,
                         ids=[f"without {a} the call fails at line {n}" for a, n in FIRST_USE])
def test_deleted_alias_is_a_name_error(native, table, monkeypatch, alias, line):
    monkeypatch.delitem(vars(native), alias)
    monkeypatch.delattr(builtins, alias, raising=False)
    with pytest.raises(NameError) as info:
        native._compute_strength(table)
    assert type(info.value) is NameError
    assert str(info.value) == f"name '{alias}' is not defined"
    assert module_entries(info.value) == [(FILE, line, FUNC)]


def test_missing_column_raises_the_value_error_found_at_load(native, monkeypatch):
    original = ValueError

    class Replacement(Exception):
        pass

    monkeypatch.setattr(builtins, "ValueError", Replacement)
    with pytest.raises(original) as info:
        native._compute_strength(make_bars(5).drop(columns="Close"))
    monkeypatch.undo()
    assert type(info.value) is original
    assert str(info.value) == "Missing column: Close"
