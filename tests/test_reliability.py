"""Loading the module, each case in a fresh process: a load that failed
leaves nothing registered and can be retried, a re-import gives the module
already loaded, a second interpreter is refused, and the process stays usable
after each.

LOADS is the table of cases. Each is a function of this file run in a child
as `python tests/test_reliability.py CASE`; it ends by printing DONE. Nothing
here imports the native module in the test process itself.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import pathlib
import sys

import pytest

from tests.children import run_together
from tests.lines import IMPORTS, LINE
from tests.tracebacks import FILE, INIT, last_entry

HERE = pathlib.Path(__file__).resolve()
NAME = "tavrin_strength._tavrin_formula"
LIBRARIES = list(IMPORTS)  # in the order the load imports them
ALIASES = {"numpy": "np", "pandas": "pd", "vectorbt": "vbt", "pandas_ta": "ta"}
REFUSED = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")

LOADS = {}


def load_case(fn, name=None):
    LOADS[name or fn.__name__] = fn
    return fn


# --- in the child -------------------------------------------------------------


def _loaded_libraries():
    return [lib for lib in LIBRARIES if lib in sys.modules]


def _check_a_call_works():
    """The module answers as the plain reading does, in this process, and has
    every library bound under its alias."""
    from tests.bars import assert_frames_identical, make_bars
    from tavrin_strength._reference import compute_strength

    module = importlib.import_module(NAME)
    assert all(vars(module)[ALIASES[lib]] is sys.modules[lib] for lib in LIBRARIES)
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


def _load_without(hidden):
    """A load with `hidden` not installed: it fails at that library's import,
    after the libraries before it were imported, and leaves no module."""
    import tavrin_strength  # noqa: F401 - the package itself imports no library

    assert _loaded_libraries() == []
    finders = sys.meta_path[:]
    sys.meta_path[:] = [Hiding(hidden, finders)]
    try:
        importlib.import_module(NAME)
    except ModuleNotFoundError as e:
        assert type(e) is ModuleNotFoundError and e.name == hidden, e
        assert str(e) == f"No module named '{hidden}'", e
        assert last_entry(e) == (FILE, INIT, IMPORTS[hidden]), last_entry(e)
    else:
        raise AssertionError(f"the module loaded without {hidden}")
    finally:
        sys.meta_path[:] = finders
    assert _loaded_libraries() == LIBRARIES[:LIBRARIES.index(hidden)]
    assert NAME not in sys.modules


def _retry_after_missing(library):
    def run():
        _load_without(library)
        _check_a_call_works()

    load_case(run, f"retry_after_{library}_was_missing")


for _library in LIBRARIES:
    _retry_after_missing(_library)


@load_case
def retry_after_vectorbt_was_blocked():
    """None in sys.modules is the import system's way of blocking an import;
    the load fails as a plain import would, instead of binding None."""
    sys.modules["vectorbt"] = None
    try:
        importlib.import_module(NAME)
    except ModuleNotFoundError as e:
        assert type(e) is ModuleNotFoundError and e.name == "vectorbt", e
        assert last_entry(e)[1:] == (INIT, IMPORTS["vectorbt"]), last_entry(e)
    else:
        raise AssertionError("the module loaded with vectorbt blocked")
    del sys.modules["vectorbt"]
    assert NAME not in sys.modules
    _check_a_call_works()


@load_case
def retry_after_a_library_raised_while_loading():
    import importlib.abc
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


@load_case
def reimport_gives_the_loaded_module():
    """A 3.13 runtime loads the module without a version warning; a re-import,
    from the module table or by reload, gives the same module and function."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = importlib.import_module(NAME)
    version = [str(w.message) for w in caught if str(w.message).startswith("compile time Python version")]
    assert version == [], version
    assert _check_a_call_works() is first
    function = first._compute_strength
    before = dict(vars(first))
    del sys.modules[NAME]
    second = importlib.import_module(NAME)
    assert second is first and second._compute_strength is function
    after = vars(second)
    assert list(after) == list(before)
    # the import system writes __spec__ anew; the module's own entries stay
    assert all(after[k] is v for k, v in before.items() if k != "__spec__")
    assert sys.modules[NAME] is first
    assert importlib.reload(first) is first and first._compute_strength is function
    _check_a_call_works()


def _refused_in_second_interpreters():
    """Each kind of second interpreter is refused the module, twice alike."""
    import _interpreters

    for config in ("legacy", "isolated"):
        interp = _interpreters.create(config)
        try:
            for _ in range(2):
                failure = _interpreters.exec(interp, f"import {NAME}")
                assert failure is not None and failure.type.__name__ == "ImportError", failure
                if config == "legacy":
                    assert failure.msg == REFUSED, failure.msg
        finally:
            _interpreters.destroy(interp)


@load_case
def second_interpreter_refused():
    module = _check_a_call_works()
    _refused_in_second_interpreters()
    try:
        import _testcapi
    except ImportError:
        pass
    else:
        assert _testcapi.run_in_subinterp(f"import {NAME}") != 0
    assert importlib.import_module(NAME) is module
    _check_a_call_works()


@load_case
def second_interpreter_refused_after_a_failed_load():
    _load_without("numpy")
    _refused_in_second_interpreters()
    _check_a_call_works()



def child(name):
    LOADS[name]()
    print("DONE", flush=True)


# --- the tests ----------------------------------------------------------------

pytestmark = pytest.mark.xdist_group("children")  # see children.py


@pytest.fixture(scope="module")
def children():
    """Every case's child, all started at once."""
    return run_together({name: [str(HERE), name] for name in LOADS}, timeout=600)


HAS_INTERPRETERS = importlib.util.find_spec("_interpreters") is not None
NEEDS_INTERPRETERS = {"second_interpreter_refused", "second_interpreter_refused_after_a_failed_load"}


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=pytest.mark.skipif(not HAS_INTERPRETERS, reason="no _interpreters"))
    if n in NEEDS_INTERPRETERS else n
    for n in LOADS
])
def test_loading(name, children):
    run = children[name]
    assert run.returncode == 0 and run.stdout.strip().endswith("DONE"), run.report()


@pytest.mark.skipif("TAVRIN_EXPECT_MODULE_DIR" not in os.environ,
                    reason="only when a particular build is asked for (tools/test-asan.sh)")
def test_the_build_asked_for_is_the_one_imported(native):
    where = pathlib.Path(native.__file__).resolve().parent
    assert where == pathlib.Path(os.environ["TAVRIN_EXPECT_MODULE_DIR"]).resolve(), native.__file__


if __name__ == "__main__":
    child(sys.argv[1])
