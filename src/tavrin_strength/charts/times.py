"""The bars' times as the chart reads them: wall-clock values, their usual
spacing, and whether that is daily or intraday."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd


def wall_times(result: pd.DataFrame) -> pd.DatetimeIndex | None:
    """The bars' times as wall-clock values: the ``Date`` column, else a date
    index, else None. A time zone is dropped after the fact (the labels show
    the file's own clock, never UTC)."""
    import pandas as pd

    if "Date" in result.columns:
        values: Any = result["Date"]
    elif isinstance(result.index, (pd.DatetimeIndex, pd.PeriodIndex)):
        values = result.index
    else:
        return None
    if isinstance(getattr(values, "dtype", None), pd.PeriodDtype):
        values = pd.PeriodIndex(values).to_timestamp()
    times = pd.DatetimeIndex(pd.to_datetime(values))
    if times.tz is not None:
        times = times.tz_localize(None)
    return times


def as_ns(times: pd.DatetimeIndex) -> Any:
    import numpy as np

    return np.asarray(times, dtype="datetime64[ns]").view("int64")


def spacing(times: pd.DatetimeIndex) -> Any:
    import numpy as np
    import pandas as pd

    steps = np.diff(as_ns(times)[~np.isnat(times.to_numpy())])
    steps = steps[steps > 0]
    return pd.Timedelta(int(np.median(steps))) if len(steps) else None


def is_daily(step: Any) -> bool:
    import pandas as pd

    return step is not None and pd.Timedelta(hours=20) <= step <= pd.Timedelta(days=4)


def is_intraday(step: Any) -> bool:
    import pandas as pd

    return step is not None and step < pd.Timedelta(hours=20)


def missing(t: Any) -> bool:
    import pandas as pd

    return t is pd.NaT

