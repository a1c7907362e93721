"""Price tables drawn as a few parameters, for the differential tests.

Kept apart from fuzz/differential.py, which imports the indicator libraries,
so that a process in which vectorbt was never imported can build them too.
"""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

INDEX_KINDS = ("range", "offset_range", "shuffled", "duplicates", "strings", "dates", "descending")
DTYPES = ("float64", "float32", "int64_close")


@dataclasses.dataclass(frozen=True)
class TableSpec:
    """A price table, drawn as a few parameters so that failures shrink well."""

    rows: int
    seed: int = 0
    missing: float = 0.0          # share of values blanked in each price column
    infinities: float = 0.0       # share of values set to +/-inf
    flat: bool = False            # every price the same: zero ranges and gains
    blank: tuple[str, ...] = ()   # price columns that are entirely NaN
    index: str = "range"
    dtype: str = "float64"
    shuffle_columns: bool = False
    extra: bool = False
    collide: bool = False         # input columns named as the added ones
    wide: bool = False            # past the width the module holds columns for
    drop: str | None = None       # a required column left out


def ordinary(n: int = 300, seed: int = 0, **changes) -> pd.DataFrame:
    """Ordinary bars: `n` rows of a random walk, nothing unusual in them but
    the spec's `changes`."""
    return build_table(TableSpec(rows=n, seed=seed, **changes))


def build_table(spec: TableSpec) -> pd.DataFrame:
    rng = np.random.default_rng(spec.seed)
    n = spec.rows
    if spec.flat:
        close = np.full(n, 50.0)
        spread = np.zeros(n)
    else:
        close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
        spread = np.abs(rng.normal(0.0, 0.8, n))
    prices = {
        "Open": close + rng.normal(0.0, 0.3, n),
        "High": close + spread,
        "Low": close - spread,
        "Close": close.copy(),
    }
    int_close = spec.dtype == "int64_close"
    for name, values in prices.items():
        if int_close and name == "Close":
            continue  # an int64 column has no NaN or inf
        if spec.missing:
            values[rng.random(n) < spec.missing] = np.nan
        if spec.infinities:
            hit = rng.random(n) < spec.infinities
            values[hit] = np.where(rng.random(int(hit.sum())) < 0.5, np.inf, -np.inf)
        if name in spec.blank:
            values[:] = np.nan
    df = pd.DataFrame({"Date": pd.date_range("2021-03-01", periods=n, freq="D"), **prices})
    if int_close:
        df["Close"] = np.rint(close).astype(np.int64)
    elif spec.dtype == "float32":
        for name in prices:
            df[name] = df[name].astype(np.float32)
    if spec.extra:
        df["Volume"] = rng.integers(0, 10_000, n)
        df["Symbol"] = "XYZ"
    if spec.collide:
        df["SMA_10"] = "stale"
        df["RSI"] = rng.integers(0, 100, n)
        df.insert(0, "ATR_14", rng.normal(0.0, 1.0, n))
        df["Technical_Strength"] = None
    if spec.wide:
        filler = pd.DataFrame(rng.normal(0.0, 1.0, (n, 70)), columns=[f"f{i}" for i in range(70)])
        df = pd.concat([df, filler], axis=1)
    df.index = _index(spec.index, n, rng)
    if spec.drop is not None:
        df = df.drop(columns=spec.drop)
    if spec.shuffle_columns:
        df = df[list(rng.permutation(df.columns))]
    return df


def _index(kind: str, n: int, rng) -> pd.Index:
    if kind == "range":
        return pd.RangeIndex(n)
    if kind == "offset_range":
        return pd.RangeIndex(1000, 1000 + 3 * n, 3)
    if kind == "shuffled":
        return pd.Index(rng.permutation(n).astype(np.int64))
    if kind == "duplicates":
        return pd.Index(rng.integers(0, max(1, n // 3), n).astype(np.int64))
    if kind == "strings":
        return pd.Index([f"bar{i}" for i in rng.permutation(n)], dtype=object)
    if kind == "dates":
        return pd.date_range("2019-06-01", periods=n, freq="h")
    if kind == "descending":
        return pd.RangeIndex(n - 1, -1, -1)
    raise ValueError(kind)
