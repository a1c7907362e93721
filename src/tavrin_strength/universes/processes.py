"""Worker processes for the tables the kernels do not serve.

Those tables take compute_strength's general path, whose libraries'
computation holds the GIL for a symbol's whole run: they go to worker
processes, and only once there is enough work to pay for them (see
schedule). The workers are kept for the life of the process (one set per
process, stopped at exit): starting them means importing pandas and
pandas_ta, while a warm worker takes a chunk of symbols at once. Each worker
gets a chunk of symbols as plain arrays (the five columns and the index)
over a socket of its own (see wire); the calling process computes symbols
itself from the far end of the list whenever no worker needs it, so while
the workers are still starting it does the work a plain loop would.

The workers come from one process started with "forkserver" rather than
"fork": the parent may be running threads (numba, a dask client, a notebook
kernel) and a forked child inherits their locks in whatever state they
were. That process imports the libraries once and forks the workers from
itself, warm, passing each one's socket back. Each worker has its own
socket: a worker that dies holds no lock another one waits on. Workers ignore SIGINT, so that
the Ctrl-C a terminal sends to the whole process group reaches only the
caller, which then ends them.
"""

from __future__ import annotations

import atexit
import dataclasses
import gc
import os
import signal
import socket
import struct
import threading
import time
from typing import TYPE_CHECKING, Any

from tavrin_strength.universes import jobs as _jobs
from tavrin_strength.universes import schedule, wire
from tavrin_strength.universes.jobs import Job, Outcome

if TYPE_CHECKING:
    from tavrin_strength.universes.run import Run

# How long the caller waits for a worker to end after asking it to, then
# after terminating it.
_STOP_SECONDS = 2.0
_COUNT = struct.Struct("<I")
_PID = struct.Struct("<q")


def _pool_context() -> Any:
    import multiprocessing

    return multiprocessing.get_context("forkserver")


def default_workers() -> int:
    # The calling process computes too.
    return max(1, (os.process_cpu_count() or 1) - 1)


def _warm() -> None:
    # Ctrl-C in a terminal goes to the whole process group: the caller
    # decides what it means and ends the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import pandas_ta  # noqa: F401 - warm: the first chunk pays no import

    from tavrin_strength.computing.native import internals  # noqa: F401
    from tavrin_strength.computing import strength  # noqa: F401


def _serve(conn: socket.socket) -> None:
    """A worker, forked warm: chunks in, outcomes out, until told to stop or
    the caller goes away."""
    while True:
        try:
            task = wire.receive(conn)
        except (EOFError, OSError):
            return
        if task is None:
            return
        outcomes = _jobs.compute_chunk(*task)
        try:
            parts = wire.pack(outcomes)
        except Exception:
            parts = wire.pack(wire.portable(outcomes))
        wire.write(conn, parts)


def _read_exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            return b""
        data += more
    return data


def _leave(code: int) -> None:
    """Ends a forked worker as multiprocessing ends the children it forks:
    its exit finalizers first, then os._exit. The libraries register some
    there (joblib's semaphores, imported with vectorbt on the library path):
    skipped, the resource tracker reports them leaked when the caller exits."""
    try:
        import multiprocessing.util

        getattr(multiprocessing.util, "_exit_function", lambda: None)()
    finally:
        os._exit(code)


def _zygote(channel: socket.socket) -> None:
    """Imports the libraries once, then forks warm workers as the caller
    asks (a count on ``channel``), sending each one's socket back. When the
    caller goes away or closes the channel, it ends the workers it forked."""
    _warm()
    # The collector of a worker would otherwise walk every object imported
    # here, writing to it and so copying the pages it shares with this
    # process and its brothers.
    gc.freeze()
    children: list[int] = []
    try:
        while request := _read_exactly(channel, _COUNT.size):
            for _ in range(_COUNT.unpack(request)[0]):
                mine, theirs = wire.socket_pair()
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        channel.close()
                        mine.close()
                        _serve(theirs)
                        code = 0
                    finally:
                        _leave(code)
                theirs.close()
                children.append(pid)
                socket.send_fds(channel, [_PID.pack(pid)], [mine.fileno()])
                mine.close()
    except OSError:
        pass
    finally:
        # The caller has closed its ends of the workers' sockets: each worker
        # ends on its own once its symbol is done, through its exit
        # finalizers (see _leave; killed, it would leave the libraries'
        # semaphores to be reported leaked). Those still running after the
        # grace are killed. Not reaped until now, so no pid here can have
        # been reused.
        left = set(children)
        deadline = time.monotonic() + _STOP_SECONDS
        while left and time.monotonic() < deadline:
            for pid in list(left):
                try:
                    ended = os.waitpid(pid, os.WNOHANG)[0] == pid
                except ChildProcessError:
                    ended = True
                if ended:
                    left.discard(pid)
            if left:
                time.sleep(0.01)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in left:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


@dataclasses.dataclass(eq=False)
class Worker:
    pid: int
    conn: socket.socket
    # The jobs of the chunk it is computing, None while idle.
    chunk: list[Job] | None = None


