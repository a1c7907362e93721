"""Times the native module against the plain-pandas peer
(tavrin_strength._reference), side by side.

    make bench                              # defaults: 300, 1e4, 1e5, 1e6 rows
    .venv/bin/python benchmarks/bench.py --quick           # smoke check, writes nothing
    .venv/bin/python benchmarks/bench.py --sizes 300,1e5 --runs 9
    .venv/bin/python benchmarks/bench.py --no-whole-1e6    # skip the slow whole call

Two figures per table size, each the median of interleaved runs (module,
peer, module, peer, ...) in one process:

* whole call: the real vectorbt and pandas_ta. pandas_ta's supertrend is a
  Python loop (about 15 s per call at 1e6 rows, two per call), so tables of
  1e6 rows or more get --big-runs runs (default 1) without warm-up, or none
  with --no-whole-1e6.
* own work: both libraries replaced by stand-ins that hand back the real
  outputs precomputed once for the table (benchmarks/standins.py), so what is
  timed is the copy, the averages, the score, the scaling and the selection.
  The stand-ins are bound into the module's namespace for the module and
  passed as vbt=/ta= to the peer.

Ratios are module / peer: the median over runs of each module sample divided
by the peer sample taken right after it.

Also: live streams and the one-pass computation (benchmarks/stream.py;
--no-stream skips it), peak traced memory of one call (tracemalloc, peak minus the baseline at
the start of the call), and a breakdown of the module's own work at the
smallest and largest size. The table goes to stdout and, unless --no-write,
to benchmarks/RESULTS.md, the chart to docs/bench.png.
"""

from __future__ import annotations

import argparse
import cProfile
import datetime
import gc
import math
import os
import pathlib
import platform
import pstats
import statistics
import subprocess
import sys
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas_ta  # noqa: E402
import vectorbt  # noqa: E402

import tavrin_strength._tavrin_formula as native  # noqa: E402
from benchmarks import first_call, fixed_cost, guard_cost, many_symbols, standins, talib_cost  # noqa: E402
from benchmarks import stream as live_streams  # noqa: E402
from benchmarks import startup as command_start  # noqa: E402
from tests import lines  # noqa: E402
from tavrin_strength._reference import compute_strength as peer_compute  # noqa: E402

BIG = 1_000_000  # whole calls at this size and above are the slow ones
DEFAULT_SIZES = (300, 10_000, 100_000, 1_000_000)
QUICK_SIZES = (300, 2_000)
WHOLE_MEMORY_MAX = 1_000_000  # whole-call memory is traced up to this size
RESULTS_MD = ROOT / "benchmarks" / "RESULTS.md"
CHART_PNG = ROOT / "docs" / "bench.png"


# ---------------------------------------------------------------- inputs


def make_bars(n: int, seed: int = 20240611) -> pd.DataFrame:
    """n one-minute bars of a seeded random walk; High/Low around Close."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    return pd.DataFrame(
        {
            "Date": pd.date_range("2020-01-01", periods=n, freq="min"),
            "Open": close + rng.normal(0.0, 0.3, n),
            "High": close + spread,
            "Low": close - spread,
            "Close": close,
        }
    )


class Subjects:
    """The four calls timed for one table."""

    def __init__(self, df: pd.DataFrame, stand: standins.StandIns):
        self.df, self.stand = df, stand

    def module_whole(self):
        return native._compute_strength(self.df)

    def peer_whole(self):
        return peer_compute(self.df)

    def own_bound(self):
        """Context in which module_own sees the stand-ins (the peer needs none)."""
        return standins.bound(native, vbt=self.stand.vbt, ta=self.stand.ta)

    def module_own(self):  # inside own_bound()
        return native._compute_strength(self.df)

    def peer_own(self):
        return peer_compute(self.df, vbt=self.stand.vbt, ta=self.stand.ta)


def warm_up() -> None:
    """Compile vectorbt's numba kernels and touch every path once."""
    df = make_bars(400, seed=1)
    for f in (native._compute_strength, peer_compute):
        f(df)
    s = Subjects(df, standins.precompute(df))
    with s.own_bound():
        s.module_own()
    s.peer_own()


# ---------------------------------------------------------------- timing


