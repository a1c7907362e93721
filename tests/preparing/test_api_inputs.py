"""compute_strength on the tables people actually have: how the public layer
reads, checks and converts them before the native call."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars
from tests.children import run_child

import tavrin_strength
from tavrin_strength import TavrinWarning, compute_strength
from tavrin_strength._tavrin_formula import _compute_strength

WINDOW = 20
BARS = make_bars(260, seed=5)


def expected(bars: pd.DataFrame = BARS, window: int = WINDOW) -> pd.DataFrame:
    return _compute_strength(bars, window)


def tavrin_warnings(caught) -> list[str]:
    return [str(w.message) for w in caught if issubclass(w.category, TavrinWarning)]


def strength_quietly(df, *args, **kwargs) -> pd.DataFrame:
    """compute_strength, failing the test on any TavrinWarning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", TavrinWarning)
        return compute_strength(df, *args, **kwargs)


# --- row order -------------------------------------------------------------


@pytest.mark.parametrize(
    ("reorder", "first_wrong"),
    [
        pytest.param(lambda b: b.iloc[[*range(130, 260), *range(130)]],
                     "2020-01-01 on row 130 (index 0) is earlier than 2020-09-16 on row 129", id="halves-swapped"),
        pytest.param(lambda b: b.iloc[[*range(100), 101, 100, *range(102, 260)]].reset_index(drop=True),
                     "2020-04-10 on row 101 is earlier than 2020-04-11 on row 100", id="one-swapped-pair"),
    ],
)
def test_dates_out_of_order_are_refused_or_sorted(reorder, first_wrong):
    bars = reorder(BARS)
    with pytest.raises(ValueError, match=f"Date must be ascending, but {re.escape(first_wrong)}.*sort=True sorts"):
        compute_strength(bars, WINDOW)

    got = strength_quietly(bars, WINDOW, sort=True)
    pd.testing.assert_frame_equal(got, expected(bars.sort_values("Date", kind="stable")), check_exact=True)
    assert got["Date"].is_monotonic_increasing


def test_sort_is_stable_and_repeated_dates_warn():
    # Rows 10 and 11 share a date; reversed, they must come back in their
    # reversed order (stable sort), and the repeat is named.
    bars = BARS.copy()
    bars.loc[11, "Date"] = bars.loc[10, "Date"]
    backwards = bars.iloc[::-1]
    with pytest.warns(TavrinWarning, match=r"Date 2020-01-11 appears more than once \(row 11 \(index 10\) repeats"):
        got = compute_strength(backwards, WINDOW, sort=True)
    assert list(got.index[10:12]) == [11, 10]
    pd.testing.assert_frame_equal(got, expected(backwards.sort_values("Date", kind="stable")), check_exact=True)


def test_missing_date_is_named():
    bars = BARS.astype({"Date": object})
    bars.loc[3, "Date"] = None
    with pytest.raises(ValueError, match="Date is missing on row 3"):
        compute_strength(bars, WINDOW)


# --- columns ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "kwargs"),
    [
        pytest.param(lambda b: b.rename(columns=str.lower), {}, id="lower-case"),
        pytest.param(lambda b: b.rename(columns=str.upper), {}, id="upper-case"),
        pytest.param(lambda b: b.rename(columns=lambda c: f" {c}  "), {}, id="spaces-around"),
        pytest.param(lambda b: b.rename(columns={"Close": "Adj Close"}), {"columns": {"Close": "Adj Close"}},
                     id="chosen-close"),
        pytest.param(lambda b: b.rename(columns={"Close": "Adj Close"}), {"columns": {"close": "adj close"}},
                     id="chosen-loosely"),
        pytest.param(lambda b: b.rename(columns={"Date": "When", "Low": "Min"}),
                     {"columns": {"Date": "When", "Low": "Min"}}, id="chosen-two"),
        pytest.param(lambda b: b.assign(close=b["Close"] * 2), {}, id="exact-name-wins"),
        pytest.param(lambda b: b.assign(Symbol="AAA"), {}, id="one-symbol-column"),
    ],
)
def test_columns_are_found_by_name_or_choice(make, kwargs):
    got = strength_quietly(make(BARS), WINDOW, **kwargs)
    pd.testing.assert_frame_equal(got, expected(), check_exact=True)


