"""One call's symbols and their outcomes: computed in this process one
after another, as compute_strength computes each, or in chunks on an
executor; the results kept, the failures and the progress reported."""

from __future__ import annotations

import os
import signal
import threading
from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from tavrin_strength.universes import jobs as _jobs
from tavrin_strength.universes import schedule
from tavrin_strength.universes.jobs import Job, Outcome

if TYPE_CHECKING:
    from concurrent.futures import Executor

    import pandas as pd


class Interrupts:
    """Notes each SIGINT while a call runs, to raise the KeyboardInterrupt
    again should the computation have lost it.

    Some of the native code's probes (is this table one the kernels
    serve?) run Python code and take any exception it raises as "no",
    KeyboardInterrupt included; the call then goes on as if no Ctrl-C had
    come. Only with Python's own handler in place, in the main thread."""

    def __init__(self) -> None:
        self.seen = False
        self.previous: Any = None

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread() and (
            signal.getsignal(signal.SIGINT) is signal.default_int_handler
        ):
            self.previous = signal.signal(signal.SIGINT, self._note)
        return self

    def __exit__(self, *exc: object) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        self.check()

    def _note(self, signum: int, frame: object) -> None:
        self.seen = True
        raise KeyboardInterrupt

    def check(self) -> None:
        if self.seen:
            self.seen = False
            raise KeyboardInterrupt


class Run:
    """One call's symbols, their outcomes and its progress bar."""

    def __init__(
        self,
        window: int,
        sort: bool,
        date_format: str | None,
        fail: Callable[[Hashable, Exception], None],
        advance: Callable[[int], object],
        columns: Mapping[str, Hashable] | None = None,
    ) -> None:
        self.window, self.sort, self.date_format, self.columns = window, sort, date_format, columns
        self.fail, self.advance = fail, advance
        self.results: dict[Any, pd.DataFrame] = {}
        self.interrupts = Interrupts()
        from tavrin_strength.computing import strength
        from tavrin_strength.preparing.dialect import API

        self.strength = strength
        self.api = API
        # The symbols computed here are named by one dialect of the run's
        # own, its subject set for each in turn (a new one per symbol is a
        # measurable part of a short table's time): they are computed one at
        # a time, and a dialect lends only its texts to the warnings and
        # errors it makes.
        self.naming = API.about(None)

    def here(self, job: Job) -> None:
        self.here_all((job,))

    def here_all(self, jobs: Sequence[Job]) -> None:
        """Symbols in this process, one after another, as compute_strength
        computes each: their warnings are raised as they come. A short
        table's share of this loop is a measurable part of its time, so its
        lookups are made once."""
        compute_frame, naming, results, interrupts = self.strength.compute_frame, self.naming, self.results, self.interrupts
        window, sort, date_format, columns = self.window, self.sort, self.date_format, self.columns
        for job in jobs:
            try:
                if job.source is not None:
                    # Its columns were found and checked when the input was
                    # split; its dates, when they are the index, do not come
                    # back as a column.
                    object.__setattr__(naming, "subject", _jobs.subject(job.symbol))
                    results[job.symbol] = compute_frame(job.source, window, naming, sort=sort, date_format=date_format,
                                                        columns=columns, found=job.found, timed=job.timed)
                else:
                    arrays = job.columns(columns)
                    if job.note is not None:
                        self.api.about(_jobs.subject(job.symbol)).warn(job.note)
                    results[job.symbol] = _jobs.compute_one(_jobs.frame(job.index, arrays), window, sort,
                                                            date_format, _jobs.subject(job.symbol), job.dated_index)
            except Exception as error:
                self.fail(job.symbol, error)
            finally:
                if interrupts.seen:
                    interrupts.check()
            self.advance(1)

    def take(self, chunk: Sequence[Job], outcomes: Sequence[Outcome]) -> None:
        """The outcomes of a chunk computed elsewhere, its warnings raised
        here."""
        for job, (ok, value, warned) in zip(chunk, outcomes, strict=True):
            if job.note is not None:
                self.api.about(_jobs.subject(job.symbol)).warn(job.note)
            if ok:
                self.results[job.symbol] = value
                _jobs.rewarn(warned)
            else:
                _jobs.rewarn(warned)
                self.fail(job.symbol, value)
        self.advance(len(chunk))

    def task(self, chunk: list[Job], capture: bool) -> tuple[Any, ...]:
        return _jobs.task(chunk, self.window, self.sort, self.date_format, self.columns, capture)

    def on_executor(self, executor: Executor, jobs: list[Job]) -> None:
        from concurrent.futures import ThreadPoolExecutor, as_completed

        # Threads share this process's warnings machinery, which catching them
        # per symbol would race on; they warn directly instead.
        capture = not isinstance(executor, ThreadPoolExecutor)
        size = getattr(executor, "_max_workers", None) or os.process_cpu_count() or 1
        pending = {
            executor.submit(_jobs.compute_chunk, *self.task(chunk, capture)): chunk
            for chunk in schedule.chunks(jobs, schedule.chunk_seconds(schedule.estimate(jobs), size))
        }
        try:
            for future in as_completed(pending):
                chunk = pending[future]
                try:
                    outcomes = future.result()
                except Exception as error:
                    for job in chunk:
                        self.fail(job.symbol, error)
                    self.advance(len(chunk))
                else:
                    self.take(chunk, outcomes)
        except BaseException:
            for future in pending:
                future.cancel()
            raise
