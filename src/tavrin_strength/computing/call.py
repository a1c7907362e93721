"""The one call from the public layer into the native code.

A table the kernels may serve without the module (``Prepared.unloaded``:
vectorbt not imported, only the four columns asked for) is computed without
loading the module ``tavrin_strength._tavrin_formula``, whose load imports
vectorbt (most of a short command's run): the same shared object computes
it through ``_internals``, after asking the same libraries' home as the
module whether the kernels would stand in for every indicator. Every other
table goes to the module. pandas_ta is imported either way: its import turns
pandas' copy-on-write on, as loading the module does, so the result and the
process afterwards are as with the module.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


def compute(
    frame: Any,
    window: int,
    components: bool | str = False,
    unloaded: bool | None = None,
    shape: Mapping[str, Any] | None = None,
) -> Any:
    """``_compute_strength(frame, window)``; with ``components``, the internal
    module's ``compute_components`` (``"terms"``: ``compute_terms``), which
    needs the module. ``unloaded``: the prepared table's answer to whether
    the kernels may serve it without the module (None: asked here).
    ``shape``: the internal calls' keyword options that build the result as
    the caller gets it (``shape.options``); without them, the frame the
    native call selects."""
    if unloaded is None:
        from tavrin_strength.preparing.prepared import may_skip_module

        unloaded = may_skip_module(components)
    options = shape or {}
    if unloaded:
        import pandas_ta  # noqa: F401 - see the module docstring

        from tavrin_strength.computing.native import internals

        result = internals.compute_unloaded(frame, window, **options)
        if result is not None:
            return result
    from tavrin_strength import _tavrin_formula

    if components:
        from tavrin_strength.computing.native import internals

        if components == "terms":
            return internals.compute_terms(frame, window, **options)
        return internals.compute_components(frame, window, **options)
    if options:
        from tavrin_strength.computing.native import internals

        return internals.compute_strength(frame, window, **options)
    return _tavrin_formula._compute_strength(frame, window)