def test_date_from_the_index():
    # The result keeps the caller's index and has no Date column of its own.
    indexed = BARS.set_index("Date")
    got = strength_quietly(indexed, WINDOW)
    want = expected().drop(columns="Date").set_axis(indexed.index)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.reset_index().columns[0] == "Date"
    assert got.sort_values("Date").index.equals(indexed.index)

    named = BARS.assign(Date=BARS["Date"].dt.strftime("%Y-%m-%d")).set_index("Date").rename_axis("date")
    got = strength_quietly(named, WINDOW)
    assert got.index.equals(named.index) and got.index.name == "date"
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected().drop(columns="Date"), check_exact=True)

    # A Date column chosen over the index stays a column.
    both = BARS.set_index(BARS["Date"].rename("When"))
    got = strength_quietly(both, WINDOW)
    assert list(got.columns) == ["Date", *list(expected().columns[1:])]


@pytest.mark.parametrize(
    ("bars", "kwargs", "error", "message"),
    [
        (BARS.drop(columns="High"), {}, ValueError,
         r"^Missing column: High \(the table has Date, Open, Low, Close; name the column to use with "
         r"columns=\{'High': \.\.\.\}\)$"),
        (BARS.drop(columns=["High", "Low", "Date"]), {}, ValueError, r"^Missing columns: Date, High, Low \("),
        (BARS, {"columns": {"Close": "Adj Close"}}, ValueError, r"^Missing column: 'Adj Close' \(for Close\)"),
        (BARS, {"columns": {"Price": "Close"}}, ValueError, r"unknown role 'Price'"),
        (BARS, {"columns": ["Close"]}, TypeError, r"columns must be a mapping"),
        (BARS.rename(columns={"Close": "close"}).assign(CLOSE=1.0), {}, ValueError,
         r"several columns could be Close: 'close', 'CLOSE'; choose one with columns="),
        (pd.concat([BARS, BARS[["Close"]]], axis=1), {}, ValueError, r"column 'Close' appears 2 times"),
        (BARS.assign(Symbol=["AAA", "BBB"] * 130), {}, ValueError,
         r"column 'Symbol' holds 2 symbols \('AAA', 'BBB', \.\.\.\).*compute_many\(bars, symbol_column='Symbol'\)"),
        (BARS.assign(ticker=["AAA", "BBB"] * 130), {}, ValueError, r"column 'ticker' holds 2 symbols"),
        (BARS.to_numpy(), {}, TypeError, r"expected a pandas DataFrame, got ndarray"),
    ],
    ids=["one-missing", "all-missing-named", "chosen-missing", "unknown-role", "columns-not-mapping", "ambiguous",
         "duplicated", "several-symbols", "several-tickers", "not-a-frame"],
)
def test_column_mistakes_are_named(bars, kwargs, error, message):
    with pytest.raises(error, match=message):
        compute_strength(bars, WINDOW, **kwargs)


# --- prices ----------------------------------------------------------------


def close_as(dtype: str, bars: pd.DataFrame = BARS) -> pd.DataFrame:
    return bars.assign(Close=bars["Close"].astype(dtype))


@pytest.mark.parametrize(
    "make",
    [
        lambda close: close.astype("Float64"),
        lambda close: close.astype("double[pyarrow]"),
        lambda close: close.astype("float16"),
        lambda close: close.astype(object),
        lambda close: close.map(repr).astype("string"),
        lambda close: close.map(lambda v: f" {v!r} ").astype(object),
    ],
    ids=["Float64", "pyarrow", "float16", "object", "text", "text-with-spaces"],
)
def test_other_float_columns_become_float64(make):
    bars = BARS.assign(Close=make(BARS["Close"]))
    got = strength_quietly(bars, WINDOW)
    # float16 keeps fewer digits: compare with float64 of the same values.
    want = expected(BARS.assign(Close=BARS["Close"].astype(bars["Close"].dtype).astype("float64"))
                    if bars["Close"].dtype == "float16" else BARS)
    assert got["Close"].dtype == np.float64
    pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize("dtype", ["Int64", "int64[pyarrow]", "UInt32"])
