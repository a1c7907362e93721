"""Many symbols at once: the tables the kernels serve in one native call on
native threads, the others in this process or in worker processes.

Most tables are the common one (numpy prices, datetime64 dates in order, no
price missing) and the kernels serve them: once such a table is prepared,
its computation is arithmetic on three arrays. Each symbol is prepared here
as compute_strength prepares it (the same decision, in _prepare.common_table,
with the same warnings), and one call of the internal module computes them
all on the native worker threads (core/pool: every core the process may use)
while this thread holds the GIL, writing into arrays made beforehand; the
results are then shaped here as compute_strength shapes them. No process is
started and nothing is pickled, so a script's first call gains as much as
its later ones, and a script without ``if __name__ == "__main__":`` works.

Every other table (text dates, nullable or float32 prices, missing prices,
a time of day to join, dates out of order) takes compute_strength's general
path, whose libraries' computation holds the GIL for a symbol's whole run:
those go to worker processes, and only once there is enough work to pay for
them. The workers are kept for the life of the process (one set per process,
stopped at exit): starting them costs about a second and a half of importing
pandas and pandas_ta, and a warm worker takes a chunk of symbols in a few
milliseconds. Each worker gets a chunk of symbols as plain arrays (the five
columns and the index), pickled with their memory sent as it is (protocol
5, out of band) over a socket big enough to take a chunk whole; and the
calling process computes symbols itself from the far end of the list
whenever no worker needs it, so while the workers are still starting it
does the work a plain loop would.

The workers come from one process started with "forkserver" (or "spawn"
where there is none) rather than "fork": the parent may be running threads
(numba, a dask client, a notebook kernel) and a forked child inherits
their locks in whatever state they were. That process imports the
libraries once and forks the workers from itself, warm; without fork, each
worker is started on its own. Each worker has its own socket: a worker that
dies holds no lock another one waits on. Workers ignore SIGINT, so that
the Ctrl-C a terminal sends to the whole process group reaches only the
caller, which then ends them.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import gc
import os
import pickle
import signal
import socket
import struct
import sys
import threading
import time
import warnings
from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, overload

from tavrin_strength._common import PACKAGE_DIR, ROLES, TavrinWarning

if TYPE_CHECKING:
    from concurrent.futures import Executor

    import pandas as pd

# A progress bar shows up only once a run has taken this long.
_PROGRESS_DELAY_SECONDS = 2.0

# The worker processes now take only the tables the kernels do not serve,
# each of which costs more than these figures say (the libraries compute
# it): the estimate below errs towards this process.
# The cost of one compute_strength call on the common table, measured on
# one core of 15 with 300 to 20,000 rows (0.41 ms at 300, 1.1 ms at 5,000,
# 3.4 ms at 20,000): a fixed part and a part per row. They decide, against
# the figures below, whether workers would help, and size the chunks.
_CALL_SECONDS = 0.36e-3
_ROW_SECONDS = 0.15e-6
# Starting the workers costs the caller little: it keeps computing while
# one process imports the libraries for all of them (about 1.5 s of one
# core), only somewhat slower meanwhile (a tenth, measured, with the
# imports and forks beside it). A call this big is most often a screen run
# again, and its later calls find them warm (100 x 5,000 bars: 0.38 of the
# loop); a smaller one ends before they could help and leaves them be.
_START_WORK_SECONDS = 0.05
# With warm workers, below this much work the round trips are not worth it:
# measured with 14 workers, 60 x 300 bars 0.97 of the loop, 80 x 300 0.90,
# 10 x 5,000 1.01, 15 x 5,000 0.81.
_POOL_WORK_SECONDS = 0.03
# A chunk is about this share of the work of one worker, so that the last
# chunks end close together, and lies between these bounds.
_CHUNKS_PER_WORKER = 4
_CHUNK_MIN_SECONDS = 0.005
_CHUNK_MAX_SECONDS = 0.25
# How long the caller waits for a worker to end after asking it to, then
# after terminating it.
_STOP_SECONDS = 2.0
# Bytes a socket between the caller and a worker may hold (the system caps
# it, at 208 KB by default on Linux).
_SOCKET_BUFFER = 4 << 20


class SymbolError(Exception):
    """The computation failed for one symbol.

    ``symbol`` is that symbol; the original exception is ``__cause__``.
    """

    def __init__(self, symbol: Hashable, error: BaseException) -> None:
        super().__init__(f"symbol {symbol!r}: {type(error).__name__}: {error}")
        self.symbol = symbol
        self.__cause__ = error

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt from the symbol and the cause, e.g. when a Dask worker
        # sends it back to the client.
        return (type(self), (self.symbol, self.__cause__))


@dataclasses.dataclass(slots=True)
class _Job:
    """One symbol: its five columns as arrays (in ROLES order) and its index,
    which is all a worker needs to rebuild what ``select`` gives."""

    symbol: Any
    index: Any
    arrays: list[Any] | None
    # The dates are the index: the result keeps it and has no Date column,
    # as compute_strength gives it.
    dated_index: bool = False
    # A table of a mapping, as the caller gave it, and where its columns
    # were found: computed in this process, it is computed as
    # compute_strength computes it, without a frame rebuilt from the arrays.
    source: Any = None
    found: Any = None
    # False when no column is named as a time of day (prep.time_named):
    # there is no time to join to the dates, and nothing to look at.
    timed: bool = True
    # The note on a time of day joined to the dates in ``arrays``, which the
    # worker's table no longer has.
    note: str | None = None

    def columns(self, columns: Mapping[str, Hashable] | None) -> list[Any]:
        """The arrays, read from the caller's table when first asked: a
        symbol computed in this process never needs them."""
        if self.arrays is None:
            self.arrays, self.note = _column_arrays(self.source, self.found, columns)
        return self.arrays

    @property
    def cost(self) -> float:
        return _CALL_SECONDS + _ROW_SECONDS * len(self.index)


Warned = list[tuple[type[Warning], str]]
# One symbol's outcome: its result frame or its exception, with the warnings
# it gave when they were captured.
Outcome = tuple[bool, Any, Warned]


def _frame(index: Any, arrays: Sequence[Any]) -> pd.DataFrame:
    """A symbol's table as a worker gets it: the five arrays as columns on
    its index, each in a block of its own."""
    from tavrin_strength.preparing import arrays as _fast

    built = _fast.separate(arrays, index)
    if built is not None:
        return built
    import pandas as pd

    return pd.DataFrame(dict(zip(ROLES, arrays, strict=True)), index=index, copy=False)


def _ignore(count: int) -> None:
    pass


def _subject(symbol: Hashable) -> str:
    return f"symbol {symbol!r}"


def _compute_one(
    frame: pd.DataFrame, window: int, sort: bool, date_format: str | None, subject: str
) -> pd.DataFrame:
    from tavrin_strength.preparing import table as prep

    return prep.compute_frame(frame, window, prep.API.about(subject), sort=sort, date_format=date_format)


def _compute_chunk(
    symbols: Sequence[Any],
    data: Sequence[tuple[Any, Sequence[Any]]],
    window: int,
    sort: bool,
    date_format: str | None,
    capture: bool,
) -> list[Outcome]:
    """The symbols of one chunk, each as ``compute_strength`` would compute it.

    With ``capture`` (in a worker process, whose warnings would only reach
    its own stderr) the warnings go back with the outcome, to be raised
    again in the caller."""
    outcomes: list[Outcome] = []
    # Not caught on threads: the warnings machinery is the process's, and
    # catching would race with the other threads.
    catching: Any = warnings.catch_warnings(record=True) if capture else contextlib.nullcontext()
    with catching as caught:
        if capture:
            warnings.simplefilter("always", TavrinWarning)
        for symbol, (index, arrays) in zip(symbols, data, strict=True):
            seen = len(caught) if caught is not None else 0
            try:
                result = _compute_one(_frame(index, arrays), window, sort, date_format, _subject(symbol))
            except Exception as error:
                outcome: Outcome = (False, error, [])
            else:
                outcome = (True, result, [])
            if caught is not None:
                outcome[2].extend((w.category, str(w.message)) for w in caught[seen:])
            outcomes.append(outcome)
    return outcomes


def _rewarn(warned: Warned) -> None:
    for category, message in warned:
        warnings.warn(message, category, skip_file_prefixes=(PACKAGE_DIR,))


# --- the input, split into symbols -------------------------------------------


def _column_arrays(
    frame: pd.DataFrame, found: Mapping[str, Any], columns: Mapping[str, Hashable] | None
) -> tuple[list[Any], str | None]:
    """The arrays ``select`` would put in its frame, without building it,
    and the note it would give on joining a time of day to the dates (for
    the caller to give, about the symbol, when it takes the result)."""
    from tavrin_strength.preparing import table as prep

    # The column's array as the frame holds it: what .iloc[:, i].array
    # gives, less the Series made on the way (most of the cost per symbol).
    get = getattr(frame, "_get_column_array", None)
    arrays = []
    for role in ROLES:
        where = found[role]
        if isinstance(where, prep._Index):
            arrays.append(frame.index.array)
        elif get is not None:
            arrays.append(get(where))
        else:
            arrays.append(frame.iloc[:, where].array)
    time = prep.time_to_join(frame, found, columns)
    if time is None:
        return arrays, None
    arrays[0] = prep.joined_dates(frame, found["Date"], time)
    return arrays, prep.joined_note(frame, found["Date"], time)


def _split(
    frames: Any,
    symbol_column: str,
    columns: Mapping[str, Hashable] | None,
    fail: Callable[[Hashable, Exception], None],
) -> tuple[list[_Job], bool, str, Any]:
    """One job per symbol, with the columns checked; also whether each must
    be sorted, and the symbol column's name and dtype for a long result."""
    import numpy as np
    import pandas as pd

    from tavrin_strength.preparing import table as prep

    if isinstance(frames, pd.DataFrame):
        position = prep.find_symbol_column(frames, symbol_column, prep.API)
        if position is None:
            raise ValueError(f"Missing column: {symbol_column} (the table has {prep._listing(frames.columns)})")
        name = frames.columns[position]
        symbols = frames.iloc[:, position]
        if symbols.isna().any():
            first = int(symbols.isna().to_numpy().argmax())
            raise ValueError(
                f"column {name!r} has missing values, the first on {prep.API.row(frames.index, first)}"
            )
        found = prep.resolve_columns(frames, columns, prep.API)
        if position in found.values():
            raise ValueError(f"symbol_column must name the symbol column, not {name!r}")
        # The rows of each symbol together, in their order in the table (as
        # a groupby in order of first appearance gives them), by one take of
        # each column; each symbol is then a slice. A long frame's rows are
        # interleaved and often unordered: each symbol is sorted by Date, as
        # the Dask helper does after its shuffle.
        codes, uniques = pd.factorize(symbols.to_numpy(), sort=False)
        order = np.argsort(codes, kind="stable")
        bounds = np.concatenate(([0], np.cumsum(np.bincount(codes, minlength=len(uniques))))).tolist()
        dated = isinstance(found["Date"], prep._Index)
        spans = list(zip(pd.Index(uniques).tolist(), bounds[:-1], bounds[1:], strict=True))
        if prep.time_named(frames, found) is not None:
            # Whether a symbol's times of day are joined to its dates is
            # decided on its own rows, as a loop over the symbols decides
            # it: each symbol is its rows of the table, every column kept.
            jobs = [_Job(symbol, part.index, None, dated, part, found)
                    for symbol, start, stop in spans for part in (frames.take(order[start:stop]),)]
            return jobs, True, str(name), symbols.dtype
        arrays = [array.take(order) for array in _column_arrays(frames, found, columns)[0]]
        index = frames.index.take(order)
        jobs = [_Job(symbol, index[start:stop], [array[start:stop] for array in arrays], dated)
                for symbol, start, stop in spans]
        return jobs, True, str(name), symbols.dtype
    if isinstance(frames, Mapping):
        jobs = []
        # Tables of one universe mostly share their column names: they are
        # matched to the roles, and their symbol columns found, once per
        # distinct set (with the index's kind and name, where Date may come
        # from).
        known: dict[tuple[Any, ...], tuple[Mapping[str, Any], list[int], bool, bool]] = {}
        for symbol, frame in frames.items():
            try:
                if not isinstance(frame, pd.DataFrame):
                    raise TypeError(f"expected a pandas DataFrame, got {type(frame).__name__}")
                names = frame.columns.tolist()
                index = frame.index
                key = (type(index), index.name, *names, *map(type, names))
                seen = known.get(key)
                if seen is None:
                    found = prep.resolve_columns(frame, columns, prep.API)
                    seen = known[key] = (found, prep.symbol_positions(frame.columns),
                                         isinstance(found["Date"], prep._Index),
                                         prep.time_named(frame, found) is not None)
                roles, positions, dated, timed = seen
                if positions:
                    prep.check_one_series(frame, prep.API, positions)
            except (ValueError, TypeError) as error:
                fail(symbol, error)
                continue
            # A subclass of DataFrame goes as its arrays, in a plain frame.
            if type(frame) is pd.DataFrame:
                jobs.append(_Job(symbol, index, None, dated, frame, roles, timed))
            else:
                arrays, note = _column_arrays(frame, roles, columns)
                jobs.append(_Job(symbol, index, arrays, dated, found=roles, note=note))
        return jobs, False, symbol_column, None
    raise TypeError(
        "frames must be a mapping of symbol to DataFrame or a DataFrame with a "
        f"symbol column, not {type(frames).__name__}"
    )


