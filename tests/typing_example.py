"""Uses the public API the way an application would; checked by mypy --strict."""

from __future__ import annotations

from typing import assert_type

import pandas as pd
from matplotlib.axes import Axes
from matplotlib.figure import Figure

import tavrin_strength.dask
from tavrin_strength import SymbolError, compute_many, compute_strength, plot_strength


def strongest(frames: dict[str, pd.DataFrame]) -> str | None:
    try:
        results = compute_many(frames, signal_window=30, workers=2, progress=False)
    except SymbolError as error:
        print("skipping the run:", error.symbol)
        return None
    assert_type(results, dict[str, pd.DataFrame])
    last = {symbol: float(result["Technical_Strength_Signal"].iloc[-1]) for symbol, result in results.items()}
    return max(last, key=lambda symbol: last[symbol]) if last else None


def chart(bars: pd.DataFrame, path: str) -> None:
    result = compute_strength(bars, signal_window=20)
    assert_type(result, pd.DataFrame)
    fig = plot_strength(result, title="Strength")
    assert_type(fig, Figure)
    fig.savefig(path)
    panel = plot_strength(result, fig.axes[1])
    assert_type(panel, Axes)


def lazy(bars: object) -> None:
    import dask.dataframe as dd

    if isinstance(bars, dd.DataFrame):
        strength = tavrin_strength.dask.compute_strength(bars, by="Symbol", signal_window=20)
        print(strength.columns)
