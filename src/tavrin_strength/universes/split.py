"""The input of compute_many split into symbols: one job per symbol of a
mapping or of a long table, with its columns found and checked."""

from __future__ import annotations

from collections.abc import Callable, Hashable, Mapping
from typing import Any

from tavrin_strength.universes.jobs import Job, column_arrays


def split(
    frames: Any,
    symbol_column: str,
    columns: Mapping[str, Hashable] | None,
    fail: Callable[[Hashable, Exception], None],
) -> tuple[list[Job], bool, str, Any]:
    """One job per symbol, with the columns checked; also whether each must
    be sorted, and the symbol column's name and dtype for a long result."""
    import numpy as np
    import pandas as pd

    from tavrin_strength.preparing import columns as found_by
    from tavrin_strength.preparing import times
    from tavrin_strength.preparing.dialect import API, listing

    if isinstance(frames, pd.DataFrame):
        position = found_by.find_symbol_column(frames, symbol_column, API)
        if position is None:
            raise ValueError(f"Missing column: {symbol_column} (the table has {listing(frames.columns)})")
        name = frames.columns[position]
        symbols = frames.iloc[:, position]
        if symbols.isna().any():
            first = int(symbols.isna().to_numpy().argmax())
            raise ValueError(
                f"column {name!r} has missing values, the first on {API.row(frames.index, first)}"
            )
        found = found_by.resolve_columns(frames, columns, API)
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
        dated = isinstance(found["Date"], found_by._Index)
        spans = list(zip(pd.Index(uniques).tolist(), bounds[:-1], bounds[1:], strict=True))
        if times.time_named(frames, found) is not None:
            # Whether a symbol's times of day are joined to its dates is
            # decided on its own rows, as a loop over the symbols decides
            # it: each symbol is its rows of the table, every column kept.
            jobs = [Job(symbol, part.index, None, dated, part, found)
                    for symbol, start, stop in spans for part in (frames.take(order[start:stop]),)]
            return jobs, True, str(name), symbols.dtype
        arrays = [array.take(order) for array in column_arrays(frames, found, columns)[0]]
        index = frames.index.take(order)
        jobs = [Job(symbol, index[start:stop], [array[start:stop] for array in arrays], dated)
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
                    found = found_by.resolve_columns(frame, columns, API)
                    seen = known[key] = (found, found_by.symbol_positions(frame.columns),
                                         isinstance(found["Date"], found_by._Index),
                                         times.time_named(frame, found) is not None)
                roles, positions, dated, timed = seen
                if positions:
                    found_by.check_one_series(frame, API, positions)
            except (ValueError, TypeError) as error:
                fail(symbol, error)
                continue
            # A subclass of DataFrame goes as its arrays, in a plain frame.
            if type(frame) is pd.DataFrame:
                jobs.append(Job(symbol, index, None, dated, frame, roles, timed))
            else:
                arrays, note = column_arrays(frame, roles, columns)
                jobs.append(Job(symbol, index, arrays, dated, found=roles, note=note))
        return jobs, False, symbol_column, None
    raise TypeError(
        "frames must be a mapping of symbol to DataFrame or a DataFrame with a "
        f"symbol column, not {type(frames).__name__}"
    )