def interleaved(calls: dict, runs: int, *, min_sample: float = 0.1, warm: bool = True) -> dict:
    """Median seconds per call for each callable, runs taken in turn.

    Each sample repeats a call enough times to last about min_sample seconds
    (calibrated on the warm-up call), so small tables are not lost in timer
    noise. Without warm-up every sample is a single call.
    """
    number = {}
    for name, f in calls.items():
        if warm:
            t0 = time.perf_counter()
            f()
            once = time.perf_counter() - t0
            number[name] = max(1, math.ceil(min_sample / max(once, 1e-9)))
        else:
            number[name] = 1
    samples = {name: [] for name in calls}
    for _ in range(runs):
        for name, f in calls.items():
            gc.collect()
            n = number[name]
            t0 = time.perf_counter()
            for _ in range(n):
                f()
            samples[name].append((time.perf_counter() - t0) / n)
    out = {name: statistics.median(s) for name, s in samples.items()}
    if "module" in samples and "peer" in samples:
        # Each module sample is paired with the peer sample taken right after
        # it; the median of those ratios cancels slow drifts in machine load.
        out["ratio"] = statistics.median(m / p for m, p in zip(samples["module"], samples["peer"]))
    return out


def peak_memory(f) -> int:
    """Bytes: tracemalloc's peak during one call minus the traced baseline."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        out = f()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    del out
    return peak


def same_result(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    try:
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    except AssertionError:
        return False
    return True


def measure(n: int, args) -> dict:
    r = {"rows": n}
    df = make_bars(n)
    s = Subjects(df, standins.precompute(df))

    with s.own_bound():
        r["match"] = same_result(s.module_own(), s.peer_own())
        own = interleaved({"module": s.module_own, "peer": s.peer_own}, args.runs)
        r["mem_own_module"] = peak_memory(s.module_own)
        r["mem_own_peer"] = peak_memory(s.peer_own)
    r["own_module"], r["own_peer"], r["own_ratio"] = own["module"], own["peer"], own["ratio"]

    r["whole_runs"] = 0
    if not (n >= BIG and args.no_whole_1e6):
        big = n >= BIG
        runs = args.big_runs if big else args.runs
        whole = interleaved({"module": s.module_whole, "peer": s.peer_whole}, runs, warm=not big)
        r["whole_module"], r["whole_peer"], r["whole_runs"] = whole["module"], whole["peer"], runs
        r["whole_ratio"] = whole["ratio"]

    if n <= WHOLE_MEMORY_MAX and not (n >= BIG and args.no_whole_1e6):
        r["mem_whole_module"] = peak_memory(s.module_whole)
        r["mem_whole_peer"] = peak_memory(s.peer_whole)
    r["subjects"] = s
    return r


# ---------------------------------------------------------------- breakdown

GROUPS = ("copy", "column get/set", "rolling means", "score", "scaling/signal", "selection", "other")
SIGNAL_INPUT = "Technical_Strength"
SCORE_NAMES = {
    "__gt__", "__lt__", "__ge__", "__le__", "__iadd__", "__add__", "__radd__",
    "__init__", "where", "__array__", "__array_ufunc__", "__array_wrap__",
}
COLUMN_NAMES = {"__getitem__", "__setitem__", "__contains__", "dtype", "values", "__len__", "index"}


def classify(code, frame) -> tuple[str, str]:
    """(group, label) of a Python function the native code called directly."""
    name = code.co_name
    loc = frame.f_locals
    me = loc.get("self")
    if name == "new_method":  # pandas' wrapper around the arithmetic and comparison dunders
        name = getattr(loc.get("method"), "__name__", name)
    label = f"{type(me).__name__ + '.' if me is not None else ''}{name} ({pathlib.Path(code.co_filename).name})"
    return _group(code, name, loc, me), label


def _group(code, name, loc, me) -> str:
    if code.co_filename == standins.__file__:
        return "other"  # the stand-ins answering for the libraries
    if name == "copy" and isinstance(me, pd.DataFrame):
        return "copy"
    if name == "__getitem__" and isinstance(loc.get("key"), list):
        return "selection"
    if name in COLUMN_NAMES:
        return "column get/set"
    if name in ("rolling", "mean"):
        series = me if name == "rolling" else getattr(me, "obj", None)
        return "scaling/signal" if getattr(series, "name", None) == SIGNAL_INPUT else "rolling means"
    if name in ("__mul__", "__rmul__"):
        return "scaling/signal"
    if name in SCORE_NAMES:
        return "score"
    return "other"


# Native stretches (time between two Python calls of the native code) are put
# in a group by the last column the native code fetched before them: after the
# closes or the RSI it computes averages, after the scored columns the score,
# after the ATR the scaling and signal. A heuristic: the gaps are listed too.
SCORED_COLUMNS = set(lines.SCORED_COLUMNS)  # the table the C++ is built from


def native_group(last_key) -> str:
    if isinstance(last_key, list):
        return "selection"
    if last_key in ("Close", "RSI"):
        return "rolling means"
    if last_key in SCORED_COLUMNS:
        return "score"
    if last_key in ("ATR_14", "Technical_Strength"):
        return "scaling/signal"
    return "other"


class DirectCalls:
    """Inclusive time of each Python function the native call makes directly,
    and of the native stretches between them.

    A discovery pass with PY_START on every code object finds the functions
    called with the caller's frame as their parent (the native function has no
    frame of its own); the measured passes then switch on PY_START/PY_RETURN
    for those code objects only, so the rest of pandas runs untraced.
    """

    def __init__(self, parent_code):
        self.mon = sys.monitoring
        self.tool = next(i for i in range(6) if i != self.mon.PROFILER_ID and self.mon.get_tool(i) is None)
        self.parent = parent_code  # the code object that makes the native call
        self.codes = set()
        self.current = None  # (frame, group, label, key, start)
        self.python = {g: 0.0 for g in GROUPS}
        self.native = {g: 0.0 for g in GROUPS}
        self.entries = {}
        self.gaps = {}
        self.per_call = []  # ({group: python time}, {group: native time}) per call
        self.mark, self.last_key, self.last_label = 0.0, None, "call start"

    def _gap(self, now, next_label) -> None:
        gap = now - self.mark
        self.native[native_group(self.last_key)] += gap
        last = "" if self.last_key is None else f" (last column fetched {self.last_key!r})"
        where = f"after {self.last_label}{last}, before {next_label} -> {native_group(self.last_key)}"
        self.gaps[where] = self.gaps.get(where, 0.0) + gap

    def _discover(self, code, offset):
        back = sys._getframe(1).f_back
        if back is not None and back.f_code is self.parent:
            self.codes.add(code)

    def _start(self, code, offset):
        now = time.perf_counter()
        frame = sys._getframe(1)
        back = frame.f_back
        if self.current is None and back is not None and back.f_code is self.parent:
            group, label = classify(code, frame)
            key = frame.f_locals.get("key") if code.co_name == "__getitem__" else None
            self._gap(now, label if key is None else f"{label} {key!r}")
            self.current = (frame, group, label, key, time.perf_counter())

    def _return(self, code, offset, value):
        now = time.perf_counter()
        if self.current is not None and sys._getframe(1) is self.current[0]:
            _, group, label, key, start = self.current
            self.python[group] += now - start
            entry = f"{label} -> {group}"
            self.entries[entry] = self.entries.get(entry, 0.0) + now - start
            if isinstance(key, (str, list)):
                self.last_key = key
            self.last_label, self.current = label, None
            self.mark = time.perf_counter()

    def run(self, call, repeat: int) -> float:
        """Traced wall time per call; group totals are accumulated."""
        mon, ev = self.mon, self.mon.events
        mon.use_tool_id(self.tool, "bench-breakdown")
        try:
            mon.register_callback(self.tool, ev.PY_START, self._discover)
            mon.set_events(self.tool, ev.PY_START)
            call()
            mon.set_events(self.tool, 0)
            mon.register_callback(self.tool, ev.PY_START, self._start)
            mon.register_callback(self.tool, ev.PY_RETURN, self._return)
            for code in self.codes:
                mon.set_local_events(self.tool, code, ev.PY_START | ev.PY_RETURN)
            total = 0.0
            for _ in range(repeat):
                self.current, self.last_key, self.last_label = None, None, "call start"
                before = dict(self.python), dict(self.native)
                t0 = self.mark = time.perf_counter()
                call()
                t1 = time.perf_counter()
                self._gap(t1, "return")
                total += t1 - t0
                self.per_call.append(
                    ({g: self.python[g] - before[0][g] for g in GROUPS},
                     {g: self.native[g] - before[1][g] for g in GROUPS})
                )
            for code in self.codes:
                mon.set_local_events(self.tool, code, 0)
        finally:
            mon.set_events(self.tool, 0)
            mon.register_callback(self.tool, ev.PY_START, None)
            mon.register_callback(self.tool, ev.PY_RETURN, None)
            mon.free_tool_id(self.tool)
        return total / repeat


def breakdown(s: Subjects, plain: float, top: int = 12) -> dict:
    """Where the module's own work goes, per call."""
    repeat = max(5, min(300, math.ceil(1.0 / max(plain, 1e-6))))
    tracer = DirectCalls(Subjects.module_own.__code__)
    with s.own_bound():
        untraced = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            s.module_own()
            untraced.append(time.perf_counter() - t0)
        traced = tracer.run(s.module_own, repeat)
    # Medians over the calls, so one call slowed by the machine does not skew a group.
    python = {g: statistics.median(p[g] for p, _ in tracer.per_call) for g in GROUPS}
    native_ = {g: statistics.median(n[g] for _, n in tracer.per_call) for g in GROUPS}
    plain = statistics.median(untraced)
    entries = sorted(((v / repeat, k) for k, v in tracer.entries.items()), reverse=True)[:top]
    gaps = sorted(((v / repeat, k) for k, v in tracer.gaps.items()), reverse=True)[:6]

    profiler = cProfile.Profile()
    with s.own_bound():
        profiler.enable()
        for _ in range(repeat):
            s.module_own()
        profiler.disable()
    stats = pstats.Stats(profiler)
    rows = []
    for (path, line, func), (cc, nc, tt, ct, _callers) in stats.stats.items():
        where = func if path == "~" else f"{func} ({pathlib.Path(path).name}:{line})"
        rows.append((tt / repeat, ct / repeat, nc / repeat, where))
    rows.sort(reverse=True)
    return {
        "rows": len(s.df),
        "repeat": repeat,
        "plain": plain,
        "traced": traced,
        "python": python,
        "native": native_,
        "entries": entries,
        "gaps": gaps,
        "profile": rows[:top],
    }


