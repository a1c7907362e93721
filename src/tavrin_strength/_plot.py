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
_REGIME = "0.55"


def _legend(ax: Axes) -> None:
    # Above the panel, outside the data, so that it never hides a line.
    ax.legend(
        loc="lower left", bbox_to_anchor=(0.0, 1.0), ncols=3, frameon=False, fontsize="small", borderaxespad=0.2
    )


def _format(value: float) -> str:
    return f"{value:,.2f}" if abs(value) >= 1 else f"{value:.3g}"


def _label_last(ax: Axes, values: Any, color: str) -> None:
    """The last value, just right of the panel at its height."""
    import numpy as np

    finite = np.flatnonzero(np.isfinite(values))
    if len(finite) == 0:
        return
    value = float(values[finite[-1]])
    ax.annotate(
        _format(value),
        xy=(1.0, value),
        xycoords=("axes fraction", "data"),
        xytext=(4, 0),
        textcoords="offset points",
        va="center",
        fontsize="small",
        color="white",
        bbox={"boxstyle": "round,pad=0.2", "facecolor": color, "edgecolor": "none"},
        annotation_clip=False,
    )


def crossings(first: Any, second: Any) -> tuple[Any, Any]:
    """Positions where ``first`` goes above ``second`` and where it goes below,
    between two rows where both have values."""
    import numpy as np

    a = np.asarray(first, dtype="float64")
    b = np.asarray(second, dtype="float64")
    valid = np.isfinite(a) & np.isfinite(b)
    above = a > b
    both = valid[1:] & valid[:-1]
    up = np.flatnonzero(both & above[1:] & ~above[:-1]) + 1
    down = np.flatnonzero(both & ~above[1:] & above[:-1]) + 1
    return up, down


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


def _float(result: pd.DataFrame, name: str) -> Any:
    return result[name].to_numpy(dtype="float64", na_value=float("nan"))


def _regime_changes(ax: Axes, dates: Any, signal: Any, label: str | None) -> None:
    import numpy as np

    up, down = crossings(signal, np.zeros_like(signal))
    changes = np.sort(np.concatenate([up, down]))
    if len(changes):
        ax.vlines(
            np.asarray(dates)[changes],
            0.0,
            1.0,
            transform=ax.get_xaxis_transform(),
            colors=_REGIME,
            linestyles="dashed",
            linewidth=0.7,
            label=label if label is not None else "_nolegend_",
            zorder=0.5,
        )


def _draw_price(ax: Axes, result: pd.DataFrame, dates: Any) -> None:
    close = _float(result, "Close")
    ax.plot(dates, close, color=_PRICE, linewidth=1.0, label="Close")
    _regime_changes(ax, dates, _float(result, "Technical_Strength_Signal"), None)
    _label_last(ax, close, _PRICE)
    ax.set_ylabel("Close")
    ax.grid(True, alpha=0.3)
    _legend(ax)


def _draw_strength(ax: Axes, result: pd.DataFrame, dates: Any, signal_window: int | None) -> None:
    import numpy as np

    strength = _float(result, "Technical_Strength")
    signal = _float(result, "Technical_Strength_Signal")
    ax.fill_between(dates, strength, 0.0, where=strength > 0, interpolate=True, color=_UP, alpha=0.15, linewidth=0)
    ax.fill_between(dates, strength, 0.0, where=strength < 0, interpolate=True, color=_DOWN, alpha=0.15, linewidth=0)
    ax.plot(dates, strength, color=_STRENGTH, linewidth=0.8, label="Technical_Strength")
    label = "Technical_Strength_Signal"
    if signal_window is not None:
        label += f" ({signal_window}-row mean)"
    ax.plot(dates, signal, color=_SIGNAL, linewidth=1.4, label=label)
    ax.axhline(0.0, color="0.4", linewidth=0.8)
    _regime_changes(ax, dates, signal, "signal crosses zero")
    up, down = crossings(strength, signal)
    x = np.asarray(dates)
    ax.scatter(x[up], strength[up], marker="^", s=28, color=_UP, zorder=3, label="strength crosses above signal")
    ax.scatter(x[down], strength[down], marker="v", s=28, color=_DOWN, zorder=3, label="strength crosses below signal")
    _label_last(ax, strength, _STRENGTH)
    _label_last(ax, signal, _SIGNAL)
    ax.set_ylabel("Strength (price units)")
    ax.grid(True, alpha=0.3)
    _legend(ax)
    _date_axis(ax)


@overload
def plot_strength(
    result: pd.DataFrame,
    ax: None = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: int | None = None,
) -> Figure: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: Axes,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: int | None = None,
) -> Axes: ...
@overload
def plot_strength(
    result: pd.DataFrame,
    ax: Sequence[Axes],
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: int | None = None,
) -> tuple[Axes, Axes]: ...
def plot_strength(
    result: pd.DataFrame,
    ax: Any = None,
    *,
    title: str | None = None,
    signal_window: int | None = None,
    last: int | None = None,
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
    last : int, optional
        Chart only the last this many rows (compute on the whole history,
        then chart the recent part: a million bars make a solid band and
        take a minute to draw).

    Returns
    -------
    matplotlib.figure.Figure, Axes, or tuple of two Axes
        As described under ``ax``.

    The strength panel marks where ``Technical_Strength`` crosses its signal
    (up and down triangles) and, with dashed lines on both panels, where the
    signal crosses zero: the regime changes. Each line's last value is
    labelled at the right edge; the legends sit above the panels.

    Save a new figure with ``fig.savefig("chart.png")``; no pyplot or GUI
    backend is involved.
    """
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    if last is not None:
        if isinstance(last, bool) or not isinstance(last, int):
            raise TypeError(f"last must be an int or None, not {type(last).__name__}")
        if last < 1:
            raise ValueError(f"last must be at least 1, got {last}")
        result = result.iloc[-last:]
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
