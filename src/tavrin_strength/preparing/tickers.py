"""yfinance's ``download()`` frames: a price and a ticker column level (in
either order), read as one table of bars per ticker."""

from __future__ import annotations

from collections.abc import Hashable, Mapping

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, ROLES
from tavrin_strength.preparing.columns import key
from tavrin_strength.preparing.dialect import listing

# The name of the ticker column in the long result when the column level
# holding the tickers has none.
TICKER = "Ticker"


def ticker_levels(df: pd.DataFrame, columns: Mapping[str, Hashable] | None) -> tuple[int, int]:
    """Of two column levels (yfinance's ``download()``: price and ticker, in
    either order), the one naming the prices and the one naming the
    tickers."""
    levels = df.columns.nlevels
    if levels != 2:
        raise ValueError(
            f"the columns have {levels} levels; two are read (the price names and the tickers, "
            "as yfinance's download() gives them)"
        )
    wanted = {key(name) for name in (*ROLES, *(columns or {}).values())}
    hits = [sum(key(name) in wanted for name in df.columns.unique(level)) for level in range(2)]
    if hits[0] == hits[1]:
        raise ValueError(
            "cannot tell which column level names the prices and which the tickers "
            f"(the levels hold {listing(df.columns.unique(0))} and {listing(df.columns.unique(1))})"
        )
    prices = 0 if hits[0] > hits[1] else 1
    return prices, 1 - prices


def ticker_frames(
    df: pd.DataFrame, columns: Mapping[str, Hashable] | None
) -> tuple[list[tuple[Hashable, pd.DataFrame]], Hashable]:
    """Each ticker's bars with plain column names, in column order, and the
    name of the ticker level."""
    _, tickers = ticker_levels(df, columns)
    name = df.columns.names[tickers]
    frames: list[tuple[Hashable, pd.DataFrame]] = []
    for ticker in df.columns.unique(tickers):
        frame = df.xs(ticker, axis=1, level=tickers)
        frames.append((ticker, frame if isinstance(frame, pd.DataFrame) else frame.to_frame()))
    return frames, name


def ticker_column(name: Hashable) -> Hashable:
    """The long result's ticker column: the level's name, unless it has none
    or it is a role's."""
    return name if isinstance(name, str) and name not in ROLES else TICKER


def traded(frame: pd.DataFrame, found: Mapping[str, object]) -> pd.DataFrame:
    """The rows of one ticker's frame that hold any of its prices (a
    download puts every ticker on the dates any of them traded)."""
    prices = [frame.iloc[:, where] for role, where in found.items() if role in PRICES and isinstance(where, int)]
    held = ~np.logical_and.reduce([np.asarray(pd.isna(values)) for values in prices])
    return frame if held.all() else frame[held]