# ---------------------------------------------------------------- output


def fmt_time(t) -> str:
    if t is None:
        return "—"
    if t >= 1.0:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.3g} ms"
    return f"{t * 1e6:.3g} µs"


def fmt_bytes(b) -> str:
    if b is None:
        return "—"
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("kB", 1 << 10)):
        if b >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def fmt_ratio(x) -> str:
    return "—" if x is None else f"{x:.2f}"


def ratio(a, b, digits: int = 2) -> str:
    return "—" if a is None or b is None or b == 0 else f"{a / b:.{digits}f}"


def rows_label(n: int) -> str:
    if n >= 10_000 and n == 10 ** round(math.log10(n)):
        return f"1e{round(math.log10(n))}"
    return f"{n:,}"


def time_table(results) -> list[str]:
    out = [
        "| rows | whole: module | whole: peer | ratio | own work: module | own work: peer | ratio |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in results:
        wm, wp = r.get("whole_module"), r.get("whole_peer")
        runs = r["whole_runs"]
        note = f" ({runs} run{'s' if runs != 1 else ''})" if runs and r["rows"] >= BIG else ""
        mism = "" if r["match"] else " **results differ**"
        out.append(
            f"| {rows_label(r['rows'])}{mism} | {fmt_time(wm)}{note} | {fmt_time(wp)} | {fmt_ratio(r.get('whole_ratio'))} "
            f"| {fmt_time(r['own_module'])} | {fmt_time(r['own_peer'])} | {fmt_ratio(r['own_ratio'])} |"
        )
    return out


def memory_table(results) -> list[str]:
    out = [
        "| rows | own work: module | own work: peer | ratio | whole: module | whole: peer | ratio |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in results:
        a, b = r["mem_own_module"], r["mem_own_peer"]
        c, d = r.get("mem_whole_module"), r.get("mem_whole_peer")
        out.append(
            f"| {rows_label(r['rows'])} | {fmt_bytes(a)} | {fmt_bytes(b)} | {ratio(a, b, 3)} "
            f"| {fmt_bytes(c)} | {fmt_bytes(d)} | {ratio(c, d, 3)} |"
        )
    return out


def breakdown_lines(b: dict) -> list[str]:
    plain, traced = b["plain"], b["traced"]
    py_sum, nat_sum = sum(b["python"].values()), sum(b["native"].values())
    # The tracer's callbacks slow the Python calls it watches, not the native
    # stretches; the Python parts are scaled so the whole adds up to the
    # untraced time.
    scale = min(1.0, max(0.0, (plain - nat_sum) / py_sum)) if py_sum > 0 else 1.0
    out = [
        f"Module own work at {rows_label(b['rows'])} rows: {fmt_time(plain)} per call untraced, "
        f"{fmt_time(traced)} traced ({b['repeat']} calls); Python parts scaled by {scale:.2f} "
        "to the untraced total.",
        "",
        "| group | in pandas (Python calls) | in native code | total | share |",
        "|---|---:|---:|---:|---:|",
    ]
    for g in GROUPS:
        p, n = b["python"][g] * scale, b["native"][g]
        out.append(f"| {g} | {fmt_time(p)} | {fmt_time(n)} | {fmt_time(p + n)} | {100 * (p + n) / plain:.1f}% |")
    out += [
        "",
        "Native code is timed between the Python calls it makes and grouped by the last column it "
        "fetched (closes/RSI: averages; scored columns: score; ATR: scaling and signal). "
        "Largest native stretches:",
        "",
        "| native stretch | per call |",
        "|---|---:|",
    ]
    out += [f"| {k} | {fmt_time(t)} |" for t, k in b["gaps"]]
    out += ["", "Python calls made directly by the native code, by inclusive time (traced):", ""]
    out += ["| function -> group | per call |", "|---|---:|"]
    out += [f"| {k} | {fmt_time(t)} |" for t, k in b["entries"]]
    out += [
        "",
        "cProfile of the same call, top by own time (cProfile's overhead included; the native "
        "function has no entry of its own, its time shows in the tottime of module_own):",
        "",
        "| function | calls per call | tottime | cumtime |",
        "|---|---:|---:|---:|",
    ]
    out += [f"| {w} | {nc:.3g} | {fmt_time(tt)} | {fmt_time(ct)} |" for tt, ct, nc, w in b["profile"]]
    return out


def targets(results) -> list[str]:
    by = {r["rows"]: r for r in results}
    out = []

    def check(label, value, limit):
        if value is None:
            out.append(f"- {label}: not measured")
        else:
            out.append(f"- {label}: {value:.3f} (target <= {limit}) {'met' if value <= limit else 'NOT met'}")

    def rt(n, key):
        return by.get(n, {}).get(key)

    check("whole call ratio at 300 rows", rt(300, "whole_ratio"), 0.15)
    check("whole call ratio at 1e5 rows", rt(100_000, "whole_ratio"), 0.02)
    check("whole call ratio at 1e6 rows", rt(BIG, "whole_ratio"), 0.02)
    big = by.get(BIG, {})
    mem_big = big["mem_whole_module"] / big["mem_whole_peer"] if "mem_whole_module" in big else None
    check("peak memory ratio, whole call, 1e6 rows", mem_big, 0.5)
    check("own work ratio at 1e6 rows", rt(BIG, "own_ratio"), 0.5)
    check("own work ratio at 300 rows", rt(300, "own_ratio"), 0.5)
    worst = max((r["mem_own_module"] / r["mem_own_peer"] for r in results), default=None)
    check("peak memory ratio, own work, worst size", worst, 1.0)
    whole = [r["mem_whole_module"] / r["mem_whole_peer"] for r in results if "mem_whole_module" in r]
    check("peak memory ratio, whole call, worst size", max(whole, default=None), 1.0)
    return out


def machine() -> dict:
    cpu = platform.processor() or "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    try:
        commit = subprocess.run(
            ["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"], capture_output=True, text=True
        ).stdout.strip()
        commit += " (src has uncommitted changes)" if dirty else ""
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {
        "CPU": cpu,
        "cores": f"{os.cpu_count()} logical, {usable} usable by this process",
        "OS": platform.platform(),
        "Python": platform.python_version(),
        "numpy": np.__version__,
        "pandas": pd.__version__,
        "vectorbt": vectorbt.__version__,
        "pandas_ta": getattr(pandas_ta, "version", "?"),
        "commit": commit,
        "module built": datetime.datetime.fromtimestamp(
            os.stat(native.__file__).st_mtime, datetime.timezone.utc
        ).strftime("%Y-%m-%d %H:%M UTC"),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def chart(results, path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [3, 2]})
    series = [
        ("whole_module", "module, whole call", "tab:blue", "-", "o"),
        ("whole_peer", "peer, whole call", "tab:orange", "-", "o"),
        ("own_module", "module, own work", "tab:blue", "--", "s"),
        ("own_peer", "peer, own work", "tab:orange", "--", "s"),
    ]
    for key, label, color, style, marker in series:
        pts = [(r["rows"], r[key]) for r in results if r.get(key) is not None]
        if pts:
            x, y = zip(*pts)
            ax.plot(x, y, style, marker=marker, color=color, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rows")
    ax.set_ylabel("seconds per call (median)")
    ax.set_title("Time per call")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()

    for key, label, color in (("whole_ratio", "whole call", "tab:green"), ("own_ratio", "own work", "tab:purple")):
        pts = [(r["rows"], r[key]) for r in results if r.get(key) is not None]
        if pts:
            x, y = zip(*pts)
            bx.plot(x, y, "-", marker="o", color=color, label=label)
    bx.axhline(1.0, color="grey", lw=1, ls=":")
    for target in (0.5, 0.15, 0.02):
        bx.axhline(target, color="grey", lw=1, ls="--")
    bx.set_xscale("log")
    bx.set_yscale("log")
    bx.set_xlabel("rows")
    bx.set_ylabel("module time / peer time")
    bx.set_title("Ratio (lower is faster; dashed: 0.5, 0.15, 0.02)")
    bx.grid(True, which="both", alpha=0.3)
    bx.legend()
    fig.suptitle("tavrin_strength: native module vs plain pandas peer")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_markdown(path, info, args, results, breakdowns, startup=None, many=None, guard=None,
                   sections=()) -> None:
    lines = ["# Benchmark results", "", "Written by `make bench` (`benchmarks/bench.py`); re-run it to refresh.", ""]
    lines += [f"- {k}: {v}" for k, v in info.items()]
    lines += [
        f"- command: `python benchmarks/bench.py {' '.join(sys.argv[1:])}`".replace("`python benchmarks/bench.py `", "`python benchmarks/bench.py`"),
        f"- runs per figure: {args.runs} (median; module and peer interleaved), "
        f"whole call at 1e6 rows and more: {args.big_runs if not args.no_whole_1e6 else 0}",
        "",
        "Whole call: real vectorbt and pandas_ta. Own work: both libraries replaced by stand-ins that "
        "return the real outputs precomputed for the table, so only copying, averages, scoring, scaling "
        "and selection are timed. Ratio = module / peer, the median over runs of each module sample "
        "divided by the peer sample taken right after it (below 1: the module is faster).",
        "",
        "## Time per call",
        "",
    ]
    lines += time_table(results)
    lines += ["", "## Peak traced memory of one call (tracemalloc, peak minus baseline)", ""]
    lines += memory_table(results)
    lines += ["", "## Targets", ""]
    lines += targets(results)
    if startup is not None:
        lines += ["", "## A first call in a fresh process (import to first result, 5,000 bars; median)", ""]
        lines += first_call.table(startup)
    for title, body in sections:
        lines += ["", f"## {title}", ""] + body
    if many is not None:
        lines += ["", "## compute_many against a loop of compute_strength (benchmarks/many_symbols.py)", ""]
        lines += many_symbols.table(many) + [""] + many_symbols.targets(many)
    if guard is not None:
        lines += ["", "## The guard of the native paths (benchmarks/guard_cost.py)", ""]
        lines += guard_cost.table(guard)
    for b in breakdowns:
        lines += ["", f"## Where the module's own work goes: {rows_label(b['rows'])} rows", ""]
        lines += breakdown_lines(b)
    lines += ["", "![time per call](../docs/bench.png)", ""]
    path.write_text("\n".join(lines))


def parse_sizes(text: str) -> list[int]:
    return [int(float(part)) for part in text.split(",") if part.strip()]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=parse_sizes, help="comma-separated row counts, e.g. 300,1e4,1e5,1e6")
    p.add_argument("--runs", type=int, help="interleaved runs per figure (default 7; 3 with --quick)")
    p.add_argument("--big-runs", type=int, default=1, help="runs of the whole call at 1e6 rows and more (default 1)")
    p.add_argument("--no-whole-1e6", action="store_true", help="skip the whole call at 1e6 rows and more")
    p.add_argument("--quick", action="store_true", help="small sizes, few runs, no files written: a smoke check")
    p.add_argument("--no-breakdown", action="store_true", help="skip the profile of the module's own work")
    p.add_argument("--no-startup", action="store_true", help="skip the first call in fresh processes")
    p.add_argument("--no-many", action="store_true", help="skip compute_many over a universe of symbols")
    p.add_argument("--no-fixed-cost", action="store_true", help="skip the fixed cost of a call at 300 rows")
    p.add_argument("--no-command", action="store_true", help="skip the command's whole run against python's start")
    p.add_argument("--no-talib", action="store_true", help="skip the whole call with each TA-Lib release installed (.venv-talib, .venv-talib-newest)")
    p.add_argument("--no-stream", action="store_true", help="skip the live streams and the one-pass computation")
    write = p.add_mutually_exclusive_group()
    write.add_argument("--write", dest="write", action="store_true", default=None, help="write RESULTS.md and the chart")
    write.add_argument("--no-write", dest="write", action="store_false", help="print only")
    args = p.parse_args(argv)
    sizes = args.sizes or (list(QUICK_SIZES) if args.quick else list(DEFAULT_SIZES))
    args.runs = args.runs or (3 if args.quick else 7)
    if args.write is None:
        args.write = not args.quick

    info = machine()
    print("machine:", "; ".join(f"{k} {v}" for k, v in info.items()), flush=True)
    t_start = time.perf_counter()
    warm_up()

    results = []
    for n in sorted(sizes):
        t0 = time.perf_counter()
        r = measure(n, args)
        results.append(r)
        status = "" if r["match"] else "  MODULE AND PEER RESULTS DIFFER"
        print(f"  {rows_label(n):>8} rows measured in {time.perf_counter() - t0:.1f} s{status}", flush=True)

    breakdowns = []
    if not args.no_breakdown and results:
        picks = {results[0]["rows"], results[-1]["rows"]}
        for r in results:
            if r["rows"] in picks:
                breakdowns.append(breakdown(r["subjects"], r["own_module"]))

    print()
    print("Time per call (median):")
    print("\n".join(time_table(results)))
    print()
    print("Peak traced memory of one call:")
    print("\n".join(memory_table(results)))
    print()
    print("\n".join(targets(results)))
    for b in breakdowns:
        print()
        print("\n".join(breakdown_lines(b)))
    guard = guard_cost.measure()
    print()
    print("\n".join(guard_cost.table(guard)))
    startup = many = None
    if args.write and not args.no_startup:
        startup = first_call.measure()
        print("\n".join(first_call.table(startup)))
    sections = []
    if args.write and not args.no_fixed_cost:
        cost = fixed_cost.measure()
        body = fixed_cost.table(cost) + [""] + fixed_cost.targets(cost)
        sections.append((f"The fixed cost of a call at {cost['rows']} rows (median, interleaved)", body))
        print("\n".join(body))
    if args.write and not args.no_command:
        run = command_start.measure()
        body = command_start.table(run) + [""] + command_start.targets(run)
        sections.append(("The command's start: whole processes, paired runs", body))
        print("\n".join(body))
    if args.write and not args.no_talib:
        both = talib_cost.measure()
        body = talib_cost.table(both) + [""] + talib_cost.targets(both)
        sections.append(("The whole call with each TA-Lib release installed beside the one without "
                         "(benchmarks/talib_cost.py)", body))
        print("\n".join(body))
    if not args.quick and not args.no_stream:
        live = live_streams.measure()
        title, *body = live_streams.table(live)
        sections.append((title, body))
        print("\n".join([title, *body]))
    if args.write and not args.no_many:
        many = many_symbols.measure()
        print("\n".join(many_symbols.table(many) + [""] + many_symbols.targets(many)))
    print()
    if args.write:
        chart(results, CHART_PNG)
        write_markdown(RESULTS_MD, info, args, results, breakdowns, startup, many, guard, sections)
        print(f"wrote {RESULTS_MD.relative_to(ROOT)} and {CHART_PNG.relative_to(ROOT)}")
    print(f"total {time.perf_counter() - t_start:.0f} s")
    return 0 if all(r["match"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