def _check_arguments(workers: object, executor: object, errors: object, progress: object) -> None:
    if workers is not None:
        if type(workers) is not int:
            raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
        if executor is not None:
            raise TypeError("give workers or executor, not both")
    if executor is not None:
        from concurrent.futures import Executor

        if not isinstance(executor, Executor):
            raise TypeError(f"executor must be a concurrent.futures.Executor, not {type(executor).__name__}")
    if errors not in ("raise", "collect"):
        raise ValueError(f"errors must be 'raise' or 'collect', not {errors!r}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")


def _long_frame(results: dict[Any, pd.DataFrame], name: str, dtype: Any) -> pd.DataFrame:
    import pandas as pd

    parts = []
    for symbol, result in results.items():
        part = result.copy(deep=False)
        part.insert(0, name, pd.Series([symbol] * len(part), index=part.index, dtype=dtype))
        parts.append(part)
    if not parts:
        columns = [name, "Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
        return pd.DataFrame({column: pd.Series(dtype=dtype if column == name else None) for column in columns})
    return pd.concat(parts)


# --- the tables the kernels serve, in one native call ---------------------------

_RESULT_COLUMNS = ("Date", "Close", "Technical_Strength", "Technical_Strength_Signal")
# The positions of the five roles in a job's frame rebuilt from its arrays.
_POSITIONS = {role: position for position, role in enumerate(ROLES)}


@dataclasses.dataclass(slots=True)
class _Common:
    """A symbol on the common table's way: its prepared arrays, the window
    its call takes, and where its two computed columns go."""

    job: _Job
    index: Any
    arrays: dict[str, Any]
    # The caller's integer Close, which the result gives back.
    close: Any
    window: int
    dated: bool
    strength: Any = None
    signal: Any = None
    # Computed by the one native call.
    computed: bool = False

    def columns(self) -> tuple[list[str], list[Any]]:
        """The result's columns and their arrays, as compute_strength gives
        them: the dates and Close copied (the native call computes on a copy
        of the table), the two computed columns."""
        close = (self.close if self.close is not None else self.arrays["Close"]).copy()
        names, values = list(_RESULT_COLUMNS), [self.arrays["Date"].copy(), close, self.strength, self.signal]
        if self.dated:
            del names[0], values[0]
        return names, values


_COLUMN_INDEXES: dict[bool, Any] = {}


def _result_frame(common: _Common) -> pd.DataFrame:
    from tavrin_strength.preparing import arrays as _fast

    names, values = common.columns()
    labels = _COLUMN_INDEXES.get(common.dated)
    if labels is None:
        import pandas as pd

        labels = _COLUMN_INDEXES[common.dated] = pd.Index(names)
    built = _fast.separate(values, common.index, labels)
    if built is not None:
        return built
    import pandas as pd

    return pd.DataFrame(dict(zip(names, values, strict=True)), index=common.index, copy=False)


def _long_result(commons: Sequence[_Common], block: Any, name: str, dtype: Any) -> pd.DataFrame | None:
    """The long table of every symbol's result built at once, as
    ``_long_frame`` builds it of the results; None when the symbols' dates
    or Close differ in kind (their concatenation then decides the dtypes)."""
    import numpy as np
    import pandas as pd

    if not commons:
        return None
    def kinds(common: _Common) -> tuple[Any, ...]:
        close = common.arrays["Close"] if common.close is None else common.close
        dates = common.arrays["Date"]
        return common.dated, None if common.dated else dates.dtype, getattr(dates, "tz", None), close.dtype

    first = kinds(commons[0])
    if first[2] is not None or any(kinds(common) != first for common in commons[1:]):
        return None
    dated = commons[0].dated
    lengths = np.array([len(common.index) for common in commons])
    symbols = [common.job.symbol for common in commons]
    base = pd.Series(symbols) if dtype is None else pd.Series(symbols, dtype=dtype)
    symbol_column = base.array.take(np.repeat(np.arange(len(symbols)), lengths))
    index = commons[0].index.append([common.index for common in commons[1:]])
    columns: dict[Any, Any] = {name: symbol_column}
    if not dated:
        dates = np.concatenate([np.asarray(common.arrays["Date"]) for common in commons])
        columns["Date"] = pd.DatetimeIndex(dates).array
    columns["Close"] = np.concatenate([common.arrays["Close"] if common.close is None else common.close
                                      for common in commons])
    # The two computed columns of every symbol were written into one block.
    columns["Technical_Strength"] = block[0]
    columns["Technical_Strength_Signal"] = block[1]
    return pd.DataFrame(columns, index=index, copy=False)


# --- the workers ---------------------------------------------------------------


def _pool_context() -> Any:
    import multiprocessing

    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return multiprocessing.get_context(method)


def _default_workers() -> int:
    # The calling process computes too.
    return max(1, (os.process_cpu_count() or 1) - 1)


def _portable(outcomes: list[Outcome]) -> list[Outcome]:
    """The outcomes with every exception that cannot be pickled replaced by
    a RuntimeError that says what it was."""
    portable = []
    for ok, value, warned in outcomes:
        if not ok:
            try:
                pickle.dumps(value)
            except Exception:
                value = RuntimeError(f"{type(value).__name__}: {value}")
        portable.append((ok, value, warned))
    return portable


# A message: its pickle's length and the number of out-of-band buffers,
# their lengths, the pickle, the buffers.
_HEAD = struct.Struct("<QI")


def _pack(value: Any) -> list[Any]:
    """``value`` pickled, its arrays' memory to be sent as it is: no copy in
    this process but the kernel's (pickling arrays into one bytes object
    took most of a call's time in the caller)."""
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
    raws = [buffer.raw() for buffer in buffers]
    head = _HEAD.pack(len(data), len(raws)) + struct.pack(f"<{len(raws)}Q", *(raw.nbytes for raw in raws))
    return [head + data, *raws]


# Buffers one sendmsg or recvmsg_into call takes at most (POSIX allows no
# fewer than 16; Linux takes 1024).
_VECTOR = 512


def _write(sock: socket.socket, parts: Sequence[Any]) -> None:
    """Sends every part, as few system calls as the socket takes: a message
    half sent is one the other end waits on."""
    views = [memoryview(part).cast("B") for part in parts if len(part)]
    if not hasattr(sock, "sendmsg"):
        for view in views:
            sock.sendall(view)
        return
    first = 0
    while first < len(views):
        sent = sock.sendmsg(views[first:first + _VECTOR])
        while sent:
            if sent >= len(views[first]):
                sent -= len(views[first])
                first += 1
            else:
                views[first] = views[first][sent:]
                sent = 0


def _send(sock: socket.socket, value: Any) -> None:
    _write(sock, _pack(value))


def _fill(sock: socket.socket, buffers: Sequence[bytearray]) -> None:
    views = [memoryview(buffer) for buffer in buffers if len(buffer)]
    first = 0
    while first < len(views):
        if hasattr(sock, "recvmsg_into"):
            got = sock.recvmsg_into(views[first:first + _VECTOR])[0]
        else:
            got = sock.recv_into(views[first])
        if got == 0:
            raise EOFError("the other end closed the connection")
        while got:
            if got >= len(views[first]):
                got -= len(views[first])
                first += 1
            else:
                views[first] = views[first][got:]
                got = 0


def _read(sock: socket.socket, size: int) -> bytearray:
    # Writable memory: the arrays rebuilt on it are writable, as unpickled
    # ones are.
    buffer = bytearray(size)
    _fill(sock, [buffer])
    return buffer


def _receive(sock: socket.socket) -> Any:
    length, count = _HEAD.unpack(_read(sock, _HEAD.size))
    sizes = struct.unpack(f"<{count}Q", _read(sock, 8 * count))
    buffers = [bytearray(size) for size in (length, *sizes)]
    _fill(sock, buffers)
    return pickle.loads(buffers[0], buffers=buffers[1:])


def _warm() -> None:
    # Ctrl-C in a terminal goes to the whole process group: the caller
    # decides what it means and ends the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import pandas_ta  # noqa: F401 - warm: the first chunk pays no import

    from tavrin_strength.preparing import table as _prepare  # noqa: F401
    from tavrin_strength.computing.native import internals  # noqa: F401


def _serve(conn: socket.socket, announce: bool = True) -> None:
    """A worker: chunks in, outcomes out, until told to stop or the caller
    goes away."""
    _warm()
    if announce:
        _send(conn, None)
    while True:
        try:
            task = _receive(conn)
        except (EOFError, OSError):
            return
        if task is None:
            return
        outcomes = _compute_chunk(*task)
        try:
            parts = _pack(outcomes)
        except Exception:
            parts = _pack(_portable(outcomes))
        _write(conn, parts)


def _socket_pair() -> tuple[socket.socket, socket.socket]:
    pair = socket.socketpair()
    for end in pair:
        # A chunk fits whole where the system allows it: the sender goes on
        # without waiting for the other end to be scheduled.
        end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, _SOCKET_BUFFER)
        end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _SOCKET_BUFFER)
    return pair


