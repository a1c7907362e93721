"""Technical-strength indicator for pandas price bars.

The computation lives in the native module ``tavrin_strength._tavrin_formula``;
it is imported on first use so that importing the package stays cheap.
"""

from __future__ import annotations

__all__ = ["compute_strength"]
__version__ = "0.1.0"


def compute_strength(df, signal_window=60):
    """Return ``Date``, ``Close``, ``Technical_Strength`` and
    ``Technical_Strength_Signal`` for the price table ``df``."""
    from tavrin_strength._tavrin_formula import _compute_strength

    return _compute_strength(df, signal_window)
