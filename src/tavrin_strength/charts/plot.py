"""Chart of a compute_strength result.

Two backends draw the same chart. matplotlib (the default) is used through its
object API (``matplotlib.figure.Figure``) and never through pyplot, so it
neither needs nor changes a GUI backend and works headless as it is;
``fig.savefig`` renders with Agg. plotly makes an interactive figure and is
imported only when asked for. :func:`save_chart` picks the backend from the
file name: an ``.html`` page through plotly, every other format through
matplotlib.

What both draw: the recent part of the history by default (the whole history
feeds the indicators, a chart of twenty years is a solid band); crossing and
regime markers thinned to the ones that stay readable at the chart's width;
the last values at the right edge, pushed apart where they would collide; and
intraday bars on an axis of bars rather than of time, so that nights and
weekends take no room.
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any, Literal, overload

from tavrin_strength.computing.crossings import positions

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.backend_bases import RendererBase
    from matplotlib.figure import Figure


@dataclasses.dataclass(frozen=True)
class _Theme:
    """The colours of one look of the chart, for both backends."""

    price: str
    strength: str
    signal: str
    up: str
    down: str
    regime: str  # the dashed lines where the signal crosses zero
    zero: str
    label_text: str  # on the last-value labels, whose boxes take the line's colour
    grid: str  # plotly's grid (matplotlib's is in rc)
    spike: str
    template: str  # plotly's
    rc: tuple[tuple[str, Any], ...]  # matplotlib's settings while the chart is made


def _rc(background: str, panel: str, text: str, edge: str, grid: str) -> tuple[tuple[str, Any], ...]:
    return (
        ("figure.facecolor", background), ("axes.facecolor", panel), ("savefig.facecolor", "auto"),
        ("axes.edgecolor", edge), ("axes.labelcolor", text), ("text.color", text),
        ("xtick.color", text), ("ytick.color", text), ("xtick.labelcolor", text), ("ytick.labelcolor", text),
        ("grid.color", grid), ("legend.labelcolor", text),
    )


_THEMES = {
    "light": _Theme(
        price="#1f3b73", strength="#2a7fbf", signal="#e07b00", up="#2e9d4f", down="#c8413b", regime="#8c8c8c",
        zero="#666666", label_text="white", grid="rgba(0,0,0,0.08)", spike="#999", template="plotly_white",
        rc=_rc("white", "white", "black", "black", "#b0b0b0"),
    ),
    # Lighter lines for a dark ground (the light theme's navy Close vanishes
    # on it), with dark text on their labels.
    "dark": _Theme(
        price="#8fc1ff", strength="#4ea8ff", signal="#ffa53d", up="#3fcf6b", down="#ff6b5e", regime="#9a9a9a",
        zero="#b8b8b8", label_text="#111111", grid="rgba(255,255,255,0.12)", spike="#bbb", template="plotly_dark",
        rc=_rc("#111111", "#111111", "#e6e6e6", "#8a8a8a", "#5a5a5a"),
    ),
}
THEMES = tuple(_THEMES)


def _theme(name: object) -> _Theme:
    if not isinstance(name, str) or name not in _THEMES:
        raise ValueError(f"theme must be 'light' or 'dark', not {name!r}")
    return _THEMES[name]

# The default window: two years of daily bars, else this many bars.
_DEFAULT_YEARS = 2
_DEFAULT_BARS = 500

# Markers closer than this (in points at the chart's width) are thinned;
# a crossing triangle is about 5 points wide, a regime line under one.
_MARKER_ROOM = 10.0
_REGIME_ROOM = 4.0

_MPL_DPI = 120
_HTML = ("html", "htm")
# How an HTML page gets plotly.js: plotly's include_plotlyjs for each.
PLOTLYJS = {"inline": True, "cdn": "cdn"}

Last = int | Literal["all"] | None


def thin_regimes(up: Any, down: Any, min_gap: int) -> tuple[Any, Any]:
    """The changes of regime that last: of two opposite crossings fewer than
    ``min_gap`` rows apart both go (the line went across and straight back),
    of two in the same direction the later one goes. What is left is at least
    ``min_gap`` rows apart and, where the input alternates, still alternates."""
    import numpy as np

    events = sorted([(int(p), 1) for p in up] + [(int(p), -1) for p in down])
    kept: list[tuple[int, int]] = []
    for position, direction in events:
        if kept and position - kept[-1][0] < min_gap:
            if kept[-1][1] != direction:
                kept.pop()
            continue
        kept.append((position, direction))
    return (
        np.array([p for p, d in kept if d > 0], dtype=np.intp),
        np.array([p for p, d in kept if d < 0], dtype=np.intp),
    )


def thin_crossings(up: Any, down: Any, min_gap: int, end: int) -> tuple[Any, Any]:
    """Crossings at least ``min_gap`` rows apart, the ones that held longest
    first: each is ranked by the rows until the next crossing (or ``end``),
    and kept when no better-ranked kept one is closer than ``min_gap``. Of two
    neighbours left in the same direction (the crossing back between them did
    not fit) the one that held less goes too, so that up and down alternate
    as the lines do."""
    import bisect

    import numpy as np

    events = sorted([(int(p), 1) for p in up] + [(int(p), -1) for p in down])
    positions = [p for p, _ in events]
    held = dict(zip(positions, np.diff(positions + [end]).tolist(), strict=True))
    direction = dict(events)
    kept: list[int] = []  # sorted positions
    for position in sorted(positions, key=lambda p: (-held[p], p)):
        at = bisect.bisect_left(kept, position)
        if (at > 0 and position - kept[at - 1] < min_gap) or (at < len(kept) and kept[at] - position < min_gap):
            continue
        kept.insert(at, position)
    alternating: list[int] = []
    for position in kept:
        if alternating and direction[alternating[-1]] == direction[position]:
            if held[position] <= held[alternating[-1]]:
                continue
            alternating.pop()
        alternating.append(position)
    return (
        np.array([p for p in alternating if direction[p] > 0], dtype=np.intp),
        np.array([p for p in alternating if direction[p] < 0], dtype=np.intp),
    )


def _min_gap(bars: int, width_points: float, room: float) -> int:
    return max(1, math.ceil(bars * room / max(width_points, 1.0)))


# ---------------------------------------------------------------------------
# The data to draw, the same for both backends


@dataclasses.dataclass
class _Chart:
    times: pd.DatetimeIndex | None  # wall time of the shown rows, or None without dates
    bar_axis: bool  # x is the bar's position, not its time
    x: Any  # datetime64 values or positions 0..n-1
    close: Any  # float64 arrays of the shown rows
    strength: Any
    signal: Any
    up: Any  # positions in the shown rows where strength crosses above signal
    down: Any
    regimes: Any  # positions where the signal crosses zero, either way
    theme: _Theme = _THEMES["light"]

    def __len__(self) -> int:
        return len(self.close)

    def thinned(self, width_points: float) -> tuple[Any, Any, Any]:
        """Crossings and regime changes that stay readable at this width."""
        import numpy as np

        up, down = thin_crossings(self.up, self.down, _min_gap(len(self), width_points, _MARKER_ROOM), len(self))
        signal_up = self.regimes[self.signal[self.regimes] > 0]
        signal_down = self.regimes[~(self.signal[self.regimes] > 0)]
        r_up, r_down = thin_regimes(signal_up, signal_down, _min_gap(len(self), width_points, _REGIME_ROOM))
        return up, down, np.sort(np.concatenate([r_up, r_down]))


def _float(result: pd.DataFrame, name: str) -> Any:
    return result[name].to_numpy(dtype="float64", na_value=float("nan"))


def _times(result: pd.DataFrame) -> pd.DatetimeIndex | None:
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


def _ns(times: pd.DatetimeIndex) -> Any:
    import numpy as np

    return np.asarray(times, dtype="datetime64[ns]").view("int64")


def _spacing(times: pd.DatetimeIndex) -> Any:
    import numpy as np
    import pandas as pd

    steps = np.diff(_ns(times)[~np.isnat(times.to_numpy())])
    steps = steps[steps > 0]
    return pd.Timedelta(int(np.median(steps))) if len(steps) else None


def _is_daily(step: Any) -> bool:
    import pandas as pd

    return step is not None and pd.Timedelta(hours=20) <= step <= pd.Timedelta(days=4)


def _is_intraday(step: Any) -> bool:
    import pandas as pd

    return step is not None and step < pd.Timedelta(hours=20)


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
    if times is not None and _is_daily(step) and not pd.isna(times[-1]):
        since = times[-1] - pd.DateOffset(years=_DEFAULT_YEARS)
        after = np.asarray(times > since)
        # Rows before the cut but out of order stay out; the window is the tail.
        return int(n - np.argmin(after[::-1])) if not after.all() else 0
    return max(0, n - _DEFAULT_BARS)


def _prepare(result: pd.DataFrame, last: Last, theme: str = "light") -> _Chart:
    import numpy as np

    for name in ("Close", "Technical_Strength", "Technical_Strength_Signal"):
        if name not in result.columns:
            hint = "" if name == "Close" else (
                ": plot_strength draws a result, not price bars; pass compute_strength(bars) to it"
            )
            raise ValueError(f"Missing column: {name}{hint}")
    _check_last(last)
    times = _times(result)
    step = _spacing(times) if times is not None else None
    close = _float(result, "Close")
    strength = _float(result, "Technical_Strength")
    signal = _float(result, "Technical_Strength_Signal")
    # Crossings on the whole history, so that one on the first shown row is
    # found: the events tavrin_strength.crossings returns.
    up, down = positions(strength, signal)
    r_up, r_down = positions(signal, np.zeros_like(signal))
    start = _start(times, step, len(close), last)

    def shown(positions: Any) -> Any:
        return positions[positions >= start] - start

    if times is not None:
        times = times[start:]
    bar_axis = times is None or _is_intraday(step)
    x = np.arange(len(close) - start) if bar_axis else times.to_numpy()  # type: ignore[union-attr]
    return _Chart(
        times=times,
        bar_axis=bar_axis,
        x=x,
        close=close[start:],
        strength=strength[start:],
        signal=signal[start:],
        up=shown(up),
        down=shown(down),
        regimes=np.sort(np.concatenate([shown(r_up), shown(r_down)])),
        theme=_theme(theme),
    )


def _format(value: float) -> str:
    return f"{value:,.2f}" if abs(value) >= 1 else f"{value:.3g}"


def _last_value(values: Any) -> float | None:
    import numpy as np

    finite = np.flatnonzero(np.isfinite(values))
    return float(values[finite[-1]]) if len(finite) else None


def _spread(centres: Sequence[float], heights: Sequence[float], low: float, high: float) -> list[float]:
    """Positions as near to ``centres`` as they can be with no two boxes of
    these heights overlapping, kept within [low, high] where there is room:
    boxes that would overlap are merged into a block centred on their mean."""
    order = sorted(range(len(centres)), key=lambda i: centres[i])
    blocks: list[list[int]] = []  # each: indices, placed touching one another

    def extent(block: list[int]) -> tuple[float, float]:
        total = sum(heights[i] for i in block)
        middle = sum(centres[i] for i in block) / len(block)
        bottom = min(max(middle - total / 2, low), max(high - total, low))
        return bottom, bottom + total

    for i in order:
        blocks.append([i])
        while len(blocks) > 1 and extent(blocks[-2])[1] > extent(blocks[-1])[0]:
            last = blocks.pop()
            blocks[-1].extend(last)
    placed = [0.0] * len(centres)
    for block in blocks:
        bottom = extent(block)[0]
        for i in block:
            placed[i] = bottom + heights[i] / 2
            bottom += heights[i]
    return placed


# ---------------------------------------------------------------------------
# Ticks for a bar axis: positions labelled with the bars' times

# Ticks on a bar axis: at most this many, each given this many points of the
# axis's width (intraday labels are a time over a date).
_MAX_TICKS = 9
_TICK_ROOM = 72.0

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

    ns = _ns(times)
    if unit:
        return ns // unit
    days = ns // _DAY
    if step == "W":
        return (days - 4) // 7  # 1970-01-05 was a Monday
    months = np.asarray(times.year) * 12 + np.asarray(times.month) - 1
    years = np.asarray(times.year)
    return {"M": months, "3M": months // 3, "Y": years, "5Y": years // 5, "10Y": years // 10}[step]


def bar_ticks(times: pd.DatetimeIndex, first: int, last: int, max_ticks: int = _MAX_TICKS) -> tuple[list[int], str]:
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
    days = _ns(times) // _DAY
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
        if _missing(t):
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


def _missing(t: Any) -> bool:
    import pandas as pd

    return t is pd.NaT


def _time_text(t: Any) -> str:
    return "" if _missing(t) else f"{t:%Y-%m-%d %H:%M}"


# ---------------------------------------------------------------------------
# matplotlib


def _matplotlib_parts() -> Any:
    """The matplotlib classes this backend subclasses, made on first use so
    that importing the package does not import matplotlib."""
    global _MPL
    if _MPL is not None:
        return _MPL
    from matplotlib.artist import Artist
    from matplotlib.dates import ConciseDateFormatter, num2date
    from matplotlib.ticker import Formatter, Locator

    class PlainFormatter(Formatter):
        """Tick values written out with thousands separators: no offset or
        power of ten at the axis's end (it would sit on the legend)."""

        def format_ticks(self, values: Any) -> list[str]:
            finite = [float(v) for v in values if math.isfinite(v)]
            decimals = 0
            while decimals < 12 and any(abs(round(v, decimals) - v) > 1e-9 * max(1.0, abs(v)) for v in finite):
                decimals += 1
            return [f"{round(float(v), decimals) + 0.0:,.{decimals}f}".replace("-", "\u2212") for v in values]

        def __call__(self, x: float, pos: int | None = None) -> str:
            return self.format_ticks([x])[0]

        def format_data_short(self, value: float) -> str:
            return _format(value)

    class BarLocator(Locator):
        def __init__(self, times: pd.DatetimeIndex) -> None:
            self.times = times
            self.step = "D"

        def __call__(self) -> list[int]:
            if self.axis is None:
                return []
            low, high = self.axis.get_view_interval()
            ticks, self.step = bar_ticks(
                self.times, math.ceil(min(low, high)), math.floor(max(low, high)), self.max_ticks()
            )
            return ticks

        def max_ticks(self) -> int:
            """As many ticks as the axis's width has room for, up to nine: a
            label such as "09:30" over "Oct 21" needs about _TICK_ROOM points."""
            axes = getattr(self.axis, "axes", None)
            if axes is None or axes.get_figure() is None:
                return _MAX_TICKS
            return max(2, min(_MAX_TICKS, int(_width_points(axes) // _TICK_ROOM)))

    class BarFormatter(Formatter):
        def __init__(self, times: pd.DatetimeIndex, locator: BarLocator) -> None:
            self.times = times
            self.locator = locator

        def format_ticks(self, values: Any) -> list[str]:
            ticks = [int(round(v)) for v in values if 0 <= round(v) < len(self.times)]
            return bar_labels(self.times, ticks, self.locator.step)

        def __call__(self, x: float, pos: int | None = None) -> str:
            return self.format_data_short(x)

        def format_data_short(self, value: float) -> str:
            i = int(round(value))
            return _time_text(self.times[i]) if 0 <= i < len(self.times) else ""

    class EdgeLabels(Artist):
        """Moves the last-value labels of one axes apart at draw time, when
        their heights on the screen are known, so that none hides another."""

        def __init__(self, ax: Axes) -> None:
            super().__init__()
            self.ax = ax
            self.labels: list[Any] = []
            self.set_zorder(-10)  # drawn before the labels it moves

        def place(self, renderer: RendererBase) -> None:
            if not self.labels:
                return
            dpi = self.ax.figure.dpi
            for label in self.labels:
                label.xyann = (4.0, 0.0)
            anchors = [self.ax.transData.transform((0.0, label.xy[1]))[1] for label in self.labels]
            # The text's height, its box's padding above and below, and a gap.
            heights = [
                label.get_window_extent(renderer).height + 2 * 0.2 * label.get_fontsize() * dpi / 72.0 + 2.0
                for label in self.labels
            ]
            box = self.ax.get_window_extent(renderer)
            placed = _spread(anchors, heights, box.y0 - 6, box.y1 + 6)
            for label, anchor, y in zip(self.labels, anchors, placed, strict=True):
                label.xyann = (4.0, (y - anchor) * 72.0 / dpi)

        def draw(self, renderer: RendererBase) -> None:
            self.place(renderer)

        def get_window_extent(self, renderer: RendererBase | None = None) -> Any:
            from matplotlib.transforms import Bbox

            return Bbox.null()

    class DateFormatter(ConciseDateFormatter):
        """matplotlib's concise dates, with the first tick's year named too
        when neither a label nor the axis's offset gives it: over a span of
        years labelled by months only each January names its year, so the
        months before the first January had none."""

        def format_ticks(self, values: Any) -> list[str]:
            labels: list[str] = super().format_ticks(values)  # type: ignore[no-untyped-call]
            if labels and not self.get_offset():  # type: ignore[no-untyped-call]
                year = f"{num2date(values[0]):%Y}"  # type: ignore[no-untyped-call]
                if year not in labels[0]:
                    labels[0] = f"{labels[0]}\n{year}"
            return labels

    _MPL = {"PlainFormatter": PlainFormatter, "BarLocator": BarLocator, "BarFormatter": BarFormatter,
            "EdgeLabels": EdgeLabels, "DateFormatter": DateFormatter}
    return _MPL


_MPL: Any = None


def _legend(ax: Axes) -> None:
    # Above the panel, outside the data, so that it never hides a line.
    ax.legend(
        loc="lower left", bbox_to_anchor=(0.0, 1.0), ncols=3, frameon=False, fontsize="small", borderaxespad=0.2
    )


def _label_last(ax: Axes, values: Any, color: str, text: str) -> None:
    """The last value, just right of the panel at its height (moved apart
    from the others at draw time)."""
    value = _last_value(values)
    if value is None:
        return
    label = ax.annotate(
        _format(value),
        xy=(1.0, value),
        xycoords=("axes fraction", "data"),
        xytext=(4, 0),
        textcoords="offset points",
        va="center",
        fontsize="small",
        color=text,
        bbox={"boxstyle": "round,pad=0.2", "facecolor": color, "edgecolor": "none"},
        annotation_clip=False,
    )
    placer = next((a for a in ax.artists if isinstance(a, _matplotlib_parts()["EdgeLabels"])), None)
    if placer is None:
        placer = _matplotlib_parts()["EdgeLabels"](ax)
        ax.add_artist(placer)
    placer.labels.append(label)


def _width_points(ax: Axes) -> float:
    figure = ax.get_figure()
    return float(ax.get_position().width * figure.get_figwidth() * 72.0)  # type: ignore[union-attr]


def _x_axis(ax: Axes, chart: _Chart) -> None:
    parts = _matplotlib_parts()
    if chart.bar_axis and chart.times is not None:
        locator = parts["BarLocator"](chart.times)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(parts["BarFormatter"](chart.times, locator))
    elif not chart.bar_axis:
        import matplotlib.dates as mdates

        locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(parts["DateFormatter"](locator))
    limits = _x_limits(chart)
    if limits is not None:
        ax.set_xlim(*limits)


def _x_limits(chart: _Chart) -> tuple[Any, Any] | None:
    """The first and last bar's x (earliest and latest, were the rows out of
    order), or None when there are not two distinct ones."""
    if chart.bar_axis:
        return (0, len(chart) - 1) if len(chart) > 1 else None
    assert chart.times is not None
    low, high = chart.times.min(), chart.times.max()
    return None if _missing(low) or low == high else (low.to_numpy(), high.to_numpy())


def _regime_lines(ax: Axes, chart: _Chart, regimes: Any, label: str | None) -> None:
    if len(regimes):
        ax.vlines(
            chart.x[regimes],
            0.0,
            1.0,
            transform=ax.get_xaxis_transform(),
            colors=chart.theme.regime,
            linestyles="dashed",
            linewidth=0.7,
            label=label if label is not None else "_nolegend_",
            zorder=0.5,
        )


def _draw_price(ax: Axes, chart: _Chart) -> None:
    theme = chart.theme
    ax.plot(chart.x, chart.close, color=theme.price, linewidth=1.0, label="Close")
    _, _, regimes = chart.thinned(_width_points(ax))
    _regime_lines(ax, chart, regimes, None)
    _label_last(ax, chart.close, theme.price, theme.label_text)
    ax.yaxis.set_major_formatter(_matplotlib_parts()["PlainFormatter"]())
    ax.set_ylabel("Close")
    ax.grid(True, alpha=0.3)
    _legend(ax)
    _x_axis(ax, chart)


def _draw_strength(ax: Axes, chart: _Chart, signal_window: int | None) -> None:
    x, strength, signal, theme = chart.x, chart.strength, chart.signal, chart.theme
    ax.fill_between(x, strength, 0.0, where=strength > 0, interpolate=True, color=theme.up, alpha=0.15, linewidth=0)
    ax.fill_between(x, strength, 0.0, where=strength < 0, interpolate=True, color=theme.down, alpha=0.15, linewidth=0)
    ax.plot(x, strength, color=theme.strength, linewidth=0.8, label="Technical_Strength")
    label = "Technical_Strength_Signal"
    if signal_window is not None:
        label += f" ({signal_window}-row mean)"
    ax.plot(x, signal, color=theme.signal, linewidth=1.4, label=label)
    ax.axhline(0.0, color=theme.zero, linewidth=0.8)
    up, down, regimes = chart.thinned(_width_points(ax))
    _regime_lines(ax, chart, regimes, "signal crosses zero")
    ax.scatter(x[up], strength[up], marker="^", s=28, color=theme.up, zorder=3, label="strength crosses above signal")
    ax.scatter(x[down], strength[down], marker="v", s=28, color=theme.down, zorder=3,
               label="strength crosses below signal")
    _label_last(ax, strength, theme.strength, theme.label_text)
    _label_last(ax, signal, theme.signal, theme.label_text)
    ax.yaxis.set_major_formatter(_matplotlib_parts()["PlainFormatter"]())
    ax.set_ylabel("Strength (price units)")
    ax.grid(True, alpha=0.3)
    _legend(ax)
    _x_axis(ax, chart)


def _matplotlib_chart(chart: _Chart, ax: Any, title: str | None, signal_window: int | None) -> Any:
    import matplotlib

    if ax is not None:
        # Axes given keep their figure's look (ground, text, legend): the
        # theme gives the lines and labels drawn on them.
        return _matplotlib_drawn(chart, ax, title, signal_window)
    # The theme's settings hold while the figure is made: all of it takes them.
    with matplotlib.rc_context(dict(chart.theme.rc)):  # type: ignore[arg-type]
        return _matplotlib_drawn(chart, ax, title, signal_window)


def _matplotlib_drawn(chart: _Chart, ax: Any, title: str | None, signal_window: int | None) -> Any:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    if ax is None:
        fig = Figure(figsize=(12, 7), layout="constrained")
        price_ax, strength_ax = fig.subplots(2, 1, sharex=True, height_ratios=[3, 2])
        _draw_price(price_ax, chart)
        _draw_strength(strength_ax, chart, signal_window)
        price_ax.tick_params(labelbottom=False)
        fig.suptitle(title if title is not None else "Close and technical strength")
        return fig
    if isinstance(ax, Axes):
        _draw_strength(ax, chart, signal_window)
        if title is not None:
            ax.set_title(title)
        return ax
    axes = tuple(ax)
    if len(axes) != 2 or not all(isinstance(a, Axes) for a in axes):
        raise TypeError("ax must be None, an Axes, or a pair of Axes (price, strength)")
    price_ax, strength_ax = axes
    _draw_price(price_ax, chart)
    _draw_strength(strength_ax, chart, signal_window)
    if title is not None:
        price_ax.set_title(title)
    return price_ax, strength_ax


# ---------------------------------------------------------------------------
# plotly

_PLOTLY_HEIGHT = 760
_PLOTLY_MARGIN = {"l": 70, "r": 90, "t": 110, "b": 60}
_PRICE_DOMAIN = (0.42, 1.0)
_STRENGTH_DOMAIN = (0.0, 0.36)
_PLOTLY_WIDTH_POINTS = 900.0  # a typical page width less the margins, for thinning


def _rgba(color: str, alpha: float) -> str:
    red, green, blue = (int(color[i:i + 2], 16) for i in (1, 3, 5))
    return f"rgba({red},{green},{blue},{alpha})"


def _padded_range(*arrays: Any) -> list[float] | None:
    import numpy as np

    values = np.concatenate([np.asarray(a, dtype="float64") for a in arrays])
    values = values[np.isfinite(values)]
    if not len(values):
        return None
    low, high = float(values.min()), float(values.max())
    pad = (high - low) * 0.05 or max(abs(high) * 0.05, 1.0)
    return [low - pad, high + pad]


def _plotly_labels(values: Sequence[tuple[float, str, str]], y_range: list[float] | None,
                   domain: tuple[float, float], yref: str, text: str) -> list[dict[str, Any]]:
    """Right-edge annotations of the last values, shifted apart in pixels
    (the panel's pixel height is fixed by the layout)."""
    if not values or y_range is None:
        return []
    panel = (_PLOTLY_HEIGHT - _PLOTLY_MARGIN["t"] - _PLOTLY_MARGIN["b"]) * (domain[1] - domain[0])
    scale = panel / (y_range[1] - y_range[0])
    anchors = [(v - y_range[0]) * scale for v, _, _ in values]
    placed = _spread(anchors, [20.0] * len(values), -8.0, panel + 8.0)
    return [
        {
            "xref": "paper", "x": 1.0, "xanchor": "left", "xshift": 4, "yref": yref, "y": value,
            "yshift": shifted - anchor, "text": _format(value), "showarrow": False,
            "font": {"color": text, "size": 11}, "bgcolor": color, "borderpad": 2,
        }
        for (value, _, color), anchor, shifted in zip(values, anchors, placed, strict=True)
    ]


def _usual_step(times: pd.DatetimeIndex) -> int:
    """The median step between bars in ns (0 without two distinct times)."""
    step = _spacing(times)
    return int(step.value) if step is not None else 0


def _rangebreaks(times: pd.DatetimeIndex) -> list[dict[str, Any]]:
    """plotly range breaks that remove each gap between bars longer than
    1.5 usual steps, down to one step: a break per distinct gap length,
    listing where each such gap starts."""
    import numpy as np
    import pandas as pd

    steps = np.diff(_ns(times))
    usual = _usual_step(times)
    if usual <= 0:
        return []
    gaps = np.flatnonzero(steps > 1.5 * usual)
    by_length: dict[int, list[str]] = {}
    for i in gaps:
        start = times[i] + pd.Timedelta(usual, unit="ns")
        length_ms = int(steps[i] - usual) // 10**6
        by_length.setdefault(length_ms, []).append(start.isoformat(sep=" ", timespec="milliseconds"))
    return [{"values": values, "dvalue": length} for length, values in sorted(by_length.items())]


def _plotly_chart(chart: _Chart, title: str | None, signal_window: int | None) -> Any:
    import numpy as np
    import pandas as pd
    import plotly.graph_objects as go  # type: ignore[import-untyped]

    theme = chart.theme
    xaxis: dict[str, Any] = {
        "anchor": "y2", "showgrid": True, "gridcolor": theme.grid, "showspikes": True,
        "spikemode": "across", "spikethickness": 1, "spikecolor": theme.spike, "spikedash": "dot",
    }
    x: Any
    if chart.bar_axis and chart.times is not None:
        # Intraday: a date axis with the closed hours cut out, so that bars
        # sit side by side as on the matplotlib chart while the ticks and the
        # hover keep plotly's own date handling.
        # plotly's own ticks fall into the breaks, so the ticks are ours.
        # plotly's hover box shows a tick's text for a bar at a tick, so each
        # tick sits half a step after its bar, never on one.
        x = chart.times
        ticks, step = bar_ticks(chart.times, 0, len(chart) - 1, max_ticks=10)
        half = _usual_step(chart.times) // 2
        xaxis.update(
            hoverformat="%Y-%m-%d %H:%M", rangebreaks=_rangebreaks(chart.times), tickmode="array",
            tickvals=[(chart.times[i] + pd.Timedelta(half, unit="ns")).isoformat(sep=" ") for i in ticks],
            ticktext=bar_labels(chart.times, ticks, step, "<br>"),
        )
    elif chart.bar_axis:
        x = chart.x  # numbered bars: the hover box is titled with the number
    else:
        x = chart.times
        xaxis.update(hoverformat="%Y-%m-%d")
    up, down, regimes = chart.thinned(_PLOTLY_WIDTH_POINTS)
    signal_name = "Technical_Strength_Signal" + (f" ({signal_window}-row mean)" if signal_window is not None else "")
    strength, signal = chart.strength, chart.signal

    def line(y: Any, name: str, color: str, width: float, yaxis: str) -> Any:
        return go.Scatter(
            x=x, y=y, name=name, mode="lines", line={"color": color, "width": width}, yaxis=yaxis,
            hovertemplate="%{y:,.4~f}<extra>" + name + "</extra>",
        )

    def fill(y: Any, color: str) -> Any:
        return go.Scatter(
            x=x, y=y, mode="lines", line={"width": 0}, fill="tozeroy", fillcolor=color, yaxis="y2",
            hoverinfo="skip", showlegend=False,
        )

    def markers(at: Any, name: str, symbol: str, color: str) -> Any:
        return go.Scatter(
            x=x[at], y=strength[at], name=name, mode="markers", yaxis="y2",
            marker={"symbol": symbol, "size": 9, "color": color}, hoverinfo="skip",
        )

    traces = [
        line(chart.close, "Close", theme.price, 1.4, "y"),
        fill(np.where(strength > 0, strength, 0.0), _rgba(theme.up, 0.18)),
        fill(np.where(strength < 0, strength, 0.0), _rgba(theme.down, 0.18)),
        line(strength, "Technical_Strength", theme.strength, 1.0, "y2"),
        line(signal, signal_name, theme.signal, 1.8, "y2"),
        markers(up, "strength crosses above signal", "triangle-up", theme.up),
        markers(down, "strength crosses below signal", "triangle-down", theme.down),
        # Legend entry for the dashed regime lines, drawn as shapes below.
        go.Scatter(x=[None], y=[None], mode="lines", name="signal crosses zero", yaxis="y2",
                   line={"color": theme.regime, "width": 1, "dash": "dash"}, hoverinfo="skip"),
    ]
    shapes = [
        {"type": "line", "xref": "x", "x0": x[i], "x1": x[i], "yref": f"{axis} domain", "y0": 0, "y1": 1,
         "line": {"color": theme.regime, "width": 0.8, "dash": "dash"}, "layer": "below"}
        for i in regimes
        for axis in ("y", "y2")
    ]
    price_range = _padded_range(chart.close)
    strength_range = _padded_range(strength, signal, [0.0])
    annotations = _plotly_labels(
        [(v, n, c) for v, n, c in ((_last_value(chart.close), "Close", theme.price),) if v is not None],
        price_range, _PRICE_DOMAIN, "y", theme.label_text,
    ) + _plotly_labels(
        [(v, n, c) for v, n, c in ((_last_value(strength), "strength", theme.strength),
                                   (_last_value(signal), "signal", theme.signal)) if v is not None],
        strength_range, _STRENGTH_DOMAIN, "y2", theme.label_text,
    )
    limits = _x_limits(chart)
    if limits is not None and not chart.bar_axis:
        xaxis["range"] = [pd.Timestamp(limits[0]), pd.Timestamp(limits[1])]
    elif limits is not None and chart.times is None:
        xaxis["range"] = list(limits)
    layout = go.Layout(
        title={"text": title if title is not None else "Close and technical strength", "x": 0.5},
        height=_PLOTLY_HEIGHT, margin=_PLOTLY_MARGIN, template=theme.template,
        hovermode="x unified",
        legend={"orientation": "h", "x": 0.0, "xanchor": "left", "y": 1.0, "yanchor": "bottom", "font": {"size": 11}},
        xaxis=xaxis,
        yaxis={"domain": list(_PRICE_DOMAIN), "title": {"text": "Close"}, "range": price_range,
               "exponentformat": "none", "separatethousands": True},
        yaxis2={"domain": list(_STRENGTH_DOMAIN), "title": {"text": "Strength (price units)"},
                "range": strength_range, "exponentformat": "none", "separatethousands": True,
                "zeroline": True, "zerolinecolor": theme.zero},
        shapes=shapes, annotations=annotations,
    )
    if hasattr(go.Layout, "hoversubplots"):
        # plotly 5.21 and later: the hover box of either panel lists the
        # values of both (older ones show the hovered panel's only).
        layout.hoversubplots = "axis"
    return go.Figure(data=traces, layout=layout)


# ---------------------------------------------------------------------------
# Public


@overload
def plot_strength(
    result: pd.DataFrame,
    ax: None = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: Last = None,
    backend: Literal["matplotlib"] = "matplotlib",
    theme: Literal["light", "dark"] = "light",
) -> Figure: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: Axes,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: Last = None,
    backend: Literal["matplotlib"] = "matplotlib",
    theme: Literal["light", "dark"] = "light",
) -> Axes: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: Sequence[Axes],
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: Last = None,
    backend: Literal["matplotlib"] = "matplotlib",
    theme: Literal["light", "dark"] = "light",
) -> tuple[Axes, Axes]: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: None = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: Last = None,
    backend: Literal["plotly"],
    theme: Literal["light", "dark"] = "light",
) -> Any: ...
def plot_strength(
    result: pd.DataFrame,
    ax: Any = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: Last = None,
    backend: str = "matplotlib",
    theme: str = "light",
) -> Any:
    """Chart a :func:`compute_strength` result.

    Parameters
    ----------
    result : pandas.DataFrame
        A frame with ``Close``, ``Technical_Strength`` and
        ``Technical_Strength_Signal``, as :func:`compute_strength` returns,
        dated by its ``Date`` column or else a date index (without either the
        bars are numbered).
    ax : matplotlib Axes, or a pair of Axes, optional
        ``None`` (the default) makes a new figure of two panels sharing the
        x axis: the close price on top, ``Technical_Strength`` with
        ``Technical_Strength_Signal`` below, and returns the figure.
        A single Axes gets the strength panel only (for a layout that already
        shows the price) and is returned. A pair ``(price_ax, strength_ax)``
        gets both panels and is returned as a tuple; share their x axis
        yourself, e.g. ``plt.subplots(2, sharex=True)``.
    title : str, optional
        Title of the figure (or of the axes given).
    signal_window : int, optional
        Only for the legend: the window the signal was computed with.
    last : int, "all" or None, optional
        The rows to chart; the result is computed on the whole history
        either way. ``None`` (the default): the last two years of daily
        bars, or the last 500 bars of any other spacing (intraday, weekly)
        or without dates. An int: the last this many rows. ``"all"``: every
        row.
    backend : {"matplotlib", "plotly"}
        ``"plotly"`` returns an interactive ``plotly.graph_objects.Figure``
        (hover shows every value of the bar under the pointer, in both
        panels); ``ax`` must then be None.
    theme : {"light", "dark"}
        The chart's colours: ``"light"`` (the default) on white, ``"dark"``
        lighter lines on a near-black ground (plotly's ``plotly_dark``
        template). A figure made here is themed whole; axes you pass keep
        their figure's look (background, text) and take the theme's line
        colours.

    Returns
    -------
    matplotlib.figure.Figure, Axes, tuple of two Axes, or plotly Figure
        As described under ``ax`` and ``backend``.

    The strength panel marks where ``Technical_Strength`` crosses its signal
    (up and down triangles) and, with dashed lines on both panels, where the
    signal crosses zero: the regime changes. Where crossings come closer
    than a marker's width at the chart's width, a crossing that is undone
    within that distance is left out together with its undoing, so each mark
    shown is one that held. Each line's last value is labelled at the right
    edge (labels that would overlap are moved apart); the legends sit above
    the panels. Daily and coarser bars are placed by date; intraday bars
    side by side, labelled with their times, so closed hours leave no gap.

    Save a chart with :func:`tavrin_strength.save_chart`, or a
    matplotlib figure with ``fig.savefig("chart.png")``; no pyplot or GUI
    backend is involved.
    """
    if backend not in ("matplotlib", "plotly"):
        raise ValueError(f"backend must be 'matplotlib' or 'plotly', not {backend!r}")
    chart = _prepare(result, last, theme)
    if backend == "plotly":
        if ax is not None:
            raise TypeError("ax is for the matplotlib backend; the plotly backend makes its own figure")
        return _plotly_chart(chart, title, signal_window)
    return _matplotlib_chart(chart, ax, title, signal_window)


