"""Shared fixtures: generated price bars and the loaded native module
(the helpers themselves live in tests/bars.py)."""

from __future__ import annotations

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))  # for the benchmark's own modules (test_bench_smoke)

# vectorbt compiles its kernels with numba's on-disk cache; pytest-xdist
# workers compiling one kernel for a new type at the same moment (a fresh
# environment, integer prices) can read each other's half-written cache and
# fail with a numba TypingError. Each worker keeps a cache of its own, unless
# the caller chose one.
_WORKER = os.environ.get("PYTEST_XDIST_WORKER")
if _WORKER and "NUMBA_CACHE_DIR" not in os.environ:
    os.environ["NUMBA_CACHE_DIR"] = str(ROOT / "build" / "numba-cache" / _WORKER)

from tests.bars import make_bars  # noqa: E402


@pytest.fixture(scope="session")
def native():
    import tavrin_strength._tavrin_formula as module

    return module


@pytest.fixture
def bars():
    return make_bars


@pytest.fixture(autouse=True)
def _module_namespace_restored():
    """Tests bind and delete names in the native module's namespace; put it back
    as it was, order included, so that no test sees another's changes."""
    module = sys.modules.get("tavrin_strength._tavrin_formula")
    saved = dict(vars(module)) if module is not None else None
    yield
    if saved is not None and list(vars(module).items()) != list(saved.items()):
        namespace = vars(module)
        namespace.clear()
        namespace.update(saved)
