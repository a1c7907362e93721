"""The fixed cost of one call on a small table, against building its result.

At 300 rows the arithmetic is tens of microseconds; what a call costs beyond
it is table work. Timed side by side, interleaved, medians:

* build: ``pd.DataFrame`` of the four result arrays on the table's index, the
  least any call returning that frame must spend;
* native: ``_compute_strength`` alone;
* public: ``compute_strength`` (the public layer's checks and conversions,
  then the native call);
* unloaded: the same two in a process where vectorbt was never imported, so
  that the public layer computes without loading the module.

    .venv/bin/python benchmarks/fixed_cost.py
"""

from __future__ import annotations

import json
import math
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ROWS = 300
TARGET = 5.0  # compute_strength at 300 rows, in builds of its result

_TIMER = r"""
import gc, json, math, statistics, sys, time
import numpy as np
import pandas as pd


def bars(n):
    rng = np.random.default_rng(20240611)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    return pd.DataFrame({"Date": pd.date_range("2020-01-01", periods=n, freq="D"),
                         "Open": close, "High": close + spread, "Low": close - spread,
                         "Close": close})


def timed(calls, runs, min_sample=0.05):
    number = {}
    for name, f in calls.items():
        t0 = time.perf_counter()
        f()
        number[name] = max(1, math.ceil(min_sample / max(time.perf_counter() - t0, 1e-9)))
    samples = {name: [] for name in calls}
    for _ in range(runs):
        for name, f in calls.items():
            gc.collect()
            t0 = time.perf_counter()
            for _ in range(number[name]):
                f()
            samples[name].append((time.perf_counter() - t0) / number[name])
    return samples


def measure(rows, runs, loaded):
    import pandas_ta  # noqa: F401 - copy-on-write on, as in every real call
    import tavrin_strength as ts
    df = bars(rows)
    result = ts.compute_strength(df)
    arrays = {name: result[name].to_numpy() for name in result.columns}
    calls = {"build": lambda: pd.DataFrame(arrays, index=df.index),
             "public": lambda: ts.compute_strength(df)}
    if loaded:
        import tavrin_strength._tavrin_formula as native
        calls["native"] = lambda: native._compute_strength(df)
    else:
        from tavrin_strength.computing.native import internals
        assert internals.compute_unloaded(df, 60) is not None
        calls["native"] = lambda: internals.compute_unloaded(df, 60)
    samples = timed(calls, runs)
    out = {name: statistics.median(s) for name, s in samples.items()}
    for name in ("native", "public"):
        out[name + " ratio"] = statistics.median(a / b for a, b in zip(samples[name], samples["build"]))
    out["vectorbt imported"] = "vectorbt" in sys.modules
    return out


print(json.dumps(measure(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "loaded")))
"""


def _run(rows: int, runs: int, loaded: bool) -> dict:
    out = subprocess.run([sys.executable, "-c", _TIMER, str(rows), str(runs), "loaded" if loaded else "unloaded"],
                         capture_output=True, text=True, check=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(rows: int = ROWS, runs: int = 9) -> dict:
    """Medians for the module loaded (vectorbt imported first) and unloaded."""
    return {"loaded": _run(rows, runs, True), "unloaded": _run(rows, runs, False), "rows": rows}


def _us(t: float) -> str:
    return f"{t * 1e6:.0f} µs"


def table(results: dict) -> list[str]:
    rows = [
        "| process | build the result frame | native call | ratio | compute_strength | ratio |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for key, label in (("loaded", "module loaded (vectorbt imported)"),
                       ("unloaded", "vectorbt never imported (no module)")):
        r = results[key]
        rows.append(f"| {label} | {_us(r['build'])} | {_us(r['native'])} | {r['native ratio']:.2f} "
                    f"| {_us(r['public'])} | {r['public ratio']:.2f} |")
    return rows


def targets(results: dict) -> list[str]:
    out = []
    for key in ("loaded", "unloaded"):
        value = results[key]["public ratio"]
        verdict = "met" if value <= TARGET else "NOT met"
        out.append(f"- compute_strength at {results['rows']} rows, {key}: {value:.2f} builds of its "
                   f"result (target <= {TARGET:g}) {verdict}")
    return out


if __name__ == "__main__":
    got = measure()
    print("\n".join(table(got) + [""] + targets(got)))