def chart_formats() -> tuple[str, ...]:
    """File name extensions :func:`save_chart` writes (without the dot)."""
    from matplotlib.figure import Figure

    return tuple(sorted({*_HTML, *Figure().canvas.get_supported_filetypes()}))


def save_chart(
    result: pd.DataFrame,
    path: str | os.PathLike[str] | IO[bytes],
    *,
    format: str | None = None,
    dpi: float = _MPL_DPI,
    plotlyjs: Literal["inline", "cdn"] = "inline",
    **kwargs: Any,
) -> None:
    """Write a chart of ``result`` to ``path``.

    The format is ``format`` if given, else the extension of ``path``
    (required when ``path`` is a binary file object). ``html`` (or ``htm``)
    writes an interactive page made with plotly that works offline: the
    plotly.js library is inlined, nothing is fetched (about 5 MB a page).
    With ``plotlyjs="cdn"`` the page loads plotly.js from its CDN
    (cdn.plot.ly) instead: about 120 kB for two years of daily bars, but
    it needs the network to draw. Every other format (png, svg, pdf, ... see :func:`chart_formats`)
    is drawn with matplotlib at ``dpi``. The other keywords (``title``,
    ``signal_window``, ``last``, ``theme``) go to :func:`plot_strength`.

    Raises ValueError for a format neither backend writes, before anything
    is drawn or written.
    """
    if format is None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError("save_chart needs format= when path is a file object")
        format = os.path.splitext(os.fspath(path))[1].lstrip(".")
    format = format.lower()
    if format not in chart_formats():
        raise ValueError(f"unknown chart format {format!r} (supported: {', '.join(chart_formats())})")
    if not isinstance(plotlyjs, str) or plotlyjs not in PLOTLYJS:
        raise ValueError(f"plotlyjs must be 'inline' or 'cdn', not {plotlyjs!r}")
    if format in _HTML:
        fig = plot_strength(result, backend="plotly", **kwargs)
        page = fig.to_html(
            include_plotlyjs=PLOTLYJS[plotlyjs], full_html=True,
            config={"displaylogo": False, "responsive": True, "scrollZoom": True},
        )
        data = page.encode("utf-8")
        if isinstance(path, (str, os.PathLike)):
            with open(path, "wb") as handle:
                handle.write(data)
        else:
            path.write(data)
        return
    figure = plot_strength(result, **kwargs)
    figure.savefig(path, format=format, dpi=dpi)