def test_nullable_integer_columns_become_float64_with_nan(dtype):
    cents = BARS.assign(**{c: (BARS[c] * 100).round() for c in ("Open", "High", "Low", "Close")})
    bars = cents.astype({c: dtype for c in ("Open", "High", "Low", "Close")})
    bars.loc[40, "Close"] = pd.NA
    with pytest.warns(TavrinWarning, match="1 row has a missing price, the first on row 40 .Close."):
        got = compute_strength(bars, WINDOW)
    plain = cents.astype({c: "float64" for c in ("Open", "High", "Low", "Close")})
    plain.loc[40, "Close"] = np.nan
    assert got["Close"].dtype == np.float64
    pd.testing.assert_frame_equal(got, expected(plain), check_exact=True)


@pytest.mark.parametrize("dtype", ["float32", "int64", "uint32", "int16"])
def test_numpy_columns_keep_their_dtype(dtype):
    bars = close_as(dtype, BARS.assign(Close=BARS["Close"].round()))
    got = strength_quietly(bars, WINDOW)
    assert got["Close"].dtype == dtype
    # Integers are computed as the float64 values they stand for (the
    # libraries' own integer arithmetic wraps around for unsigned and narrow
    # types); Close stays as given.
    computed = bars if dtype == "float32" else close_as("float64", bars)
    want = expected(computed).assign(Close=bars["Close"])
    pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize(
    ("column", "value", "index", "message"),
    [
        ("Close", "-", None, r"^Close: '-' on row 7 is not a number$"),
        ("High", "n/a", None, r"^High: 'n/a' on row 7 is not a number$"),
        ("Low", "1,234.50", None, r"^Low: '1,234.50' on row 7 is not a number$"),
        ("Open", "12.3.4", pd.RangeIndex(100, 360), r"^Open: '12.3.4' on row 7 \(index 107\) is not a number$"),
        ("Close", "-", pd.date_range("2001-01-01", periods=260), r"on row 7 \(index 2001-01-08\) is not a number"),
    ],
    ids=["dash", "n/a", "thousands", "other-index", "date-index"],
)
def test_prices_that_are_not_numbers_are_named(column, value, index, message):
    bars = BARS.astype({column: object})
    bars.loc[7, column] = value
    if index is not None:
        bars.index = index
    with pytest.raises(ValueError, match=message):
        compute_strength(bars, WINDOW)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda b: b.assign(Close=b["Close"] > 100), "Close holds True/False values, not prices"),
        (lambda b: b.assign(High=b["Date"]), "High holds datetime64.ns. values, not prices"),
        (lambda b: b.iloc[:0].astype(object), "the table has no rows"),
        (lambda b: pd.DataFrame(columns=["Date", "Open", "High", "Low", "Close"]), "the table has no rows"),
    ],
    ids=["bool", "datetime", "no-rows", "header-only"],
)
def test_tables_that_cannot_be_computed_are_named(make, message):
    with pytest.raises(ValueError, match=message):
        compute_strength(make(BARS), WINDOW)


def test_missing_prices_warn_with_count_and_first_row():
    bars = BARS.copy()
    bars.loc[[57, 90], "Close"] = np.nan
    bars.loc[90, "High"] = np.nan
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = compute_strength(bars, WINDOW)
    assert tavrin_warnings(caught) == [
        "2 rows have a missing price, the first on row 57 (Close): as the indicators are defined, a missing "
        "price can change the next 200 rows and more"
    ]
    pd.testing.assert_frame_equal(got, expected(bars), check_exact=True)


def test_missing_open_feeds_nothing_and_is_not_warned():
    bars = BARS.copy()
    bars.loc[57, "Open"] = np.nan
    pd.testing.assert_frame_equal(strength_quietly(bars, WINDOW), expected(), check_exact=True)


