"""tavrin_strength.dask: one native call per symbol through groupby-apply."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from tavrin_strength._tavrin_formula import _compute_strength  # noqa: E402
from tavrin_strength.dask import compute_strength  # noqa: E402

WINDOW = 20
SIZES = {"AAA": 260, "BBB": 300, "CCC": 240, "DDD": 280}


def long_bars() -> pd.DataFrame:
    """All symbols in one frame, rows interleaved by date, unique index."""
    parts = [make_bars(n, seed=i).assign(Symbol=symbol) for i, (symbol, n) in enumerate(SIZES.items())]
    long = pd.concat(parts, ignore_index=True)
    long = long.sort_values(["Date", "Symbol"], kind="stable", ignore_index=True)
    return long[["Symbol", "Date", "Open", "High", "Low", "Close"]]


def per_symbol(long: pd.DataFrame) -> dict[str, pd.DataFrame]:
    expected = {}
    for symbol, bars in long.groupby("Symbol", sort=False):
        result = _compute_strength(bars, WINDOW)
        result.insert(0, "Symbol", symbol)
        expected[symbol] = result
    return expected


def assert_matches_per_symbol(got: pd.DataFrame, long: pd.DataFrame) -> None:
    expected = per_symbol(long)
    assert sorted(got["Symbol"].unique()) == sorted(expected)
    for symbol, want in expected.items():
        # Dask stores the symbols as its own string dtype (pyarrow by default).
        want["Symbol"] = want["Symbol"].astype(got["Symbol"].dtype)
        pd.testing.assert_frame_equal(got[got["Symbol"] == symbol], want, check_exact=True)


@pytest.fixture(scope="module")
def long():
    return long_bars()


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_local_scheduler_equals_per_symbol_calls(long, scheduler):
    ddf = dd.from_pandas(long, npartitions=3)
    lazy = compute_strength(ddf, by="Symbol", signal_window=WINDOW)
    got = lazy.compute(scheduler=scheduler)
    assert_matches_per_symbol(got, long)
    pd.testing.assert_series_equal(got.dtypes, lazy._meta.dtypes)


@pytest.mark.parametrize(
    ("n_workers", "processes"),
    [(1, False), (2, True)],
    ids=["one-worker-threads", "two-worker-processes"],
)
def test_local_cluster_equals_per_symbol_calls(long, n_workers, processes):
    # Shuffled rows reach each worker out of order; the result must not care.
    shuffled = long.sample(frac=1.0, random_state=7)
    ddf = dd.from_pandas(shuffled, npartitions=4, sort=False)
    with distributed.LocalCluster(
        n_workers=n_workers,
        threads_per_worker=2,
        processes=processes,
        # TCP on loopback also for in-process workers, which would otherwise
        # talk over dask's in-process transport.
        protocol="tcp",
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        lazy = compute_strength(ddf, signal_window=WINDOW)
        got = client.compute(lazy).result()
    assert_matches_per_symbol(got, long)
    pd.testing.assert_series_equal(got.dtypes, lazy._meta.dtypes)


def test_meta_follows_input_dtypes():
    bars = long_bars()
    bars["Symbol"] = bars["Symbol"].astype("category")
    bars["Date"] = bars["Date"].astype("datetime64[us]")
    bars["Close"] = bars["Close"].astype("float32")
    lazy = compute_strength(dd.from_pandas(bars, npartitions=2), signal_window=WINDOW)

    assert list(lazy.columns) == ["Symbol", "Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    assert lazy.dtypes["Date"] == "datetime64[us]"
    assert lazy.dtypes["Close"] == "float32"
    assert lazy.dtypes["Technical_Strength"] == "float64"
    got = lazy.compute(scheduler="sync")
    assert got["Date"].dtype == "datetime64[us]" and got["Close"].dtype == "float32"


@pytest.mark.parametrize(
    ("frame", "kwargs", "error", "message"),
    [
        (long_bars().drop(columns="Symbol"), {}, ValueError, "Missing column: Symbol"),
        (long_bars().drop(columns="Low"), {}, ValueError, "Missing column: Low"),
        (long_bars(), {"by": "Date"}, ValueError, "symbol column"),
        (long_bars(), {"signal_window": 20.0}, TypeError, "expected int, got float"),
    ],
    ids=["no-symbol-column", "no-low-column", "by-a-price-column", "float-window"],
)
def test_rejects_bad_arguments_before_computing(frame, kwargs, error, message):
    with pytest.raises(error, match=message):
        compute_strength(dd.from_pandas(frame, npartitions=2), **kwargs)


@pytest.mark.parametrize(
    ("frame", "kwargs", "error", "message"),
    [
        (long_bars().drop(columns=["Symbol", "Low", "High"]), {}, ValueError, r"^Missing columns: Symbol, High, Low \("),
        (long_bars(), {"signal_window": 0}, ValueError, "at least 1, got 0"),
        (long_bars(), {"columns": {"Close": "Last"}}, ValueError, r"Missing column: 'Last' \(for Close\)"),
    ],
    ids=["all-missing-named", "zero-window", "chosen-missing"],
)
def test_more_bad_arguments_before_computing(frame, kwargs, error, message):
    with pytest.raises(error, match=message):
        compute_strength(dd.from_pandas(frame, npartitions=2), **kwargs)


def test_columns_matched_loosely_or_chosen(long):
    renamed = long.rename(columns={"Symbol": "symbol", "Date": "date", "Open": " open", "Close": "Adj Close"})
    lazy = compute_strength(
        dd.from_pandas(renamed, npartitions=3), by="symbol", signal_window=np.int64(WINDOW),
        columns={"Close": "Adj Close"},
    )
    assert list(lazy.columns) == ["symbol", "Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    got = lazy.compute(scheduler="sync").rename(columns={"symbol": "Symbol"})
    assert_matches_per_symbol(got, long)


def test_dates_and_prices_converted_per_symbol(long):
    bars = long.copy()
    bars["Date"] = bars["Date"].dt.strftime("%Y%m%d").astype("int64")
    bars["Close"] = bars["Close"].astype("Float64")
    lazy = compute_strength(dd.from_pandas(bars, npartitions=3), signal_window=WINDOW)
    assert lazy.dtypes["Date"] == "datetime64[ns]" and lazy.dtypes["Close"] == "float64"
    got = lazy.compute(scheduler="sync")
    pd.testing.assert_series_equal(got.dtypes, lazy._meta.dtypes)
    assert_matches_per_symbol(got, long)


def bad_price_in(long: pd.DataFrame, symbol: str) -> pd.DataFrame:
    bars = long.astype({"Close": object})
    row = bars.index[bars["Symbol"] == symbol][9]
    bars.loc[row, "Close"] = "n/a"
    return bars


@pytest.mark.parametrize("where", ["sync", "two-worker-processes"])
def test_failing_symbol_is_named(long, where):
    from tavrin_strength import SymbolError

    lazy = compute_strength(dd.from_pandas(bad_price_in(long, "CCC"), npartitions=3), signal_window=WINDOW)
    with pytest.raises(SymbolError, match=r"^symbol 'CCC': ValueError: Close: 'n/a' on row 9 \(index \d+\) is not a number") as caught:
        if where == "sync":
            lazy.compute(scheduler="sync")
        else:
            with distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, protocol="tcp", host="127.0.0.1",
                dashboard_address=None,
            ) as cluster, distributed.Client(cluster) as client:
                client.compute(lazy).result()
    assert caught.value.symbol == "CCC"
    assert isinstance(caught.value.__cause__, ValueError)
