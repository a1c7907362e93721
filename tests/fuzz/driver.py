"""A given number of differential inputs over several processes.

    python tests/fuzz/driver.py --inputs 100000 --procs 8 [--seed 1]
    python tests/fuzz/driver.py --replay 4711 [--seed 1]   # one input again

Input i is drawn from a random generator seeded with (seed, i), with the
same draws as the atheris harness (fuzz.differential.draw_call), and run
through fuzz.differential.compare: the module, the module with every
indicator sent to its library, and the plain reading. Each worker process
takes a stretch of the inputs; one that dies (a crash) is reported with the
input it was running and the innermost frames faulthandler printed, and a
new worker goes on after that input. The report: inputs run, disagreements
(each with its replay number and the call), crashes, hangs. Exit status 1
when there is any.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import re
import selectors
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
TESTS = HERE.parents[1]
INPUT_SECONDS = 600  # a worker silent on one input for this long is killed as hung


class RandomProvider:
    """The part of atheris.FuzzedDataProvider that draw_call uses, from numpy's
    generator instead of a byte string."""

    def __init__(self, seed: int, i: int) -> None:
        import numpy as np

        self.rng = np.random.default_rng([seed, i])

    def ConsumeBool(self) -> bool:  # noqa: N802 - atheris' names
        return bool(self.rng.integers(0, 2))

    def ConsumeIntInRange(self, lo: int, hi: int) -> int:  # noqa: N802
        return int(self.rng.integers(lo, hi, endpoint=True))

    def ConsumeUInt(self, nbytes: int) -> int:  # noqa: N802
        return int(self.rng.integers(0, 2 ** (8 * nbytes), dtype="uint64"))

    def ConsumeInt(self, nbytes: int) -> int:  # noqa: N802
        half = 2 ** (8 * nbytes - 1)
        return int(self.rng.integers(-half, half, dtype="int64"))

    def ConsumeProbability(self) -> float:  # noqa: N802
        return float(self.rng.random())

    def PickValueInList(self, values):  # noqa: N802
        return values[int(self.rng.integers(0, len(values)))]


def describe(seed: int, i: int) -> str:
    from tests.fuzz.differential import draw_call

    spec, window, cow = draw_call(RandomProvider(seed, i))
    return f"{spec!r}, signal_window={window!r}, copy_on_write={cow!r}"


def run_one(seed: int, i: int) -> None:
    """Raises AssertionError on a disagreement."""
    import pandas as pd

    from tests.fuzz.differential import build_table, compare, draw_call

    spec, window, cow = draw_call(RandomProvider(seed, i))
    with pd.option_context("mode.copy_on_write", cow):
        compare(build_table(spec), window)


# --- a worker -------------------------------------------------------------------


def worker(seed: int, start: int, stop: int) -> None:
    """Runs inputs start..stop-1, saying on stdout where it is:
    "begin i", then "ok i" or "disagree i {json}"."""
    import faulthandler
    import warnings

    faulthandler.enable()
    warnings.filterwarnings("ignore", category=RuntimeWarning)
    out = sys.stdout
    for i in range(start, stop):
        out.write(f"begin {i}\n")
        out.flush()
        try:
            run_one(seed, i)
        except AssertionError as e:
            message = {"call": describe(seed, i), "error": str(e)[:400]}
            out.write(f"disagree {i} {json.dumps(message)}\n")
        except Exception as e:  # noqa: BLE001 - the comparison itself failed
            message = {"call": describe(seed, i), "error": f"{type(e).__name__}: {str(e)[:400]}"}
            out.write(f"error {i} {json.dumps(message)}\n")
        else:
            out.write(f"ok {i}\n")
        out.flush()


# --- the driver -------------------------------------------------------------------


class Worker:
    def __init__(self, seed: int, start: int, stop: int, errdir: str) -> None:
        self.seed, self.next, self.stop = seed, start, stop
        self.current: int | None = None
        self.since = time.monotonic()
        self.errfile = open(os.path.join(errdir, f"w{start}-{os.urandom(4).hex()}.err"), "w+")
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE), "--worker", str(seed), str(start), str(stop)],
            stdout=subprocess.PIPE, stderr=self.errfile, text=True, cwd=TESTS.parent,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(
                [str(TESTS.parent), *filter(None, [os.environ.get("PYTHONPATH")])])},
        )
        self.buffer = ""

    def innermost(self) -> str:
        self.errfile.flush()
        self.errfile.seek(0)
        text = self.errfile.read()
        frame = re.search(r'File "([^"]+)", line (\d+) in (\S+)', text.split("most recent call first", 1)[-1])
        fatal = re.search(r"Fatal Python error: (.*)", text)
        where = f"{frame.group(1).split('site-packages/')[-1]}:{frame.group(2)} in {frame.group(3)}" if frame else "?"
        return f"{fatal.group(1) if fatal else 'died'} at {where}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--inputs", type=int, default=10_000)
    parser.add_argument("--procs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--replay", type=int, help="run input i alone, in this process")
    parser.add_argument("--worker", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        worker(*args.worker)
        return 0
    if args.replay is not None:
        sys.path.insert(0, str(TESTS.parent))
        print(describe(args.seed, args.replay))
        run_one(args.seed, args.replay)
        print("the same outcome")
        return 0

    n, procs = args.inputs, max(1, min(args.procs, args.inputs))
    done = 0
    disagreements, errors, crashes, hangs = [], [], [], []
    outcomes = collections.Counter()
    started = last_report = time.monotonic()
    print(f"== {n} inputs (seed {args.seed}) over {procs} processes", flush=True)
    with tempfile.TemporaryDirectory(prefix="tavrin-fuzz-") as errdir:
        bounds = [n * w // procs for w in range(procs + 1)]
        sel = selectors.DefaultSelector()
        workers = set()

        def start(seed, lo, hi):
            if lo >= hi:
                return
            w = Worker(seed, lo, hi, errdir)
            workers.add(w)
            sel.register(w.proc.stdout, selectors.EVENT_READ, w)

        def finish(w, killed=False):
            nonlocal done
            sel.unregister(w.proc.stdout)
            workers.discard(w)
            status = w.proc.wait()
            if w.current is not None:  # died, or was killed, inside an input
                entry = {"input": w.current, "call": describe(args.seed, w.current)}
                if killed:
                    hangs.append(entry)
                else:
                    entry["status"] = status
                    entry["where"] = w.innermost()
                    crashes.append(entry)
                done += 1
                start(args.seed, w.current + 1, w.stop)
            elif status != 0:
                crashes.append({"input": None, "status": status, "where": w.innermost()})
            w.errfile.close()

        sys.path.insert(0, str(TESTS.parent))
        for w in range(procs):
            start(args.seed, bounds[w], bounds[w + 1])
        while workers:
            for key, _ in sel.select(timeout=5):
                w = key.data
                line = w.proc.stdout.readline()
                if not line:
                    finish(w)
                    continue
                word, i, *rest = line.rstrip("\n").split(" ", 2)
                if word == "begin":
                    w.current, w.since = int(i), time.monotonic()
                    continue
                w.current = None
                done += 1
                outcomes[word] += 1
                if word == "disagree":
                    disagreements.append({"input": int(i), **json.loads(rest[0])})
                elif word == "error":
                    errors.append({"input": int(i), **json.loads(rest[0])})
            now = time.monotonic()
            for w in list(workers):
                if w.current is not None and now - w.since > INPUT_SECONDS:
                    w.proc.kill()
                    finish(w, killed=True)
            if now - last_report > 60:
                last_report = now
                rate = done / (now - started)
                print(f"   {done}/{n} inputs, {len(disagreements)} disagreements, {len(crashes)} crashes"
                      f" ({rate:.0f}/s)", flush=True)

    seconds = time.monotonic() - started
    print(f"== {done} inputs in {seconds:.0f} s: {len(disagreements)} disagreements, "
          f"{len(crashes)} crashes, {len(hangs)} hangs, {len(errors)} harness errors")
    for kind, entries in (("disagreement", disagreements), ("crash", crashes), ("hang", hangs),
                          ("harness error", errors)):
        for e in entries[:20]:
            print(f"   {kind}: {json.dumps(e)}")
        if len(entries) > 20:
            print(f"   ... {len(entries) - 20} more")
    if disagreements or crashes or hangs or errors:
        print(f"   replay one: python tests/fuzz/driver.py --seed {args.seed} --replay INPUT")
    return 1 if disagreements or crashes or hangs or errors else 0


if __name__ == "__main__":
    sys.exit(main())