def test_warnings_point_at_the_callers_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        compute_strength(BARS.iloc[:150], WINDOW)
    assert [w.filename for w in caught if issubclass(w.category, TavrinWarning)] == [__file__]


# --- dates -----------------------------------------------------------------


def with_dates(values) -> pd.DataFrame:
    return BARS.assign(Date=values)


BERLIN = BARS["Date"].dt.tz_localize("Europe/Berlin")
# Unix time in seconds has 9 digits before 2001-09-09 and 10 after.
CROSSING = pd.Series(pd.date_range("2001-05-01", periods=260, freq="D"))


@pytest.mark.parametrize(
    ("dates", "kwargs", "want"),
    [
        (BARS["Date"].dt.strftime("%Y%m%d").astype("int64"), {}, BARS["Date"]),
        (BARS["Date"].dt.strftime("%Y%m%d").astype("float64"), {}, BARS["Date"]),
        (BARS["Date"].dt.strftime("%Y%m%d"), {}, BARS["Date"]),
        (BARS["Date"].astype("int64") // 10**9, {}, BARS["Date"]),
        (CROSSING.astype("int64") // 10**9, {}, CROSSING),
        (BARS["Date"].astype("int64") // 10**6, {}, BARS["Date"]),
        (BARS["Date"].dt.strftime("%d.%m.%Y"), {}, BARS["Date"]),
        (BARS["Date"].dt.strftime("%d/%m/%Y"), {"date_format": "%d/%m/%Y"}, BARS["Date"]),
        (BARS["Date"].dt.strftime("%Y%m%d").astype("int64"), {"date_format": "%Y%m%d"}, BARS["Date"]),
        (BARS["Date"].dt.tz_localize("UTC").astype("timestamp[ns, tz=UTC][pyarrow]"), {},
         BARS["Date"].dt.tz_localize("UTC")),
    ],
    ids=["yyyymmdd", "yyyymmdd-float", "yyyymmdd-text", "epoch-seconds", "epoch-seconds-9-to-10-digits",
         "epoch-milliseconds", "day-first-text", "given-format", "given-format-integers",
         "pyarrow-timestamps"],
)
def test_dates_are_read_as_written(dates, kwargs, want):
    got = strength_quietly(with_dates(dates), WINDOW, **kwargs)
    pd.testing.assert_series_equal(got["Date"], want.rename("Date"), check_exact=True)
    pd.testing.assert_frame_equal(got, expected(with_dates(want)), check_exact=True)


def bad_at(values: pd.Series, position: int, value) -> pd.Series:
    values = values.astype(object)
    values.iloc[position] = value
    return values


TEXT = BARS["Date"].dt.strftime("%Y-%m-%d")
DIGITS = BARS["Date"].dt.strftime("%Y%m%d").astype("int64")


@pytest.mark.parametrize(
    ("dates", "kwargs", "message"),
    [
        (bad_at(TEXT, 0, "someday"), {}, r"'someday' on row 0 is not a date; give the format with date_format="),
        (bad_at(TEXT, 9, "someday"), {}, r"'someday' on row 9 does not match the format of the first date "
                                         r"\(%Y-%m-%d\); give the format with date_format="),
        (bad_at(TEXT, 9, "01/10/2020"), {}, r"'01/10/2020' on row 9 does not match the format of the first"),
        (TEXT, {"date_format": "%d.%m.%Y"}, r"'2020-01-01' on row 0 does not match the format '%d.%m.%Y'"),
        (DIGITS // 10, {}, r"2020010 on row 0 is a whole number but neither YYYYMMDD \(8 digits\) nor Unix time"),
        (bad_at(DIGITS, 4, 1578096000), {}, r"1578096000 on row 4 has 10 digits, unlike 20200101 on row 0"),
        (bad_at(DIGITS, 4, 20201340), {}, r"20201340 on row 4 is not a date in the form YYYYMMDD"),
    ],
    ids=["unreadable-first", "unreadable-later", "other-format", "given-format", "seven-digits", "mixed-digits",
         "no-such-day"],
)
def test_unreadable_dates_are_named(dates, kwargs, message):
    with pytest.raises(ValueError, match=r"^cannot parse the Date column: " + message):
        compute_strength(with_dates(dates), WINDOW, **kwargs)


# --- history length and signal_window --------------------------------------


def test_short_history_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        compute_strength(BARS.iloc[:199], WINDOW)
    assert tavrin_warnings(caught) == [
        "only 199 bars: the 200-bar average needs 200, so its terms never hold and the score leans negative; "
        "give a longer history"
    ]
    strength_quietly(make_bars(200), WINDOW)


def test_empty_rows_at_the_start_are_as_documented():
    # README and docstring: 13 empty rows of Technical_Strength, and
    # 13 + signal_window - 1 of the signal.
    for window in (1, 20, 60):
        got = strength_quietly(BARS, window)
        assert got["Technical_Strength"].isna().to_numpy().argmin() == 13
        assert got["Technical_Strength_Signal"].isna().to_numpy().argmin() == 13 + window - 1


@pytest.mark.parametrize(
    "window", [np.int64(20), np.int32(20), np.uint8(20), 20], ids=["int64", "int32", "uint8", "int"]
)
def test_any_integer_type_is_a_window(window):
    pd.testing.assert_frame_equal(strength_quietly(BARS, window), expected(), check_exact=True)


@pytest.mark.parametrize(
    ("window", "error", "message"),
    [
        (0, ValueError, "signal_window must be at least 1, got 0"),
        (np.int64(-3), ValueError, "at least 1, got -3"),
        (20.0, TypeError, r"expected int, got float"),
        (True, TypeError, r"expected int, got bool"),
        ("20", TypeError, r"expected int, got str"),
    ],
    ids=["zero", "negative-numpy", "float", "bool", "text"],
)
def test_bad_windows_are_refused(window, error, message):
    with pytest.raises(error, match=message):
        compute_strength(BARS, window)


@pytest.mark.parametrize("window", [248, 261, 10**30], ids=["no-room-for-a-value", "past-the-end", "huge"])
def test_too_long_a_window_warns_and_leaves_the_signal_empty(window):
    with pytest.warns(TavrinWarning, match=f"signal_window={window} is too long for 260 rows"):
        got = compute_strength(BARS, window)
    assert got["Technical_Strength_Signal"].isna().all()
    pd.testing.assert_frame_equal(got.drop(columns="Technical_Strength_Signal"),
                                  expected().drop(columns="Technical_Strength_Signal"), check_exact=True)


def test_longest_window_that_leaves_a_value_is_quiet():
    got = strength_quietly(BARS, 247)
    assert got["Technical_Strength_Signal"].notna().sum() == 1


# --- the accessor ----------------------------------------------------------


def test_accessor_is_compute_strength():
    pd.testing.assert_frame_equal(BARS.tavrin.strength(WINDOW), expected(), check_exact=True)
    shuffled = BARS.rename(columns={"Close": "Last"}).iloc[::-1]
    pd.testing.assert_frame_equal(
        shuffled.tavrin.strength(WINDOW, columns={"Close": "Last"}, sort=True),
        compute_strength(shuffled, WINDOW, columns={"Close": "Last"}, sort=True),
        check_exact=True,
    )
    assert tavrin_strength.compute_strength is compute_strength


@pytest.mark.parametrize(
    "code",
    [
        "import pandas as pd; assert not hasattr(pd.DataFrame, 'tavrin'); import tavrin_strength",
        # The package does not import pandas for it: the accessor comes with pandas.
        "import tavrin_strength; assert 'pandas' not in sys.modules; import pandas as pd",
    ],
    ids=["pandas-first", "package-first"],
)
def test_accessor_is_registered_by_importing_the_package(code):
    check = "; print(pd.DataFrame.tavrin.__name__, [type(f).__name__ for f in sys.meta_path if 'tavrin' in repr(f)])"
    out = run_child(["-c", "import sys; " + code + check])
    assert out.returncode == 0, out.report()
    assert out.stdout.strip() == "StrengthAccessor []"
