"""polars and pyarrow tables at the public entry points.

The computation's form is pandas: a ``polars.DataFrame`` or a
``pyarrow.Table`` is converted to one on the way in (polars through
pyarrow, which keeps every float64 as it is), and each result goes back in
the caller's type. Neither library is imported unless the caller's table
comes from it.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any


def _kind(table: object) -> str | None:
    cls = type(table)
    root = cls.__module__.partition(".")[0]
    if root == "polars" and cls.__name__ == "DataFrame":
        return "polars"
    if root == "pyarrow" and cls.__name__ == "Table":
        return "pyarrow"
    return None


def _back(kind: str | None) -> Callable[[Any], Any]:
    if kind == "polars":
        import polars as pl

        def to_polars(result: Any) -> Any:
            # polars has no index: a date index becomes the Date column.
            return pl.from_pandas(_index_as_column(result))

        return to_polars
    if kind == "pyarrow":
        import pyarrow as pa  # type: ignore[import-untyped]

        def to_arrow(result: Any) -> Any:
            return pa.Table.from_pandas(_index_as_column(result), preserve_index=False)

        return to_arrow
    return lambda result: result


def _index_as_column(result: Any) -> Any:
    import pandas as pd

    if isinstance(result.index, pd.RangeIndex):
        return result
    return result.reset_index()


def _to_pandas(table: Any, kind: str | None) -> Any:
    if kind is None:
        return table
    return table.to_pandas()


def pandas_form(data: Any) -> tuple[Any, Callable[[Any], Any]]:
    """``data`` in pandas (a table, or a mapping of tables: each converted)
    and the function that gives a result back in the caller's type (a
    frame, a mapping of frames, or compute_many's pair of results and
    failures)."""
    if isinstance(data, Mapping):
        kinds = {_kind(table) for table in data.values()}
        kind = kinds.pop() if len(kinds) == 1 else None
        if kind is None:
            return data, lambda result: result
        converted = {symbol: _to_pandas(table, kind) for symbol, table in data.items()}
    else:
        kind = _kind(data)
        if kind is None:
            return data, lambda result: result
        converted = _to_pandas(data, kind)
    back = _back(kind)

    def give_back(result: Any) -> Any:
        if isinstance(result, tuple):
            return (give_back(result[0]), *result[1:])
        if isinstance(result, Mapping):
            return {symbol: back(frame) for symbol, frame in result.items()}
        return back(result)

    return converted, give_back
