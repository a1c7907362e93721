"""Fails one allocation at every point of a call, and checks what comes out.

    LD_PRELOAD=build/faults/libfailmalloc.so python tools/faults/run.py [options]

(`make test-faults` builds the library and runs this.) For each target call
and each kind of allocation, the k-th allocation made during one call is
failed, for every k from 1 until the call makes fewer than k:

  python   the k-th allocation of the interpreter's allocators, failed by
           _testcapi.set_nomemory(k - 1, k)
  malloc   the k-th C malloc/calloc/realloc of the process (numpy's buffers,
           the kernels' own memory), failed by the preloaded library

Each k runs in a child forked from one warmed-up process, so every count
starts from the same state and a crash ends only that child. A child's
outcome is one of:

  result    the same frame as an unfaulted call, bit for bit
  MemoryError
  library   another exception, raised inside pandas, numpy or another
            library (listed: the plain reading meets the same ones)
  crash     a fatal signal; listed with the innermost Python frame
            (faulthandler) and the innermost C frame

and after it, with nothing failed any more, the same call on a fresh table
must give the unfaulted frame again. A fault is any other exception (a
SystemError or anything raised by this package's own code), a different
frame, a wrong next call, a hang, or a crash whose innermost C frame is in
this package's extension. The control target, the plain reading
(tavrin_strength._reference), shows which exceptions and crashes pandas and
numpy give by themselves. The exit status is 1 when there is a fault.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import dataclasses
import faulthandler
import json
import os
import pathlib
import re
import select
import sys
import tempfile
import time
import traceback
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))  # the tests package

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

NATIVE_FILE = "tavrin_strength/_tavrin_formula"  # the file of the module's traceback entries
PACKAGE_DIR = os.sep + "tavrin_strength" + os.sep
CHILD_SECONDS = 120


def is_own(filename: str) -> bool:
    """A frame of this package: the native module's entry, or the Python
    layer (the plain reading, the control, excepted)."""
    if filename.startswith(NATIVE_FILE):
        return True
    return PACKAGE_DIR in filename and not filename.endswith("_reference.py")


# --- the calls ------------------------------------------------------------------


def make_table(rows: int, seed: int) -> pd.DataFrame:
    from tests.bars import make_bars

    return make_bars(rows, seed=seed)


def targets() -> dict:
    import tavrin_strength
    import tavrin_strength._reference as reference
    import tavrin_strength._tavrin_formula as native

    return {
        "native": lambda df: native._compute_strength(df, 60),
        "public": lambda df: tavrin_strength.compute_strength(df),
        "components": lambda df: tavrin_strength.compute_strength(df, components=True),
        "reference": lambda df: reference.compute_strength(df, 60),
    }


def same_frame(got, want) -> bool:
    if not isinstance(got, pd.DataFrame) or list(got.columns) != list(want.columns):
        return False
    if not (got.index.equals(want.index) and type(got.index) is type(want.index)):
        return False
    for name in want.columns:
        a, b = got[name].to_numpy(), want[name].to_numpy()
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.kind == "f":
            if not (a.view(f"u{a.itemsize}") == b.view(f"u{b.itemsize}")).all():
                return False
        elif not np.array_equal(a, b):
            return False
    return True


# --- the injection ------------------------------------------------------------------


class Injector:
    def __init__(self) -> None:
        try:
            lib = ctypes.PyDLL(None)
            lib.faults_arm.argtypes = [ctypes.c_long]
        except AttributeError:
            sys.exit("the fault library is not loaded: run with LD_PRELOAD=build/faults/libfailmalloc.so")
        lib.faults_disarm.restype = ctypes.c_long
        lib.faults_count_python.restype = ctypes.c_long
        lib.faults_count_python.argtypes = [ctypes.c_int]
        self.lib = lib
        import _testcapi

        self.testcapi = _testcapi

    def arm(self, kind: str, k: int) -> None:
        if kind == "python":
            self.lib.faults_count_python(1)
            self.testcapi.set_nomemory(k - 1, k)
        else:
            self.lib.faults_arm(k)

    def disarm(self, kind: str, k: int) -> bool:
        """Disarms; whether the k-th allocation was reached."""
        if kind == "python":
            self.testcapi.remove_mem_hooks()
            # The failed allocation never reaches the counter under the hook.
            return self.lib.faults_count_python(0) >= k - 1
        count = self.lib.faults_disarm()
        return bool(self.lib.faults_fired()) or count >= k


# --- one child ------------------------------------------------------------------


def innermost(exc: BaseException) -> tuple[str, int, str]:
    frames = list(traceback.walk_tb(exc.__traceback__))
    if not frames:
        return ("?", 0, "?")
    frame, line = frames[-1]
    return (frame.f_code.co_filename, line, frame.f_code.co_name)


def library_returned_badly(error: BaseException) -> bool:
    """The SystemError the interpreter raises when a library's callable,
    called from our code, returns NULL with no exception set: the library's
    fault, though our frame is the innermost. (A result with an exception
    set stays ours: the exception may be one our code left pending.)"""
    if type(error) is not SystemError:
        return False
    text = str(error)
    bad = text.endswith("returned NULL without setting an exception")
    return bad and "tavrin" not in text and "_compute_strength" not in text


def short(path: str) -> str:
    for marker in ("site-packages" + os.sep, str(ROOT) + os.sep):
        if marker in path:
            return path.split(marker, 1)[1]
    return path


def child(inject: Injector, fn, kind: str, k: int, table, fresh, want, say) -> None:
    """Runs in the forked child: one faulted call, then one clean one. Says
    each outcome as soon as it is known, so that a crash in the clean call
    still leaves the faulted one's."""
    df = table.copy()
    got = error = None
    inject.arm(kind, k)
    try:
        got = fn(df)
    except BaseException as e:  # noqa: BLE001 - every outcome is looked at
        error = e
    reached = inject.disarm(kind, k)
    out: dict = {"k": k, "reached": reached}
    if error is None:
        out["outcome"] = "result" if same_frame(got, want) else "different result"
    else:
        where = innermost(error)
        own = is_own(where[0]) and not library_returned_badly(error)
        if isinstance(error, MemoryError):
            out["outcome"] = "MemoryError"
        elif own:
            out["outcome"] = "own exception"
        else:
            out["outcome"] = "library"
        out["error"] = f"{type(error).__name__}: {str(error)[:160]}"
        out["where"] = f"{short(where[0])}:{where[1]} in {where[2]}"
    say(out)
    del got, error, df
    try:
        again = fn(fresh.copy())
        say({"next": "right" if same_frame(again, want) else "different result"})
    except BaseException as e:  # noqa: BLE001
        where = innermost(e)
        say({"next": f"{type(e).__name__}: {str(e)[:120]}",
             "next_where": f"{short(where[0])}:{where[1]} in {where[2]}"})


