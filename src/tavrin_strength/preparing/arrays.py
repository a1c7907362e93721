"""The price arrays the native call takes, and the common table's way to them.

Most tables reach ``compute_strength`` as numpy float64 or integer prices
and datetime64 dates (a column or a DatetimeIndex), in time order, with no
price missing. For those, every check the general path makes (conversions,
order, repeats, gaps) comes down to a few numpy passes over the columns as
stored (``ready_arrays``), and the frame for the native call is built once
from those arrays (``frame``). Any other table, and any table on which a
check would warn, raise or sort, is declined before anything is done, and
the general path (``prepared``) takes it: that path alone words the errors
and the warnings about the rows, so a table gets the same outcome whichever
way it went.

Integer prices are computed as float64 where that is exact (``exact_floats``):
the libraries give the same bits on both, and the native kernels, which
take float64 only, then serve them in place of the libraries.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, ROLES, USED_PRICES
from tavrin_strength.preparing.columns import INDEX
from tavrin_strength.preparing.dates import NAT, date_keys

# Integers up to this magnitude are float64 values exactly.
EXACT = 2**53


def _column(df: Any, position: int) -> Any:
    # The stored array, as no public accessor gives it without building a
    # Series per column; only read here.
    return df._get_column_array(position)


def exact_floats(values: np.ndarray[Any, Any], role: str) -> np.ndarray[Any, Any] | None:
    """An integer price column as float64, where the libraries give the same
    bits on both: every value below 2**53 in magnitude, so that each one and
    each single sum or difference of two rounds as the integer result does,
    and for Close also the running sum behind vectorbt's moving averages,
    which it keeps in the input's type."""
    if len(values) == 0:
        return values.astype(np.float64)
    largest = max(int(values.max()), -int(values.min()))
    if largest >= EXACT or (role == "Close" and largest * len(values) >= EXACT):
        return None
    return values.astype(np.float64)


def exact_prices(frame: pd.DataFrame) -> pd.DataFrame | None:
    """``frame`` (the five columns under their own names) with its NumPy
    integer prices as float64; None when it has none or a value would not
    convert exactly."""
    converted: dict[str, Any] = {}
    for role in PRICES:
        values = frame[role].array
        if not isinstance(values, pd.arrays.NumpyExtensionArray) or values.dtype.kind not in "iu":
            continue
        floats = exact_floats(values.to_numpy(), role)
        if floats is None:
            return None
        converted[role] = floats
    if not converted:
        return None
    out = frame.copy(deep=False)
    for role, values in converted.items():
        out[role] = values
    return out


def ready_arrays(df: pd.DataFrame, found: Mapping[str, Any]) -> tuple[dict[str, Any], Any] | None:
    """The five columns as the native call takes them, and the caller's
    integer Close (None when Close is float); None when the table is not
    the common one or a check would have something to say."""
    rows = len(df)
    if rows == 0 or not _STORED_COLUMNS:
        return None
    where = found["Date"]
    dates = df.index if where is INDEX else _column(df, where)
    keys = date_keys(dates)
    if keys is None:
        return None
    later = keys[1:] > keys[:-1]
    if not later.all():
        # Dates out of order, or repeated: the general path sorts, refuses
        # or warns.
        return None
    if keys[0] == NAT:
        # NaT's key is the smallest there is: in keys that only rise, the
        # first alone can be NaT (a missing date the general path refuses).
        return None
    arrays: dict[str, Any] = {"Date": dates.array if where is INDEX else dates}
    integer_close = None
    for role in PRICES:
        values = _column(df, found[role])
        if not isinstance(values, np.ndarray):
            return None
        kind = values.dtype.kind
        if kind in "iu":
            floats = exact_floats(values, role)
            if floats is None:
                return None
            if role == "Close":
                integer_close = values
            values = floats
        elif values.dtype != np.float64:
            return None
        elif role in USED_PRICES and np.isnan(values).any():
            return None
        arrays[role] = values
    return arrays, integer_close


# Up to this many rows the prices go to the native call as one float64
# block (one small copy here spares the native copy the joining of four);
# above it, each column stays a view of the caller's array.
JOINED_ROWS = 50_000


def frame(arrays: dict[str, Any], index: pd.Index) -> pd.DataFrame:
    """The native call's table: the five columns under their own names on
    the caller's index, with the values the general path hands over."""
    if _blocks is None:
        return pd.DataFrame({role: arrays[role] for role in ROLES}, index=index, copy=False)
    new_block, placement, manager = _blocks
    rows = len(index)
    blocks = [new_block(arrays["Date"].reshape(1, rows), placement(slice(0, 1)))]
    if rows <= JOINED_ROWS:
        prices = np.empty((len(PRICES), rows), dtype=np.float64)
        for row, role in enumerate(PRICES):
            prices[row] = arrays[role]
        blocks.append(new_block(prices, placement(slice(1, 1 + len(PRICES)))))
    else:
        for row, role in enumerate(PRICES, start=1):
            blocks.append(new_block(arrays[role].reshape(1, rows), placement(slice(row, row + 1))))
    mgr = manager(blocks, [_COLUMNS, index], verify_integrity=False)
    built: pd.DataFrame = getattr(pd.DataFrame, "_from_mgr")(mgr, mgr.axes)
    return built


def separate(arrays: Sequence[Any], index: pd.Index, columns: pd.Index | None = None) -> pd.DataFrame | None:
    """The arrays as the columns of a frame on ``index`` (the five of ROLES,
    in that order, unless ``columns`` names them), each in a block of its
    own and not copied, as ``pd.DataFrame`` of a dict with ``copy=False``
    builds it, without its checks; None for arrays
    other than numpy's and tz-naive datetimes."""
    if _blocks is None:
        return None
    new_block, placement, manager = _blocks
    rows = len(index)
    blocks = []
    for position, values in enumerate(arrays):
        if isinstance(values, np.ndarray):
            if values.ndim != 1 or values.dtype.kind not in "iufb":
                return None
        elif not (isinstance(values, pd.arrays.DatetimeArray) and values.tz is None):
            return None
        if len(values) != rows:
            return None
        blocks.append(new_block(values.reshape(1, rows), placement(slice(position, position + 1))))
    mgr = manager(blocks, [_COLUMNS if columns is None else columns, index], verify_integrity=False)
    built: pd.DataFrame = getattr(pd.DataFrame, "_from_mgr")(mgr, mgr.axes)
    return built


def _block_makers() -> tuple[Any, Any, Any] | None:
    """pandas' own block constructors, which build the frame without the
    checks and copies of the DataFrame constructor; None where this pandas
    has other ones."""
    import importlib

    try:
        new_block = importlib.import_module("pandas.core.internals.blocks").new_block_2d
        placement = importlib.import_module("pandas._libs.internals").BlockPlacement
        manager = importlib.import_module("pandas.core.internals.managers").BlockManager
    except (ImportError, AttributeError):
        return None
    if not hasattr(pd.DataFrame, "_from_mgr"):
        return None
    return new_block, placement, manager


_blocks = _block_makers()
_STORED_COLUMNS = hasattr(pd.DataFrame, "_get_column_array")
# Built once: an Index is immutable, and the native call copies the table
# (its axes as views) before anything else.
_COLUMNS = pd.Index(ROLES)
