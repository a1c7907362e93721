"""The command on files in the shapes the usual sources export, with no
options: each gives the native result of the same bars, its own dates, and
exactly the notes that say what was inferred."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength.command.cli import main
from tavrin_strength._tavrin_formula import _compute_strength

BARS = make_bars(260, seed=3, extra=True)
PRICES = ["Open", "High", "Low", "Close"]
VALUES = ["Close", "Technical_Strength", "Technical_Strength_Signal"]
DAYS = BARS["Date"].dt.strftime("%Y-%m-%d").tolist()
WANT = _compute_strength(BARS, 60)


@pytest.fixture
def cli(tmp_path, monkeypatch, capsysbinary):
    """Runs main() in tmp_path: (status, stdout bytes, stderr text)."""
    monkeypatch.chdir(tmp_path)

    def run(*args):
        status = main([str(arg) for arg in args])
        out, err = capsysbinary.readouterr()
        return status, out, err.decode()

    return run


def full(value: float) -> str:
    return repr(float(value))


def table(columns: dict[str, list[str]], sep: str = ",", quote: bool = False) -> str:
    names = list(columns)
    rows = zip(*columns.values(), strict=True)
    q = (lambda v: f'"{v}"') if quote else (lambda v: v)
    lines = [sep.join(q(n) for n in names), *(sep.join(q(v) for v in row) for row in rows)]
    return "\n".join(lines) + "\n"


def prices(bars: pd.DataFrame = BARS, names=PRICES, write=full) -> dict[str, list[str]]:
    return {name: [write(v) for v in bars[role]] for name, role in zip(names, PRICES, strict=True)}


def volume(bars: pd.DataFrame = BARS) -> list[str]:
    return [str(v) for v in bars["Volume"]]


def newest_first(text: str) -> str:
    header, *rows = text.rstrip("\n").split("\n")
    return "\n".join([header, *rows[::-1]]) + "\n"


def check_values(out: bytes, dates: list[str], want: pd.DataFrame = WANT) -> pd.DataFrame:
    got = pd.read_csv(io.BytesIO(out), dtype={"Date": str}, float_precision="round_trip")
    assert got["Date"].tolist() == dates
    for name in VALUES:
        np.testing.assert_array_equal(got[name].to_numpy(), want[name].to_numpy(), err_msg=name)
    return got


def notes(*lines: str) -> str:
    return "".join(f"tavrin-strength: note: {line}\n" for line in lines)


# Prices in the thousands, as investing.com writes them: six decimals.
BIG = BARS.assign(**{n: (BARS[n] * 20).map(lambda v: float(f"{v:.6f}")) for n in PRICES})
WANT_BIG = _compute_strength(BIG, 60)


NEW_YORK = pd.Series(pd.date_range("2024-01-02 09:30", periods=260, freq="min", tz="America/New_York"))
# Daily bars at midnight in Berlin, through the change to summer time.
BERLIN = pd.Series(pd.date_range("2024-01-02", periods=260, freq="D", tz="Europe/Berlin"))
HOURS = pd.Series(pd.date_range("2024-01-02 00:00", periods=260, freq="h"))


def yfinance_download() -> str:
    head = ["Price,Adj Close,Close,High,Low,Open,Volume", "Ticker,AAPL,AAPL,AAPL,AAPL,AAPL,AAPL", "Date,,,,,,"]
    rows = [
        f"{d},{full(c)},{full(c)},{full(h)},{full(lo)},{full(o)},{v}"
        for d, o, h, lo, c, v in zip(DAYS, *(BARS[n] for n in [*PRICES, "Volume"]), strict=True)
    ]
    return "\n".join(head + rows) + "\n"


def yahoo_web() -> str:
    """Yahoo's history table: Close*, "Mar 08, 2024" dates, newest first,
    a dividend row and the disclaimer as a footer."""
    dates = [f'"{d}"' for d in BARS["Date"].dt.strftime("%b %d, %Y")]
    rows = [
        ",".join([d, *(full(v) for v in values), full(values[3]), str(vol)])
        for d, *values, vol in zip(dates, *(BARS[n] for n in PRICES), BARS["Volume"], strict=True)
    ]
    rows.insert(100, f'{dates[100]},"0.24 Dividend"')
    body = rows[::-1]
    footer = "*Close price adjusted for splits.**Adjusted close price adjusted for splits and dividend and/or capital gain distributions."
    return "\n".join(["Date,Open,High,Low,Close*,Adj Close**,Volume", *body, footer]) + "\n"


def investing() -> str:
    """investing.com: newest first, Price for the close, month-first dates,
    quoted fields with thousands, and a summary footer."""
    big = BIG
    grouped = lambda v: f"{v:,.6f}"  # noqa: E731
    columns = {"Date": BARS["Date"].dt.strftime("%m/%d/%Y").tolist(), **prices(big, ["Open", "High", "Low", "Price"], grouped)}
    columns = {"Date": columns["Date"], "Price": columns["Price"], "Open": columns["Open"], "High": columns["High"],
               "Low": columns["Low"], "Vol.": ["1.23M"] * 260, "Change %": ["0.50%"] * 260}
    text = newest_first(table(columns, quote=True))
    return text + '"Highest: 2,100.00","Lowest: 1,800.00","Difference: 300.00","Average: 2,000.00","Change %: 1.2"\n'


def metatrader() -> bytes:
    columns = {"<DATE>": HOURS.dt.strftime("%Y.%m.%d").tolist(), "<TIME>": HOURS.dt.strftime("%H:%M:%S").tolist(),
               **prices(names=["<OPEN>", "<HIGH>", "<LOW>", "<CLOSE>"]), "<TICKVOL>": volume()}
    return table(columns, sep="\t").encode("utf-16")  # UTF-16 with its byte order mark, as MetaTrader writes


def onvista() -> bytes:
    german = lambda v: full(v).replace(".", ",")  # noqa: E731
    columns = {"Datum": BARS["Date"].dt.strftime("%d.%m.%Y").tolist(),
               **prices(names=["Eröffnung", "Hoch", "Tief", "Schluss"], write=german), "Volumen": volume()}
    return newest_first(table(columns, sep=";")).encode("cp1252")


def binance_klines() -> str:
    ms = (BARS["Date"].astype("int64") // 10**6).tolist()
    rows = [
        ",".join([str(t), full(o), full(h), full(lo), full(c), "12.5", str(t + 86_399_999), "1000.0", "42", "6.0", "500.0", "0"])
        for t, o, h, lo, c in zip(ms, *(BARS[n] for n in PRICES), strict=True)
    ]
    return "\n".join(rows) + "\n"


def stooq_bulk() -> str:
    columns = {"<TICKER>": ["AAPL.US"] * 260, "<PER>": ["D"] * 260, "<DATE>": BARS["Date"].dt.strftime("%Y%m%d").tolist(),
               "<TIME>": ["000000"] * 260, **prices(names=["<OPEN>", "<HIGH>", "<LOW>", "<CLOSE>"]), "<VOL>": volume()}
    return table(columns)


IB = [f"{t:%Y%m%d}  {t:%H:%M:%S} US/Eastern" for t in NEW_YORK]

# (file name, contents, what the command writes as Date, the notes)
SOURCES = [
    pytest.param("yahoo.csv", BARS.assign(**{"Adj Close": BARS["Close"]}).to_csv(index=False), DAYS, "",
                 id="yahoo-download"),
    pytest.param("stooq.csv", BARS.to_csv(index=False), DAYS, "", id="stooq"),
    pytest.param("yf.csv", yfinance_download(), DAYS, "", id="yfinance-download-to-csv"),
    pytest.param("yf_intraday.csv",
                 table({"Datetime": NEW_YORK.map(pd.Timestamp.isoformat).str.replace("T", " ").tolist(), **prices()}),
                 NEW_YORK.astype(str).tolist(), notes("read 'Datetime' as Date"), id="yfinance-intraday-new-york"),
    pytest.param("history.csv", table({"Date": BERLIN.astype(str).tolist(), **prices()}),
                 BERLIN.dt.strftime("%Y-%m-%d").tolist(),
                 notes("the dates carry changing UTC offsets (+01:00, +02:00, daylight saving time): kept as the wall "
                       "time written, without a zone; --tz ZONE converts them to one"), id="yfinance-history-berlin"),
    pytest.param("yahoo_web.csv", yahoo_web(), DAYS,
                 notes("read 'Close*' as Close",
                       "skipped 2 rows that are not a bar (dividends or splits, footer lines), the first on line 162: "
                       "'\"Apr 10, 2020\",\"0.24 Dividend\"'",
                       "the 260 bars are newest first: read in reverse, oldest first"),
                 id="yahoo-web-table"),
    pytest.param("investing.csv", investing(), DAYS,
                 notes("read 'Price' as Close",
                       "skipped 1 row that is not a bar (footer lines), the first on line 262: "
                       "'\"Highest: 2,100.00\",\"Lowest: 1'... (95 characters)",
                       "the 260 bars are newest first: read in reverse, oldest first"),
                 id="investing-com"),
    pytest.param("av.csv", newest_first(table({"timestamp": DAYS, **prices(names=["open", "high", "low", "close"]),
                                               "volume": volume()})), DAYS,
                 notes("read 'timestamp' as Date", "the 260 bars are newest first: read in reverse, oldest first"),
                 id="alpha-vantage"),
    pytest.param("tv.csv", table({"time": [str(t // 10**9) for t in BARS["Date"].astype("int64")],
                                  **prices(names=["open", "high", "low", "close"]), "Volume": volume()}), DAYS,
                 notes("read 'time' as Date"), id="tradingview"),
    pytest.param("klines.csv", binance_klines(), DAYS,
                 notes("klines.csv has no header row: read its columns as open_time, open, high, low, close, volume, "
                       "close_time, ...", "read 'open_time' as Date"), id="binance-klines"),
    pytest.param("mt.csv", metatrader(), HOURS.astype(str).tolist(),
                 notes("mt.csv is UTF-16 (it starts with a UTF-16 byte order mark)",
                       "read '<DATE>' as Date, '<OPEN>' as Open, '<HIGH>' as High, '<LOW>' as Low, '<CLOSE>' as Close",
                       "joined the date column '<DATE>' and the time column '<TIME>'"), id="metatrader"),
    pytest.param("stooq_bulk.csv", stooq_bulk(), DAYS,
                 notes("read '<DATE>' as Date, '<OPEN>' as Open, '<HIGH>' as High, '<LOW>' as Low, '<CLOSE>' as Close",
                       "joined the date column '<DATE>' and the time column '<TIME>'"), id="stooq-bulk"),
    pytest.param("onvista.csv", onvista(), DAYS,
                 notes("onvista.csv is not UTF-8: read as cp1252 (Windows Western European); --encoding chooses another",
                       "read 'Datum' as Date, 'Eröffnung' as Open, 'Hoch' as High, 'Tief' as Low, 'Schluss' as Close",
                       "the 260 bars are newest first: read in reverse, oldest first"), id="onvista"),
    pytest.param("ib.csv", table({"date": IB, **prices(names=["open", "high", "low", "close"])}),
                 NEW_YORK.dt.tz_convert("US/Eastern").astype(str).tolist(), "", id="interactive-brokers"),
    pytest.param("index.csv", BARS.set_index("Date").to_csv(index_label=""), DAYS,
                 notes("read 'Unnamed: 0' as Date"), id="dataframe-to-csv-date-index"),
    pytest.param("databento.csv",
                 table({"ts_event": BARS["Date"].dt.strftime("%Y-%m-%dT%H:%M:%S.000000000Z").tolist(), "rtype": ["35"] * 260,
                        **prices(names=["open", "high", "low", "close"]), "volume": volume(), "symbol": ["ESH4"] * 260}),
                 [f"{d} 00:00:00+00:00" for d in DAYS], notes("read 'ts_event' as Date"), id="databento"),
    pytest.param("dukascopy.csv", table({"Gmt time": BARS["Date"].dt.strftime("%d.%m.%Y %H:%M:%S.000").tolist(),
                                         **prices(), "Volume": volume()}), DAYS,
                 notes("read 'Gmt time' as Date"), id="dukascopy"),
    pytest.param("cme.csv", table({"Trade Date": DAYS, "Open": prices()["Open"], "High": prices()["High"],
                                   "Low": prices()["Low"], "Settle": prices()["Close"]}), DAYS,
                 notes("read 'Trade Date' as Date, 'Settle' as Close"), id="futures-settle"),
    pytest.param("last.csv", table({"DATE": DAYS, **prices(names=["OPEN", "HIGH", "LOW", "LAST"])}), DAYS,
                 notes("read 'LAST' as Close"), id="last-upper-case"),
]


@pytest.mark.parametrize(("name", "contents", "dates", "said"), SOURCES)
def test_sources_read_with_no_options(cli, tmp_path, name, contents, dates, said):
    path = tmp_path / name
    if isinstance(contents, bytes):
        path.write_bytes(contents)
    else:
        path.write_text(contents, encoding="utf-8")
    status, out, err = cli(name)
    assert (status, err) == (0, said)
    check_values(out, dates, WANT_BIG if name == "investing.csv" else WANT)


def yfinance_several() -> str:
    """download(["AAA", "BBB"]).to_csv(): each price column once per ticker."""
    other = make_bars(260, seed=4)
    head = ["Price,Close,Close,High,High,Low,Low,Open,Open", "Ticker,AAA,BBB,AAA,BBB,AAA,BBB,AAA,BBB",
            "Date,,,,,,,,"]
    rows = [
        ",".join([d, *(full(bars[n].iloc[i]) for n in ["Close", "High", "Low", "Open"] for bars in (BARS, other))])
        for i, d in enumerate(DAYS)
    ]
    return "\n".join(head + rows) + "\n"


def test_several_yfinance_tickers_are_one_long_table(cli, tmp_path):
    (tmp_path / "yf.csv").write_text(yfinance_several())
    status, out, err = cli("yf.csv")
    assert (status, err) == (0, notes("column 'Ticker' holds 2 symbols ('AAA', 'BBB'): each is computed on its own "
                                      "(--symbol SYMBOL reads one)"))
    assert out == cli("yf.csv", "--by", "Ticker")[1]
    status, out, err = cli("yf.csv", "--symbol", "AAA", "--plot", "aaa.png")
    assert (status, err) == (0, "")
    check_values(out, DAYS)
    assert (tmp_path / "aaa.png").read_bytes()[:4] == b"\x89PNG"
    status, out, err = cli("yf.csv", "--by", "Ticker")
    assert (status, err) == (0, "")
    long = pd.read_csv(io.BytesIO(out), float_precision="round_trip")
    assert long["Ticker"].tolist() == ["AAA"] * 260 + ["BBB"] * 260
    np.testing.assert_array_equal(long["Technical_Strength"].to_numpy()[:260], WANT["Technical_Strength"].to_numpy())
    status, _, err = cli("yf.csv", "--symbol", "CCC")
    assert "--symbol CCC: column 'Ticker' holds no such symbol ('AAA', 'BBB')" in err


def with_row(text: str, line: int, row: str) -> str:
    lines = text.split("\n")
    lines.insert(line - 1, row)
    return "\n".join(lines)


PLAIN = BARS.to_csv(index=False)


@pytest.mark.parametrize(
    ("contents", "said"),
    [
        (with_row(PLAIN, 50, "2020-02-18,null,null,null,null,null"),
         "skipped 1 row that is not a bar (no prices), the first on line 50: '2020-02-18,null,null,null,null,null'"),
        (with_row(with_row(PLAIN, 50, "2020-02-18,,,,,"), 90, "2020-03-28,0.5 Stock Split"),
         "skipped 2 rows that are not a bar (dividends or splits, no prices), the first on line 50: '2020-02-18,,,,,'"),
        (PLAIN + "\nHighest: 120.5\nLowest: 80.1\n",
         "skipped 2 rows that are not a bar (footer lines), the first on line 263: 'Highest: 120.5'"),
    ],
    ids=["null-holiday", "split-and-empty", "footer"],
)
def test_stray_rows_are_skipped_with_a_note(cli, tmp_path, contents, said):
    (tmp_path / "prices.csv").write_text(contents)
    status, out, err = cli("prices.csv")
    assert (status, err) == (0, notes(said))
    check_values(out, DAYS)


def test_a_row_with_some_prices_missing_stays(cli, tmp_path):
    (tmp_path / "prices.csv").write_text(PLAIN.replace(f",{full(BARS['Close'][9])},", ",,", 1))
    status, out, err = cli("prices.csv")
    assert status == 0 and "1 row has a missing price, the first on line 11 (Close)" in err
    assert len(pd.read_csv(io.BytesIO(out))) == 260


def test_every_bad_value_is_reported_in_one_pass(cli, tmp_path):
    text = with_row(PLAIN, 2, "")  # a blank line: the lines below count it
    lines = text.split("\n")
    for line, column, value in [(12, 4, "n.a."), (40, 4, "x"), (41, 1, "?"), (60, 0, "someday")]:
        fields = lines[line - 1].split(",")
        fields[column] = value
        lines[line - 1] = ",".join(fields)
    (tmp_path / "prices.csv").write_text("\n".join(lines))
    status, _, err = cli("prices.csv")
    assert status == 1
    assert err == (
        "tavrin-strength: error: Open: '?' on line 41 is not a number; Close: 'n.a.' on line 12 is not a number "
        "(1 more: line 40); cannot parse the Date column of prices.csv: 'someday' on line 60 does not match the "
        "format of the first date (%Y-%m-%d); give the format with --date-format\n"
    )




def test_day_or_month_first_by_the_reading_in_even_steps(cli, tmp_path):
    # Monthly bars on the 1st fit both readings: day first steps a month at
    # a time, month first a day and then eleven months.
    months = pd.Series(pd.date_range("2000-01-01", periods=260, freq="MS"))
    (tmp_path / "uk.csv").write_text(table({"Date": months.dt.strftime("%d/%m/%Y").tolist(), **prices()}))
    status, out, err = cli("uk.csv")
    assert (status, err) == (0, notes("the dates fit %d/%m/%Y and %m/%d/%Y: read as %d/%m/%Y, the order in which they "
                                      "step evenly"))
    check_values(out, months.dt.strftime("%Y-%m-%d").tolist())
    # Where both readings step evenly, the user is asked.
    (tmp_path / "two.csv").write_text(table({"Date": ["01/02/2000", "01/03/2000"], **prices(BARS.iloc[:2])}))
    status, _, err = cli("two.csv")
    assert status == 1
    assert err == (
        "tavrin-strength: error: cannot parse the Date column of two.csv: its dates read both month first and day "
        "first ('01/02/2000' on line 2 is 2000-01-02 or 2000-02-01); choose with --date-format %m/%d/%Y or "
        "--date-format %d/%m/%Y\n"
    )
    status, out, err = cli("uk.csv", "--date-format", "%m/%d/%Y", "--sort")
    assert status == 0
    assert pd.read_csv(io.BytesIO(out))["Date"].iloc[1] == "2000-01-02"


def test_headerless_files(cli, tmp_path):
    ninja = "\n".join(
        f"{d:%Y%m%d %H%M%S};{full(o)};{full(h)};{full(lo)};{full(c)};100"
        for d, o, h, lo, c in zip(BARS["Date"], *(BARS[n] for n in PRICES), strict=True)
    )
    (tmp_path / "ninja.txt").write_text(ninja)
    status, out, err = cli("ninja.txt")
    assert (status, err) == (0, notes("ninja.txt has no header row: read its columns as Date, Open, High, Low, Close, Volume"))
    check_values(out, DAYS)
    # --date 0 is the first column, read by its layout or not.
    status, out, err = cli("ninja.txt", "--date", 0, "--close", 3)
    assert status == 0
    assert pd.read_csv(io.BytesIO(out), float_precision="round_trip")["Close"].tolist() == BARS["Low"].tolist()
    # Columns in another order need their positions.
    shuffled = "\n".join(
        f"{c},{o},{h},{lo},{d:%Y-%m-%d}" for d, o, h, lo, c in zip(BARS["Date"], *(BARS[n] for n in PRICES), strict=True)
    )
    (tmp_path / "shuffled.csv").write_text(shuffled)
    status, _, err = cli("shuffled.csv")
    assert status == 1 and err.startswith(
        "tavrin-strength: error: shuffled.csv looks like it has no header row (line 1 is '"
    ) and "pass --no-header and give the columns by position, e.g. --date 0" in err
    status, out, err = cli("shuffled.csv", "--no-header", "--date", 4, "--close", 0, "--open", 1, "--high", 2, "--low", 3)
    assert (status, err) == (0, "")
    check_values(out, DAYS)
    status, _, err = cli("shuffled.csv", "--no-header", "--date", 5)
    assert err == "tavrin-strength: error: --date 5: without a header the columns are numbered 0 to 4\n"


@pytest.mark.parametrize(
    ("contents", "message"),
    [
        # pandas' parser ends a field at a NUL: 1\x0099.5 was read as 1.0.
        (PLAIN.replace(f",{full(BARS['Close'][30])},", f",1\x00{full(BARS['Close'][30])},", 1).encode(),
         "prices.csv has a NUL byte on line 32: a price or date cannot hold one"),
        (PLAIN.encode("utf-16-le"), "prices.csv has a NUL byte on line 1: a price or date cannot hold one; UTF-16 "
                                    "without a byte order mark? use --encoding utf-16-le"),
        (PLAIN.replace(f",{full(BARS['Close'][30])},", ",9" + "x" * 1_000_000 + ",", 1).encode(),
         "Close: '9xxxxxxxxxxxxxxxxxxx'... (1,000,001 characters) on line 32 is not a number"),
    ],
    ids=["nul-in-a-price", "utf-16-without-bom", "long-field"],
)
def test_bad_bytes_are_one_short_line(cli, tmp_path, contents, message):
    (tmp_path / "prices.csv").write_bytes(contents)
    status, out, err = cli("prices.csv")
    assert (status, out) == (1, b"")
    assert err == f"tavrin-strength: error: {message}\n"


def test_encoding_given(cli, tmp_path):
    (tmp_path / "latin.csv").write_bytes(BARS.rename(columns={"Open": "Eröffnung"}).to_csv(index=False).encode("latin-1"))
    status, out, err = cli("latin.csv", "--encoding", "latin-1")
    assert (status, err) == (0, notes("read 'Eröffnung' as Open"))
    check_values(out, DAYS)
    status, _, err = cli("latin.csv", "--encoding", "klingon")
    assert err == "tavrin-strength: error: unknown encoding 'klingon' (e.g. utf-8, utf-16, cp1252, latin-1)\n"


def test_time_zones_kept_or_converted(cli, tmp_path):
    (tmp_path / "berlin.csv").write_text(table({"Date": BERLIN.astype(str).tolist(), **prices()}))
    status, out, err = cli("berlin.csv", "--tz", "Europe/Berlin")
    assert (status, err) == (0, "")
    check_values(out, BERLIN.astype(str).tolist())
    status, out, err = cli("berlin.csv", "--tz", "UTC")
    check_values(out, BERLIN.dt.tz_convert("UTC").astype(str).tolist())
    (tmp_path / "plain.csv").write_text(PLAIN)
    status, out, err = cli("plain.csv", "--tz", "America/New_York")
    check_values(out, BARS["Date"].dt.tz_localize("America/New_York").astype(str).tolist())
    status, _, err = cli("plain.csv", "--tz", "Mars/Olympus")
    assert err.startswith("tavrin-strength: error: --tz: unknown time zone 'Mars/Olympus'")


def test_adjust_keep_and_float_format(cli, tmp_path):
    ratio = np.linspace(0.5, 1.0, 260)
    raw = BARS.assign(**{"Adj Close": BARS["Close"] * ratio})
    raw.to_csv(tmp_path / "yahoo.csv", index=False)
    status, out, err = cli("yahoo.csv", "--adjust", "--keep")
    assert (status, err) == (0, "")
    got = pd.read_csv(io.BytesIO(out), float_precision="round_trip")
    adjusted = BARS.assign(**{n: BARS[n].to_numpy() * (raw["Adj Close"] / BARS["Close"]).to_numpy() for n in ["Open", "High", "Low"]},
                           Close=raw["Adj Close"])
    want = _compute_strength(adjusted, 60)
    assert list(got.columns) == [*want.columns, "Volume", "Adj Close"]
    np.testing.assert_array_equal(got["Technical_Strength"].to_numpy(), want["Technical_Strength"].to_numpy())
    assert got["Volume"].tolist() == BARS["Volume"].tolist()
    status, out, err = cli("yahoo.csv", "--float-format", "%.3f")
    assert out.decode().split("\n")[30] == (
        f"{DAYS[29]},{WANT['Close'][29]:.3f},{WANT['Technical_Strength'][29]:.3f},"
    )
    BARS.to_csv(tmp_path / "plain.csv", index=False)
    status, _, err = cli("plain.csv", "--adjust")
    assert "--adjust needs an adjusted close column (Adj Close, Adj Close**, Adj. Close, Adjusted Close, ...)" in err
    with pytest.raises(SystemExit) as exited:
        cli("plain.csv", "--float-format", "6")
    assert exited.value.code == 2


def test_several_files_in_one_run(cli, tmp_path):
    other = make_bars(230, seed=9)
    BARS.to_csv(tmp_path / "aaa.csv", index=False)
    other.to_csv(tmp_path / "bbb.csv", index=False)
    status, out, err = cli("aaa.csv", "bbb.csv")
    assert (status, err) == (0, notes())
    long = pd.read_csv(io.BytesIO(out), float_precision="round_trip", parse_dates=["Date"])
    assert long["Symbol"].tolist() == ["aaa"] * 260 + ["bbb"] * 230
    pd.testing.assert_frame_equal(long.iloc[260:, 1:].reset_index(drop=True), _compute_strength(other, 60),
                                  check_exact=True)
    (tmp_path / "out").mkdir()
    status, out, err = cli("*.csv", "-o", "out/")  # a glob the shell left quoted
    assert (status, out, err) == (0, b"", "")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["aaa.csv", "bbb.csv"]
    check_values((tmp_path / "out" / "aaa.csv").read_bytes(), DAYS)
    status, _, err = cli("aaa.csv", "bbb.csv", "--plot", "c.png")
    assert err == "tavrin-strength: error: --plot charts one input, but 2 are given\n"
    status, _, err = cli("aaa.csv", "nothing*.csv")
    assert err == "tavrin-strength: error: no file matches nothing*.csv\n"
    (tmp_path / "bad.csv").write_text(PLAIN.replace("2020-02-01", "someday"))
    status, _, err = cli("aaa.csv", "bad.csv", "-o", "out/")
    assert err.startswith("tavrin-strength: error: bad.csv: cannot parse the Date column of bad.csv: 'someday' on line 33")


FLOAT32_NOTE = (
    "the prices are float32: they are computed through vectorbt and pandas_ta, as the native kernels take "
    "float64 only and converting would change the results; a first run compiles their numba kernels, which "
    "takes some seconds")


def test_float32_prices_are_noted_once_naming_their_files(cli, tmp_path):
    pytest.importorskip("pyarrow")
    small = BARS.astype({n: "float32" for n in PRICES})
    small.to_parquet(tmp_path / "a.parquet")
    small.to_parquet(tmp_path / "b.parquet")
    BARS.to_parquet(tmp_path / "c.parquet")
    (tmp_path / "out").mkdir()
    status, _, err = cli("a.parquet", "c.parquet", "b.parquet", "-o", "out/")
    assert (status, err) == (0, notes("a.parquet, b.parquet: " + FLOAT32_NOTE))
    status, _, err = cli("a.parquet")
    assert (status, err) == (0, notes(FLOAT32_NOTE))


def test_a_bad_value_among_grouped_thousands_is_the_one_named(cli, tmp_path):
    # The other fields of the column are read with the thousands the file
    # uses: the message is about line 40 alone, with no hint to pass options
    # that are in effect already.
    text = investing()
    lines = text.split("\n")
    fields = lines[39].split('","')
    fields[1] = "-"
    lines[39] = '","'.join(fields)
    (tmp_path / "investing.csv").write_text("\n".join(lines))
    status, _, err = cli("investing.csv")
    assert status == 1
    assert err.endswith("tavrin-strength: error: Close: '-' on line 40 is not a number\n"), err


def test_an_html_chart_is_an_interactive_page(cli, tmp_path):
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    status, _, err = cli("prices.csv", "-o", "out.csv", "--plot", "chart.html")
    assert (status, err) == (0, "")
    page = (tmp_path / "chart.html").read_text()
    assert page.lstrip().lower().startswith("<html") and "Plotly.newPlot" in page
    assert "prices.csv: close and technical strength" in page


def test_date_0_of_binance_klines_is_the_first_column(cli, tmp_path):
    # The last field of every kline is "0": read as a header, --date 0 once
    # named that column.
    (tmp_path / "klines.csv").write_text(binance_klines())
    status, out, err = cli("klines.csv", "--date", 0)
    assert status == 0, err
    check_values(out, DAYS)
