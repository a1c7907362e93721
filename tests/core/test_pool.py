"""The native worker threads: every piece once, the caller's floating-point
environment in every worker, Ctrl-C while they run, and a child of os.fork."""

from __future__ import annotations

import ctypes
import os
import signal
import textwrap
import time

import pytest

from tavrin_strength.computing.native import internals
from tests.children import run_together, start

# MXCSR: the exception masks, and the rounding field (bits 13-14).
DEFAULT_MXCSR = 0x1F80
ROUND_DOWN = 0x2000
FE_DOWNWARD = 0x400

libm = ctypes.CDLL("libm.so.6")


@pytest.mark.parametrize(
    ("count", "threads"),
    [(0, 0), (1, 0), (2, 2), (7, 3), (64, 0), (300, 0), (5, 1), (3, 50)],
)
def test_every_piece_runs_once(count: int, threads: int) -> None:
    runs, mxcsr, used, caller_ran = internals.pool_probe(count, 0.0002, threads)
    assert runs == [1] * count
    seats = min(count, threads or internals.pool_width())
    assert 1 <= used <= max(seats, 1) or count == 0
    # The caller computes only when the pieces run inline.
    assert caller_ran == (count > 0 and seats <= 1)
    assert set(mxcsr) <= {DEFAULT_MXCSR}


def test_width_is_the_affinity_set() -> None:
    assert internals.pool_width() == len(os.sched_getaffinity(0))


def test_workers_take_the_callers_rounding_and_give_it_back() -> None:
    assert libm.fesetround(FE_DOWNWARD) == 0
    try:
        _, mxcsr, used, _ = internals.pool_probe(40, 0.0005, 4)
    finally:
        libm.fesetround(0)
    assert used > 1
    assert set(mxcsr) == {DEFAULT_MXCSR | ROUND_DOWN}
    # The same workers, back under their own environment for the next job.
    _, mxcsr, _, _ = internals.pool_probe(40, 0.0005, 4)
    assert set(mxcsr) == {DEFAULT_MXCSR}


CHILD = textwrap.dedent("""
    import os, signal, sys, time
    from tavrin_strength.computing.native import internals

    # A child of a process that ignores SIGINT (a job started in the
    # background) inherits that, and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    mode = sys.argv[1]
    if mode == "interrupt":
        # 400 pieces of 50 ms on 2 threads: ten seconds of work. The parent
        # sends SIGINT once it reads the first line (no thread here could:
        # the call keeps the GIL).
        start = time.monotonic()
        try:
            print("start", flush=True)
            internals.pool_probe(400, 0.05, 2)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - start, 1))
        # The pool serves the next call in full.
        runs, _, used, _ = internals.pool_probe(20, 0.001, 2)
        print("after", runs == [1] * 20, used)
    elif mode == "fork":
        internals.pool_probe(8, 0.001, 4)  # the parent's workers exist
        pid = os.fork()
        if pid == 0:
            runs, _, used, _ = internals.pool_probe(30, 0.001, 4)
            os._exit(0 if runs == [1] * 30 and used > 1 else 3)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
""")


@pytest.mark.xdist_group("children")
def test_ctrl_c_stops_the_pieces_and_the_pool_serves_again() -> None:
    child = start(["-c", CHILD, "interrupt"])
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "start\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out + err
    # Stopped long before the ten seconds of work were done.
    assert float(lines[0].split()[1]) < 5, out
    assert lines[1] == "after True 2", out


@pytest.mark.xdist_group("children")
def test_a_forked_child_starts_its_own_workers() -> None:
    fork = run_together({"fork": ["-c", CHILD, "fork"]}, timeout=60)["fork"]
    assert fork.returncode == 0 and fork.stdout.strip() == "child 0", fork.report()
