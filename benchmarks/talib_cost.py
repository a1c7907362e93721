"""The whole call with each TA-Lib release installed beside the one without.

With TA-Lib importable, pandas_ta's supertrend takes its ATR from TA-Lib; the
module then calls that talib.ATR and walks the bands natively, once its probe
has shown (at the first call on that path) that the release's ATR is the one
the walk was proven on. Each figure is the module's whole call against the
plain reading (tavrin_strength._reference) in one environment, interleaved,
the median of each module sample over the plain sample taken right after it:

* without TA-Lib: this interpreter (the locked stack, .venv);
* with TA-Lib: each of .venv-talib (the pinned release, requirements/talib.txt)
  and .venv-talib-newest (the newest on the registry,
  requirements/talib-newest.txt), built by `make test-talib`; one that is not
  there is skipped.

Also the probe itself, which a process pays once: the median of its runs.

    .venv/bin/python benchmarks/talib_cost.py
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TALIB_VENVS = (".venv-talib", ".venv-talib-newest")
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


def probe_time(runs=15):
    import talib
    from tavrin_strength.computing.native import internals
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        assert internals.talib_probe(talib.ATR) is True
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


native._compute_strength(bars(400))  # vectorbt's kernels compiled
sizes = json.loads(sys.argv[1])
talib = bool(pandas_ta.Imports["talib"])
print(json.dumps({"talib": talib,
                  "release": __import__("talib").__version__ if talib else None,
                  "probe": probe_time() if talib else None,
                  "sizes": {rows: measure(int(rows), runs) for rows, runs in sizes.items()}}))
"""


def _run(python: Path | str) -> dict:
    out = subprocess.run([str(python), "-c", _TIMER, json.dumps(SIZES)], capture_output=True,
                         text=True, check=True, cwd=ROOT)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    got["sizes"] = {int(k): v for k, v in got["sizes"].items()}
    return got


def measure() -> dict:
    """Figures without TA-Lib (this interpreter) and with each release (None
    for an environment that is not there)."""
    without = _run(sys.executable)
    assert not without["talib"], "this interpreter has TA-Lib: run it from the locked .venv"
    releases = {}
    for venv in TALIB_VENVS:
        python = ROOT / venv / "bin" / "python"
        got = _run(python) if python.exists() else None
        assert got is None or got["talib"], f"{venv} has no TA-Lib"
        releases[venv] = got
    return {"without": without, "with": releases}


def _time(t: float) -> str:
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def _environments(results: dict):
    yield "without TA-Lib", "without", results["without"]
    for venv, r in results["with"].items():
        yield (f"with TA-Lib {r['release']}" if r else f"with TA-Lib ({venv})"), venv, r


def table(results: dict) -> list[str]:
    rows = ["| environment | rows | module | plain reading | ratio |", "|---|---:|---:|---:|---:|"]
    for label, venv, r in _environments(results):
        if r is None:
            rows.append(f"| {label} | - | not measured (no {venv}: make test-talib builds it) | | |")
            continue
        for n, f in r["sizes"].items():
            rows.append(f"| {label} | {n:,} | {_time(f['module'])} | {_time(f['plain'])} | {f['ratio']:.4f} |")
    rows.append("")
    for label, venv, r in _environments(results):
        if r is not None and r["probe"] is not None:
            rows.append(f"- the probe of TA-Lib's ATR, once a process, {label}: {r['probe'] * 1e3:.2f} ms")
    return rows


def targets(results: dict) -> list[str]:
    out = []
    for label, venv, r in _environments(results):
        for n, limit in TARGETS.items():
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