_COUNT = struct.Struct("<I")
_PID = struct.Struct("<q")
# Workers forked from one warm process where the system can pass a socket
# between processes: one import of the libraries, not one per worker.
_FORKS = hasattr(os, "fork") and hasattr(socket, "send_fds")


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
                mine, theirs = _socket_pair()
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        channel.close()
                        mine.close()
                        _serve(theirs, announce=False)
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
class _Worker:
    pid: int
    conn: socket.socket
    # Its multiprocessing.Process where it was started as one.
    process: Any = None
    ready: bool = False
    # The jobs of the chunk it is computing, None while idle.
    chunk: list[_Job] | None = None


class _Pool:
    """This process's workers, kept between calls."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.pid = os.getpid()
        self.workers: list[_Worker] = []
        self.zygote: Any = None
        self.starter: Any = None
        self.channel: socket.socket | None = None
        # Workers asked of the zygote, not yet arrived.
        self.expected = 0

    def fill(self) -> None:
        """Asks for workers up to the pool's size; they arrive (or warm up
        and say they are ready) while the caller computes."""
        missing = self.size - len(self.workers) - self.expected
        if missing <= 0:
            return
        context = _pool_context()
        if _FORKS:
            if self.channel is None:
                # Started from a thread: the start method's own start (the
                # forkserver's, which runs __main__ again) takes a tenth of
                # a second or more, which this process spends computing.
                # The request below waits in the socket until it is read.
                self.channel, theirs = socket.socketpair()
                self.starter = threading.Thread(target=self._start_zygote, args=(context, theirs), daemon=True,
                                                name="tavrin_strength workers")
                self.starter.start()
            try:
                self.channel.sendall(_COUNT.pack(missing))
            except OSError:
                return
            self.expected += missing
            return
        for _ in range(missing):
            mine, theirs = _socket_pair()
            process = context.Process(target=_serve, args=(theirs,), daemon=True, name="tavrin_strength worker")
            try:
                process.start()
            finally:
                theirs.close()
            self.workers.append(_Worker(process.pid, mine, process))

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
        self.workers.append(_Worker(_PID.unpack(data)[0], socket.socket(fileno=fds[0]), ready=True))

    def lost(self, worker: _Worker) -> None:
        self.workers.remove(worker)
        worker.conn.close()
        if worker.process is not None:
            worker.process.join(_STOP_SECONDS)

    def drain(self) -> None:
        """Waits for the chunks still running and drops their outcomes, so
        that the next call finds every worker idle."""
        from multiprocessing.connection import wait

        while busy := [worker for worker in self.workers if worker.chunk is not None]:
            by_conn = {worker.conn: worker for worker in busy}
            for conn in wait(list(by_conn)):
                worker = by_conn[conn]  # type: ignore[index]
                try:
                    _receive(worker.conn)
                except (EOFError, OSError):
                    self.lost(worker)
                    continue
                worker.chunk = None

    def stop(self) -> None:
        """Asks every worker to end; ends those that do not."""
        for worker in self.workers:
            try:
                _send(worker.conn, None)
            except OSError:
                pass
        self.terminate(grace=_STOP_SECONDS)

    def terminate(self, grace: float = 0.0) -> None:
        deadline = time.monotonic() + grace
        if self.starter is not None:
            self.starter.join()
            self.starter = None
        started = [worker.process for worker in self.workers if worker.process is not None]
        for process in started:
            process.join(max(0.0, deadline - time.monotonic()))
            if process.is_alive():
                process.terminate()
        for worker in self.workers:
            worker.conn.close()
        if self.channel is not None:
            # The zygote ends the workers it forked, and then itself.
            self.channel.close()
            self.channel = None
            if self.zygote is not None:
                started.append(self.zygote)
        for process in started:
            process.join(_STOP_SECONDS)
            if process.is_alive():
                process.kill()
                process.join()
        self.workers, self.zygote, self.expected = [], None, 0


_POOL: _Pool | None = None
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


def _running_pool() -> _Pool | None:
    """This process's pool if it has workers or is getting them (not one
    inherited through a fork)."""
    if _POOL is not None and _POOL.pid == os.getpid() and (_POOL.workers or _POOL.expected):
        return _POOL
    return None


def _own_pool(workers: int) -> _Pool:
    """This process's pool of ``workers`` workers, started or kept."""
    global _POOL
    pool = _running_pool()
    if pool is not None and pool.size != workers:
        pool.stop()
        pool = None
    if pool is None:
        if _POOL is None:
            atexit.register(_stop_pool)
        _POOL = pool = _Pool(workers)
    pool.fill()
    return pool


