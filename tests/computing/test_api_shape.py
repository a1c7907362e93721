"""The result and the accessor shaped as pandas users expect: a date index
stays the index, the accessor takes what compute_strength takes and can
append, yfinance's MultiIndex columns are read per ticker."""

from __future__ import annotations

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tavrin_strength import TavrinWarning, compute_strength, plot_strength
from tavrin_strength.computing.accessor import StrengthAccessor

WINDOW = 20
RESULT = ["Close", "Technical_Strength", "Technical_Strength_Signal"]
SIGNAL = "Technical_Strength_Signal"


def yahoo(frame: pd.DataFrame) -> pd.DataFrame:
    """A frame as yfinance's Ticker.history() or read_csv(index_col="Date") gives it."""
    return frame.set_index("Date").assign(Volume=1_000)


def download(tickers: dict[str, pd.DataFrame], ticker_first: bool = False) -> pd.DataFrame:
    """As yfinance's download(): (Price, Ticker) columns on the union of the
    tickers' dates, or (Ticker, Price) with group_by="ticker"."""
    joined = pd.concat({name: yahoo(bars) for name, bars in tickers.items()}, axis=1)
    if not ticker_first:
        joined = joined.swaplevel(axis=1).sort_index(axis=1, level=0, sort_remaining=False)
    return joined.rename_axis(["Ticker", "Price"] if ticker_first else ["Price", "Ticker"], axis=1)


AAA = make_bars(260, seed=1)
BBB = make_bars(250, seed=2).assign(Date=AAA["Date"][10:].to_numpy())  # starts trading ten days later


# --- a date index ---------------------------------------------------------------


@pytest.mark.parametrize("sort", [False, True])
def test_a_date_index_stays_the_index_and_is_no_column(sort):
    bars = yahoo(AAA)
    if sort:
        bars = bars.iloc[::-1]
    got = compute_strength(bars, WINDOW, sort=sort)
    assert list(got.columns) == RESULT
    assert got.index.name == "Date" and got.index.is_monotonic_increasing
    want = compute_strength(AAA, WINDOW)
    assert_frames_identical(got.reset_index(drop=True), want[RESULT])
    # What failed while Date was index and column at once.
    assert got.reset_index()["Date"].equals(AAA["Date"])
    assert got.sort_values("Date").index.equals(got.index)
    assert len(got.groupby("Date")) == len(got)


# --- the accessor ---------------------------------------------------------------


def test_the_accessor_takes_every_keyword_of_compute_strength():
    ours = inspect.signature(StrengthAccessor.strength).parameters
    theirs = inspect.signature(compute_strength).parameters
    for name, parameter in theirs.items():
        if name == "df":
            continue
        assert name in ours, name
        assert (ours[name].kind, ours[name].default) == (parameter.kind, parameter.default), name
    assert ours["append"].default is False


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"components": True}, {"sort": True}, {"columns": {"Close": "Last"}},
     {"date_format": "%d.%m.%Y"}],
    ids=["defaults", "components", "sort", "columns", "date-format"],
)
def test_the_accessor_is_compute_strength(kwargs):
    bars = AAA.rename(columns={"Close": "Last"}) if "columns" in kwargs else AAA
    if "sort" in kwargs:
        bars = bars.iloc[::-1]
    if "date_format" in kwargs:
        bars = bars.assign(Date=bars["Date"].dt.strftime("%d.%m.%Y"))
    got = bars.tavrin.strength(WINDOW, **kwargs)
    assert_frames_identical(got, compute_strength(bars, WINDOW, **kwargs))


@pytest.mark.parametrize(
    ("make", "components"),
    [(lambda: AAA.copy(), False), (lambda: yahoo(AAA), True), (lambda: AAA.iloc[::-1].copy(), False)],
    ids=["date-column", "date-index-with-components", "sorted-on-the-way"],
)
def test_append_adds_the_computed_columns_to_the_callers_frame(make, components):
    bars = make()
    before = bars.copy()
    got = bars.tavrin.strength(WINDOW, sort=True, components=components, append=True)
    computed = [name for name in got.columns if name not in ("Date", "Close")]
    # In the caller's frame the signal's name carries its window (not the default).
    added = [f"{SIGNAL}_{WINDOW}" if name == SIGNAL else name for name in computed]
    assert list(bars.columns) == list(before.columns) + added
    assert_frames_identical(bars[list(before.columns)], before)
    for name, there in zip(computed, added):
        # Each bar's own value, whatever order the result came in.
        pd.testing.assert_series_equal(bars[there], got[name].reindex(bars.index), check_exact=True, check_names=False)


def test_append_replaces_its_own_columns_when_run_again():
    bars = AAA.copy()
    bars.tavrin.strength(append=True)
    first = bars.copy()
    got = bars.tavrin.strength(append=True, warmup="blank")
    assert list(bars.columns) == list(first.columns)
    pd.testing.assert_series_equal(bars[SIGNAL], got[SIGNAL], check_exact=True)
    assert not bars[SIGNAL].equals(first[SIGNAL])


