"""compute_many against a plain loop of compute_strength, at several universe
sizes (symbols x bars), with the defaults a user gets; the loop builds the
same mapping of results.

Measured in a fresh interpreter that imports only what a user's script
would (bench.py itself has vectorbt loaded, which sends every call to the
module), calling `compute_many(frames)` with no arguments. The sizes run in
order in that one process (the first call of each size shown apart). Each size: loop and
compute_many interleaved, the ratio is the median of compute_many / the loop
taken just before it (at least 25 pairs for the sizes of a few milliseconds).

First calls, as a screen script makes them: a fresh interpreter that builds
the universe, then imports the package and makes one `compute_many(frames)`
(or `long=True`) call, against another fresh interpreter that makes the loop,
each timed from the import to the end of the call (both pay the libraries'
imports there), medians of 3 pairs; then 3 later calls in the same process,
and the child processes the call has left running.

Also, once, 500 x 5,000 on a ProcessPoolExecutor given as `executor=` whose
workers send every indicator statement to its library (the module's
namespace in each worker rebinds `vbt` and `ta` to thin wrappers around the
genuine callables), which is how the module computed before the kernels.

    .venv/bin/python benchmarks/many_symbols.py [--runs 5] [--libraries] [--first-only]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIZES = ((10, 300), (100, 5000), (500, 5000), (5000, 300))
# The first calls: each size with default arguments, and long=True.
FIRST = ((10, 300, False), (5000, 300, False), (100, 5000, False), (500, 5000, False), (5000, 300, True))
FIRST_TARGETS = {(500, 5000, False): 0.35, (100, 5000, False): 0.5, (10, 300, False): 1.0, (5000, 300, False): 1.0,
                 (5000, 300, True): 0.3}
FIRST_PAIRS = 3
# The universes whose call's peak memory is measured: the working set beyond
# the results should not grow with the universe.
MEMORY = ((100, 5000, False), (500, 5000, False), (5000, 300, False), (5000, 300, True))
WORKING_SET_BOUND = 16 * 2**20
# The target size for the ratio against the loop on 8 cores or more.
BIG = (500, 5000)
BIG_TARGET = 0.35
MIN_CORES = 8
# Sizes below this many bars in all take at least SHORT_RUNS pairs.
SHORT_WORK = 100_000
SHORT_RUNS = 25


def universe(symbols: int, bars: int) -> dict:
    import numpy as np
    import pandas as pd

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


def _child(runs: int, libraries: bool) -> dict:
    """The measurements, in this (fresh) process."""
    from tavrin_strength import compute_many, compute_strength

    out: dict = {"cores": os.process_cpu_count(), "sizes": []}
    for symbols, bars in SIZES:
        data = universe(symbols, bars)
        t0 = time.perf_counter()
        compute_many(data)
        first = time.perf_counter() - t0
        loops, manys, ratios = [], [], []
        # A size whose loop takes a few milliseconds gets more pairs: one
        # pair of such samples moves with whatever else the machine does.
        for _ in range(runs if symbols * bars >= SHORT_WORK else max(runs, SHORT_RUNS)):
            # The loop keeps its results, as compute_many returns them: a
            # loop that drops each result reuses its memory for the next,
            # which a caller that wants the results cannot do.
            t0 = time.perf_counter()
            looped = {symbol: compute_strength(frame) for symbol, frame in data.items()}
            loop = time.perf_counter() - t0
            del looped
            t0 = time.perf_counter()
            computed = compute_many(data)
            many = time.perf_counter() - t0
            del computed
            loops.append(loop)
            manys.append(many)
            ratios.append(many / loop)
        out["sizes"].append({"symbols": symbols, "bars": bars, "first": first, "loop": statistics.median(loops),
                             "many": statistics.median(manys), "ratio": statistics.median(ratios)})
    if libraries:
        import concurrent.futures
        import multiprocessing

        data = universe(*BIG)
        context = multiprocessing.get_context("forkserver")
        with concurrent.futures.ProcessPoolExecutor(mp_context=context, initializer=_library_path_worker) as pool:
            t0 = time.perf_counter()
            compute_many(data, executor=pool)
            out["libraries"] = time.perf_counter() - t0
    return out


def _children() -> int:
    """The child processes of this one, running now."""
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            count += len((task / "children").read_text().split())
        except OSError:
            pass
    return count


def _first_child(kind: str, symbols: int, bars: int, long: bool) -> dict:
    """One fresh process: the first call (from the import), later calls."""
    data = universe(symbols, bars)
    # The libraries' import, which the first call of either side would make
    # (pandas_ta's, some 0.17 s here), timed on its own.
    t0 = time.perf_counter()
    import pandas_ta  # noqa: F401

    from tavrin_strength import compute_many, compute_strength

    imports = time.perf_counter() - t0
    t0 = time.perf_counter()

    def call() -> object:
        if kind == "loop":
            return {symbol: compute_strength(frame) for symbol, frame in data.items()}
        return compute_many(data, long=True) if long else compute_many(data)

    call()
    first = time.perf_counter() - t0
    children = _children()
    later = []
    for _ in range(3):
        t0 = time.perf_counter()
        call()
        later.append(time.perf_counter() - t0)
    return {"first": first, "imports": imports, "later": statistics.median(later),
            "children": max(children, _children())}


def _status_kb(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    raise KeyError(key)


def _memory_child(symbols: int, bars: int, long: bool) -> dict:
    """One fresh process: the growth of its peak resident memory during one
    compute_many call, beside the bytes of the inputs and of the results."""
    import ctypes
    import gc

    import pandas as pd

    from tavrin_strength import compute_many

    data = universe(symbols, bars)
    # Code, libraries and the native threads loaded by a small call first.
    compute_many(dict(list(data.items())[:2]), long=long)
    gc.collect()
    before = _status_kb("VmRSS")
    # Resets the peak to the memory resident now (Linux).
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    result = compute_many(data, long=long)
    peak = _status_kb("VmHWM")
    # What the call freed goes back to the system, so that what stays
    # resident is what the results hold.
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    kept = _status_kb("VmRSS")
    frames = [result] if isinstance(result, pd.DataFrame) else list(result.values())
    # Column bytes (a long result's symbols are references to the keys).
    outputs = sum(int(frame.memory_usage(index=True).sum()) for frame in frames)
    inputs = sum(int(frame.memory_usage(index=True).sum()) for frame in data.values())
    return {"symbols": symbols, "bars": bars, "long": long, "growth": (peak - before) * 1024,
            "kept": (kept - before) * 1024, "outputs": outputs, "inputs": inputs}


def _fresh(*args: object) -> dict:
    """This script run with ``args`` in a fresh interpreter: the JSON of its
    last line."""
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), *map(str, args)]
    done = subprocess.run(command, capture_output=True, text=True, cwd=ROOT, check=True)
    result: dict = json.loads(done.stdout.strip().splitlines()[-1])
    return result


def measure_memory() -> list[dict]:
    return [_fresh("--memory-child", symbols, bars, int(long)) for symbols, bars, long in MEMORY]


def memory_table(memory: list[dict]) -> list[str]:
    lines = ["Peak memory of one compute_many call in a fresh process, default arguments, after a two-symbol "
             "call has loaded everything: the growth of the process's peak resident memory during the call, what "
             "is still resident with the results held (the results' frames and columns), and the difference, "
             "the call's working set; the column bytes of the inputs and results beside them.", "",
             "| symbols x bars | inputs (columns) | results (columns) | peak growth | kept with the results "
             "| working set |",
             "|---|---:|---:|---:|---:|---:|"]
    for m in memory:
        name = f"{m['symbols']:,} x {m['bars']:,}" + (" (long=True)" if m["long"] else "")
        lines.append(f"| {name} | {_megabytes(m['inputs'])} | {_megabytes(m['outputs'])} | "
                     f"{_megabytes(m['growth'])} | {_megabytes(m['kept'])} | {_megabytes(m['growth'] - m['kept'])} |")
    return lines


def _megabytes(value: float) -> str:
    return f"{value / 2**20:.1f} MiB"


def measure_first(pairs: int = FIRST_PAIRS) -> list[dict]:
    out = []
    for symbols, bars, long in FIRST:
        runs: dict[str, list[dict]] = {"loop": [], "many": []}
        for _ in range(pairs):
            for kind in ("loop", "many"):
                runs[kind].append(_fresh("--first-child", kind, symbols, bars, int(long)))
        pairs_run = list(zip(runs["many"], runs["loop"], strict=True))
        ratios = [m["first"] / lp["first"] for m, lp in pairs_run]
        with_imports = [(m["first"] + m["imports"]) / (lp["first"] + lp["imports"]) for m, lp in pairs_run]
        out.append({"symbols": symbols, "bars": bars, "long": long,
                    "loop": statistics.median(r["first"] for r in runs["loop"]),
                    "many": statistics.median(r["first"] for r in runs["many"]),
                    "ratio": statistics.median(ratios), "with_imports": statistics.median(with_imports),
                    "imports": statistics.median(r["imports"] for r in runs["many"] + runs["loop"]),
                    "loop_later": statistics.median(r["later"] for r in runs["loop"]),
                    "many_later": statistics.median(r["later"] for r in runs["many"]),
                    "children": max(r["children"] for r in runs["many"])})
    return out


def first_table(first: list[dict], cores: int) -> list[str]:
    lines = [f"First call in a fresh process, default arguments, against a loop of compute_strength in another "
             f"fresh process ({cores} cores; the call itself, pandas_ta imported just before it, medians of "
             f"{FIRST_PAIRS} pairs; the ratio with that import counted on both sides beside it), later calls in "
             "the same processes, and the child processes left running.", "",
             "| symbols x bars | loop, first | compute_many, first | ratio | ratio with the import "
             "| loop, later | compute_many, later | child processes |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for size in first:
        name = f"{size['symbols']:,} x {size['bars']:,}" + (" (long=True)" if size["long"] else "")
        lines.append(f"| {name} | {_seconds(size['loop'])} | {_seconds(size['many'])} | {size['ratio']:.2f} | "
                     f"{size['with_imports']:.2f} | {_seconds(size['loop_later'])} | {_seconds(size['many_later'])} | {size['children']} |")
    lines.append("")
    for size in first:
        target = FIRST_TARGETS[(size["symbols"], size["bars"], size["long"])]
        name = f"{size['symbols']:,} x {size['bars']:,}" + (" long=True" if size["long"] else "")
        verdict = "met" if size["ratio"] <= target else "NOT met"
        lines.append(f"- first call {name} <= {target}x the loop: {verdict} ({size['ratio']:.2f} on {cores} cores)")
    later_ok = all(size["many_later"] <= size["many"] for size in first)
    lines.append(f"- later calls no slower than the first: {'met' if later_ok else 'NOT met'}")
    no_children = all(size["children"] == 0 for size in first)
    lines.append(f"- no child process for tables the kernels serve: {'met' if no_children else 'NOT met'}")
    return lines


def measure(runs: int = 5, libraries: bool = True) -> dict:
    result = _fresh("--child", "--runs", runs, *(["--libraries"] if libraries else []))
    result["first_calls"] = measure_first()
    result["memory"] = measure_memory()
    return result


def _seconds(value: float) -> str:
    return f"{value * 1e3:.0f} ms" if value < 1 else f"{value:.2f} s"


def table(results: dict) -> list[str]:
    cores = results["cores"]
    lines = first_table(results["first_calls"], cores) + [""] if "first_calls" in results else []
    lines += [f"Later calls: default arguments, {cores} cores, the sizes in order in one process (the symbols "
             "the kernels serve computed by one native call on native threads, no worker process).", "",
             "| symbols x bars | loop of compute_strength | compute_many | ratio (median) | first call |",
             "|---|---:|---:|---:|---:|"]
    for size in results["sizes"]:
        lines.append(f"| {size['symbols']:,} x {size['bars']:,} | {_seconds(size['loop'])} | "
                     f"{_seconds(size['many'])} | {size['ratio']:.2f} | {_seconds(size['first'])} |")
    if "memory" in results:
        lines += [""] + memory_table(results["memory"])
    if "libraries" in results:
        symbols, bars = BIG
        lines += ["", f"{symbols} x {bars:,} with every indicator sent to its library (as before the kernels), on "
                  f"a forkserver `ProcessPoolExecutor` given as `executor=`: {_seconds(results['libraries'])}."]
    return lines


def targets(results: dict) -> list[str]:
    cores = results["cores"]
    sizes = results["sizes"]
    lines = [f"- compute_many <= 1.0x the loop at every size: "
             f"{'met' if all(s['ratio'] <= 1.0 for s in sizes) else 'NOT met'} "
             f"({', '.join(f'{s['ratio']:.2f}' for s in sizes)})"]
    big = next(s for s in sizes if (s["symbols"], s["bars"]) == BIG)
    if cores >= MIN_CORES:
        verdict = "met" if big["ratio"] <= BIG_TARGET else "NOT met"
    else:
        verdict = f"not applicable below {MIN_CORES} cores"
    lines.append(f"- {BIG[0]} x {BIG[1]:,} <= {BIG_TARGET}x the loop on {MIN_CORES} cores or more: {verdict} "
                 f"({big['ratio']:.2f} on {cores} cores)")
    if "memory" in results:
        working = [m["growth"] - m["kept"] for m in results["memory"]]
        verdict = "met" if max(working) <= WORKING_SET_BOUND else "NOT met"
        lines.append(f"- peak memory of a call no more than its results plus a working set of at most "
                     f"{_megabytes(WORKING_SET_BOUND)} at every size: {verdict} "
                     f"({', '.join(_megabytes(w) for w in working)})")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--libraries", action="store_true", help="also time the library path at 500 x 5,000")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--first-child", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--memory-only", action="store_true", help="only the peak memory of a call")
    parser.add_argument("--first-only", action="store_true", help="only the first calls in fresh processes")
    args = parser.parse_args()
    if args.first_child:
        kind, symbols, bars, long = args.first_child
        print(json.dumps(_first_child(kind, int(symbols), int(bars), long == "1")))
    elif args.memory_child:
        symbols, bars, long = args.memory_child
        print(json.dumps(_memory_child(int(symbols), int(bars), long == "1")))
    elif args.memory_only:
        print("\n".join(memory_table(measure_memory())))
    elif args.first_only:
        print("\n".join(first_table(measure_first(), os.process_cpu_count() or 1)))
    elif args.child:
        print(json.dumps(_child(args.runs, args.libraries)))
    else:
        measured = measure(args.runs, args.libraries)
        print("\n".join(table(measured) + [""] + targets(measured)))