def _stop_pool() -> None:
    # At exit: a daemon thread may still be in a call on the workers; it is
    # given the time a worker is given to end.
    locked = _POOL_LOCK.acquire(timeout=_STOP_SECONDS)
    try:
        pool = _running_pool()
        if pool is not None:
            pool.stop()
    finally:
        if locked:
            _POOL_LOCK.release()


def _end_pool() -> None:
    """Ends the workers at once: after an interrupt, their state is unknown."""
    pool = _running_pool()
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


# --- running ---------------------------------------------------------------------


def _estimate(jobs: Sequence[_Job]) -> float:
    return _CALL_SECONDS * len(jobs) + _ROW_SECONDS * sum(len(job.index) for job in jobs)


def _chunk_seconds(work: float, workers: int) -> float:
    return min(_CHUNK_MAX_SECONDS, max(_CHUNK_MIN_SECONDS, work / (workers * _CHUNKS_PER_WORKER)))


def _chunks(jobs: list[_Job], seconds: float) -> list[list[_Job]]:
    chunks: list[list[_Job]] = []
    current: list[_Job] = []
    cost = 0.0
    for job in jobs:
        current.append(job)
        cost += job.cost
        if cost >= seconds:
            chunks.append(current)
            current, cost = [], 0.0
    if current:
        chunks.append(current)
    return chunks


