"""What a chart shows of a result, the same for both backends: the rows
drawn (the recent part of the history by default: the whole history feeds
the indicators, a chart of twenty years is a solid band), their x (intraday
bars on an axis of bars rather than of time, so that nights and weekends
take no room) and the crossings and regime changes on them."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Literal

from tavrin_strength.charts.marks import readable
from tavrin_strength.charts.theme import THEMES, Theme, theme_named
from tavrin_strength.charts.times import is_daily, is_intraday, missing, spacing, wall_times
from tavrin_strength.computing.crossings import SIGNAL, STRENGTH, event_positions, values

if TYPE_CHECKING:
    import pandas as pd

# The default window: two years of daily bars, else this many bars.
_DEFAULT_YEARS = 2
_DEFAULT_BARS = 500

Last = int | Literal["all"] | None


@dataclasses.dataclass
class Chart:
    times: pd.DatetimeIndex | None  # wall time of the shown rows, or None without dates
    bar_axis: bool  # x is the bar's position, not its time
    x: Any  # datetime64 values or positions 0..n-1
    close: Any  # float64 arrays of the shown rows
    strength: Any
    signal: Any
    up: Any  # positions in the shown rows where strength crosses above signal
    down: Any
    regimes: Any  # positions where the signal crosses zero, either way
    theme: Theme = THEMES["light"]

    def __len__(self) -> int:
        return len(self.close)

    def thinned(self, width_points: float) -> tuple[Any, Any, Any]:
        """Crossings and regime changes that stay readable at this width."""
        return readable(self.up, self.down, self.regimes, self.signal, width_points)


def _check_last(last: Any) -> None:
    if last is None or (isinstance(last, str) and last == "all"):
        return
    if isinstance(last, bool) or not isinstance(last, int):
        raise TypeError(f"last must be an int, 'all' or None, not {type(last).__name__}")
    if last < 1:
        raise ValueError(f"last must be at least 1, got {last}")


def _start(times: pd.DatetimeIndex | None, step: Any, n: int, last: Last) -> int:
    """First row to draw."""
    import numpy as np
    import pandas as pd

    if last == "all":
        return 0
    if isinstance(last, int):
        return max(0, n - last)
    if times is not None and is_daily(step) and not pd.isna(times[-1]):
        since = times[-1] - pd.DateOffset(years=_DEFAULT_YEARS)
        after = np.asarray(times > since)
        # Rows before the cut but out of order stay out; the window is the tail.
        return int(n - np.argmin(after[::-1])) if not after.all() else 0
    return max(0, n - _DEFAULT_BARS)


def chart_data(result: pd.DataFrame, last: Last, theme: str = "light") -> Chart:
    """What to draw of ``result``: its rows from the first shown on, and the
    marks on them."""
    import numpy as np

    for name in ("Close", "Technical_Strength", "Technical_Strength_Signal"):
        if name not in result.columns:
            hint = "" if name == "Close" else (
                ": plot_strength draws a result, not price bars; pass compute_strength(bars) to it"
            )
            raise ValueError(f"Missing column: {name}{hint}")
    _check_last(last)
    times = wall_times(result)
    step = spacing(times) if times is not None else None
    close = values(result, "Close")
    strength = values(result, STRENGTH)
    signal = values(result, SIGNAL)
    # Crossings on the whole history, so that one on the first shown row is
    # found: the events tavrin_strength.crossings returns.
    up, down, r_up, r_down = event_positions(strength, signal)
    start = _start(times, step, len(close), last)

    def shown(positions: Any) -> Any:
        return positions[positions >= start] - start

    if times is not None:
        times = times[start:]
    bar_axis = times is None or is_intraday(step)
    x = np.arange(len(close) - start) if bar_axis else times.to_numpy()  # type: ignore[union-attr]
    return Chart(
        times=times,
        bar_axis=bar_axis,
        x=x,
        close=close[start:],
        strength=strength[start:],
        signal=signal[start:],
        up=shown(up),
        down=shown(down),
        regimes=np.sort(np.concatenate([shown(r_up), shown(r_down)])),
        theme=theme_named(theme),
    )


def x_limits(chart: Chart) -> tuple[Any, Any] | None:
    """The first and last bar's x (earliest and latest, were the rows out of
    order), or None when there are not two distinct ones."""
    if chart.bar_axis:
        return (0, len(chart) - 1) if len(chart) > 1 else None
    assert chart.times is not None
    low, high = chart.times.min(), chart.times.max()
    return None if missing(low) or low == high else (low.to_numpy(), high.to_numpy())

