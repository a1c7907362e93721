"""Loading the module, each time in a fresh process: a load that failed can
be retried, a re-import gives the module already loaded, a second
interpreter is refused, and the process stays usable after each.

Each scenario is a function of this file run in a child as
`python tests/test_reliability.py SCENARIO`; it ends by printing DONE.
Nothing here imports the native module in the test process itself.
"""

from __future__ import annotations

import importlib
import os
import pathlib
import subprocess
import sys

import pytest

from lines import IMPORTS, LINE
from tracebacks import FILE, INIT, last_entry

HERE = pathlib.Path(__file__).resolve()
ROOT = HERE.parents[1]
NAME = "tavrin_strength._tavrin_formula"
REFUSED = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


# --- in the child -------------------------------------------------------------


def _check_a_call_works():
    """The module answers as the plain reading does, in this process."""
    from conftest import assert_frames_identical, make_bars
    from tavrin_strength._reference import compute_strength

    module = importlib.import_module(NAME)
    df = make_bars(230, seed=5)
    assert_frames_identical(module._compute_strength(df, 30), compute_strength(df, 30))
    try:
        module._compute_strength(df.drop(columns="Open"))
    except ValueError as e:
        assert str(e) == "Missing column: Open" and last_entry(e)[2] == LINE["missing_column"], e
    else:
        raise AssertionError("a missing column went unnoticed")
    return module


class Hiding:
    """A meta-path finder standing for all the others, except that it does not
    find `hidden` (nor its submodules): the import system then raises
    ModuleNotFoundError itself, as for a library that is not installed."""

    def __init__(self, hidden, finders):
        self.hidden, self.finders = hidden, finders

    def find_spec(self, name, path=None, target=None):
        if name == self.hidden or name.startswith(self.hidden + "."):
            return None
        for finder in self.finders:
            find = getattr(finder, "find_spec", None)
            spec = find(name, path, target) if find else None
            if spec is not None:
                return spec
        return None

    def find_distributions(self, *args, **kwargs):  # importlib.metadata asks here
        for finder in self.finders:
            find = getattr(finder, "find_distributions", None)
            if find is not None:
                yield from find(*args, **kwargs)

    def invalidate_caches(self):
        for finder in self.finders:
            getattr(finder, "invalidate_caches", lambda: None)()


def _load_fails_then_succeeds(hidden):
    import tavrin_strength  # noqa: F401 - the package itself imports no library

    assert hidden not in sys.modules
    finders = sys.meta_path[:]
    sys.meta_path[:] = [Hiding(hidden, finders)]
    try:
        importlib.import_module(NAME)
    except ModuleNotFoundError as e:
        assert e.name == hidden, e
        assert last_entry(e) == (FILE, INIT, IMPORTS[hidden]), last_entry(e)
    else:
        raise AssertionError(f"the module loaded without {hidden}")
    finally:
        sys.meta_path[:] = finders
    assert NAME not in sys.modules
    module = _check_a_call_works()
    assert vars(module)[{"numpy": "np", "pandas": "pd", "vectorbt": "vbt",
                         "pandas_ta": "ta"}[hidden]] is sys.modules[hidden]


@scenario
def retry_after_numpy_was_missing():
    _load_fails_then_succeeds("numpy")


@scenario
def retry_after_pandas_was_missing():
    _load_fails_then_succeeds("pandas")


@scenario
def retry_after_vectorbt_was_missing():
    _load_fails_then_succeeds("vectorbt")


@scenario
def retry_after_pandas_ta_was_missing():
    _load_fails_then_succeeds("pandas_ta")


@scenario
def retry_after_a_library_raised_while_loading():
    import importlib.abc
    import importlib.util
    import traceback

    class Broken(importlib.abc.Loader):
        def create_module(self, spec):
            return None

        def exec_module(self, module):
            raise RuntimeError("pandas_ta failed to start")

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "pandas_ta":
                return importlib.util.spec_from_loader(name, Broken())
            return None

    sys.meta_path.insert(0, finder := Finder())
    try:
        importlib.import_module(NAME)
    except RuntimeError as e:
        assert str(e) == "pandas_ta failed to start", e
        entries = [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)]
        assert [x for x in entries if x[0] == FILE] == [(FILE, INIT, IMPORTS["pandas_ta"])], entries
    else:
        raise AssertionError("the module loaded with a broken pandas_ta")
    finally:
        sys.meta_path.remove(finder)
    sys.modules.pop("pandas_ta", None)
    _check_a_call_works()


@scenario
def reimport_gives_the_loaded_module():
    first = _check_a_call_works()
    function = first._compute_strength
    del sys.modules[NAME]
    second = importlib.import_module(NAME)
    assert second is first and second._compute_strength is function
    assert sys.modules[NAME] is first
    assert importlib.reload(first) is first and first._compute_strength is function
    _check_a_call_works()


@scenario
def second_interpreter_refused():
    import _interpreters

    module = _check_a_call_works()
    for config in ("legacy", "isolated"):
        interp = _interpreters.create(config)
        try:
            for _ in range(2):  # and refused again, the same way
                failure = _interpreters.exec(interp, f"import {NAME}")
                assert failure is not None and failure.type.__name__ == "ImportError", failure
                if config == "legacy":
                    assert failure.msg == REFUSED, failure.msg
        finally:
            _interpreters.destroy(interp)
    try:
        import _testcapi
    except ImportError:
        pass
    else:
        assert _testcapi.run_in_subinterp(f"import {NAME}") != 0
    assert importlib.import_module(NAME) is module
    _check_a_call_works()


def child(name):
    SCENARIOS[name]()
    print("DONE", flush=True)


# --- the tests ----------------------------------------------------------------


@pytest.fixture(scope="module")
def children():
    """Every scenario's child, all started at once; name -> (status, out, err)."""
    procs = {name: subprocess.Popen([sys.executable, str(HERE), name], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, cwd=ROOT)
             for name in SCENARIOS}
    done = {}
    for name, proc in procs.items():
        try:
            out, err = proc.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        done[name] = proc.returncode, out, err
    return done


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_loading(name, children):
    status, out, err = children[name]
    assert status == 0 and out.strip().endswith("DONE"), f"status {status}\n{out[-2000:]}\n{err[-4000:]}"


@pytest.mark.skipif("TAVRIN_EXPECT_MODULE_DIR" not in os.environ,
                    reason="only when a particular build is asked for (tools/test-asan.sh)")
def test_the_build_asked_for_is_the_one_imported(native):
    where = pathlib.Path(native.__file__).resolve().parent
    assert where == pathlib.Path(os.environ["TAVRIN_EXPECT_MODULE_DIR"]).resolve(), native.__file__


if __name__ == "__main__":
    child(sys.argv[1])