def _task(
    chunk: list[_Job], window: int, sort: bool, date_format: str | None, columns: Mapping[str, Hashable] | None,
    capture: bool,
) -> tuple[Any, ...]:
    return ([job.symbol for job in chunk], [(job.index, job.columns(columns)) for job in chunk], window, sort,
            date_format, capture)


class _Interrupts:
    """Notes each SIGINT while a call runs, to raise the KeyboardInterrupt
    again should the computation have lost it.

    Some of the native code's probes (is this table one the kernels
    serve?) run Python code and take any exception it raises as "no",
    KeyboardInterrupt included; the call then goes on as if no Ctrl-C had
    come. Only with Python's own handler in place, in the main thread."""

    def __init__(self) -> None:
        self.seen = False
        self.previous: Any = None

    def __enter__(self) -> _Interrupts:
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


class _Run:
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
        self.interrupts = _Interrupts()
        from tavrin_strength.preparing import table as _prepare

        self.prep = _prepare
        # The symbols computed here are named by one dialect of the run's
        # own, its subject set for each in turn (a new one per symbol costs
        # a percent at 300 rows): they are computed one at a time, and a
        # dialect lends only its texts to the warnings and errors it makes.
        self.naming = _prepare.API.about(None)

    def here(self, job: _Job) -> None:
        self.here_all((job,))

    def here_all(self, jobs: Sequence[_Job]) -> None:
        """Symbols in this process, one after another, as compute_strength
        computes each: their warnings are raised as they come. At 300 rows
        a symbol's share of this loop is a few percent of its time, so its
        lookups are made once."""
        compute_frame, naming, results, interrupts = self.prep.compute_frame, self.naming, self.results, self.interrupts
        window, sort, date_format, columns = self.window, self.sort, self.date_format, self.columns
        for job in jobs:
            try:
                if job.source is not None:
                    # Its columns were found and checked when the input was
                    # split; its dates, when they are the index, do not come
                    # back as a column.
                    object.__setattr__(naming, "subject", _subject(job.symbol))
                    results[job.symbol] = compute_frame(job.source, window, naming, sort=sort, date_format=date_format,
                                                        columns=columns, found=job.found, timed=job.timed)
                else:
                    arrays = job.columns(columns)
                    if job.note is not None:
                        self.prep.API.about(_subject(job.symbol)).warn(job.note)
                    self.keep(job, _compute_one(_frame(job.index, arrays), window, sort, date_format,
                                                _subject(job.symbol)))
            except Exception as error:
                self.fail(job.symbol, error)
            finally:
                if interrupts.seen:
                    interrupts.check()
            self.advance(1)

    def keep(self, job: _Job, result: pd.DataFrame) -> None:
        if job.dated_index and "Date" in result.columns:
            del result["Date"]
        self.results[job.symbol] = result

    def take(self, chunk: Sequence[_Job], outcomes: Sequence[Outcome]) -> None:
        for job, (ok, value, warned) in zip(chunk, outcomes, strict=True):
            if job.note is not None:
                self.prep.API.about(_subject(job.symbol)).warn(job.note)
            if ok:
                self.keep(job, value)
                _rewarn(warned)
            else:
                _rewarn(warned)
                self.fail(job.symbol, value)
        self.advance(len(chunk))

    def common(self, jobs: Sequence[_Job]) -> tuple[list[_Common], list[_Job]]:
        """The symbols on the common table's way, prepared as compute_strength
        prepares them (their warnings given), and the others."""
        prep = self.prep
        dates = prep.PLAIN if self.date_format is None else prep.Dates(self.date_format)
        naming, window, common_table = self.naming, self.window, prep.common_table
        commons: list[_Common] = []
        rest: list[_Job] = []
        for job in jobs:
            if job.source is not None:
                frame, found, timed = job.source, job.found, job.timed
            elif job.note is None:
                frame, found, timed = _frame(job.index, job.columns(self.columns)), _POSITIONS, False
            else:
                rest.append(job)
                continue
            object.__setattr__(naming, "subject", _subject(job.symbol))
            prepared = common_table(frame, found, window, naming, dates, timed)
            if prepared is None:
                rest.append(job)
                continue
            arrays, close, call_window = prepared
            commons.append(_Common(job, frame.index, arrays, close, call_window, job.dated_index))
        return commons, rest

    def on_common(self, commons: Sequence[_Common], threads: int, long: bool) -> Any:
        """The symbols of the common table's way in one native call, on the
        native worker threads; each that the kernels do not serve (outside a
        kernel's domain, or the libraries' state says so) by the call
        compute_strength makes of it. With ``long``, the two computed columns
        of every symbol go into one block, which is returned."""
        import numpy as np

        from tavrin_strength.preparing import arrays as _fast
        from tavrin_strength.computing.native import internals

        # As _compute decides where a table goes: without the module while
        # vectorbt is not imported.
        unloaded = "vectorbt" not in sys.modules
        if unloaded:
            import pandas_ta  # noqa: F401 - see _compute
        else:
            from tavrin_strength import _tavrin_formula  # noqa: F401
        block = np.empty((2, sum(len(common.index) for common in commons))) if long else None
        tables = []
        start = 0
        for common in commons:
            rows = len(common.index)
            if block is not None:
                out = block[:, start:start + rows]
                start += rows
            else:
                out = np.empty((2, rows))
            common.strength, common.signal = out[0], out[1]
            arrays = common.arrays
            tables.append((common.index, np.ascontiguousarray(arrays["High"]), np.ascontiguousarray(arrays["Low"]),
                           np.ascontiguousarray(arrays["Close"]), out[0], out[1], common.window))
        done = internals.compute_universe(tables, unloaded, threads)
        del tables
        declined = False
        for common, computed in zip(commons, done, strict=True):
            job = common.job
            common.computed = bool(computed)
            if computed:
                if not long:
                    self.results[job.symbol] = _result_frame(common)
                continue
            declined = True
            try:
                self.keep(job, self.prep.native(_fast.frame(common.arrays, common.index), common.window,
                                                close=common.close))
            except Exception as error:
                self.fail(job.symbol, error)
        self.advance(len(commons))
        return None if declined else block

    def on_pool(self, pool: _Pool, jobs: list[_Job]) -> None:
        """Chunks from the front of the list go to idle workers; this process
        computes symbols from the back between looking at the workers."""
        from concurrent.futures.process import BrokenProcessPool
        from multiprocessing.connection import wait

        seconds = _chunk_seconds(_estimate(jobs), pool.size)
        low, high = 0, len(jobs)
        while True:
            for worker in list(pool.workers):
                if worker.ready and worker.chunk is None and low < high:
                    chunk: list[_Job] = []
                    cost = 0.0
                    while low < high and (not chunk or cost < seconds):
                        chunk.append(jobs[low])
                        cost += jobs[low].cost
                        low += 1
                    try:
                        _send(worker.conn, _task(chunk, self.window, self.sort, self.date_format, self.columns, True))
                    except OSError:
                        # Gone since it said it was ready: the chunk is done here.
                        pool.lost(worker)
                        for job in chunk:
                            self.here(job)
                        continue
                    worker.chunk = chunk
            busy = any(worker.chunk is not None for worker in pool.workers)
            if low >= high and not busy:
                return
            # With symbols left, this process looks and goes on computing;
            # with none left, it waits for the chunks still out. Workers
            # arriving meanwhile are taken in either way, for later calls.
            if low < high:
                waiting = [worker for worker in pool.workers if worker.chunk is not None or not worker.ready]
            else:
                waiting = [worker for worker in pool.workers if worker.chunk is not None]
            arrivals = pool.waited()
            by_conn = {worker.conn: worker for worker in waiting}
            ready = wait([*by_conn, *arrivals], 0.0 if low < high else None) if by_conn or arrivals else []
            for conn in ready:
                if conn in arrivals:
                    pool.arrive()
                    continue
                worker = by_conn[conn]  # type: ignore[index]
                try:
                    outcomes: list[Outcome] = _receive(worker.conn)
                except (EOFError, OSError):
                    chunk = worker.chunk or []
                    pool.lost(worker)
                    for job in chunk:
                        self.fail(job.symbol, BrokenProcessPool(
                            f"a worker process (pid {worker.pid}) ended abruptly while computing this symbol"))
                    self.advance(len(chunk))
                    continue
                if not worker.ready:
                    worker.ready = True
                    continue
                chunk, worker.chunk = worker.chunk or [], None
                self.take(chunk, outcomes)
            if low < high and not ready:
                high -= 1
                self.here(jobs[high])

    def on_executor(self, executor: Executor, jobs: list[_Job]) -> None:
        from concurrent.futures import ThreadPoolExecutor, as_completed

        # Threads share this process's warnings machinery, which catching them
        # per symbol would race on; they warn directly instead.
        capture = not isinstance(executor, ThreadPoolExecutor)
        size = getattr(executor, "_max_workers", None) or os.process_cpu_count() or 1
        pending = {
            executor.submit(
                _compute_chunk, *_task(chunk, self.window, self.sort, self.date_format, self.columns, capture)
            ): chunk
            for chunk in _chunks(jobs, _chunk_seconds(_estimate(jobs), size))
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


def _use_pool(jobs: Sequence[_Job], workers: int | None) -> bool:
    """Whether workers would end the call sooner than this process alone."""
    import multiprocessing

    if workers is None and _estimate(jobs) < _POOL_WORK_SECONDS:
        return False
    if len(jobs) < 2 or workers == 1 or multiprocessing.current_process().daemon:
        # A daemonic process (a multiprocessing.Pool worker) may not start processes.
        return False
    if workers is not None:
        return True
    if (os.process_cpu_count() or 1) < 2 or _STARTS_FAIL or _FORKSERVER_OWNER not in (None, os.getpid()):
        return False
    pool = _running_pool()
    warm = pool is not None and pool.size == _default_workers()
    return _estimate(jobs) >= (_POOL_WORK_SECONDS if warm else _START_WORK_SECONDS)


@overload
def compute_many(
    frames: pd.DataFrame,
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["raise"] = ...,
    as_frame: Literal[False] = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[False] = ...,
) -> dict[Any, pd.DataFrame]: ...
@overload
def compute_many[K: Hashable](
    frames: Mapping[K, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["raise"] = ...,
    as_frame: Literal[False] = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[False] = ...,
) -> dict[K, pd.DataFrame]: ...
@overload
def compute_many(
    frames: pd.DataFrame,
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["collect"],
    as_frame: Literal[False] = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[False] = ...,
) -> tuple[dict[Any, pd.DataFrame], dict[Any, SymbolError]]: ...
@overload
def compute_many[K: Hashable](
    frames: Mapping[K, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["collect"],
    as_frame: Literal[False] = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[False] = ...,
) -> tuple[dict[K, pd.DataFrame], dict[K, SymbolError]]: ...
@overload
def compute_many(
    frames: pd.DataFrame | Mapping[Any, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["raise"] = ...,
    as_frame: Literal[True],
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: bool = ...,
) -> pd.DataFrame: ...
@overload
def compute_many(
    frames: pd.DataFrame | Mapping[Any, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["collect"],
    as_frame: Literal[True],
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: bool = ...,
) -> tuple[pd.DataFrame, dict[Any, SymbolError]]: ...
@overload
def compute_many(
    frames: pd.DataFrame | Mapping[Any, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["raise"] = ...,
    as_frame: bool = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[True],
) -> pd.DataFrame: ...
@overload
def compute_many(
    frames: pd.DataFrame | Mapping[Any, pd.DataFrame],
    signal_window: SupportsIndex = ...,
    workers: int | None = ...,
    progress: bool | None = ...,
    symbol_column: str = ...,
    *,
    errors: Literal["collect"],
    as_frame: bool = ...,
    executor: Executor | None = ...,
    columns: Mapping[str, Hashable] | None = ...,
    sort: bool = ...,
    date_format: str | None = ...,
    warmup: Literal["keep", "blank"] = ...,
    long: Literal[True],
) -> tuple[pd.DataFrame, dict[Any, SymbolError]]: ...
def compute_many(
    frames: Any,
    signal_window: SupportsIndex = 60,
    workers: int | None = None,
    progress: bool | None = None,
    symbol_column: str = "Symbol",
    *,
    errors: Literal["raise", "collect"] = "raise",
    as_frame: bool = False,
    executor: Executor | None = None,
    columns: Mapping[str, Hashable] | None = None,
    sort: bool = False,
    date_format: str | None = None,
    warmup: Literal["keep", "blank"] = "keep",
    long: bool = False,
) -> Any:
    """:func:`compute_strength` for many symbols, in parallel.

    Parameters
    ----------
    frames : mapping or pandas.DataFrame
        Either a mapping of symbol to that symbol's price bars, or one long
        frame with a ``symbol_column``; each symbol's rows, with their index,
        make that symbol's bars, sorted by ``Date`` (stable) as rows of a
        long frame are usually interleaved (the symbol column itself is not
        passed on). polars frames and pyarrow tables are taken too, and the
        results come back in their type; a long frame from
        :func:`read_prices` names its own symbol column.
    signal_window : int, default 60
        As for :func:`compute_strength`.
    workers : int, optional
        The symbols the native kernels serve (the common table: numpy
        prices, datetime64 dates in order, no price missing) are computed by
        one native call on native threads, one per CPU this process may use
        (``os.sched_getaffinity``), or at most ``workers`` of them; no
        process is started for them. For the other symbols, ``workers`` is
        the number of worker processes: by default the call decides, running
        them in this process unless they are enough work (about a twentieth
        of a second of single-core time, or a thirtieth once the workers are
        running) and then using one worker per CPU but one, this process
        computing too. With 1 (or a single symbol) everything runs in this
        process and no pool is started; with 2 or more that many workers
        are used whatever the amount of work (a number other than the kept
        workers' replaces them).
    progress : bool, optional
        Show a tqdm progress bar on stderr once a run has lasted a couple of
        seconds. The default shows it only when stderr is a terminal.
    symbol_column : str, default "Symbol"
        The column that names the symbol in a long frame (matched ignoring
        case and surrounding spaces, like the price columns).
    errors : {"raise", "collect"}, default "raise"
        ``"raise"``: the first failing symbol raises :class:`SymbolError`
        and the symbols still queued are not computed. ``"collect"``: every
        symbol runs and the call returns a pair ``(results, failures)``,
        ``failures`` mapping each failed symbol to its :class:`SymbolError`.
    as_frame : bool, default False
        Return one long frame in place of a dict: the symbol column (named
        ``symbol_column``) followed by the result columns, symbols in input
        order, each with its rows' index.
    long : bool, default False
        The same long frame as ``as_frame``: where every symbol is served by
        the native call (and their dates and Close are of one dtype), it is
        built at once from one block of results, without a frame per symbol.
    executor : concurrent.futures.Executor, optional
        Run the symbols on this executor (not shut down here), in chunks of
        symbols, in place of this process's own workers, e.g. a
        ``ProcessPoolExecutor`` configured as you need. Not with ``workers``.
    columns, sort, date_format, warmup
        As for :func:`compute_strength`, for every symbol (``sort`` only
        matters for a mapping: a long frame is always sorted; ``warmup`` is
        each symbol's own first 199 bars).

    Returns
    -------
    dict, DataFrame, or a pair
        Symbol to result frame, in the order the symbols come in ``frames``;
        the long frame with ``as_frame=True``; with ``errors="collect"`` a
        pair of that and the failures.

    Raises
    ------
    SymbolError
        When a symbol fails (with ``errors="raise"``); the message names the
        symbol and the original exception is chained as ``__cause__``. The
        columns of every symbol are checked before any computation starts.
    ValueError, TypeError
        For bad arguments, or a long frame without the columns it needs,
        before any work starts.

    Notes
    -----
    Warnings from a symbol (a :class:`TavrinWarning` such as a short
    history) are raised in the calling process, prefixed with the symbol.
    The native call holds the GIL while its threads compute (nothing can
    change the arrays they read); an interrupt (Ctrl-C) reaches it within
    a few milliseconds plus the time of the tables being computed.
    The worker processes, for the symbols the kernels do not serve, are
    started once and kept for later calls (and stopped when the interpreter
    exits); a worker takes a second or two to start, importing pandas and
    pandas_ta, during which this process goes on computing. They start with
    "forkserver" (or "spawn"), so a script that calls this at import time
    with such symbols must guard its entry point with
    ``if __name__ == "__main__":``. An interrupt (Ctrl-C) ends the call
    with ``KeyboardInterrupt`` and terminates the workers; the next call
    starts new ones. Calls may be made from any number of threads at once;
    one at a time uses the workers, and a call that finds them in use
    computes its symbols in its own thread.
    """
    from tavrin_strength.preparing import table as prep
    from tavrin_strength.preparing.interop import pandas_form

    # polars and pyarrow tables: computed as pandas, given back in their type.
    frames, give_back = pandas_form(frames)
    attrs = getattr(frames, "attrs", None)
    if symbol_column == "Symbol" and isinstance(attrs, dict) and "symbol_column" in attrs:
        # A long table from read_prices names its own symbol column.
        symbol_column = str(attrs["symbol_column"])

    window = prep.signal_window(signal_window)
    blank = prep.output_of(False, warmup).warmup == "blank"
    _check_arguments(workers, executor, errors, progress)
    failures: dict[Any, SymbolError] = {}

    def fail(symbol: Hashable, error: Exception) -> None:
        failure = SymbolError(symbol, error)
        if errors == "raise":
            raise failure from error
        failures[symbol] = failure

    jobs, sorted_, name, dtype = _split(frames, symbol_column, columns, fail)
    order = list(frames) if isinstance(frames, Mapping) else [job.symbol for job in jobs]

    # No bar at all when none is to be shown: building a disabled one costs
    # as much as a symbol's checks.
    bar: Any = contextlib.nullcontext()
    advance: Callable[[int], object] = _ignore
    if sys.stderr.isatty() if progress is None else progress:
        from tqdm.auto import tqdm  # type: ignore[import-untyped]

        bar = tqdm(total=len(jobs), unit="symbol", desc="tavrin_strength", delay=_PROGRESS_DELAY_SECONDS)
        advance = bar.update
    run = _Run(window, sorted_ or sort, date_format, fail, advance, columns)
    long = long or as_frame
    block = None
    with bar, run.interrupts:
        if executor is not None:
            commons: list[_Common] = []
            rest = jobs
        else:
            # The tables the kernels serve take no process: one native call
            # computes them all, on every core this process may use.
            commons, rest = run.common(jobs)
            if commons:
                block = run.on_common(commons, workers or 0, long)
        if not rest:
            pass
        elif executor is not None:
            run.on_executor(executor, rest)
        elif _use_pool(rest, workers) and _POOL_LOCK.acquire(blocking=False):
            try:
                pool = _own_pool(workers or _default_workers())
                try:
                    run.on_pool(pool, rest)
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
        else:
            run.here_all(rest)
    results = run.results
    output: Any = None
    if long:
        if block is not None and not rest and not blank:
            output = _long_result(commons, block, name, dtype)
        if output is None:
            # A frame for each symbol, joined.
            for common in commons:
                if common.computed and common.job.symbol not in results:
                    results[common.job.symbol] = _result_frame(common)
    ordered = {symbol: results[symbol] for symbol in order if symbol in results}
    if blank:
        # Each symbol's result is its whole series: the workers compute the
        # module's values and the warm-up is emptied here, as compute_strength does.
        for result in ordered.values():
            prep.blank_warmup(result)
    if not long:
        output = ordered
    elif output is None:
        output = _long_frame(ordered, name, dtype)
    if errors == "collect":
        return give_back((output, {symbol: failures[symbol] for symbol in order if symbol in failures}))
    return give_back(output)
