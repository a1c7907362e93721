"""Shared test helpers: generated price bars and a bit-for-bit frame comparison."""

from __future__ import annotations

import numpy as np
import pandas as pd


def make_bars(n: int, seed: int = 0, *, index=None, extra: bool = False) -> pd.DataFrame:
    """n daily bars of a random walk with the five required columns."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    df = pd.DataFrame(
        {
            "Date": pd.date_range("2020-01-01", periods=n, freq="D" if n < 50_000 else "min"),
            "Open": close + rng.normal(0.0, 0.3, n),
            "High": close + spread,
            "Low": close - spread,
            "Close": close,
        }
    )
    if extra:
        df["Volume"] = rng.integers(1_000, 10_000, n)
    if index is not None:
        df.index = index
    return df


def assert_frames_identical(got: pd.DataFrame, want: pd.DataFrame) -> None:
    """Same columns, index, dtypes and values to the bit (NaN equal to NaN)."""
    assert list(got.columns) == list(want.columns)
    assert got.index.equals(want.index) and type(got.index) is type(want.index)
    for name in want.columns:
        a, b = got[name], want[name]
        assert a.dtype == b.dtype, name
        if a.dtype.kind == "f":
            av, bv = a.to_numpy(), b.to_numpy()
            same = (av.view(f"i{av.itemsize}") == bv.view(f"i{bv.itemsize}")) | (np.isnan(av) & np.isnan(bv))
            assert same.all(), f"{name}: first difference at row {int(np.argmin(same))}"
        else:
            pd.testing.assert_series_equal(a, b)
