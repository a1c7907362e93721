"""A first call in a fresh process: from the first import to the first result.

Each sample is a new interpreter that imports the package (or the plain
reading), builds 5,000 daily bars and computes them once. vectorbt compiles
its numba kernels on first use and caches them in NUMBA_CACHE_DIR: "cache
empty" runs each sample against a new, empty cache folder; "cache full" runs
against one that a first sample has filled.

The same for integer prices (cents): ``compute_strength``, which computes
them as float64 so that the native kernels serve them, against the module
on the integer columns themselves, where the kernels stand aside and the
libraries' numba kernels compile for int64 on an empty cache.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile

_CHILD = r"""
import time
t0 = time.perf_counter()
import numpy as np
import pandas as pd
who = {who!r}
if who == "plain":
    from tavrin_strength._reference import compute_strength
elif who == "public":
    from tavrin_strength import compute_strength
else:
    from tavrin_strength._tavrin_formula import _compute_strength as compute_strength
rng = np.random.default_rng(7)
close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, 5000))
spread = np.abs(rng.normal(0.0, 0.8, 5000))
bars = pd.DataFrame({{"Date": pd.date_range("2000-01-03", periods=5000, freq="B"), "Open": close,
                     "High": close + spread, "Low": close - spread, "Close": close}})
if {integers}:
    bars = bars.astype({{"Open": float, "High": float, "Low": float, "Close": float}})
    for name in ("Open", "High", "Low", "Close"):
        bars[name] = np.rint(bars[name] * 100).astype(np.int64)
compute_strength(bars)
print(time.perf_counter() - t0)
"""


# (label, what the child imports, integer prices)
SUBJECTS = (("module", "module", False), ("plain", "plain", False),
            ("public on integers", "public", True), ("module on integers", "module", True))


def _sample(who: str, integers: bool, cache_dir: str) -> float:
    env = dict(os.environ, NUMBA_CACHE_DIR=cache_dir)
    out = subprocess.run([sys.executable, "-c", _CHILD.format(who=who, integers=integers)], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def measure(runs: int = 3) -> dict:
    """Median seconds for (label, cache), label from SUBJECTS, cache in empty/full."""
    results = {}
    for label, who, integers in SUBJECTS:
        empty = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as cache:
                empty.append(_sample(who, integers, cache))
        with tempfile.TemporaryDirectory() as cache:
            _sample(who, integers, cache)
            full = [_sample(who, integers, cache) for _ in range(runs)]
        results[(label, "empty")] = statistics.median(empty)
        results[(label, "full")] = statistics.median(full)
    return results


def table(results: dict) -> list[str]:
    rows = ["| numba cache | module | plain reading | ratio |", "|---|---:|---:|---:|"]
    for cache in ("empty", "full"):
        m, p = results[("module", cache)], results[("plain", cache)]
        rows.append(f"| {cache} | {m:.2f} s | {p:.2f} s | {m / p:.3f} |")
    rows += ["", "Integer prices (cents, int64):", "",
             "| numba cache | compute_strength | module on the integer columns | ratio |", "|---|---:|---:|---:|"]
    for cache in ("empty", "full"):
        m, p = results[("public on integers", cache)], results[("module on integers", cache)]
        rows.append(f"| {cache} | {m:.2f} s | {p:.2f} s | {m / p:.3f} |")
    return rows


if __name__ == "__main__":
    print("\n".join(table(measure())))
