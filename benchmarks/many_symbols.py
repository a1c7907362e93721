"""compute_many over a universe: 500 symbols of 5,000 daily bars each.

Timed as a whole (process pool start-up included), once on the native
kernels and once with every indicator statement sent to its library (the
module's namespace in each worker rebinds `vbt` and `ta` to thin wrappers
around the genuine callables), which is how the module computed before the
kernels.
"""

from __future__ import annotations

import concurrent.futures
import time

import numpy as np
import pandas as pd

SYMBOLS = 500
BARS = 5000


def universe(symbols: int = SYMBOLS, bars: int = BARS) -> dict[str, pd.DataFrame]:
    rng = np.random.default_rng(11)
    dates = pd.date_range("2000-01-03", periods=bars, freq="B")
    out = {}
    for i in range(symbols):
        close = 50.0 + np.cumsum(rng.normal(0.0, 1.0, bars)) + 200.0
        spread = np.abs(rng.normal(0.0, 0.8, bars))
        out[f"S{i:04d}"] = pd.DataFrame({"Date": dates, "Open": close, "High": close + spread,
                                         "Low": close - spread, "Close": close})
    return out


def _library_path_worker() -> None:
    import tavrin_strength._tavrin_formula as module
    from tavrin_strength._reference import through_libraries

    through_libraries(module)


def measure(symbols: int = SYMBOLS, bars: int = BARS, workers: int | None = None) -> dict:
    from tavrin_strength import compute_many

    data = universe(symbols, bars)
    results = {}
    for label, init in (("native kernels", None), ("libraries", _library_path_worker)):
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers, initializer=init) as pool:
            t0 = time.perf_counter()
            compute_many(data, executor=pool)
            results[label] = time.perf_counter() - t0
    return results


def table(results: dict) -> list[str]:
    native, libraries = results["native kernels"], results["libraries"]
    return ["| indicators from | wall time | per symbol |", "|---|---:|---:|",
            f"| the libraries (as before the kernels) | {libraries:.1f} s | {libraries / SYMBOLS * 1e3:.0f} ms |",
            f"| the native kernels | {native:.2f} s | {native / SYMBOLS * 1e3:.1f} ms |"]


if __name__ == "__main__":
    print("\n".join(table(measure())))
