"""The package's internal native module, tavrin_strength._internals.

It is compiled into the same shared object as _tavrin_formula and is loaded
from that file under its own name, as the import system allows for several
modules in one extension file. Loading it does not load _tavrin_formula (and
so does not import vectorbt): the file is found through the import system's
spec for that module, which names the file without running it.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType

_NAME = "tavrin_strength._internals"
_FORMULA = "tavrin_strength._tavrin_formula"


def _load() -> ModuleType:
    if _NAME in sys.modules:
        return sys.modules[_NAME]
    formula = importlib.util.find_spec(_FORMULA)
    assert formula is not None and formula.origin is not None
    loader = importlib.machinery.ExtensionFileLoader(_NAME, formula.origin)
    spec = importlib.util.spec_from_file_location(_NAME, formula.origin, loader=loader)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[_NAME] = module
    spec.loader.exec_module(module)
    return module


internals = _load()
