"""Everything a caller can find out about a returned frame, as plain data.

Two results that pandas would have left in the same state give equal
descriptions: their columns, index, dtypes, flags, attrs, `_is_copy`, the
block layout with each block's array (shape, strides, flags, what it is a view
of), the copy-on-write references, which memory they share with the caller's
table, and how they and the caller's table behave when one of them is written
to afterwards (values, warnings, and the layout after the write).
"""

from __future__ import annotations

import gc
import warnings

import numpy as np
import pandas as pd


def _array(values):
    """The ndarray behind a block's values (numpy or an ndarray-backed array)."""
    if isinstance(values, np.ndarray):
        return values
    return getattr(values, "_ndarray", None)


def _arrays_of(obj) -> list[np.ndarray]:
    out = []
    for block in obj._mgr.blocks:
        arr = _array(block.values)
        if arr is not None:
            out.append(arr)
    return out


def _label(x):
    return (type(x).__name__, x)


def _block(block) -> tuple:
    arr = _array(block.values)
    if arr is None:
        layout = ("extension", type(block.values).__name__)
    else:
        base = arr.base
        layout = (
            arr.shape, arr.strides, arr.flags.c_contiguous, arr.flags.f_contiguous,
            arr.flags.writeable, arr.flags.owndata,
            None if base is None else (type(base).__name__, getattr(base, "shape", None),
                                       str(getattr(base, "dtype", None))),
        )
    return (type(block).__name__, str(block.dtype), tuple(block.mgr_locs.as_array.tolist()),
            layout, block.refs.has_reference())


def layout(result: pd.DataFrame, caller: pd.DataFrame | None) -> dict:
    """The frame as it stands: every property but its values."""
    # A block's references include views that only uncollected garbage
    # still holds; when the collector last ran is no property of the frame.
    gc.collect()
    mgr = result._mgr
    is_copy = result._is_copy
    columns = result.columns
    out = {
        "type": type(result).__name__,
        "columns": [_label(c) for c in columns],
        "columns type": type(columns).__name__,
        "columns dtype": str(columns.dtype),
        "columns name": columns.name,
        "index type": type(result.index).__name__,
        "index dtype": str(result.index.dtype),
        "index name": result.index.name,
        "dtypes": [str(d) for d in result.dtypes],
        "allows duplicate labels": result.flags.allows_duplicate_labels,
        "attrs": repr(result.attrs),
        "_is_copy": None if is_copy is None else ("weakref", "dead" if is_copy() is None else "alive"),
        "blocks": [_block(b) for b in mgr.blocks],
        "consolidated": mgr.is_consolidated(),
        "columns share memory": [
            [np.shares_memory(a, b) for b in _arrays_of(result)] for a in _arrays_of(result)
        ],
    }
    if caller is not None:
        theirs = _arrays_of(caller)
        out["shares memory with the caller"] = [
            any(np.shares_memory(a, b) for b in theirs) for a in _arrays_of(result)
        ]
        out["index is the caller's"] = result.index is caller.index
        index_values = getattr(result.index, "_values", None)
        caller_index = getattr(caller.index, "_values", None)
        out["index shares memory with the caller's"] = (
            isinstance(index_values, np.ndarray) and isinstance(caller_index, np.ndarray)
            and np.shares_memory(index_values, caller_index)
        )
        out["attrs are the caller's object"] = result.attrs is caller.attrs
    return out


def _recorded(action) -> tuple:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            action()
            error = None
        except Exception as e:  # noqa: BLE001 - an error is part of the behaviour
            error = (type(e).__name__, str(e))
    return error, [(w.category.__name__, str(w.message)) for w in caught]


def _values(frame: pd.DataFrame) -> list:
    return [frame.iloc[:, k].to_numpy(copy=True) for k in range(frame.shape[1])]


def _same_values(a: list, b: list) -> bool:
    return len(a) == len(b) and all(
        x.dtype == y.dtype and x.shape == y.shape and np.array_equal(x, y, equal_nan=x.dtype.kind in "fc")
        for x, y in zip(a, b)
    )


def _new_value(series: pd.Series):
    kind = series.dtype.kind
    if kind == "M":
        return pd.Timestamp("1999-12-31", tz=getattr(series.dtype, "tz", None))
    if kind in "iu":
        return 7
    if kind == "f":
        return -1.5
    return "written"


def behaviour(result: pd.DataFrame, caller: pd.DataFrame) -> dict:
    """Writes into the result and into the caller's table, in turn, and what
    each write does to both. Changes both frames."""
    out = {}
    if len(result) == 0:
        return out
    caller_before = _values(caller)
    for k in range(result.shape[1]):
        before = _values(result)
        value = _new_value(result.iloc[:, k])
        outcome = _recorded(lambda: result.iloc.__setitem__((0, k), value))
        after = _values(result)
        out[f"write to result column {k}"] = (
            outcome,
            [not _same_values([a], [b]) for a, b in zip(after, before)],
            _same_values(_values(caller), caller_before),
            layout(result, None)["blocks"],
        )
    # A chained assignment: pandas warns (with copy-on-write it writes nothing).
    name = result.columns[1]
    before = _values(result)
    out["chained write to the result"] = (
        _recorded(lambda: result[name].__setitem__(result.index[0], -3.25)),
        _same_values(_values(result), before),
    )
    # The caller's table written afterwards: the result must not see it.
    before = _values(result)
    for k in range(caller.shape[1]):
        value = _new_value(caller.iloc[:, k])
        out[f"write to caller column {k}"] = (
            _recorded(lambda: caller.iloc.__setitem__((0, k), value)),
            _same_values(_values(result), before),
        )
    return out


def describe(result: pd.DataFrame, caller: pd.DataFrame) -> dict:
    """layout() and then behaviour(), on copies of neither: it writes into
    both frames, so call it last."""
    state = layout(result, caller)
    state["behaviour"] = behaviour(result, caller)
    return state


def assert_same_state(got: dict, want: dict) -> None:
    differing = [key for key in want if got.get(key) != want[key]]
    differing += [key for key in got if key not in want]
    assert not differing, {key: (got.get(key), want.get(key)) for key in differing}

