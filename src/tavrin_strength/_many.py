"""Many symbols at once, spread over worker processes.

The native call holds the GIL for its whole run, so threads would not overlap;
each symbol goes to a worker process instead. Workers are started with
"forkserver" (or "spawn" where there is none) rather than "fork": the parent
may be running threads (numba, a dask client, a notebook kernel) and a forked
child inherits their locks in whatever state they were.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import warnings
from collections.abc import Callable, Hashable, Mapping
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, overload

from tavrin_strength._common import TavrinWarning

if TYPE_CHECKING:
    import multiprocessing.context
    from concurrent.futures import Executor

    import pandas as pd

# A progress bar shows up only once a run has taken this long.
_PROGRESS_DELAY_SECONDS = 2.0
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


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


@dataclasses.dataclass
class _Job:
    symbol: Any
    frame: pd.DataFrame
    sort: bool


Warned = list[tuple[type[Warning], str]]


def _compute_one(
    frame: pd.DataFrame, window: int, sort: bool, date_format: str | None, subject: str, capture: bool
) -> tuple[pd.DataFrame, Warned]:
    from tavrin_strength import _prepare as prep

    dialect = dataclasses.replace(prep.API, subject=subject)
    if not capture:
        return prep.compute_selected(frame, window, dialect, sort=sort, date_format=date_format), []
    # A worker process's warnings would only reach its own stderr: they go
    # back with the result and are raised again in the caller.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", TavrinWarning)
        result = prep.compute_selected(frame, window, dialect, sort=sort, date_format=date_format)
    return result, [(w.category, str(w.message)) for w in caught]


def _rewarn(warned: Warned) -> None:
    for category, message in warned:
        warnings.warn(message, category, skip_file_prefixes=(_PACKAGE_DIR,))


def _subject(symbol: Hashable) -> str:
    return f"symbol {symbol!r}"


def _split(
    frames: Any,
    symbol_column: str,
    columns: Mapping[str, Hashable] | None,
    sort: bool,
    fail: Callable[[Hashable, Exception], None],
) -> tuple[list[_Job], str, Any]:
    """One job per symbol, with the columns checked; also the symbol column's
    name and dtype for a long result."""
    import pandas as pd

    from tavrin_strength import _prepare as prep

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
        selected = prep.select(frames, columns, found=found)
        # A long frame's rows are interleaved and often unordered: each
        # symbol is sorted by Date, as the Dask helper does after its shuffle.
        groups = selected.groupby(symbols.to_numpy(), sort=False)
        return [_Job(symbol, group, True) for symbol, group in groups], str(name), symbols.dtype
    if isinstance(frames, Mapping):
        jobs = []
        for symbol, frame in frames.items():
            try:
                selected = prep.select(frame, columns)
                prep.check_one_series(frame, prep.API)
            except (ValueError, TypeError) as error:
                fail(symbol, error)
                continue
            jobs.append(_Job(symbol, selected, sort))
        return jobs, symbol_column, None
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


def _pool_context() -> multiprocessing.context.BaseContext:
    import multiprocessing

    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return multiprocessing.get_context(method)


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
) -> Any:
    """:func:`compute_strength` for many symbols, in parallel.

    Parameters
    ----------
    frames : mapping or pandas.DataFrame
        Either a mapping of symbol to that symbol's price bars, or one long
        frame with a ``symbol_column``; each symbol's rows, with their index,
        make that symbol's bars, sorted by ``Date`` (stable) as rows of a
        long frame are usually interleaved (the symbol column itself is not
        passed on).
    signal_window : int, default 60
        As for :func:`compute_strength`.
    workers : int, optional
        Number of worker processes; the default is one per CPU, at most one
        per symbol. With 1 (or a single symbol) everything runs in this
        process and no pool is started.
    progress : bool, optional
        Show a tqdm progress bar on stderr once a run has lasted a couple of
        seconds. The default shows it only when stderr is a terminal.
    symbol_column : str, default "Symbol"
        The column that names the symbol in a long frame (matched ignoring
        case and surrounding spaces, like the price columns).
    errors : {"raise", "collect"}, default "raise"
        ``"raise"``: the first failing symbol raises :class:`SymbolError`
        and the symbols still queued are cancelled. ``"collect"``: every
        symbol runs and the call returns a pair ``(results, failures)``,
        ``failures`` mapping each failed symbol to its :class:`SymbolError`.
    as_frame : bool, default False
        Return one long frame in place of a dict: the symbol column (named
        ``symbol_column``) followed by the result columns, symbols in input
        order, each with its rows' index.
    executor : concurrent.futures.Executor, optional
        Run the symbols on this executor (not shut down here) in place of a
        pool made for the call, e.g. a ``ProcessPoolExecutor`` kept for many
        calls so that its workers start and warm up once. Not with
        ``workers``.
    columns, sort, date_format
        As for :func:`compute_strength`, for every symbol (``sort`` only
        matters for a mapping: a long frame is always sorted).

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
    Worker processes start with "forkserver" (or "spawn"), so a script that
    calls this at import time must guard its entry point with
    ``if __name__ == "__main__":``. Each new worker imports pandas, vectorbt
    and pandas_ta and compiles numba kernels on its first symbol, which takes
    a few seconds: a pool pays off for many symbols or long histories, and
    passing the same ``executor`` to every call pays for it once.
    """
    from tavrin_strength import _prepare as prep

    window = prep.signal_window(signal_window)
    _check_arguments(workers, executor, errors, progress)
    failures: dict[Any, SymbolError] = {}

    def fail(symbol: Hashable, error: Exception) -> None:
        failure = SymbolError(symbol, error)
        if errors == "raise":
            raise failure from error
        failures[symbol] = failure

    jobs, name, dtype = _split(frames, symbol_column, columns, sort, fail)
    order = [job.symbol for job in jobs]
    if isinstance(frames, Mapping):
        order = list(frames)
    if executor is None:
        workers = min(workers or os.process_cpu_count() or 1, len(jobs))

    from tqdm.auto import tqdm  # type: ignore[import-untyped]

    bar = tqdm(
        total=len(jobs),
        unit="symbol",
        desc="tavrin_strength",
        disable=not (sys.stderr.isatty() if progress is None else progress),
        delay=_PROGRESS_DELAY_SECONDS,
    )
    results: dict[Any, pd.DataFrame] = {}
    with bar:
        if executor is None and (workers or 1) <= 1:
            for job in jobs:
                try:
                    results[job.symbol], _ = _compute_one(
                        job.frame, window, job.sort, date_format, _subject(job.symbol), False
                    )
                except Exception as error:
                    fail(job.symbol, error)
                bar.update()
        elif executor is not None:
            _run_on(executor, jobs, window, date_format, results, fail, bar.update)
        else:
            pool = _own_pool(workers or 1)
            try:
                _run_on(pool, jobs, window, date_format, results, fail, bar.update)
            except BaseException:
                # Don't wait for the queued symbols of a run that has already failed.
                pool.shutdown(wait=True, cancel_futures=True)
                raise
            pool.shutdown(wait=True)
    ordered = {symbol: results[symbol] for symbol in order if symbol in results}
    if as_frame:
        output: Any = _long_frame(ordered, name, dtype)
    else:
        output = ordered
    if errors == "collect":
        return output, {symbol: failures[symbol] for symbol in order if symbol in failures}
    return output


def _own_pool(workers: int) -> Executor:
    from concurrent.futures import ProcessPoolExecutor

    return ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context())


def _run_on(
    executor: Executor,
    jobs: list[_Job],
    window: int,
    date_format: str | None,
    results: dict[Any, pd.DataFrame],
    fail: Callable[[Hashable, Exception], None],
    advance: Callable[[], object],
) -> None:
    from concurrent.futures import ThreadPoolExecutor, as_completed

    # Threads share this process's warnings machinery, which catching them
    # per symbol would race on; they warn directly instead.
    capture = not isinstance(executor, ThreadPoolExecutor)
    pending = {
        executor.submit(_compute_one, job.frame, window, job.sort, date_format, _subject(job.symbol), capture): job
        for job in jobs
    }
    try:
        for future in as_completed(pending):
            symbol = pending[future].symbol
            try:
                results[symbol], warned = future.result()
            except Exception as error:
                fail(symbol, error)
            else:
                _rewarn(warned)
            advance()
    except BaseException:
        for future in pending:
            future.cancel()
        raise
