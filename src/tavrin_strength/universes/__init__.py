"""Computing many symbols in one call: compute_many and what it needs."""

from tavrin_strength.universes.api import SymbolError, compute_many

__all__ = ["SymbolError", "compute_many"]
