"""Chart of a compute_strength result.

The figure is made with matplotlib's object API (``matplotlib.figure.Figure``)
and never through pyplot, so it neither needs nor changes a GUI backend and
works headless as it is; ``fig.savefig`` renders with Agg.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, overload

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

_PRICE = "#1f3b73"
_STRENGTH = "#2a7fbf"
_SIGNAL = "#e07b00"
_UP = "#2e9d4f"
_DOWN = "#c8413b"


def _dates(result: pd.DataFrame) -> Any:
    import pandas as pd

    for name in ("Date", "Close", "Technical_Strength", "Technical_Strength_Signal"):
        if name not in result.columns:
            raise ValueError(f"Missing column: {name}")
    dates = result["Date"]
    if not (pd.api.types.is_datetime64_any_dtype(dates) or isinstance(dates.dtype, pd.PeriodDtype)):
        dates = pd.to_datetime(dates)
    return dates


def _date_axis(ax: Axes) -> None:
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]


def _draw_price(ax: Axes, result: pd.DataFrame, dates: Any) -> None:
    ax.plot(dates, result["Close"], color=_PRICE, linewidth=1.0, label="Close")
    ax.set_ylabel("Close")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")


def _draw_strength(ax: Axes, result: pd.DataFrame, dates: Any, signal_window: int | None) -> None:
    strength = result["Technical_Strength"].to_numpy(dtype="float64", na_value=float("nan"))
    signal = result["Technical_Strength_Signal"].to_numpy(dtype="float64", na_value=float("nan"))
    ax.fill_between(dates, strength, 0.0, where=strength > 0, interpolate=True, color=_UP, alpha=0.15, linewidth=0)
    ax.fill_between(dates, strength, 0.0, where=strength < 0, interpolate=True, color=_DOWN, alpha=0.15, linewidth=0)
    ax.plot(dates, strength, color=_STRENGTH, linewidth=0.8, label="Technical_Strength")
    label = "Technical_Strength_Signal"
    if signal_window is not None:
        label += f" ({signal_window}-row mean)"
    ax.plot(dates, signal, color=_SIGNAL, linewidth=1.4, label=label)
    ax.axhline(0.0, color="0.4", linewidth=0.8)
    ax.set_ylabel("Strength (price units)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")
    _date_axis(ax)


@overload
def plot_strength(
    result: pd.DataFrame, ax: None = None, *, title: str | None = None, signal_window: int | None = None
) -> Figure: ...
@overload
def plot_strength(
    result: pd.DataFrame, ax: Axes, *, title: str | None = None, signal_window: int | None = None
) -> Axes: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: Sequence[Axes],
    *,
    title: str | None = None,
    signal_window: int | None = None,
) -> tuple[Axes, Axes]: ...
def plot_strength(
    result: pd.DataFrame,
    ax: Any = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
) -> Any:
    """Chart a :func:`compute_strength` result.

    Parameters
    ----------
    result : pandas.DataFrame
        A frame with ``Date``, ``Close``, ``Technical_Strength`` and
        ``Technical_Strength_Signal``, as :func:`compute_strength` returns.
    ax : matplotlib Axes, or a pair of Axes, optional
        ``None`` (the default) makes a new figure of two panels sharing the
        date axis: the close price on top, ``Technical_Strength`` with
        ``Technical_Strength_Signal`` below, and returns the figure.
        A single Axes gets the strength panel only (for a layout that already
        shows the price) and is returned. A pair ``(price_ax, strength_ax)``
        gets both panels and is returned as a tuple; share their x axis
        yourself, e.g. ``plt.subplots(2, sharex=True)``.
    title : str, optional
        Title of the figure (or of the axes given).
    signal_window : int, optional
        Only for the legend: the window the signal was computed with.

    Returns
    -------
    matplotlib.figure.Figure, Axes, or tuple of two Axes
        As described under ``ax``.

    Save a new figure with ``fig.savefig("chart.png")``; no pyplot or GUI
    backend is involved.
    """
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    dates = _dates(result)
    if ax is None:
        fig = Figure(figsize=(12, 7), layout="constrained")
        price_ax, strength_ax = fig.subplots(2, 1, sharex=True, height_ratios=[3, 2])
        _draw_price(price_ax, result, dates)
        _draw_strength(strength_ax, result, dates, signal_window)
        price_ax.tick_params(labelbottom=False)
        fig.suptitle(title if title is not None else "Close and technical strength")
        return fig
    if isinstance(ax, Axes):
        _draw_strength(ax, result, dates, signal_window)
        if title is not None:
            ax.set_title(title)
        return ax
    axes = tuple(ax)
    if len(axes) != 2 or not all(isinstance(a, Axes) for a in axes):
        raise TypeError("ax must be None, an Axes, or a pair of Axes (price, strength)")
    price_ax, strength_ax = axes
    _draw_price(price_ax, result, dates)
    _draw_strength(strength_ax, result, dates, signal_window)
    if title is not None:
        price_ax.set_title(title)
    return price_ax, strength_ax
