"""The frames a stream's calls give back and the tables it joins: pandas'
own results, made without the general machinery where a live call would
spend most of its time in it."""

from __future__ import annotations

import importlib
import warnings
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import RESULT_COLUMNS

_ROWS_COLUMNS = pd.Index([*RESULT_COLUMNS, "Revised"])
# pandas' own pieces of a frame, for the rows a live call returns.
_new_block: Any = importlib.import_module("pandas.core.internals.blocks").new_block
_BlockManager: Any = importlib.import_module("pandas.core.internals.managers").BlockManager
_datetimes: Any = pd.arrays.DatetimeArray
BlockPlacement: Any = importlib.import_module("pandas._libs.internals").BlockPlacement


def rows_frame(dates: Any, values: Any, revised: Any, index: pd.Index) -> pd.DataFrame:
    """The rows a call returns, made block by block as pandas makes such a
    frame (a datetime block, one float block for Close and the two results, a
    bool block): a live call returns a row or two, where building the frame
    is most of the time."""
    blocks = (
        _new_block(_datetimes._simple_new(dates, dtype=dates.dtype).reshape(1, -1), BlockPlacement(slice(0, 1)), ndim=2),
        _new_block(values, BlockPlacement(slice(1, 4)), ndim=2),
        _new_block(revised.reshape(1, -1), BlockPlacement(slice(4, 5)), ndim=2),
    )
    manager = _BlockManager(blocks, [_ROWS_COLUMNS, index], verify_integrity=False)
    frame: pd.DataFrame = pd.DataFrame._from_mgr(manager, axes=manager.axes)  # type: ignore[attr-defined]
    return frame


def marked(frame: pd.DataFrame, revised: int) -> pd.DataFrame:
    """``frame`` with its last ``revised`` rows marked in a Revised column,
    and counted in ``attrs["revised"]``."""
    n = len(frame)
    frame["Revised"] = np.arange(n) >= n - revised
    frame.attrs["revised"] = revised
    return frame


def same_bits(a: np.ndarray[Any, Any], b: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return np.asarray(a.view(np.int64) == b.view(np.int64))


def changed_rows(old: pd.DataFrame, new: pd.DataFrame, keep: int) -> np.ndarray[Any, Any]:
    """Which of the first ``keep`` rows differ, to the bit, in either result
    column."""
    changed = np.zeros(keep, dtype=bool)
    for name in ("Technical_Strength", "Technical_Strength_Signal"):
        a = old[name].to_numpy(dtype=np.float64)[:keep]
        b = new[name].to_numpy(dtype=np.float64)[:keep]
        changed |= ~same_bits(a, b)
    return changed


def concat(table: pd.DataFrame, rows: pd.DataFrame) -> pd.DataFrame:
    """``pd.concat([table, rows])``, dtypes as pandas gives them, without
    the FutureWarning pandas gives when ``rows`` has all-missing values (a
    bar pushed without its open or close): that warning is about the
    joining, which compute_strength's caller does, not about the bars."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "The behavior of DataFrame concatenation with empty or all-NA", FutureWarning)
        return pd.concat([table, rows])


def joined(current: pd.Index, index: pd.Index) -> pd.Index:
    """``current.append(index)``; a range that goes on where the last ended
    is extended as a range, which is what append gives for it, without
    its general concatenation (most of a live append's time)."""
    if (type(current) is pd.RangeIndex and type(index) is pd.RangeIndex and len(current) > 1 and len(index)
            and index.step == current.step and index.start == current.stop and index.name is current.name):
        return pd.RangeIndex(current.start, index.stop, current.step, name=current.name)
    return current.append(index)


def as_read(table: pd.DataFrame, result: pd.DataFrame) -> pd.DataFrame:
    """The table in the order compute_strength read it: newest first read
    in reverse (the bars that follow go on from its newest)."""
    if len(table) < 2:
        return table
    if not result.index.equals(table.index):
        return table.iloc[::-1]
    dates = table["Date"].to_numpy()
    if dates.dtype.kind == "M" and bool((result["Date"].to_numpy() != dates).any()):
        return table.iloc[::-1]
    return table
