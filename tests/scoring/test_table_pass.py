"""The one pass over a whole table on the worker threads against the same pass
on one thread, bit for bit; the public calls on tables long enough to take it
against the libraries; the caller's floating-point environment; a signal
during a long pass."""

from __future__ import annotations

import ctypes
import signal

import numpy as np
import pandas as pd
import pytest

import tavrin_strength as ts
from tavrin_strength.computing.native import internals
from tavrin_strength._reference import compute_strength as peer
from tests.bars import assert_frames_identical
from tests.kernels.kernel_tables import KINDS, table

PARALLEL = internals.PARALLEL_ROWS
SEGMENT = internals.PASS_SEGMENT
RUN = internals.PASS_RUN
FE_DOWNWARD, FE_TONEAREST = 0x400, 0
libm = ctypes.CDLL("libm.so.6")


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and bool((a.view(np.uint64) == b.view(np.uint64)).all())


def assert_passes_agree(h, l, c, window, threads=0):
    want = internals.one_pass(h, l, c, window, -1)
    got = internals.one_pass(h, l, c, window, threads)
    for name, g, w in zip(("strength", "signal"), got, want, strict=True):
        if not same_bits(g, w):
            row = int(np.argmax(g.view(np.uint64) != w.view(np.uint64)))
            pytest.fail(f"{name} differs first at row {row} of {len(h)}: {g[row]!r} against {w[row]!r}")


# Row counts on both sides of every edge the parallel pass has: none, fewer
# than the Supertrends need, a segment and its neighbours, several segments
# with a short last one, the rows the workers take at a time and more.
ROWS = [0, 1, 10, 14, 15, 300, SEGMENT - 1, SEGMENT, SEGMENT + 1, 3 * SEGMENT + 257, RUN - 1, RUN,
        RUN + 1, 2 * RUN + SEGMENT + 3]


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("rows", ROWS)
def test_the_parallel_pass_gives_the_sequential_bits(kind, rows):
    h, l, c = table(kind, 3, rows)
    assert_passes_agree(h, l, c, 60)


@pytest.mark.parametrize("window", [1, 2, 20, 199, 1000, 4 * SEGMENT])
@pytest.mark.parametrize("kind", ["plain", "gaps", "flat-gaps", "inf", "subnormal", "constant"])
def test_every_signal_window_gives_the_sequential_bits(kind, window):
    h, l, c = table(kind, 5, 2 * SEGMENT + 99)
    assert_passes_agree(h, l, c, window)


@pytest.mark.parametrize("threads", [1, 2, 3, 64])
def test_any_number_of_workers_gives_the_same_bits(threads):
    # One worker runs the pieces inline in their order; fewer workers than
    # chains make pieces wait for one another.
    h, l, c = table("chaos", 11, RUN + 5 * SEGMENT + 3)
    assert_passes_agree(h, l, c, 60, threads)


def runs_of_awkward_bars(n: int, seed: int) -> pd.DataFrame:
    """Bars with long runs of missing and infinite prices, High == Low bars
    and a flat stretch: each reaches every indicator's rarely taken steps."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    df = pd.DataFrame({"Date": pd.date_range("2000-01-03", periods=n, freq="min"), "Open": close,
                       "High": close + spread, "Low": close - spread, "Close": close})
    for start, length in ((n // 7, 40), (n // 3, 250), (n // 2, 3)):
        df.iloc[start:start + length, 2:5] = np.nan
    df.iloc[n // 5:n // 5 + 30, 4] = np.inf
    flat = slice(2 * n // 3, 2 * n // 3 + 500)
    df.iloc[flat, 2:5] = df.iloc[2 * n // 3, 4]
    rows = rng.random(n) < 0.01
    df.loc[rows, "High"] = df.loc[rows, "Low"]
    return df


@pytest.mark.parametrize("rows", [PARALLEL - 1, PARALLEL, 2 * SEGMENT + 17])
def test_the_public_calls_give_the_libraries_bits_on_long_tables(native, rows):
    df = runs_of_awkward_bars(rows, rows)
    with pytest.warns(ts.TavrinWarning):
        public = ts.compute_strength(df)
    want = peer(df)
    assert_frames_identical(native._compute_strength(df), want)
    assert_frames_identical(public, want)


def test_under_the_callers_rounding_the_kernels_stand_aside(native):
    # The guard sees the caller's rounding mode and the libraries compute;
    # the parallel pass itself, asked directly, computes under that mode on
    # every worker, as the sequential pass does on the caller's thread.
    df = runs_of_awkward_bars(2 * SEGMENT + 17, 1)
    h, l, c = (df[k].to_numpy() for k in ("High", "Low", "Close"))
    nearest = internals.one_pass(h, l, c, 60, -1)
    assert libm.fesetround(FE_DOWNWARD) == 0
    try:
        got = native._compute_strength(df)
        want = peer(df)
        downward = internals.one_pass(h, l, c, 60, -1)
        parallel = internals.one_pass(h, l, c, 60, 0)
    finally:
        libm.fesetround(FE_TONEAREST)
    assert_frames_identical(got, want)
    assert not same_bits(downward[0], nearest[0])
    assert all(same_bits(p, d) for p, d in zip(parallel, downward, strict=True))


def test_a_signal_stops_a_long_pass_and_the_pool_serves_again():
    h, l, c = table("plain", 0, 4_000_000)
    in_call = [False]
    seen = []

    def interrupt(signum, frame):
        seen.append(in_call[0])
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(KeyboardInterrupt):
            for _ in range(1000):
                in_call[0] = True
                internals.one_pass(h, l, c, 60, 0)
                in_call[0] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seen == [True]
    n = 3 * SEGMENT
    assert_passes_agree(h[:n], l[:n], c[:n], 60)