class Pool:
    """This process's workers, kept between calls."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.pid = os.getpid()
        self.workers: list[Worker] = []
        self.zygote: Any = None
        self.starter: Any = None
        self.channel: socket.socket | None = None
        # Workers asked of the zygote, not yet arrived.
        self.expected = 0

    def fill(self) -> None:
        """Asks the zygote for workers up to the pool's size; they arrive
        while the caller computes."""
        missing = self.size - len(self.workers) - self.expected
        if missing <= 0:
            return
        if self.channel is None:
            # Started from a thread: the start method's own start (the
            # forkserver's, which runs __main__ again) takes a while, which
            # this process spends computing. The request below waits in the
            # socket until it is read.
            self.channel, theirs = socket.socketpair()
            self.starter = threading.Thread(target=self._start_zygote, args=(_pool_context(), theirs), daemon=True,
                                            name="tavrin_strength workers")
            self.starter.start()
        try:
            self.channel.sendall(_COUNT.pack(missing))
        except OSError:
            return
        self.expected += missing

    def _start_zygote(self, context: Any, theirs: socket.socket) -> None:
        global _FORKSERVER_OWNER
        if context.get_start_method() == "forkserver":
            _FORKSERVER_OWNER = os.getpid()
        try:
            process = context.Process(target=_zygote, args=(theirs,), daemon=True, name="tavrin_strength workers")
            process.start()
            self.zygote = process
        except Exception:
            # Say, a forkserver inherited through os.fork from a parent that
            # started it (multiprocessing then waits on a process that is
            # not this one's child): no workers, and the call goes on here.
            pass
        finally:
            # With no zygote, the caller reads the channel's end.
            theirs.close()

    def waited(self) -> list[Any]:
        """What to wait on besides the workers: the zygote's channel while
        workers are to arrive."""
        return [self.channel] if self.expected and self.channel is not None else []

    def arrive(self) -> None:
        """Takes the next worker the zygote sends."""
        assert self.channel is not None
        try:
            data, fds, _, _ = socket.recv_fds(self.channel, _PID.size, 1)
        except OSError:
            data, fds = b"", []
        if len(data) < _PID.size or not fds:
            for fd in fds:
                os.close(fd)
            self.expected = 0  # the zygote is gone
            if not self.workers:
                # It could not start (say, a __main__ that cannot be run
                # again): calls stop trying to start workers by default.
                global _STARTS_FAIL
                _STARTS_FAIL = True
            return
        self.expected -= 1
        self.workers.append(Worker(_PID.unpack(data)[0], socket.socket(fileno=fds[0])))

    def lost(self, worker: Worker) -> None:
        self.workers.remove(worker)
        worker.conn.close()

    def drain(self) -> None:
        """Waits for the chunks still running and drops their outcomes, so
        that the next call finds every worker idle."""
        from multiprocessing.connection import wait

        while busy := [worker for worker in self.workers if worker.chunk is not None]:
            by_conn = {worker.conn: worker for worker in busy}
            for conn in wait(list(by_conn)):
                worker = by_conn[conn]  # type: ignore[index]
                try:
                    wire.receive(worker.conn)
                except (EOFError, OSError):
                    self.lost(worker)
                    continue
                worker.chunk = None

    def stop(self) -> None:
        """Asks every worker to end; ends those that do not."""
        for worker in self.workers:
            try:
                wire.send(worker.conn, None)
            except OSError:
                pass
        self.terminate()

    def terminate(self) -> None:
        if self.starter is not None:
            self.starter.join()
            self.starter = None
        for worker in self.workers:
            worker.conn.close()
        if self.channel is not None:
            # The zygote ends the workers it forked (within its grace), and
            # then itself.
            self.channel.close()
            self.channel = None
            if self.zygote is not None:
                self.zygote.join(_STOP_SECONDS)
                if self.zygote.is_alive():
                    self.zygote.kill()
                    self.zygote.join()
        self.workers, self.zygote, self.expected = [], None, 0


_POOL: Pool | None = None
_STARTS_FAIL = False
# The process that started multiprocessing's forkserver for the workers. A
# child forked from it inherits that forkserver's state but is not the
# forkserver's parent, and multiprocessing cannot start processes from it:
# such a child computes in this process.
_FORKSERVER_OWNER: int | None = None
# Held by the one call that is using the workers. The workers' sockets each
# carry one conversation, a chunk out and its outcomes back, so two calls on
# them at once would read each other's replies. A lock rather than a channel
# per call: that would take a set of workers per call, or one reader sorting
# every reply to its caller, for what is now only the library path (the
# tables the kernels serve are computed on native threads in any thread).
# It is taken without waiting: a call that finds the workers in use computes
# its symbols in its own thread, so no call ever waits on another.
_POOL_LOCK = threading.Lock()


def running_pool() -> Pool | None:
    """This process's pool if it has workers or is getting them (not one
    inherited through a fork)."""
    if _POOL is not None and _POOL.pid == os.getpid() and (_POOL.workers or _POOL.expected):
        return _POOL
    return None


def own_pool(workers: int) -> Pool:
    """This process's pool of ``workers`` workers, started or kept."""
    global _POOL
    pool = running_pool()
    if pool is not None and pool.size != workers:
        pool.stop()
        pool = None
    if pool is None:
        if _POOL is None:
            atexit.register(_stop_pool)
        _POOL = pool = Pool(workers)
    pool.fill()
    return pool


