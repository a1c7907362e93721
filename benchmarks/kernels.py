"""Time of one call of each native kernel (and of its domain predicate)
against the library call it replaces, on one table of random-walk bars
(100,000 rows unless given). A script, not a test:

    .venv/bin/python benchmarks/kernels.py [rows]

The kernel/library pairs and the bars come from the kernel tests' own tables.
"""

from __future__ import annotations

import pathlib
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the tests package

import numpy as np  # noqa: E402

from tests.kernels.indicators import MODULE_CALLS  # noqa: E402
from tests.kernels.kernel_tables import base_bars  # noqa: E402


def best_of(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    h, l, c = base_bars(np.random.default_rng(1), rows)
    print(f"{rows} rows; time per call, best of several runs")
    print(f"{'call':24} {'kernel':>11} {'predicate':>11} {'library':>11} {'ratio':>8}")
    for indicator, params in MODULE_CALLS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            indicator.library(h, l, c, *params)  # compile / warm up
        slow = indicator.name == "supertrend"
        native = best_of(lambda: indicator.native(h, l, c, *params), 20)
        predicate = best_of(lambda: indicator.in_domain(h, l, c, *params), 20)
        library = best_of(lambda: indicator.library(h, l, c, *params), 1 if slow else 5)
        label = f"{indicator.name}{params}".replace(" ", "")
        print(
            f"{label:24} {native * 1e6:9.1f}us {predicate * 1e6:9.1f}us "
            f"{library * 1e6:9.0f}us {library / (native + predicate):7.0f}x"
        )


if __name__ == "__main__":
    main()
