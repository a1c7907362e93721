"""compute_many: the API of many symbols at once, and the one driver of a
call: the input split into symbols, the tables the kernels serve computed by
one native call (inprocess), the others in this process or in worker
processes (processes) or on a given executor, the results shaped."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Hashable, Mapping
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, overload

from tavrin_strength._common import RESULT_COLUMNS, subject
from tavrin_strength.universes import inprocess, processes
from tavrin_strength.universes.run import Run
from tavrin_strength.universes.split import split

if TYPE_CHECKING:
    from concurrent.futures import Executor

    import pandas as pd

# A progress bar shows up only once a run has taken this long.
_PROGRESS_DELAY_SECONDS = 2.0


class SymbolError(Exception):
    """The computation failed for one symbol.

    ``symbol`` is that symbol; the original exception is ``__cause__``.
    """

    def __init__(self, symbol: Hashable, error: BaseException) -> None:
        super().__init__(f"{subject('symbol', symbol)}: {type(error).__name__}: {error}")
        self.symbol = symbol
        self.__cause__ = error

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt from the symbol and the cause, e.g. when a Dask worker
        # sends it back to the client.
        return (type(self), (self.symbol, self.__cause__))


def _ignore(count: int) -> None:
    pass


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
        columns = [name, *RESULT_COLUMNS]
        return pd.DataFrame({column: pd.Series(dtype=dtype if column == name else None) for column in columns})
    return pd.concat(parts)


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
        them in this process unless they are enough work to pay for starting
        the workers (or, once they are running, for the round trips) and
        then using one worker per CPU but one, this process computing too. With 1 (or a single symbol) everything runs in this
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
    the time of the tables being computed.
    The worker processes, for the symbols the kernels do not serve, are
    started once and kept for later calls (and stopped when the interpreter
    exits); a worker takes a while to start, importing pandas and
    pandas_ta, during which this process goes on computing. They start with
    "forkserver", so a script that calls this at import time
    with such symbols must guard its entry point with
    ``if __name__ == "__main__":``. An interrupt (Ctrl-C) ends the call
    with ``KeyboardInterrupt`` and terminates the workers; the next call
    starts new ones. Calls may be made from any number of threads at once;
    one at a time uses the workers, and a call that finds them in use
    computes its symbols in its own thread.
    """
    from tavrin_strength.computing import shape
    from tavrin_strength.preparing import options
    from tavrin_strength.preparing.interop import pandas_form

    # polars and pyarrow tables: computed as pandas, given back in their type.
    frames, give_back = pandas_form(frames)
    attrs = getattr(frames, "attrs", None)
    if symbol_column == "Symbol" and isinstance(attrs, dict) and "symbol_column" in attrs:
        # A long table from read_prices names its own symbol column.
        symbol_column = str(attrs["symbol_column"])

    window = options.signal_window(signal_window)
    blank = options.output_of(False, warmup).warmup == "blank"
    _check_arguments(workers, executor, errors, progress)
    failures: dict[Any, SymbolError] = {}

    def fail(symbol: Hashable, error: Exception) -> None:
        failure = SymbolError(symbol, error)
        if errors == "raise":
            raise failure from error
        failures[symbol] = failure

    jobs, sorted_, name, dtype = split(frames, symbol_column, columns, fail)
    order = list(frames) if isinstance(frames, Mapping) else [job.symbol for job in jobs]

    # No bar at all when none is to be shown: building a disabled one costs
    # as much as a symbol's checks.
    bar: Any = contextlib.nullcontext()
    advance: Callable[[int], object] = _ignore
    if sys.stderr.isatty() if progress is None else progress:
        from tqdm.auto import tqdm  # type: ignore[import-untyped]

        bar = tqdm(total=len(jobs), unit="symbol", desc="tavrin_strength", delay=_PROGRESS_DELAY_SECONDS)
        advance = bar.update
    run = Run(window, sorted_ or sort, date_format, fail, advance, columns)
    long = long or as_frame
    block = None
    with bar, run.interrupts:
        if executor is not None:
            commons: list[inprocess.Common] = []
            rest = jobs
        else:
            # The tables the kernels serve take no process: one native call
            # computes them all, on every core this process may use.
            commons, rest = inprocess.prepare(run, jobs)
            if commons:
                block = inprocess.compute(run, commons, workers or 0, long)
        if not rest:
            pass
        elif executor is not None:
            run.on_executor(executor, rest)
        elif not processes.compute(run, rest, workers):
            run.here_all(rest)
    results = run.results
    output: Any = None
    if long:
        if block is not None and not rest and not blank:
            output = inprocess.long_result(commons, block, name, dtype)
        if output is None:
            # A frame for each symbol, joined.
            for common in commons:
                if common.computed and common.job.symbol not in results:
                    results[common.job.symbol] = inprocess.result_frame(common)
    ordered = {symbol: results[symbol] for symbol in order if symbol in results}
    if blank:
        # Each symbol's result is its whole series: the workers compute the
        # module's values and the warm-up is emptied here, as compute_strength does.
        for result in ordered.values():
            shape.blank_warmup(result)
    if not long:
        output = ordered
    elif output is None:
        output = _long_frame(ordered, name, dtype)
    if errors == "collect":
        return give_back((output, {symbol: failures[symbol] for symbol in order if symbol in failures}))
    return give_back(output)
