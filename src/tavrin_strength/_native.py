"""The package's internal native module, tavrin_strength._internals.

It is compiled into the same shared object as _tavrin_formula, whose loaded
state it uses, and is loaded from that file under its own name, as the import
system allows for several modules in one extension file.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType

from . import _tavrin_formula

_NAME = "tavrin_strength._internals"


def _load() -> ModuleType:
    if _NAME in sys.modules:
        return sys.modules[_NAME]
    loader = importlib.machinery.ExtensionFileLoader(_NAME, _tavrin_formula.__file__)
    spec = importlib.util.spec_from_file_location(_NAME, _tavrin_formula.__file__, loader=loader)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[_NAME] = module
    spec.loader.exec_module(module)
    return module


internals = _load()