def test_append_keeps_the_signals_of_other_windows_apart():
    bars = AAA.copy()
    default = bars.tavrin.strength(append=True)
    shorter = bars.tavrin.strength(WINDOW, append=True)
    longer = bars.tavrin.strength(40, append=True)
    assert list(bars.columns)[-4:] == ["Technical_Strength", SIGNAL, f"{SIGNAL}_{WINDOW}", f"{SIGNAL}_40"]
    for name, got in [(SIGNAL, default), (f"{SIGNAL}_{WINDOW}", shorter), (f"{SIGNAL}_40", longer)]:
        pd.testing.assert_series_equal(bars[name], got[SIGNAL], check_exact=True, check_names=False)
    # The returned result keeps its usual names.
    assert list(shorter.columns) == ["Date", *RESULT]


def test_without_append_the_callers_frame_is_untouched():
    bars = AAA.copy()
    bars.tavrin.strength(WINDOW, components=True)
    assert_frames_identical(bars, AAA)


# --- yfinance's download() ------------------------------------------------------


@pytest.mark.parametrize("ticker_first", [False, True], ids=["price-ticker", "ticker-price"])
def test_one_ticker_is_read_with_its_level_dropped(ticker_first):
    got = compute_strength(download({"AAA": AAA}, ticker_first), WINDOW, components=True)
    assert_frames_identical(got, compute_strength(yahoo(AAA), WINDOW, components=True))


@pytest.mark.parametrize("ticker_first", [False, True], ids=["price-ticker", "ticker-price"])
def test_several_tickers_give_one_long_frame(ticker_first):
    table = download({"AAA": AAA, "BBB": BBB}, ticker_first)
    assert table.loc[:, (table.columns.get_level_values("Ticker") == "BBB")].iloc[:10].isna().all().all()
    got = compute_strength(table, WINDOW)
    assert list(got.columns) == ["Ticker", *RESULT]
    assert list(got["Ticker"].unique()) == ["AAA", "BBB"]
    for name, bars in (("AAA", AAA), ("BBB", BBB)):
        # A ticker's rows are the dates it traded: the ten dates before BBB
        # started are not bars of BBB.
        part = got[got["Ticker"] == name].drop(columns="Ticker")
        assert_frames_identical(part, compute_strength(yahoo(bars), WINDOW))


def test_a_ticker_is_named_in_its_warnings_and_errors():
    gappy = BBB.copy()
    gappy.loc[30, "Close"] = np.nan
    with pytest.warns(TavrinWarning, match=r"^ticker 'BBB': 1 row has a missing price, the first on row 30 \(index 2020-02-10\) "):
        compute_strength(download({"AAA": AAA, "BBB": gappy}), WINDOW)
    broken = BBB.astype({"High": object})
    broken.loc[3, "High"] = "n/a"
    with pytest.raises(ValueError, match=r"^ticker 'BBB': High: 'n/a' on row 3 \(index 2020-01-14\) is not a number$"):
        compute_strength(download({"AAA": AAA, "BBB": broken}), WINDOW)


def test_several_tickers_append_under_each_ticker():
    table = download({"AAA": AAA, "BBB": BBB})
    got = table.tavrin.strength(WINDOW, append=True)
    for name in ("AAA", "BBB"):
        mine = got[got["Ticker"] == name]["Technical_Strength"]
        pd.testing.assert_series_equal(table[("Technical_Strength", name)], mine.reindex(table.index),
                                       check_names=False, check_exact=True)


@pytest.mark.parametrize(
    ("columns", "message"),
    [
        (pd.MultiIndex.from_product([["a"], ["Open", "High", "Low", "Close"], ["x"]]), "the columns have 3 levels"),
        (pd.MultiIndex.from_product([["Open", "High"], ["Low", "Close"]]), "cannot tell which column level"),
    ],
    ids=["three-levels", "ambiguous"],
)
def test_column_levels_that_cannot_be_read_are_named(columns, message):
    table = pd.DataFrame(np.ones((3, len(columns))), columns=columns, index=pd.date_range("2020", periods=3))
    with pytest.raises(ValueError, match=re.escape(message)):
        compute_strength(table)


# --- charts ---------------------------------------------------------------------


def test_plot_strength_on_price_bars_says_to_pass_a_result():
    with pytest.raises(ValueError, match=r"^Missing column: Technical_Strength: plot_strength draws a result, "
                                         r"not price bars; pass compute_strength\(bars\) to it$"):
        plot_strength(AAA)


def test_a_ticker_missing_a_column_is_named():
    table = download({"AAA": AAA, "BBB": BBB}).drop(columns=("Low", "BBB"))
    with pytest.raises(ValueError, match=r"^ticker 'BBB': Missing column: Low "):
        compute_strength(table, WINDOW)
