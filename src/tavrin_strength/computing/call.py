"""The one call from the public layer into the native code.

While vectorbt is not imported, a table the native kernels serve is computed
without loading the module ``tavrin_strength._tavrin_formula``, whose load
imports vectorbt (about two and a half seconds, most of a short command's
run): the same shared object computes it through ``_internals``, after asking
the same libraries' home as the module whether the kernels would stand in for
every indicator. Every other table, and every call once vectorbt is imported
(by the module or by anyone), goes to the module. pandas_ta is imported
either way: its import turns pandas' copy-on-write on, as loading the module
does, so the result and the process afterwards are as with the module.
"""

from __future__ import annotations

import sys
from typing import Any


def compute(frame: Any, window: int, components: bool | str = False) -> Any:
    """``_compute_strength(frame, window)``; with ``components``, the internal
    module's ``compute_components`` (``"terms"``: ``compute_terms``), which
    needs the module."""
    if not components and "vectorbt" not in sys.modules:
        import pandas_ta  # noqa: F401 - see the module docstring

        from tavrin_strength.computing.native import internals

        result = internals.compute_unloaded(frame, window)
        if result is not None:
            return result
    from tavrin_strength import _tavrin_formula

    if components:
        from tavrin_strength.computing.native import internals

        if components == "terms":
            return internals.compute_terms(frame, window)
        return internals.compute_components(frame, window)
    return _tavrin_formula._compute_strength(frame, window)
