"""Technical strength of the S&P 500, from the daily bars that ship with arch.

Run with ``make demo``. Prints the last rows of the result and writes a chart
of the last two years to examples/out/sp500_strength.png, and the same chart as
an interactive page (hover for every value of a day) to
examples/out/sp500_strength.html.
"""

from __future__ import annotations

import pathlib

import pandas as pd
from arch.data import sp500

from tavrin_strength import compute_strength, save_chart

OUT = pathlib.Path(__file__).resolve().parent / "out"
SIGNAL_WINDOW = 60


def main() -> None:
    # Date index and Open/High/Low/Close/Adj Close/Volume columns.
    bars = sp500.load().rename_axis("Date").reset_index()
    print(f"S&P 500: {len(bars)} daily bars, {bars['Date'].iloc[0]:%Y-%m-%d} to {bars['Date'].iloc[-1]:%Y-%m-%d}")

    # The whole history goes in: the 200-bar average and the signal need it.
    result = compute_strength(bars, signal_window=SIGNAL_WINDOW)
    with pd.option_context("display.width", 120, "display.max_columns", None):
        print(result.tail(10).to_string(index=False))

    # The chart shows the last two years by default (last="all" for all twenty).
    OUT.mkdir(parents=True, exist_ok=True)
    for name in ("sp500_strength.png", "sp500_strength.html"):
        save_chart(
            result,
            OUT / name,
            title="S&P 500: close and technical strength, last two years",
            signal_window=SIGNAL_WINDOW,
        )
        print(f"chart written to {OUT / name}")


if __name__ == "__main__":
    main()
