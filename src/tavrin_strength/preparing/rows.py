"""The bars as a series: time order, repeated dates, missing prices, and
what the table's length allows the result to hold.

``check`` sorts when asked and refuses dates that go back; everything else
it finds (repeats, gaps, a short history) limits the result without stopping
it, and is a note. ``window_for`` says when the signal cannot begin within
the table.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import USED_PRICES
from tavrin_strength.preparing.dates import NAT, date_keys, first_true
from tavrin_strength.preparing.dialect import API, Dialect, show_date

# The 14-bar ATR has its first value on row 13, and Technical_Strength is
# missing wherever the ATR is; the signal needs signal_window of those values.
EMPTY_STRENGTH_ROWS = 13
# The longest moving average: with fewer bars its term never holds.
LONGEST_WINDOW = 200
# The rows before every term can hold: the longest average's first value is
# on its LONGEST_WINDOW-th bar. warmup="blank" leaves them empty.
WARMUP_ROWS = LONGEST_WINDOW - 1


def check(frame: pd.DataFrame, dialect: Dialect = API, *, sort: bool = False) -> pd.DataFrame:
    """Time order (sorted here if asked), then notes on what limits the result."""
    rows = len(frame)
    if rows == 0:
        raise dialect.error(f"{dialect.source or 'the table'} has no rows")
    dates = frame["Date"].array
    keys = date_keys(dates)
    missing = keys == NAT if keys is not None else np.asarray(pd.isna(dates))
    if missing.any():
        position = first_true(missing)
        raise dialect.error(f"Date is missing on {dialect.row(frame.index, position)}")
    earlier = keys[1:] < keys[:-1] if keys is not None else np.asarray(dates[1:] < dates[:-1])
    if earlier.any():
        if not sort:
            position = first_true(earlier) + 1
            raise dialect.error(
                f"Date must be ascending, but {show_date(dates[position])} on "
                f"{dialect.row(frame.index, position)} is earlier than {show_date(dates[position - 1])} on "
                f"{dialect.row(frame.index, position - 1)}; {dialect.sort} sorts the bars by Date"
            )
        # By position: an index named Date would make the label ambiguous.
        order = np.argsort(keys, kind="stable") if keys is not None else dates.argsort(kind="stable")
        frame = frame.take(order)
        dates = frame["Date"].array
        keys = date_keys(dates)
    repeated = keys[1:] == keys[:-1] if keys is not None else np.asarray(dates[1:] == dates[:-1])
    if repeated.any():
        position = first_true(repeated) + 1
        warn_repeats(dialect, dates[position], dialect.row(frame.index, position), int(repeated.sum()))
    # Open feeds no indicator: a missing one changes nothing.
    gaps = [_missing(frame[role].array) for role in USED_PRICES]
    gappy = gaps[0] | gaps[1] | gaps[2]
    if gappy.any():
        position = first_true(gappy)
        named = ", ".join(role for role, gap in zip(USED_PRICES, gaps, strict=True) if gap[position])
        warn_gaps(dialect, int(gappy.sum()), dialect.row(frame.index, position), named)
    short_history(rows, dialect)
    return frame


def _missing(values: Any) -> np.ndarray[Any, Any]:
    array = np.asarray(values) if isinstance(values, pd.arrays.NumpyExtensionArray) else values
    if isinstance(array, np.ndarray) and array.dtype.kind == "f":
        return np.isnan(array)
    return np.asarray(pd.isna(array))


def warn_repeats(dialect: Dialect, date: Any, row: str, count: int) -> None:
    """The note on repeated dates: the first repeated ``date`` on ``row``."""
    dialect.warn(
        f"Date {show_date(date)} appears more than once ({row} repeats it"
        f"{f'; {count} rows repeat a date' if count > 1 else ''}): each row counts as a bar"
    )


def warn_gaps(dialect: Dialect, count: int, row: str, named: str) -> None:
    """The note on ``count`` rows with a missing price, the first on ``row``."""
    dialect.warn(
        f"{count} {'row has' if count == 1 else 'rows have'} a missing price, the first on "
        f"{row} ({named}): as the indicators are defined, a missing price "
        f"can change the next {LONGEST_WINDOW} rows and more"
    )


def quiet_rows(window: int) -> int:
    """The fewest rows for which neither short_history nor window_for warns."""
    return max(LONGEST_WINDOW, window + EMPTY_STRENGTH_ROWS)


def short_history(rows: int, dialect: Dialect) -> None:
    if rows < LONGEST_WINDOW:
        dialect.warn(
            f"only {rows} bars: the {LONGEST_WINDOW}-bar average needs {LONGEST_WINDOW}, so its terms never hold "
            "and the score leans negative; give a longer history"
        )


def window_for(rows: int, window: int, dialect: Dialect) -> int:
    """The signal window the native call takes for ``rows`` bars, with the
    note when the signal cannot begin within them."""
    if window + EMPTY_STRENGTH_ROWS > rows:
        dialect.warn(
            f"signal_window={window} is too long for {rows} rows: the first signal value would be on row "
            f"{EMPTY_STRENGTH_ROWS} + {window} - 1 = {EMPTY_STRENGTH_ROWS + window - 1}, so "
            "Technical_Strength_Signal is empty"
        )
    # Past the table's length the signal is empty whatever the window, and
    # the native call takes a C long.
    return min(window, rows + 1)


def warmup_rows(before: int, rows: int) -> int:
    """Of ``rows`` bars that follow ``before`` earlier bars of the same
    series, how many are still in the warm-up."""
    return max(0, min(rows, WARMUP_ROWS - before))
