"""The chart drawn with matplotlib, through its object API
(``matplotlib.figure.Figure``) and never through pyplot, so that it neither
needs nor changes a GUI backend and works headless as it is;
``fig.savefig`` renders with Agg. matplotlib is imported on first use."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

from tavrin_strength.charts.labels import format_value, last_value, spread
from tavrin_strength.charts.model import Chart, x_limits
from tavrin_strength.charts.ticks import MAX_TICKS, TICK_ROOM, bar_labels, bar_ticks, time_text

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.backend_bases import RendererBase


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
            return format_value(value)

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
            label such as "09:30" over "Oct 21" needs about TICK_ROOM points."""
            axes = getattr(self.axis, "axes", None)
            if axes is None or axes.get_figure() is None:
                return MAX_TICKS
            return max(2, min(MAX_TICKS, int(_width_points(axes) // TICK_ROOM)))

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
            return time_text(self.times[i]) if 0 <= i < len(self.times) else ""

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
            placed = spread(anchors, heights, box.y0 - 6, box.y1 + 6)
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
    value = last_value(values)
    if value is None:
        return
    label = ax.annotate(
        format_value(value),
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


def _x_axis(ax: Axes, chart: Chart) -> None:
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
    limits = x_limits(chart)
    if limits is not None:
        ax.set_xlim(*limits)


def _regime_lines(ax: Axes, chart: Chart, regimes: Any, label: str | None) -> None:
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


def _draw_price(ax: Axes, chart: Chart) -> None:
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


def _draw_strength(ax: Axes, chart: Chart, signal_window: int | None) -> None:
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


def draw(chart: Chart, ax: Any, title: str | None, signal_window: int | None) -> Any:
    import matplotlib

    if ax is not None:
        # Axes given keep their figure's look (ground, text, legend): the
        # theme gives the lines and labels drawn on them.
        return _drawn(chart, ax, title, signal_window)
    # The theme's settings hold while the figure is made: all of it takes them.
    with matplotlib.rc_context(dict(chart.theme.rc)):  # type: ignore[arg-type]
        return _drawn(chart, ax, title, signal_window)


def _drawn(chart: Chart, ax: Any, title: str | None, signal_window: int | None) -> Any:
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
