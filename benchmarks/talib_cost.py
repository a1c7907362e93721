"""The whole call with TA-Lib installed beside the one without.

With TA-Lib importable, pandas_ta's supertrend takes its ATR from TA-Lib; the
module then calls that talib.ATR and walks the bands natively. Each figure is
the module's whole call against the plain reading (tavrin_strength._reference)
in one environment, interleaved, the median of each module sample over the
plain sample taken right after it:

* without TA-Lib: this interpreter (the locked stack, .venv);
* with TA-Lib: .venv-talib (the lock plus requirements/talib.txt, built by
  `make test-talib`), skipped when it is not there.

    .venv/bin/python benchmarks/talib_cost.py
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TALIB_PYTHON = ROOT / ".venv-talib" / "bin" / "python"
SIZES = {300: 7, 100_000: 3}  # rows -> interleaved runs (the plain reading takes seconds at 1e5)
TARGETS = {300: 0.15, 100_000: 0.02}

_TIMER = r"""
import gc, json, math, statistics, sys, time
import numpy as np
import pandas as pd
import pandas_ta
import tavrin_strength._tavrin_formula as native
from tavrin_strength._reference import compute_strength as plain


def bars(n):
    rng = np.random.default_rng(20240611)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    return pd.DataFrame({"Date": pd.date_range("2020-01-01", periods=n, freq="min"),
                         "Open": close + rng.normal(0.0, 0.3, n), "High": close + spread,
                         "Low": close - spread, "Close": close})


def measure(rows, runs, min_sample=0.1):
    df = bars(rows)
    calls = {"module": lambda: native._compute_strength(df), "plain": lambda: plain(df)}
    assert calls["module"]().equals(calls["plain"]())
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
    out = {name: statistics.median(s) for name, s in samples.items()}
    out["ratio"] = statistics.median(m / p for m, p in zip(samples["module"], samples["plain"]))
    return out


native._compute_strength(bars(400))  # vectorbt's kernels compiled
sizes = json.loads(sys.argv[1])
print(json.dumps({"talib": bool(pandas_ta.Imports["talib"]),
                  "sizes": {rows: measure(int(rows), runs) for rows, runs in sizes.items()}}))
"""


def _run(python: Path | str) -> dict:
    out = subprocess.run([str(python), "-c", _TIMER, json.dumps(SIZES)], capture_output=True,
                         text=True, check=True, cwd=ROOT)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    got["sizes"] = {int(k): v for k, v in got["sizes"].items()}
    return got


def measure() -> dict:
    """Figures without TA-Lib (this interpreter) and with it (None when .venv-talib is absent)."""
    without = _run(sys.executable)
    assert not without["talib"], "this interpreter has TA-Lib: run it from the locked .venv"
    with_talib = _run(TALIB_PYTHON) if TALIB_PYTHON.exists() else None
    assert with_talib is None or with_talib["talib"], ".venv-talib has no TA-Lib"
    return {"without": without, "with": with_talib}


def _time(t: float) -> str:
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def table(results: dict) -> list[str]:
    rows = ["| environment | rows | module | plain reading | ratio |", "|---|---:|---:|---:|---:|"]
    for key, label in (("without", "without TA-Lib"), ("with", "with TA-Lib 0.8.3")):
        r = results[key]
        if r is None:
            rows.append(f"| {label} | - | not measured (no .venv-talib: make test-talib builds it) | | |")
            continue
        for n, f in r["sizes"].items():
            rows.append(f"| {label} | {n:,} | {_time(f['module'])} | {_time(f['plain'])} | {f['ratio']:.4f} |")
    return rows


def targets(results: dict) -> list[str]:
    out = []
    for key, label in (("without", "without TA-Lib"), ("with", "with TA-Lib")):
        for n, limit in TARGETS.items():
            r = results[key]
            if r is None:
                out.append(f"- whole call ratio at {n:,} rows, {label}: not measured")
                continue
            value = r["sizes"][n]["ratio"]
            out.append(f"- whole call ratio at {n:,} rows, {label}: {value:.4f} (target <= {limit}) "
                       f"{'met' if value <= limit else 'NOT met'}")
    return out


if __name__ == "__main__":
    got = measure()
    print("\n".join(table(got) + [""] + targets(got)))
