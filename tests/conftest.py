"""Shared fixtures: generated price bars and the loaded native module."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))  # for the benchmark's own modules (test_bench_smoke)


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


@pytest.fixture(scope="session")
def native():
    import tavrin_strength._tavrin_formula as module

    return module


@pytest.fixture
def bars():
    return make_bars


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


@pytest.fixture(autouse=True)
def _module_namespace_restored():
    """Tests bind and delete names in the native module's namespace; put it back
    as it was, order included, so that no test sees another's changes."""
    module = sys.modules.get("tavrin_strength._tavrin_formula")
    saved = dict(vars(module)) if module is not None else None
    yield
    if saved is not None and list(vars(module).items()) != list(saved.items()):
        namespace = vars(module)
        namespace.clear()
        namespace.update(saved)