@dataclasses.dataclass
class Running:
    k: int
    pipe: int
    errfile: str
    started: float


def fork_child(inject, fn, kind, k, table, fresh, want, errdir) -> tuple[int, Running]:
    r, w = os.pipe()
    errfile = os.path.join(errdir, f"{kind}-{k}.err")
    with warnings.catch_warnings():
        # numba's and OpenBLAS' threads sleep; the child uses neither.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child: nothing of it may return into the parent's loop
        status = 0
        try:
            os.close(r)
            fd = os.open(errfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            faulthandler.enable(file=2)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                child(inject, fn, kind, k, table, fresh, want,
                      lambda part: os.write(w, json.dumps(part).encode()[:30000] + b"\n"))
        except BaseException:  # noqa: BLE001
            status = 3
        os._exit(status)
    os.close(w)
    return pid, Running(k, r, errfile, time.monotonic())


def crash_frames(errfile: str) -> tuple[str, str]:
    """The innermost Python frame faulthandler printed, and the innermost C frame."""
    try:
        text = pathlib.Path(errfile).read_text(errors="replace")
    except OSError:
        return "?", "?"
    py = re.search(r'File "([^"]+)", line (\d+) in (\S+)', text)
    py_frame = f"{short(py.group(1))}:{py.group(2)} in {py.group(3)}" if py else "?"
    c_frame = "?"
    report = re.search(r"ERROR: AddressSanitizer.*|runtime error:.*", text)
    if report:  # under the sanitizers: their report says where
        ours = "_tavrin_formula" in text.split(report.group(0), 1)[1]
        return py_frame, f"sanitizer: {report.group(0)[:100]}" + (" (in _tavrin_formula)" if ours else "")
    if "C stack" in text:
        lines = text.split("C stack (innermost first):", 1)[1].strip().splitlines()
        # Our handler, the signal trampoline, then libc's raise/abort for an abort.
        for line in lines:
            if "libfailmalloc" in line or "libc.so" in line:
                continue
            c_frame = re.sub(r"\s*\[0x[0-9a-f]+\]$", "", line.strip())
            c_frame = re.sub(r"^.*/", "", c_frame)
            break
    return py_frame, c_frame


def sweep(inject, fn, kind, table, fresh, want, procs, every, limit, errdir) -> list[dict]:
    """Every `every`-th k from 1 until a child reports the k-th allocation unreached."""
    results: list[dict] = []
    running: dict[int, Running] = {}
    next_k, end = 1, None
    while True:
        while len(running) < procs and (end is None or next_k < end) and (limit is None or next_k <= limit):
            pid, run = fork_child(inject, fn, kind, next_k, table, fresh, want, errdir)
            running[pid] = run
            next_k += every
        if not running:
            break
        pid, status = waitpid_or_kill(running)
        run = running.pop(pid)
        data = b""
        while True:
            ready, _, _ = select.select([run.pipe], [], [], 0)
            chunk = os.read(run.pipe, 65536) if ready else b""
            if not chunk:
                break
            data += chunk
        os.close(run.pipe)
        parts = [json.loads(line) for line in data.decode().splitlines()]
        message = {"k": run.k, "reached": True, **(parts[0] if parts else {})}
        for part in parts[1:]:
            message.update(part)
        if status is None:
            message["outcome" if not parts else "next"] = "hang"
        elif os.WIFSIGNALED(status) or status != 0 or len(parts) < 2:
            py_frame, c_frame = crash_frames(run.errfile)
            sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
            crash = {"signal": f"signal {sig}" if sig else f"status {os.WEXITSTATUS(status)}",
                     "crash_where": py_frame, "c_frame": c_frame}
            if parts:  # the faulted call ended; the clean one after it crashed
                message.update(crash, next="crash")
            else:
                message.update(crash, outcome="crash")
        results.append(message)
        if not message["reached"]:
            end = run.k if end is None else min(end, run.k)
        try:
            os.unlink(run.errfile)
        except OSError:
            pass
    return sorted((r for r in results if end is None or r["k"] < end), key=lambda r: r["k"])


def waitpid_or_kill(running: dict[int, Running]) -> tuple[int, int | None]:
    while True:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid:
            return pid, status
        now = time.monotonic()
        for pid, run in running.items():
            if now - run.started > CHILD_SECONDS:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return pid, None
        time.sleep(0.002)


# --- the report ------------------------------------------------------------------


def own_crash(r: dict) -> bool:
    return "_tavrin_formula" in r.get("c_frame", "")


def next_broken(r: dict) -> bool:
    return r.get("next") not in ("right", None)


def is_fault(r: dict, target: str) -> bool:
    """Whether this package is to blame. Every other failure is a library's:
    its exception, its crash, or its state left broken for the next call
    (a crash outside our extension, or an exception raised inside the
    library); the control run of the plain reading shows the same kinds."""
    if target == "reference":
        return False
    if r["outcome"] in ("own exception", "different result", "hang"):
        return True
    if r["outcome"] == "crash":
        return own_crash(r)
    if r.get("next") in ("different result", "hang"):
        return True
    if r.get("next") == "crash":
        return own_crash(r)
    return next_broken(r) and is_own(r.get("next_where", "").split(":")[0])


def report(target: str, kind: str, results: list[dict], every: int, seconds: float) -> list[dict]:
    counts = collections.Counter(r["outcome"] for r in results)
    last = results[-1]["k"] if results else 0
    step = f", every {every}th" if every > 1 else ""
    print(f"== {target} / {kind}: {len(results)} points (k = 1..{last}{step}), {seconds:.0f} s")
    for outcome in ("result", "MemoryError", "library", "crash", "own exception", "different result", "hang"):
        if counts[outcome]:
            print(f"   {outcome:17} {counts[outcome]}")
    broken = sum(1 for r in results if next_broken(r))
    if broken:
        print(f"   {'next call broken':17} {broken}")
    listed = collections.Counter()
    for r in results:
        if r["outcome"] == "library":
            listed[f"library   {r['error'][:90]}  at {r['where']}"] += 1
        elif r["outcome"] == "crash":
            listed[f"crash     {r['signal']}  at {r['crash_where']}  [C: {r['c_frame']}]"] += 1
        if r.get("next") == "crash":
            listed[f"next call {r['signal']}  at {r['crash_where']}  [C: {r['c_frame']}]"
                   f"  after {r.get('error', 'a result')[:40]} at {r.get('where', '-')}"] += 1
        elif next_broken(r):
            listed[f"next call {r['next'][:70]}  at {r.get('next_where', '-')}"
                   f"  after {r.get('error', 'a result')[:40]} at {r.get('where', '-')}"] += 1
    for line, n in sorted(listed.items(), key=lambda item: -item[1]):
        print(f"     {n:5} x {line}")
    faults = [r for r in results if is_fault(r, target)]
    for r in faults[:20]:
        print(f"   FAULT k={r['k']}: {json.dumps(r)}")
    if len(faults) > 20:
        print(f"   ... and {len(faults) - 20} more faults")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--targets", default="native,public,components,reference")
    parser.add_argument("--kinds", default="python,malloc")
    parser.add_argument("--every", type=int, default=1, help="only every n-th k (1: all)")
    parser.add_argument("--control-every", type=int, default=25,
                        help="every n-th k for the plain reading, which allocates far more")
    parser.add_argument("--limit", type=int, default=None, help="stop at this k")
    parser.add_argument("--procs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--json", help="write every outcome to this file")
    args = parser.parse_args()

    inject = Injector()
    inject.lib.faults_install_backtrace()
    faulthandler.enable()
    calls = targets()
    table, fresh = make_table(args.rows, seed=7), make_table(args.rows, seed=7)
    all_faults, everything = [], {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wants = {name: calls[name](table.copy()) for name in args.targets.split(",")}
        for name in wants:  # warm: the first call imports and compiles what it needs
            assert same_frame(calls[name](table.copy()), wants[name]), name
    with tempfile.TemporaryDirectory(prefix="tavrin-faults-") as errdir:
        for name in args.targets.split(","):
            every = args.control_every if name == "reference" else args.every
            for kind in args.kinds.split(","):
                started = time.monotonic()
                results = sweep(inject, calls[name], kind, table, fresh, wants[name], args.procs,
                                every, args.limit, errdir)
                all_faults += report(name, kind, results, every, time.monotonic() - started)
                everything[f"{name}/{kind}"] = results
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(everything, indent=1))
    print(f"== {len(all_faults)} faults")
    return 1 if all_faults else 0


if __name__ == "__main__":
    sys.exit(main())