def _stop_pool() -> None:
    # At exit: a daemon thread may still be in a call on the workers; it is
    # given the time a worker is given to end.
    locked = _POOL_LOCK.acquire(timeout=_STOP_SECONDS)
    try:
        pool = running_pool()
        if pool is not None:
            pool.stop()
    finally:
        if locked:
            _POOL_LOCK.release()


def _end_pool() -> None:
    """Ends the workers at once: after an interrupt, their state is unknown."""
    pool = running_pool()
    if pool is not None:
        pool.terminate()


def _forget_pool() -> None:
    # A forked child has copies of the parent's sockets, not workers of its
    # own; closed here, so that the workers see the parent's end close. The
    # lock may have been held by a thread of the parent, which the child
    # does not have.
    global _POOL, _POOL_LOCK
    _POOL_LOCK = threading.Lock()
    if _POOL is not None:
        for conn in [worker.conn for worker in _POOL.workers]:
            conn.close()
        if _POOL.channel is not None:
            _POOL.channel.close()
    _POOL = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def _use_pool(jobs: list[Job], workers: int | None) -> bool:
    """Whether workers would end the call sooner than this process alone."""
    import multiprocessing

    if workers is None and schedule.estimate(jobs) < schedule.POOL_WORK_SECONDS:
        return False
    if len(jobs) < 2 or workers == 1 or multiprocessing.current_process().daemon:
        # A daemonic process (a multiprocessing.Pool worker) may not start processes.
        return False
    if workers is not None:
        return True
    if (os.process_cpu_count() or 1) < 2 or _STARTS_FAIL or _FORKSERVER_OWNER not in (None, os.getpid()):
        return False
    pool = running_pool()
    warm = pool is not None and pool.size == default_workers()
    return schedule.estimate(jobs) >= (schedule.POOL_WORK_SECONDS if warm else schedule.START_WORK_SECONDS)


def compute(run: Run, jobs: list[Job], workers: int | None) -> bool:
    """The symbols on this process's workers, where they would end the call
    sooner and no other call is using them, with this process computing
    too; False (nothing computed) otherwise."""
    if not (_use_pool(jobs, workers) and _POOL_LOCK.acquire(blocking=False)):
        return False
    try:
        pool = own_pool(workers or default_workers())
        try:
            _on_pool(run, pool, jobs)
        except Exception:
            # The chunks already out end soon; their outcomes are dropped.
            try:
                pool.drain()
            except BaseException:
                _end_pool()
                raise
            raise
        except BaseException:
            _end_pool()
            raise
    finally:
        _POOL_LOCK.release()
    return True


def _on_pool(run: Run, pool: Pool, jobs: list[Job]) -> None:
    """Chunks from the front of the list go to idle workers; this process
    computes symbols from the back between looking at the workers."""
    from concurrent.futures.process import BrokenProcessPool
    from multiprocessing.connection import wait

    seconds = schedule.chunk_seconds(schedule.estimate(jobs), pool.size)
    low, high = 0, len(jobs)
    while True:
        for worker in list(pool.workers):
            if worker.chunk is None and low < high:
                end = schedule.chunk_end(jobs, low, high, seconds)
                chunk, low = jobs[low:end], end
                try:
                    wire.send(worker.conn, run.task(chunk, True))
                except OSError:
                    # Gone since it arrived: the chunk is done here.
                    pool.lost(worker)
                    for job in chunk:
                        run.here(job)
                    continue
                worker.chunk = chunk
        busy = any(worker.chunk is not None for worker in pool.workers)
        if low >= high and not busy:
            return
        # With symbols left, this process looks and goes on computing;
        # with none left, it waits for the chunks still out. Workers
        # arriving meanwhile are taken in either way, for later calls.
        arrivals = pool.waited()
        by_conn = {worker.conn: worker for worker in pool.workers if worker.chunk is not None}
        ready = wait([*by_conn, *arrivals], 0.0 if low < high else None) if by_conn or arrivals else []
        for conn in ready:
            if conn in arrivals:
                pool.arrive()
                continue
            worker = by_conn[conn]  # type: ignore[index]
            try:
                outcomes: list[Outcome] = wire.receive(worker.conn)
            except (EOFError, OSError):
                chunk = worker.chunk or []
                pool.lost(worker)
                for job in chunk:
                    run.fail(job.symbol, BrokenProcessPool(
                        f"a worker process (pid {worker.pid}) ended abruptly while computing this symbol"))
                run.advance(len(chunk))
                continue
            chunk, worker.chunk = worker.chunk or [], None
            run.take(chunk, outcomes)
        if low < high and not ready:
            high -= 1
            run.here(jobs[high])
