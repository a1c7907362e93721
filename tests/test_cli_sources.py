"""The command on files in the shapes the usual sources export, with no
options: each gives the native result of the same bars, its own dates, and
exactly the notes that say what was inferred."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest
from conftest import make_bars

from tavrin_strength._cli import main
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
                       "skipped 2 rows that are not a bar (dividends or splits), the first on line 162: "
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
