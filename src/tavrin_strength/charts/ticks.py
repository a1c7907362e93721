"""Ticks for a bar axis: bar positions labelled with the bars' times."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from tavrin_strength.charts.times import as_ns, missing

if TYPE_CHECKING:
    import pandas as pd

# Ticks on a bar axis: at most this many, each given this many points of the
# axis's width (intraday labels are a time over a date).
MAX_TICKS = 9
TICK_ROOM = 72.0

_MINUTE = 60 * 10**9
_DAY = 1440 * _MINUTE
# Tick steps from fine to coarse: (name, length in ns, or 0 for a calendar step).
_TICK_STEPS: tuple[tuple[str, int], ...] = tuple(
    [(f"{m}min", m * _MINUTE) for m in (1, 2, 5, 10, 15, 30)]
    + [(f"{h}h", h * 60 * _MINUTE) for h in (1, 2, 3, 6, 12)]
    + [("D", _DAY), ("W", 0), ("M", 0), ("3M", 0), ("Y", 0), ("5Y", 0), ("10Y", 0)]
)


def _tick_keys(times: pd.DatetimeIndex, step: str, unit: int) -> Any:
    """A number per bar that changes exactly where a tick of this step falls."""
    import numpy as np

    ns = as_ns(times)
    if unit:
        return ns // unit
    days = ns // _DAY
    if step == "W":
        return (days - 4) // 7  # 1970-01-05 was a Monday
    months = np.asarray(times.year) * 12 + np.asarray(times.month) - 1
    years = np.asarray(times.year)
    return {"M": months, "3M": months // 3, "Y": years, "5Y": years // 5, "10Y": years // 10}[step]


def bar_ticks(times: pd.DatetimeIndex, first: int, last: int, max_ticks: int = MAX_TICKS) -> tuple[list[int], str]:
    """Tick positions between bars ``first`` and ``last`` (inclusive) of a bar
    axis: the bars that start a new minute-multiple, hour, day, week, month or
    year, with the finest such step that gives at most ``max_ticks`` ticks.
    Returns the positions and the step's name."""
    import numpy as np

    first, last = max(first, 0), min(last, len(times) - 1)
    if last < first:
        return [], "D"
    for step, unit in _TICK_STEPS:
        keys = _tick_keys(times, step, unit)
        window = keys[first : last + 1]
        ticks = (np.flatnonzero(window[1:] != window[:-1]) + 1 + first).tolist()
        if first == 0 or keys[first] != keys[first - 1]:
            ticks.insert(0, first)
        if len(ticks) <= max_ticks:
            break
    # A session's first bar lands just before the next regular tick: keep the
    # one that starts the day (or other coarser boundary), drop its neighbour.
    room = max(1, (last - first) // (2 * max_ticks))
    days = as_ns(times) // _DAY
    kept: list[int] = []
    for tick in ticks:
        if kept and tick - kept[-1] < room:
            if days[tick] != days[kept[-1]] and (kept[-1] == 0 or days[kept[-1]] == days[kept[-1] - 1]):
                kept[-1] = tick
            continue
        kept.append(tick)
    return kept, step


def bar_labels(times: pd.DatetimeIndex, ticks: Sequence[int], step: str, newline: str = "\n") -> list[str]:
    """Labels for ``bar_ticks``: the time, with the date where the day changes
    (or the month and year for coarser steps), as concise as the step allows."""
    labels = []
    previous = None
    for tick in ticks:
        t = times[tick]
        if missing(t):
            labels.append("")
            continue
        if step.endswith("min") or step.endswith("h"):
            label = f"{t:%H:%M}"
            if previous is None or t.date() != previous.date():
                same_year = previous is None or t.year == previous.year
                label += f"{newline}{t:%b %d}" if same_year else f"{newline}{t:%b %d %Y}"
        elif step in ("D", "W"):
            label = f"{t:%b %d}"
            if previous is None or t.year != previous.year:
                label += f"{newline}{t:%Y}"
        elif step in ("M", "3M"):
            label = f"{t:%b}"
            if previous is None or t.year != previous.year:
                label += f"{newline}{t:%Y}"
        else:
            label = f"{t:%Y}"
        labels.append(label)
        previous = t
    return labels


def time_text(t: Any) -> str:
    return "" if missing(t) else f"{t:%Y-%m-%d %H:%M}"
