"""The chart as an interactive plotly figure (hover shows every value of the
bar under the pointer, in both panels). plotly is imported only when a
figure is made."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from tavrin_strength.charts.labels import format_value, last_value, spread
from tavrin_strength.charts.model import Chart, x_limits
from tavrin_strength.charts.ticks import bar_labels, bar_ticks
from tavrin_strength.charts.times import as_ns, spacing

if TYPE_CHECKING:
    import pandas as pd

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
    placed = spread(anchors, [20.0] * len(values), -8.0, panel + 8.0)
    return [
        {
            "xref": "paper", "x": 1.0, "xanchor": "left", "xshift": 4, "yref": yref, "y": value,
            "yshift": shifted - anchor, "text": format_value(value), "showarrow": False,
            "font": {"color": text, "size": 11}, "bgcolor": color, "borderpad": 2,
        }
        for (value, _, color), anchor, shifted in zip(values, anchors, placed, strict=True)
    ]


def _usual_step(times: pd.DatetimeIndex) -> int:
    """The median step between bars in ns (0 without two distinct times)."""
    step = spacing(times)
    return int(step.value) if step is not None else 0


def _rangebreaks(times: pd.DatetimeIndex) -> list[dict[str, Any]]:
    """plotly range breaks that remove each gap between bars longer than
    1.5 usual steps, down to one step: a break per distinct gap length,
    listing where each such gap starts."""
    import numpy as np
    import pandas as pd

    steps = np.diff(as_ns(times))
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


def figure(chart: Chart, title: str | None, signal_window: int | None) -> Any:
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
        [(v, n, c) for v, n, c in ((last_value(chart.close), "Close", theme.price),) if v is not None],
        price_range, _PRICE_DOMAIN, "y", theme.label_text,
    ) + _plotly_labels(
        [(v, n, c) for v, n, c in ((last_value(strength), "strength", theme.strength),
                                   (last_value(signal), "signal", theme.signal)) if v is not None],
        strength_range, _STRENGTH_DOMAIN, "y2", theme.label_text,
    )
    limits = x_limits(chart)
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
