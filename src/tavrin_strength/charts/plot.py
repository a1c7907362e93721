"""Chart of a compute_strength result: plot_strength and save_chart.

Two backends draw the same chart (``charts.model``): matplotlib, the default
(``charts.matplotlib_backend``), and plotly for an interactive figure
(``charts.plotly_backend``). :func:`save_chart` picks the backend from the
file name: an ``.html`` page through plotly, every other format through
matplotlib.

What both draw: the recent part of the history by default; crossing and
regime markers thinned to the ones that stay readable at the chart's width
(``charts.marks``); the last values at the right edge, pushed apart where
they would collide (``charts.labels``); and intraday bars on an axis of bars
rather than of time (``charts.ticks``), so that nights and weekends take no
room.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any, Literal, overload

from tavrin_strength.charts import matplotlib_backend, plotly_backend
from tavrin_strength.charts.model import chart_data

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from tavrin_strength.charts.model import Last

_MPL_DPI = 120
_HTML = ("html", "htm")
# How an HTML page gets plotly.js: plotly's include_plotlyjs for each.
PLOTLYJS = {"inline": True, "cdn": "cdn"}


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
    chart = chart_data(result, last, theme)
    if backend == "plotly":
        if ax is not None:
            raise TypeError("ax is for the matplotlib backend; the plotly backend makes its own figure")
        return plotly_backend.figure(chart, title, signal_window)
    return matplotlib_backend.draw(chart, ax, title, signal_window)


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
    plotly.js library is inlined, nothing is fetched. With
    ``plotlyjs="cdn"`` the page loads plotly.js from its CDN (cdn.plot.ly)
    instead: a far smaller page, but it needs the network to draw. Every
    other format (png, svg, pdf, ... see :func:`chart_formats`)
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
        # The page around the figure takes the figure's ground, so that a
        # dark chart is not framed by the browser's white margin.
        ground = fig.layout.paper_bgcolor or fig.layout.template.layout.paper_bgcolor or "white"
        page = page.replace("<head>", f"<head><style>body {{ background: {ground}; }}</style>", 1)
        data = page.encode("utf-8")
        if isinstance(path, (str, os.PathLike)):
            with open(path, "wb") as handle:
                handle.write(data)
        else:
            path.write(data)
        return
    figure = plot_strength(result, **kwargs)
    figure.savefig(path, format=format, dpi=dpi)
