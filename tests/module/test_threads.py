"""Calls from many threads at once get what single-threaded calls get."""

from __future__ import annotations

import sys
import threading

import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tests.fuzz.differential import native
from tests.tracebacks import module_line

f = native._compute_strength
THREADS = 8
CALLS = 3


@pytest.fixture
def busy_switching():
    # Hand the interpreter lock over far more often than usual, so that calls
    # interleave between the statements of the body.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def _outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001
        return e


def _run_together(jobs):
    """Runs every job CALLS times, all threads released at once."""
    start = threading.Barrier(len(jobs))
    results = [[] for _ in jobs]

    def worker(i, job):
        start.wait()
        for _ in range(CALLS):
            results[i].append(_outcome(job))

    threads = [threading.Thread(target=worker, args=(i, job)) for i, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    return results


def _assert_same(got, want):
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want), (got, want)
        assert module_line(got) == module_line(want)
    else:
        assert isinstance(got, pd.DataFrame), got
        assert_frames_identical(got, want)


def test_threads_on_one_shared_table(busy_switching):
    shared = make_bars(300, seed=21)
    before = shared.copy()
    windows = [60, 5, 0, 301, 1, 60, 17, 2]
    want = [f(shared, w) for w in windows]
    results = _run_together([lambda w=w: f(shared, w) for w in windows])
    for w, expected, got in zip(windows, want, results):
        for outcome in got:
            _assert_same(outcome, expected)
    pd.testing.assert_frame_equal(shared, before)  # the caller's table is not written


def test_threads_on_separate_tables_with_failures_among_them(busy_switching):
    tables = [make_bars(n, seed=s) for s, n in enumerate([250, 40, 300, 15, 220, 120, 0, 260])]
    tables[3] = tables[3].drop(columns="Low")  # Missing column: Low
    windows = [60, 10, -1, 60, 20, 2**64, 60, 30]  # -1 and 2**64 fail at the signal line
    jobs = [lambda t=t, w=w: f(t, w) for t, w in zip(tables, windows)]
    want = [_outcome(job) for job in jobs]
    assert sum(isinstance(x, Exception) for x in want) == 3
    results = _run_together(jobs)
    for expected, got in zip(want, results):
        for outcome in got:
            _assert_same(outcome, expected)
