"""The loaded module: its namespace, the function object it offers, the load
steps (in fresh interpreters) and the lookup of the library aliases at use."""

from __future__ import annotations

import builtins
import inspect
import json
import os
import subprocess
import sys
import textwrap
import types

import pandas as pd
import pytest

import tavrin_strength
from conftest import assert_frames_identical, make_bars
from lines import IMPORTS, LINE
from tracebacks import FILE, FUNC, INIT, module_entries

NAME = "tavrin_strength._tavrin_formula"
LIBRARIES = list(IMPORTS)
PACKAGE_ROOT = os.path.dirname(os.path.dirname(tavrin_strength.__file__))


def run_fresh(*pieces: str) -> dict:
    """Run the pieces of source in a new interpreter; the last line it prints
    is one JSON object. ROOT (the package's location), NAME and LIBRARIES are
    defined for the source."""
    prelude = (f"import sys, json, importlib\nsys.path.insert(0, {PACKAGE_ROOT!r})\n"
               f"ROOT = {PACKAGE_ROOT!r}\nNAME = {NAME!r}\nLIBRARIES = {LIBRARIES!r}\n")
    source = prelude + "\n".join(textwrap.dedent(p) for p in pieces)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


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


# --- load steps, each in a fresh interpreter --------------------------------

def test_a_3_13_runtime_loads_without_warning_and_reimport_gives_the_same_module():
    out = run_fresh("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            first = importlib.import_module(NAME)
        version_warnings = [str(w.message) for w in caught
                            if str(w.message).startswith("compile time Python version")]
        before = dict(vars(first))
        del sys.modules[NAME]
        again = importlib.import_module(NAME)
        after = vars(again)
        print(json.dumps({
            "same module": again is first,
            "same keys in order": list(after) == list(before),
            # the import system writes __spec__ anew; the module's own entries stay
            "same values": all(after[k] is v for k, v in before.items() if k != "__spec__"),
            "registered": sys.modules[NAME] is first,
            "version warnings": version_warnings,
        }))
    """)
    assert out == {"same module": True, "same keys in order": True, "same values": True,
                   "registered": True, "version warnings": []}


# Hides the top-level library `blocked` from every meta-path finder while
# `Hidden.active` is true; the import system then finds nothing for it.
HIDE = """
    class Hidden:
        active = True
        def __init__(self, inner):
            self.inner = inner
        def find_spec(self, fullname, path=None, target=None):
            if Hidden.active and fullname.partition(".")[0] == blocked:
                return None
            return self.inner.find_spec(fullname, path, target)
        def __getattr__(self, name):
            return getattr(self.inner, name)
    sys.meta_path[:] = [Hidden(finder) for finder in sys.meta_path]
"""


@pytest.mark.parametrize("position, library", list(enumerate(LIBRARIES)),
                         ids=[f"{lib} absent fails the load" for lib in LIBRARIES])
def test_absent_library_fails_the_load_then_a_retry_succeeds(position, library):
    out = run_fresh(f"blocked = {library!r}", HIDE, """
        import traceback
        loaded_before = [lib for lib in LIBRARIES if lib in sys.modules]
        try:
            importlib.import_module(NAME)
            error = None
        except BaseException as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            error = [type(e).__name__, e.name, str(e), last.filename, last.lineno, last.name]
        loaded_after = [lib for lib in LIBRARIES if lib in sys.modules]
        left_registered = NAME in sys.modules
        Hidden.active = False
        module = importlib.import_module(NAME)
        print(json.dumps({
            "before": loaded_before, "error": error, "after": loaded_after,
            "left registered": left_registered,
            "retry aliases": [getattr(module, a) is sys.modules[lib]
                              for a, lib in zip(["np", "pd", "vbt", "ta"], LIBRARIES)],
            "retry function": callable(module._compute_strength),
        }))
    """)
    assert out["before"] == []
    filename = out["error"][3]
    assert filename == FILE or filename.startswith(FILE + ".")
    assert out["error"][:3] + out["error"][4:] == [
        "ModuleNotFoundError", library, f"No module named '{library}'",
        IMPORTS[library], INIT]
    assert out["after"] == LIBRARIES[:position]
    assert out["left registered"] is False
    assert out["retry aliases"] == [True] * 4 and out["retry function"] is True


def test_a_library_blocked_in_the_module_table_fails_the_load():
    """None in sys.modules is the import system's way of blocking an import;
    the load fails as a plain import would, instead of binding None."""
    out = run_fresh("""
        import traceback
        sys.modules["vectorbt"] = None
        try:
            importlib.import_module(NAME)
            error = None
        except BaseException as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            error = [type(e).__name__, e.name, last.lineno, last.name]
        del sys.modules["vectorbt"]
        module = importlib.import_module(NAME)
        print(json.dumps({"error": error, "retry": module.vbt is sys.modules["vectorbt"]}))
    """)
    assert out == {"error": ["ModuleNotFoundError", "vectorbt", IMPORTS["vectorbt"], INIT],
                   "retry": True}


# Imports the module in a second (legacy) interpreter of the same process and
# prints what that import gave.
SECOND_INTERPRETER = """
    import tempfile
    _interpreters = importlib.import_module("_interpreters")
    report = tempfile.mktemp()
    source = "\\n".join([
        "import sys, json",
        f"sys.path.insert(0, {ROOT!r})",
        "try:",
        f"    import {NAME}",
        "    outcome = ['loaded']",
        "except BaseException as e:",
        "    outcome = [type(e).__name__, str(e)]",
        f"with open({report!r}, 'w') as fh:",
        "    json.dump(outcome, fh)",
    ])
    interp = _interpreters.create("legacy")
    _interpreters.exec(interp, source)
    _interpreters.destroy(interp)
    with open(report) as fh:
        print(json.dumps({"outcome": json.load(fh)}))
"""

FIRST_LOADS = {
    "after a successful load": ["importlib.import_module(NAME)"],
    "after a failed load": ["blocked = 'numpy'", HIDE, """
        try:
            importlib.import_module(NAME)
        except ImportError:
            pass
        else:
            raise AssertionError("the load was meant to fail")
    """],
}


@pytest.mark.parametrize("first_load", FIRST_LOADS.values(), ids=FIRST_LOADS.keys())
def test_second_interpreter_is_refused(first_load):
    pytest.importorskip("_interpreters")
    out = run_fresh(*first_load, SECOND_INTERPRETER)
    assert out["outcome"] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process."]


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
