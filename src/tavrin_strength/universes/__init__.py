"""Computing many symbols in one call: compute_many and what it needs."""
