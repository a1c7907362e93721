"""compute_many against a loop of compute_strength, on every path it can take
(this process, its kept workers, a given executor); the kept workers across
calls and at exit; Ctrl-C sent to the whole process group during a run."""

from __future__ import annotations

import multiprocessing
import os
import random
import signal
import subprocess
import textwrap
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd
import pytest
from tests.bars import assert_frames_identical, make_bars
from tests.children import run_child, start

from tavrin_strength import SymbolError, compute_many, compute_strength
from tavrin_strength.universes import jobs as _jobs
from tavrin_strength.universes import processes as _processes
from tavrin_strength.universes import schedule as _schedule

WINDOW = 20


def universe() -> dict[object, pd.DataFrame]:
    """Symbols of every kind a loop meets: plain, short (a warning), with a
    bad price or a missing column (errors), text dates and nullable prices
    (the generic checks), the date in the index, other column names."""
    frames: dict[object, pd.DataFrame] = {f"S{i}": make_bars(260 + 7 * i, seed=i) for i in range(6)}
    frames["short"] = make_bars(150, seed=40)
    bad = make_bars(260, seed=41).astype({"Close": object})
    bad.loc[9, "Close"] = "-"
    frames["bad"] = bad
    frames["no-high"] = make_bars(260, seed=42).drop(columns="High")
    text = make_bars(270, seed=43)
    frames["text-dates"] = text.assign(Date=text["Date"].dt.strftime("%d.%m.%Y"))
    frames["nullable"] = make_bars(280, seed=44).astype({"High": "Float64", "Low": "Float64"})
    frames["indexed"] = make_bars(290, seed=45).set_index("Date")
    frames[7] = make_bars(300, seed=46).rename(columns=str.lower)
    # Tables that share their column names with another but not what those
    # names resolve to: the dates in a DatetimeIndex above, none here; one
    # symbol in a Symbol column, and two; a time of day to join, and a
    # column named so that holds none.
    frames["no-date"] = make_bars(265, seed=47).drop(columns="Date")
    one = make_bars(275, seed=48)
    frames["one-symbol"] = one.assign(Symbol="X")
    frames["two-symbols"] = one.assign(Symbol=["X", "Y"] * (len(one) // 2) + ["X"] * (len(one) % 2))
    timed = make_bars(285, seed=49)
    frames["timed"] = timed.assign(Date=timed["Date"].dt.strftime("%Y-%m-%d"), Time="09:30")
    frames["untimed"] = make_bars(295, seed=50).assign(Date=lambda f: f["Date"].dt.strftime("%Y-%m-%d"), Time=1.5)
    return frames


def loop(frames, **kwargs):
    """What a user's loop gives: results, failures (symbol -> (type, text))
    and warnings."""
    results, failures = {}, {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for symbol, frame in frames.items():
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", message="Could not infer format")
                try:
                    results[symbol] = compute_strength(frame, WINDOW, **kwargs)
                except ValueError as error:
                    failures[symbol] = (type(error), str(error))
    notes = sorted(str(w.message) for w in caught)
    return results, failures, notes


def many(frames, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results, failures = compute_many(frames, WINDOW, progress=False, errors="collect", **kwargs)
    notes = sorted(str(w.message) for w in caught)
    return results, {s: (type(e.__cause__), str(e.__cause__)) for s, e in failures.items()}, notes


def long_frame(frames: dict[object, pd.DataFrame]) -> pd.DataFrame:
    """The symbols of one column layout as one long table, rows shuffled."""
    parts = [frame.assign(Symbol=symbol) for symbol, frame in frames.items()]
    long = pd.concat(parts, ignore_index=True).sample(frac=1.0, random_state=5)
    return long.set_axis(pd.RangeIndex(3000, 3000 + len(long)))


@pytest.fixture(scope="module")
def forkserver_pool():
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("forkserver")) as pool:
        yield pool


RUNS = {
    "default": lambda pool: {},
    "this-process": lambda pool: {"workers": 1},
    "kept-workers": lambda pool: {"workers": 2},
    "given-executor": lambda pool: {"executor": pool},
}


@pytest.mark.parametrize("where", list(RUNS))
def test_mapping_gives_what_a_loop_gives(where, forkserver_pool):
    frames = universe()
    want, want_failed, want_notes = loop(frames)
    got, failed, notes = many(frames, **RUNS[where](forkserver_pool))

    assert list(got) == list(want)
    for symbol in want:
        assert_frames_identical(got[symbol], want[symbol])
    assert failed == {symbol: (ValueError, text) for symbol, (_, text) in want_failed.items()}
    assert list(failed) == ["bad", "no-high", "no-date", "two-symbols"]
    # The loop's warnings, each prefixed with its symbol.
    assert sorted(note.split(": ", 1)[0] for note in notes) == ["symbol 'short'", "symbol 'timed'"]
    assert sorted(note.split(": ", 1)[1] for note in notes) == want_notes


@pytest.mark.parametrize("where", list(RUNS))
@pytest.mark.parametrize(("members", "failing"), [
    (("S0", "S1", "S2", "short", "bad"), ["bad"]),
    # A time of day joined for one symbol only: the others' times are not
    # times of day (a number; missing, for the symbol without the column).
    (("timed", "untimed", "S3"), []),
], ids=["plain", "times-of-day"])
def test_long_frame_gives_what_a_loop_over_its_symbols_gives(where, members, failing, forkserver_pool):
    frames = {symbol: frame for symbol, frame in universe().items() if symbol in members}
    long = long_frame(frames).astype({"Symbol": "category"})
    symbols = long["Symbol"].astype(object)
    per_symbol = {s: long[symbols == s] for s in pd.unique(symbols)}
    want, want_failed, want_notes = loop(per_symbol, sort=True)
    got, failed, notes = many(long, **RUNS[where](forkserver_pool))

    assert list(got) == list(want)
    assert list(failed) == failing
    for symbol in want:
        assert_frames_identical(got[symbol], want[symbol])
    assert {s: text for s, (_, text) in failed.items()} == {s: text for s, (_, text) in want_failed.items()}
    assert sorted(note.split(": ", 1)[1] for note in notes) == want_notes

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame, _ = compute_many(long, WINDOW, progress=False, errors="collect", as_frame=True,
                                **RUNS[where](forkserver_pool))
    assert frame["Symbol"].dtype == long["Symbol"].dtype
    assert list(frame["Symbol"].unique()) == list(want)


@pytest.mark.parametrize("workers", [1, 2], ids=["this-process", "kept-workers"])
def test_raise_names_the_failing_symbol_and_leaves_the_workers_usable(workers):
    frames = {f"S{i}": make_bars(260, seed=i) for i in range(8)}
    frames["S5"] = frames["S5"].astype({"Low": object})
    frames["S5"].loc[3, "Low"] = "n/a"
    with pytest.raises(SymbolError, match=r"^symbol 'S5': ValueError: Low: 'n/a' on row 3 is not a number$"):
        compute_many(frames, WINDOW, workers=workers, progress=False)
    del frames["S5"]
    got = compute_many(frames, WINDOW, workers=workers, progress=False)
    for symbol, frame in frames.items():
        assert_frames_identical(got[symbol], compute_strength(frame, WINDOW))


def library_path(frame: pd.DataFrame) -> pd.DataFrame:
    """A table the kernels do not serve (float32 prices): computed by the
    libraries, in worker processes when there is enough work."""
    return frame.astype({"High": "float32"})


def worker_pids() -> set[int]:
    pool = _processes.running_pool()
    return {worker.pid for worker in pool.workers} if pool is not None else set()


def test_workers_are_kept_between_calls():
    frames = {f"S{i}": library_path(make_bars(250, seed=i)) for i in range(12)}
    # They arrive while calls run (this process computing meanwhile).
    deadline = time.monotonic() + 60
    while len(worker_pids()) < 2 and time.monotonic() < deadline:
        compute_many(frames, WINDOW, workers=2, progress=False)
    first = worker_pids()
    assert len(first) == 2
    compute_many(frames, WINDOW, workers=2, progress=False)
    assert worker_pids() == first
    assert all(worker.chunk is None for worker in _processes.running_pool().workers)


def test_little_work_stays_in_this_process(monkeypatch):
    def no_pool(workers):
        raise AssertionError("workers were started")

    monkeypatch.setattr(_processes, "own_pool", no_pool)
    monkeypatch.setattr(_processes, "running_pool", lambda: None)
    frames = {f"S{i}": make_bars(300, seed=i) for i in range(10)}
    got = compute_many(frames, WINDOW, progress=False)
    assert list(got) == list(frames)


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def wait_gone(pids, seconds: float = 10.0) -> list[int]:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = [pid for pid in pids if not gone(pid)]
        if not left:
            return []
        time.sleep(0.05)
    return left


@pytest.mark.xdist_group("children")
def test_workers_end_with_the_interpreter():
    done = run_child(["-c", textwrap.dedent("""
        from tests.bars import make_bars
        from tavrin_strength import compute_many
        from tavrin_strength.universes import processes as _processes
        import time
        frames = {i: make_bars(250, seed=i).astype({"High": "float32"}) for i in range(6)}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            compute_many(frames, workers=2, progress=False)
            pool = _processes.running_pool()
            if len(pool.workers) == 2:
                break
            time.sleep(0.05)
        print(*[w.pid for w in pool.workers], *([pool.zygote.pid] if pool.zygote else []))
    """)], timeout=120)
    assert done.returncode == 0, done.stderr
    pids = [int(pid) for pid in done.stdout.split()]
    # The two workers and the process they were forked from.
    assert len(pids) == 3
    assert wait_gone(pids) == []


# The children take SIGINT as Python's default does, whatever their parent
# (a test worker that some library set to ignore it) passed down.
INTERRUPTED = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from tests.bars import make_bars
from tavrin_strength import compute_many
# Dates as text: compute_strength's general path, which the worker
# processes take (the kernels then compute, so no worker imports vectorbt).
frames = {i: make_bars(2000, seed=i) for i in range(60)}
frames = {i: f.assign(Date=f["Date"].dt.strftime("%Y-%m-%d")) for i, f in frames.items()}
compute_many(frames, workers=3, progress=False)
print("running", flush=True)
while True:
    compute_many(frames, workers=3, progress=False)
"""


@pytest.mark.xdist_group("children")
def test_ctrl_c_to_the_process_group_ends_the_call_and_every_worker():
    rng = random.Random(3)
    for attempt in range(12):
        child = start(["-c", INTERRUPTED], start_new_session=True)
        try:
            assert child.stdout.readline() == "running\n", child.stderr.read()
            # Somewhere in a call: dispatching, computing here, waiting.
            time.sleep(rng.uniform(0.0, 2.5))
            os.killpg(child.pid, signal.SIGINT)
            try:
                _, err = child.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                pytest.fail(f"attempt {attempt}: no exit within 20 s of Ctrl-C")
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        assert child.returncode == -signal.SIGINT, err[-3000:]
        assert err.rstrip().endswith("KeyboardInterrupt"), err[-3000:]
        # The workers, and the start method's own helpers, all gone.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(child.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            left = subprocess.run(["ps", "-o", "pid,args", "-g", str(child.pid)], capture_output=True, text=True)
            pytest.fail(f"attempt {attempt}: processes left behind:\n{left.stdout}")


def test_chunks_cover_every_symbol_once_in_order():
    jobs = [_jobs.Job(i, pd.RangeIndex(n), []) for i, n in enumerate([300] * 50 + [100_000] * 3 + [5] * 20)]
    chunks = _schedule.chunks(jobs, 0.01)
    assert [job.symbol for chunk in chunks for job in chunk] == list(range(len(jobs)))
    assert all(sum(job.cost for job in chunk[:-1]) < 0.01 for chunk in chunks)
    assert np.all([len(chunk) >= 1 for chunk in chunks])


@pytest.mark.parametrize("kind", ["float", "int", "datetime-index", "tz-dates", "nullable", "objects"])
def test_a_workers_table_is_the_frame_pandas_builds_of_its_arrays(kind):
    rows = 40
    dates = pd.array(pd.date_range("2021-03-01", periods=rows, freq="D"))
    prices = [np.linspace(10.0, 20.0, rows) + k for k in range(4)]
    index: pd.Index = pd.RangeIndex(5, 5 + rows)
    if kind == "int":
        prices[3] = np.arange(rows, dtype=np.int64)
    elif kind == "datetime-index":
        index = pd.DatetimeIndex(dates, name="Date")
    elif kind == "tz-dates":
        dates = pd.array(pd.date_range("2021-03-01", periods=rows, freq="D", tz="Europe/Berlin"))
    elif kind == "nullable":
        prices[1] = pd.array(prices[1], dtype="Float64")
    elif kind == "objects":
        prices[2] = prices[2].astype(object)
    arrays = [dates, *prices]
    got = _jobs.frame(index, arrays)
    want = pd.DataFrame(dict(zip(("Date", "Open", "High", "Low", "Close"), arrays)), index=index, copy=False)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.index is want.index or got.index.equals(want.index)

    def layout(frame):
        return [(block.mgr_locs.as_array.tolist(), block.dtype) for block in frame._mgr.blocks]

    assert layout(got) == layout(want)
    # Not copied, as pandas leaves them.
    for name, values in zip(got.columns, arrays):
        assert np.shares_memory(np.asarray(got[name].array), np.asarray(values)) == np.shares_memory(
            np.asarray(want[name].array), np.asarray(values))


def warm_workers(frames, count: int = 2) -> None:
    deadline = time.monotonic() + 60
    while len(worker_pids()) < count and time.monotonic() < deadline:
        compute_many(frames, WINDOW, workers=count, progress=False)
    assert len(worker_pids()) == count


@pytest.mark.parametrize("threads", [2, 8])
def test_calls_from_many_threads_at_once_each_get_their_own_results(threads):
    import threading

    # Half of the symbols on the libraries' path, which the workers take.
    frames = {f"S{i}": make_bars(600 + 3 * i, seed=i) for i in range(80)}
    frames.update({f"L{i}": library_path(make_bars(300 + i, seed=i)) for i in range(40)})
    want = {symbol: compute_strength(frame, WINDOW) for symbol, frame in frames.items()}
    warm_workers({s: f for s, f in frames.items() if s.startswith("L")})
    outcomes: list[object] = []
    start = threading.Barrier(threads)

    def call(default: bool) -> None:
        try:
            start.wait()
            for _ in range(3):
                outcomes.append(compute_many(frames, WINDOW, progress=False, **({} if default else {"workers": 2})))
        except BaseException as error:
            outcomes.append(error)

    # Half of them with the default choice, half asking for the kept workers.
    running = [threading.Thread(target=call, args=(k % 2 == 0,), daemon=True) for k in range(threads)]
    for thread in running:
        thread.start()
    deadline = time.monotonic() + 120
    for thread in running:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in running), "a call blocked"
    assert len(outcomes) == 3 * threads
    for got in outcomes:
        assert isinstance(got, dict), repr(got)
        assert list(got) == list(frames)
        for symbol in frames:
            assert_frames_identical(got[symbol], want[symbol])
    # The workers are left idle and usable.
    assert all(worker.chunk is None for worker in _processes.running_pool().workers)
    assert compute_many(frames, WINDOW, workers=2, progress=False).keys() == frames.keys()


@pytest.mark.xdist_group("children")
def test_a_forked_child_computes_quietly_and_exit_leaves_no_semaphores():
    # The parent's workers started (with "forkserver"), then os.fork: the
    # child's call must neither fail nor print a thread's traceback. The
    # symbols here take the libraries' path (float32 prices), whose imports
    # in the workers register semaphores to clean up at exit.
    done = run_child(["-c", textwrap.dedent("""
        import os, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from tests.bars import make_bars, assert_frames_identical
        from tavrin_strength import compute_many, compute_strength
        frames = {i: make_bars(400, seed=i).astype({"High": "float32"}) for i in range(30)}
        compute_many(frames, 20, workers=2, progress=False)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                got = compute_many(frames, 20, workers=2, progress=False)
                for symbol, frame in frames.items():
                    assert_frames_identical(got[symbol], compute_strength(frame, 20))
                got = compute_many(frames, 20, progress=False)
                print("child", len(got), flush=True)
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("parent", os.waitstatus_to_exitcode(status))
        compute_many(frames, 20, workers=2, progress=False)
    """)], timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["child", "30", "parent", "0"], done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "Exception in thread" not in done.stderr, done.stderr
    assert "leaked" not in done.stderr, done.stderr


# --- the tables the kernels serve, in one native call ---------------------------


def generated_universe(seed: int) -> dict[object, pd.DataFrame]:
    """Symbols of every length from none to 20,000 bars, with runs of NaN or
    inf prices, bars with High == Low, integer prices and dates in the
    index, each kind on a few symbols."""
    rng = np.random.default_rng(seed)
    frames: dict[object, pd.DataFrame] = {}
    lengths = [0, 1, 14, 15, 60, 199, 200, 260, 1000, 5000, 20_000, *rng.integers(2, 3000, 20).tolist()]
    for k, rows in enumerate(lengths):
        frame = make_bars(int(rows), seed=seed * 100 + k)
        kind = k % 6
        if rows > 30 and kind == 1:
            start = int(rng.integers(0, rows - 10))
            frame.loc[start:start + int(rng.integers(1, 10)), rng.choice(["High", "Low", "Close"])] = np.nan
        elif rows > 30 and kind == 2:
            start = int(rng.integers(0, rows - 10))
            frame.loc[start:start + int(rng.integers(1, 10)), rng.choice(["High", "Close"])] = np.inf
        elif kind == 3:
            flat = rng.random(rows) < 0.2
            frame.loc[flat, "High"] = frame.loc[flat, "Low"]
        elif kind == 4:
            frame = frame.assign(**{c: (frame[c] * 100).round().astype("int64") for c in ["Open", "High", "Low", "Close"]})
        elif kind == 5:
            frame = frame.set_index("Date")
        frames[f"G{k}"] = frame
    return frames


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_universe_call_gives_what_a_loop_gives(seed, monkeypatch):
    from tavrin_strength.computing.native import internals

    frames = generated_universe(seed)
    want, want_failed, want_notes = loop(frames)
    served: list[bytes] = []
    call = internals.compute_universe

    def counted(tables, unloaded, threads):
        served.append(done := call(tables, unloaded, threads))
        return done

    monkeypatch.setattr(internals, "compute_universe", counted)
    got, failed, notes = many(frames)
    assert list(got) == list(want)
    for symbol in want:
        assert_frames_identical(got[symbol], want[symbol])
    assert failed == want_failed
    assert sorted(note.split(": ", 1)[1] for note in notes) == want_notes
    # Most symbols took the one call; those outside a kernel's domain (inf)
    # were given to compute_strength's own call.
    assert len(served) == 1 and sum(served[0]) >= len(frames) // 2 and 0 in served[0]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table, _ = compute_many(frames, WINDOW, progress=False, long=True, errors="collect")
    parts = [result.assign(Symbol=symbol)[["Symbol", *result.columns]] for symbol, result in want.items()]
    assert_frames_identical(table, pd.concat(parts))


@pytest.mark.parametrize("workers", [None, 2])
def test_fewer_tables_than_threads_give_what_a_loop_gives(workers):
    # Long tables take their own parallel pass after the others.
    frames = {"A": make_bars(20_000, seed=1), "B": make_bars(300, seed=2), "C": make_bars(6000, seed=3)}
    frames["C"].loc[::7, "High"] = frames["C"].loc[::7, "Low"]
    frames["D"] = make_bars(8000, seed=4).set_index("Date")
    want = {symbol: compute_strength(frame, WINDOW) for symbol, frame in frames.items()}
    got = compute_many(frames, WINDOW, progress=False, workers=workers)
    for symbol in frames:
        assert_frames_identical(got[symbol], want[symbol])


def test_a_long_table_is_built_at_once_as_the_joined_results():
    frames = {symbol: make_bars(300 + 11 * k, seed=k) for k, symbol in enumerate("ABCDEFGH")}
    long = long_frame(frames).sort_values(["Symbol", "Date"], kind="stable").astype({"Symbol": "category"})
    joined = compute_many(long, WINDOW, progress=False, as_frame=True, workers=1, executor=None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = compute_many(long, WINDOW, progress=False, long=True)
    assert_frames_identical(table, joined)
    assert table["Symbol"].dtype == long["Symbol"].dtype


def test_a_long_table_with_the_warm_up_blank_is_the_joined_blank_results():
    frames = {symbol: make_bars(250 + 30 * k, seed=k) for k, symbol in enumerate("ABC")}
    table = compute_many(frames, WINDOW, progress=False, long=True, warmup="blank")
    parts = [compute_strength(frame, WINDOW, warmup="blank").assign(Symbol=symbol) for symbol, frame in frames.items()]
    assert_frames_identical(table, pd.concat([part[["Symbol", *part.columns[:-1]]] for part in parts]))


def test_under_the_callers_rounding_mode_the_kernels_stand_aside():
    import ctypes

    libm = ctypes.CDLL("libm.so.6")
    frames = {f"S{i}": make_bars(260 + i, seed=i) for i in range(4)}
    assert libm.fesetround(0x400) == 0  # FE_DOWNWARD
    try:
        want = {symbol: compute_strength(frame, WINDOW) for symbol, frame in frames.items()}
        got = compute_many(frames, WINDOW, progress=False)
    finally:
        libm.fesetround(0)
    nearest = compute_strength(frames["S0"], WINDOW)
    assert not np.array_equal(want["S0"]["Technical_Strength"].to_numpy(), nearest["Technical_Strength"].to_numpy(),
                              equal_nan=True)
    for symbol in frames:
        assert_frames_identical(got[symbol], want[symbol])


INTERRUPTED_UNIVERSE = """
import signal, time
signal.signal(signal.SIGINT, signal.default_int_handler)
from tests.bars import make_bars
from tavrin_strength import compute_many
bars = make_bars(20_000, seed=1)
frames = {i: bars for i in range(600)}
compute_many({0: bars}, progress=False)
print("start", flush=True)
start = time.monotonic()
try:
    compute_many(frames, workers=2, progress=False)
    print("done", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.xdist_group("children")
def test_ctrl_c_ends_a_long_universe_call_at_once():
    child = start(["-c", INTERRUPTED_UNIVERSE])
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "interrupted\n", out + err
    assert child.returncode == 0, err
    assert took < 2.0, f"{took:.2f} s from SIGINT to exit"


NO_MAIN_GUARD = """
import multiprocessing
from tests.bars import make_bars
from tavrin_strength import compute_many, compute_strength
from tavrin_strength.universes import processes as _processes
frames = {i: make_bars(2000, seed=i) for i in range(500)}
got = compute_many(frames)
assert all(got[i].equals(compute_strength(frames[i])) for i in (0, 250, 499))
print(len(got), len(multiprocessing.active_children()), _processes.running_pool())
"""


@pytest.mark.xdist_group("children")
def test_a_script_without_the_main_guard_runs_with_no_process_and_no_traceback(tmp_path):
    script = tmp_path / "screen.py"
    script.write_text(NO_MAIN_GUARD)
    done = run_child([str(script)])
    assert done.returncode == 0, done.report()
    assert done.stdout.split() == ["500", "0", "None"], done.stdout
    assert done.stderr == "", done.stderr
