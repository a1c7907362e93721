"""A live bar's date as int64 nanoseconds, compared as numpy compares
datetime64 values: a comparison of two datetime64 scalars goes through
numpy's general machinery, where two integers compare at once."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength.preparing.dates import NAT as NAT  # NaT's nanoseconds, for the stream
from tavrin_strength.preparing.dates import NS as NS


def before(stamp: int, last: int) -> bool:
    """stamp < last for dates as nanoseconds, as numpy compares them: false
    when either is NaT."""
    return stamp < last and stamp != NAT and last != NAT


def same(stamp: int, last: int) -> bool:
    """stamp == last for dates as nanoseconds, as numpy compares them: NaT
    equals nothing."""
    return stamp == last and stamp != NAT


def stamp_ns(date: Any) -> int:
    """stamp's date in nanoseconds (NAT for NaT)."""
    if type(date) is pd.Timestamp and date.tz is None:
        if date.unit == "ns":
            return date.value
        try:
            return date.value  # nanoseconds whatever the unit, when they fit
        except OverflowError:
            pass  # stamp words the error
    value = stamp(date).item()
    return NAT if value is None else value


def stamp(date: Any) -> Any:
    """A bar's date as a datetime64[ns] scalar (NaT for a missing one); a
    date with a time zone is refused."""
    if isinstance(date, np.datetime64) and date.dtype == NS:
        return date
    value = pd.Timestamp(date)
    if pd.isna(value):
        return np.datetime64("NaT", "ns")
    if value.tz is not None:
        raise ValueError(f"a stream takes dates without a time zone, as its bars have none; got {date!r} "
                         "(tz_convert(None) or tz_localize(None) drops it)")
    return value.as_unit("ns").to_datetime64()
