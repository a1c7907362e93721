"""Which column plays which role: the role's own name, then the names the
usual sources give it, the same for the API and the command."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength import TavrinWarning, compute_many, compute_strength
from tavrin_strength.preparing import names as _columns
from tavrin_strength.preparing.columns import labels
from tavrin_strength._tavrin_formula import _compute_strength

WINDOW = 20
BARS = make_bars(260, seed=5)


def strength_and_warnings(df, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = compute_strength(df, WINDOW, **kwargs)
    return result, [str(w.message) for w in caught if issubclass(w.category, TavrinWarning)]


@pytest.mark.parametrize(
    ("names", "said"),
    [
        ({"Date": "Datetime"}, "read 'Datetime' as Date"),
        ({"Date": "timestamp", "Close": "Price"}, "read 'timestamp' as Date, 'Price' as Close"),
        ({"Date": "<DATE>", "Open": "<OPEN>", "High": "<HIGH>", "Low": "<LOW>", "Close": "<CLOSE>"},
         "read '<DATE>' as Date, '<OPEN>' as Open, '<HIGH>' as High, '<LOW>' as Low, '<CLOSE>' as Close"),
        ({"Date": "Datum", "Open": "Eröffnung", "High": "Hoch", "Low": "Tief", "Close": "Schluss"},
         "read 'Datum' as Date, 'Eröffnung' as Open, 'Hoch' as High, 'Tief' as Low, 'Schluss' as Close"),
        ({"Close": "SETTLE"}, "read 'SETTLE' as Close"),
        ({"Date": "Unnamed: 0", "Close": "Close*"}, "read 'Unnamed: 0' as Date, 'Close*' as Close"),
        ({"Date": "Gmt time", "Close": " last "}, "read 'Gmt time' as Date, ' last ' as Close"),
    ],
    ids=["datetime", "alpha-vantage", "metatrader", "german", "settle", "to-csv-index", "dukascopy-last"],
)
def test_aliases_are_taken_with_a_warning(names, said):
    result, caught = strength_and_warnings(BARS.rename(columns=names))
    assert caught == [said]
    pd.testing.assert_frame_equal(result, _compute_strength(BARS, WINDOW), check_exact=True)


def test_own_names_and_the_date_index_come_before_aliases():
    both = BARS.assign(Last=BARS["Close"] + 1.0, Price=BARS["Close"] + 2.0)
    result, caught = strength_and_warnings(both)
    assert caught == []
    pd.testing.assert_series_equal(result["Close"], BARS["Close"], check_exact=True)
    # A DatetimeIndex is the date even beside a column called Time.
    indexed = BARS.set_index("Date").assign(Time="09:30")
    result, caught = strength_and_warnings(indexed)
    assert caught == [] and result.index.equals(indexed.index)
    # An adjusted close is never taken for Close on its own.
    with pytest.raises(ValueError, match=r"Missing column: Close \(the table has Date, Open, High, Low, Adj Close"):
        compute_strength(BARS.rename(columns={"Close": "Adj Close"}), WINDOW)


def test_a_chosen_column_is_not_replaced_by_an_alias():
    with pytest.raises(ValueError, match=r"Missing column: 'Schlusskurs' \(for Close\)"):
        compute_strength(BARS.rename(columns={"Close": "Last"}), WINDOW, columns={"Close": "Schlusskurs"})


def test_date_and_time_columns_are_joined():
    hours = pd.Series(pd.date_range("2024-01-02", periods=260, freq="h"))
    split = BARS.drop(columns="Date").assign(Day=hours.dt.strftime("%Y.%m.%d"), Time=hours.dt.strftime("%H:%M"))
    result, caught = strength_and_warnings(split)
    assert caught == ["read 'Day' as Date", "joined the date column 'Day' and the time column 'Time'"]
    pd.testing.assert_series_equal(result["Date"], hours.rename("Date"), check_exact=True)
    # Dates already parsed take the time as an offset.
    parsed = split.assign(Day=hours.dt.normalize(), Time=hours.dt.strftime("%H%M%S"))
    result, _ = strength_and_warnings(parsed)
    pd.testing.assert_series_equal(result["Date"], hours.rename("Date"), check_exact=True)
    # A Time column beside full timestamps that is not a time of day is left alone.
    result, caught = strength_and_warnings(BARS.assign(Time="n/a"))
    assert caught == []


def test_compute_many_finds_the_symbol_column_as_the_command_does():
    long = pd.concat([make_bars(230, seed=i).assign(Ticker=s) for i, s in enumerate(["AAA", "BBB"])], ignore_index=True)
    got = compute_many(long, signal_window=WINDOW, workers=1, progress=False)
    assert sorted(got) == ["AAA", "BBB"]
    pd.testing.assert_frame_equal(got["BBB"], _compute_strength(make_bars(230, seed=1), WINDOW).set_axis(
        pd.RangeIndex(230, 460)), check_exact=True)
    with pytest.raises(ValueError, match="column 'Ticker' holds 2 symbols"):
        compute_strength(long, WINDOW)
    with pytest.raises(ValueError, match="Missing column: Sym"):
        compute_many(long, signal_window=WINDOW, workers=1, progress=False, symbol_column="Sym")


def test_the_alias_table_has_each_name_once():
    seen = [_columns.key(name) for names in _columns.ALIASES.values() for name in names]
    seen += [_columns.key(role) for role in _columns.ALIASES]
    assert len(seen) == len(set(seen))
    assert not set(map(_columns.key, _columns.ADJUSTED_CLOSE)) & set(seen)


def test_the_readme_lists_the_alias_table():
    import pathlib

    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    assert _columns.alias_table() in readme


@pytest.mark.parametrize(
    "index",
    [
        pd.Index(["Date", " open", "HIGH", 7, 2.5, None, float("nan"), ("a", "b"), np.str_("Close")], dtype=object),
        pd.Index([3, 1, 2]),
        pd.Index([1.5, float("nan")]),
        pd.RangeIndex(4),
        pd.DatetimeIndex(["2020-01-01", None]),
        pd.Index(["Date", "Close", None], dtype="string"),
        pd.MultiIndex.from_tuples([("Close", "AAA"), ("Date", "AAA")]),
        pd.CategoricalIndex(["Date", "Close"]),
    ],
    ids=["objects", "int64", "float64", "range", "datetime", "string", "multi", "categorical"],
)
def test_listed_labels_are_the_ones_iteration_gives(index):
    # Each role's lookup reads the labels from one list; a label that came
    # out of the list otherwise than iterating the index gives it (another
    # type, a number boxed otherwise) would match or print otherwise.
    listed = labels(index)
    iterated = list(index)
    assert len(listed) == len(iterated)
    for got, want in zip(listed, iterated):
        assert type(got) is type(want)
        assert got is want or got == want or (got != got and want != want)
