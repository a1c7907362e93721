"""Many symbols at once, spread over worker processes.

The native call holds the GIL for its whole run, so threads would not overlap;
each symbol goes to a worker process instead. Workers are started with
"forkserver" (or "spawn" where there is none) rather than "fork": the parent
may be running threads (numba, a dask client, a notebook kernel) and a forked
child inherits their locks in whatever state they were.
"""

from __future__ import annotations

import os
from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, overload

if TYPE_CHECKING:
    import multiprocessing.context

    import pandas as pd

# A progress bar shows up only once a run has taken this long.
_PROGRESS_DELAY_SECONDS = 2.0


class SymbolError(Exception):
    """The computation failed for one symbol.

    ``symbol`` is that symbol; the original exception is ``__cause__``.
    """

    def __init__(self, symbol: Hashable, error: BaseException) -> None:
        super().__init__(f"symbol {symbol!r}: {type(error).__name__}: {error}")
        self.symbol = symbol


def _compute_one(frame: pd.DataFrame, signal_window: int) -> pd.DataFrame:
    from tavrin_strength._tavrin_formula import _compute_strength

    return _compute_strength(frame, signal_window)


def _split(frames: Any, symbol_column: str) -> list[tuple[Any, pd.DataFrame]]:
    import pandas as pd

    if isinstance(frames, pd.DataFrame):
        if symbol_column not in frames.columns:
            raise ValueError(f"Missing column: {symbol_column}")
        if frames[symbol_column].isna().any():
            raise ValueError(f"column {symbol_column!r} has missing values")
        groups = frames.groupby(symbol_column, sort=False, observed=True)
        return [(symbol, group.drop(columns=symbol_column)) for symbol, group in groups]
    if isinstance(frames, Mapping):
        return list(frames.items())
    raise TypeError(
        "frames must be a mapping of symbol to DataFrame or a DataFrame with a "
        f"symbol column, not {type(frames).__name__}"
    )


def _check_arguments(signal_window: object, workers: object) -> None:
    # The native function checks signal_window too, but only inside a worker:
    # a bad argument would then surface as the first symbol's failure.
    if type(signal_window) is not int:
        raise TypeError(
            f"Argument 'signal_window' has incorrect type (expected int, got {type(signal_window).__name__})"
        )
    if signal_window < 0:
        raise ValueError("signal_window must be an integer 0 or greater")
    if workers is not None:
        if type(workers) is not int:
            raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")


def _pool_context() -> multiprocessing.context.BaseContext:
    import multiprocessing

    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return multiprocessing.get_context(method)


@overload
def compute_many(
    frames: pd.DataFrame,
    signal_window: int = ...,
    workers: int | None = ...,
    progress: bool = ...,
    symbol_column: str = ...,
) -> dict[Any, pd.DataFrame]: ...
@overload
def compute_many[K: Hashable](
    frames: Mapping[K, pd.DataFrame],
    signal_window: int = ...,
    workers: int | None = ...,
    progress: bool = ...,
    symbol_column: str = ...,
) -> dict[K, pd.DataFrame]: ...
def compute_many(
    frames: Any,
    signal_window: int = 60,
    workers: int | None = None,
    progress: bool = True,
    symbol_column: str = "Symbol",
) -> dict[Any, pd.DataFrame]:
    """:func:`compute_strength` for many symbols, in parallel.

    Parameters
    ----------
    frames : mapping or pandas.DataFrame
        Either a mapping of symbol to that symbol's price bars, or one long
        frame with a ``symbol_column``; each symbol's rows, in their order in
        the frame and with their index, make that symbol's bars (the symbol
        column itself is dropped from them).
    signal_window : int, default 60
        As for :func:`compute_strength`.
    workers : int, optional
        Number of worker processes; the default is one per CPU, at most one
        per symbol. With 1 (or a single symbol) everything runs in this
        process and no pool is started.
    progress : bool, default True
        Show a tqdm progress bar on stderr once a run has lasted a couple of
        seconds.
    symbol_column : str, default "Symbol"
        The column that names the symbol in a long frame.

    Returns
    -------
    dict
        Symbol to result frame, in the order the symbols come in ``frames``.

    Raises
    ------
    SymbolError
        When a symbol's computation fails; the message names the symbol and
        the original exception is chained as ``__cause__``. The symbols still
        queued are cancelled.
    ValueError, TypeError
        For bad arguments, before any work starts.

    Notes
    -----
    Worker processes start with "forkserver" (or "spawn"), so a script that
    calls this at import time must guard its entry point with
    ``if __name__ == "__main__":``. Each new worker imports pandas, vectorbt
    and pandas_ta and compiles numba kernels on its first symbol, which takes
    a few seconds: a pool pays off for many symbols or long histories.
    """
    _check_arguments(signal_window, workers)
    items = _split(frames, symbol_column)
    if workers is None:
        workers = os.process_cpu_count() or 1
    workers = min(workers, len(items))

    from tqdm.auto import tqdm  # type: ignore[import-untyped]

    bar = tqdm(
        total=len(items),
        unit="symbol",
        desc="tavrin_strength",
        disable=not progress,
        delay=_PROGRESS_DELAY_SECONDS,
    )
    results: dict[Any, pd.DataFrame] = {}
    with bar:
        if workers <= 1:
            for symbol, frame in items:
                try:
                    results[symbol] = _compute_one(frame, signal_window)
                except Exception as error:
                    raise SymbolError(symbol, error) from error
                bar.update()
        else:
            _run_pool(items, signal_window, workers, results, bar.update)
    return {symbol: results[symbol] for symbol, _ in items}


def _run_pool(
    items: list[tuple[Any, pd.DataFrame]],
    signal_window: int,
    workers: int,
    results: dict[Any, pd.DataFrame],
    advance: Any,
) -> None:
    from concurrent.futures import ProcessPoolExecutor, as_completed

    pool = ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context())
    try:
        pending = {pool.submit(_compute_one, frame, signal_window): symbol for symbol, frame in items}
        for future in as_completed(pending):
            symbol = pending[future]
            try:
                results[symbol] = future.result()
            except Exception as error:
                raise SymbolError(symbol, error) from error
            advance()
    except BaseException:
        # Don't wait for the queued symbols of a run that has already failed.
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
