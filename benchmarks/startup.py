"""The command's whole run on a 5,000-bar CSV against starting Python with
pandas and pandas_ta.

Paired runs, A B A B ...: `tavrin-strength bars.csv -o out.csv`, then
`python -c "import pandas, pandas_ta"`; the figure is the median of the
ratios of each pair, so that a drift in the machine's speed cancels. Also the
first run on integer prices with an empty numba cache (a compile wait shows
as seconds there), beside the same on float prices.

    .venv/bin/python benchmarks/startup.py
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

BARS = 5000
TARGET = 1.6
COMMAND = Path(sys.executable).with_name("tavrin-strength")


def write_bars(path: Path, integer: bool = False) -> None:
    rng = np.random.default_rng(5)
    close = 1000.0 + np.cumsum(rng.normal(0.0, 5.0, BARS))
    spread = np.abs(rng.normal(0.0, 4.0, BARS))
    prices = {"Open": close, "High": close + spread, "Low": close - spread, "Close": close}
    if integer:
        prices = {k: np.rint(v).astype(np.int64) for k, v in prices.items()}
    pd.DataFrame({"Date": pd.date_range("2000-01-03", periods=BARS, freq="B"), **prices}).to_csv(
        path, index=False)


def _wall(argv: list[str], env: dict | None = None) -> float:
    t0 = time.perf_counter()
    subprocess.run(argv, check=True, capture_output=True, env=env)
    return time.perf_counter() - t0


def measure(runs: int = 7) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        bars, whole = folder / "bars.csv", folder / "int.csv"
        write_bars(bars)
        write_bars(whole, integer=True)
        command = [str(COMMAND), str(bars), "-o", str(folder / "out.csv")]
        imports = [sys.executable, "-c", "import pandas, pandas_ta"]
        _wall(command), _wall(imports)  # warm the file cache
        a, b = [], []
        for _ in range(runs):
            a.append(_wall(command))
            b.append(_wall(imports))
        first = {}
        for label, path in (("float", bars), ("integer", whole)):
            samples = []
            for _ in range(3):
                with tempfile.TemporaryDirectory() as cache:
                    env = dict(os.environ, NUMBA_CACHE_DIR=cache)
                    samples.append(_wall([str(COMMAND), str(path), "-o", str(folder / "o.csv")], env))
            first[label] = statistics.median(samples)
    return {"command": statistics.median(a), "imports": statistics.median(b),
            "ratio": statistics.median(x / y for x, y in zip(a, b)), "runs": runs, "first": first}


def table(r: dict) -> list[str]:
    return [
        f"| what | whole process (median of {r['runs']}) |",
        "|---|---:|",
        f"| `tavrin-strength bars.csv -o out.csv` ({BARS:,} bars) | {r['command']:.2f} s |",
        f"| `python -c \"import pandas, pandas_ta\"` | {r['imports']:.2f} s |",
        f"| ratio, pair by pair | {r['ratio']:.2f} |",
        f"| first run, empty numba cache, float prices | {r['first']['float']:.2f} s |",
        f"| first run, empty numba cache, integer prices | {r['first']['integer']:.2f} s |",
    ]


def targets(r: dict) -> list[str]:
    verdict = "met" if r["ratio"] <= TARGET else "NOT met"
    wait = r["first"]["integer"] - r["first"]["float"]
    return [
        f"- tavrin-strength on a {BARS:,}-bar CSV: {r['ratio']:.2f}x starting python with pandas and "
        f"pandas_ta (target <= {TARGET:g}) {verdict}",
        f"- first run on integer prices, empty numba cache: {wait:+.2f} s beside float prices "
        f"({'no compile wait' if wait < 1.0 else 'a compile wait'})",
    ]


if __name__ == "__main__":
    got = measure()
    print("\n".join(table(got) + [""] + targets(got)))
