"""read_prices and the command over one table of files, each written in the
exact shape a source exports, from seeded random walks: the bars read must
be the bars written (prices to the bit, dates as the file shows them), the
command's output must be compute_strength (or compute_many) of those bars
byte for byte, and read_prices' warnings must be the command's notes. Every
refusal is one line that names the option that reads the file right."""

from __future__ import annotations

import bz2
import gzip
import io
import json
import lzma
import warnings
import zipfile
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
import pytest

import tavrin_strength
from tavrin_strength import TavrinWarning, compute_many, compute_strength, read_prices
from tavrin_strength.command.cli import main

ROWS = 260
PRICES = ["Open", "High", "Low", "Close"]


def walk(seed: int, start: str = "2024-01-02", freq: str = "B", decimals: int = 2, level: float = 100.0,
         rows: int = ROWS) -> pd.DataFrame:
    """Bars of a random walk, prices rounded to ``decimals`` (so that the
    text a source writes is the price itself)."""
    rng = np.random.default_rng(seed)
    close = level + np.cumsum(rng.normal(0.0, level / 100, rows))
    close = np.maximum(close, level / 10)
    spread = np.abs(rng.normal(0.0, level / 120, rows))
    opens = close + rng.normal(0.0, level / 300, rows)
    bars = pd.DataFrame({
        "Date": pd.date_range(start, periods=rows, freq=freq),
        "Open": opens,
        "High": np.maximum(close, opens) + spread,
        "Low": np.minimum(close, opens) - spread,
        "Close": close,
    })
    for name in PRICES:
        bars[name] = bars[name].round(decimals).map(lambda v, d=decimals: float(f"{v:.{d}f}"))
    bars["Volume"] = rng.integers(1_000, 90_000, rows)
    return bars


def rows_of(bars: pd.DataFrame, write: Callable[[Any], list[str]]) -> list[str]:
    return [",".join(write(row)) for row in bars.itertuples(index=False)]


def text(lines: list[str], end: str = "\n") -> str:
    return end.join(lines) + end


def grouped(value: float, decimals: int, point: str, group: str) -> str:
    whole, fraction = f"{value:,.{decimals}f}".split(".")
    return whole.replace(",", group) + point + fraction


def quoted(values: list[str]) -> str:
    return ",".join(f'"{v}"' for v in values)


# --- the sources -------------------------------------------------------------
# Each writer takes bars (and a generator) and gives (file name, contents,
# the bars the file holds, read_prices' keywords); a long file's bars are a
# dict of symbol to bars, in the order its symbols come.


def plain_csv(bars):
    return bars.to_csv(index=False)


def compressed(kind):
    def write(seed):
        bars = walk(seed)
        data = plain_csv(bars).encode()
        if kind == "gzip":
            packed = gzip.compress(data)
        elif kind == "bz2":
            packed = bz2.compress(data)
        elif kind == "xz":
            packed = lzma.compress(data)
        else:
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
                archive.writestr("AAPL.csv", data)
            packed = buffer.getvalue()
        # Named as downloads often are: nothing says it is compressed.
        return "prices.csv", packed, bars, {}
    return write


def cryptodatadownload(seed):
    bars = walk(seed, start="2024-01-01", freq="D", level=40_000)
    unix = (bars["Date"].astype("int64") // 10**6).astype(str)
    lines = ["https://www.CryptoDataDownload.com", "unix,date,symbol,open,high,low,close,Volume BTC,Volume USDT"]
    for u, row in zip(unix, bars.itertuples(index=False), strict=True):
        lines.append(f"{u},{row.Date:%Y-%m-%d %H:%M:%S},BTC/USDT,{row.Open:.2f},{row.High:.2f},{row.Low:.2f},"
                     f"{row.Close:.2f},{row.Volume / 1000},{row.Volume}")
    return "Binance_BTCUSDT_d.csv", text([lines[0], lines[1], *lines[:1:-1]]), bars, {}


def macrotrends(seed):
    bars = walk(seed)
    head = [
        '"Macrotrends Data Download"', '""', '"AAPL - Historical Price and Volume Data"',
        '"Historical prices are adjusted for both splits and dividends"', '""',
        '"Disclaimer and Terms of Use: Historical stock data is provided \'as is\' and solely for informational '
        'purposes, not for trading purposes or advice, and may be delayed."', '', '""',
        "date,open,high,low,close,volume",
    ]
    body = rows_of(bars, lambda r: [f"{r.Date:%Y-%m-%d}", f"{r.Open:.4f}", f"{r.High:.4f}", f"{r.Low:.4f}",
                                    f"{r.Close:.4f}", str(r.Volume)])
    return "MacroTrends_Data_Download_AAPL.csv", text(head + body), bars, {}


def eikon(seed):
    bars = walk(seed)
    head = ["Exported from Refinitiv Eikon", "RIC,VOD.L", "Interval,Daily", "", "Date,Open,High,Low,Close,Volume"]
    body = rows_of(bars, lambda r: [f"{r.Date:%d-%b-%Y}", repr(r.Open), repr(r.High), repr(r.Low), repr(r.Close),
                                    str(r.Volume)])
    return "VOD.L.csv", text(head + body[::-1]), bars, {}


def tdx_gbk(seed):
    """A Chinese terminal export: a title line, 日期/开盘/... tab-separated,
    a source line at the end, in GBK."""
    bars = walk(seed, level=10)
    head = ["600000 浦发银行 日线 前复权", "      日期\t    开盘\t    最高\t    最低\t    收盘\t    成交量\t    成交额"]
    body = [f"{r.Date:%Y/%m/%d}\t{r.Open:.2f}\t{r.High:.2f}\t{r.Low:.2f}\t{r.Close:.2f}\t{r.Volume}\t{r.Volume * 10}.00"
            for r in bars.itertuples(index=False)]
    return "600000.txt", text(head + body + ["数据来源:通达信"], "\r\n").encode("gbk"), bars, {}


def japanese_sjis(seed):
    bars = walk(seed, level=2500, decimals=1)
    head = ["7203 トヨタ自動車（株） 日足", "日付,始値,高値,安値,終値,出来高"]
    body = rows_of(bars, lambda r: [f"{r.Date:%Y/%m/%d}", f"{r.Open:.1f}", f"{r.High:.1f}", f"{r.Low:.1f}",
                                    f"{r.Close:.1f}", str(r.Volume)])
    return "7203.csv", text(head + body, "\r\n").encode("shift_jis"), bars, {}


def investing_russian(seed):
    """investing.com in Russian: comma-separated, quoted "2.640,50"."""
    bars = walk(seed, level=2600)
    lines = [quoted(["Дата", "Цена", "Откр.", "Макс.", "Мин.", "Объём", "Изм. %"])]
    for r in list(bars.itertuples(index=False))[::-1]:
        values = [grouped(v, 2, ",", ".") for v in (r.Close, r.Open, r.High, r.Low)]
        lines.append(quoted([f"{r.Date:%d.%m.%Y}", *values, f"{r.Volume / 1000:.2f}K".replace(".", ","), "0,50%"]))
    return "SBER.csv", text(lines).encode("cp1251"), bars, {}


def stooq_polish(seed):
    bars = walk(seed)
    lines = ["Data,Otwarcie,Najwyzszy,Najnizszy,Zamkniecie,Wolumen",
             *rows_of(bars, lambda r: [f"{r.Date:%Y-%m-%d}", repr(r.Open), repr(r.High), repr(r.Low), repr(r.Close),
                                       str(r.Volume)])]
    return "pkn_d.csv", text(lines), bars, {}


def boursorama_french(seed):
    """French: Ouverture/Plus haut/Plus bas/Clôture, a no-break space between
    thousands, a decimal comma, day-first dates, cp1252."""
    bars = walk(seed, level=7000)
    lines = ["Date;Ouverture;Plus haut;Plus bas;Clôture;Volume"]
    for r in bars.itertuples(index=False):
        values = [grouped(v, 2, ",", "\u00a0") for v in (r.Open, r.High, r.Low, r.Close)]
        lines.append(";".join([f"{r.Date:%d/%m/%Y}", *values, f"{r.Volume:,}".replace(",", "\u00a0")]))
    return "CAC40.csv", text(lines).encode("cp1252"), bars, {}


def nasdaq(seed):
    bars = walk(seed, level=180)
    lines = ["Date,Close/Last,Volume,Open,High,Low"]
    for r in list(bars.itertuples(index=False))[::-1]:
        lines.append(f"{r.Date:%m/%d/%Y},${r.Close:.2f},{r.Volume},${r.Open:.2f},${r.High:.2f},${r.Low:.2f}")
    return "HistoricalData_1704240000000.csv", text(lines), bars, {}


def barchart(seed):
    bars = walk(seed)
    lines = ["Time,Open,High,Low,Latest,Change,%Change,Volume"]
    for r in list(bars.itertuples(index=False))[::-1]:
        lines.append(f"{r.Date:%m/%d/%Y},{r.Open:.2f},{r.High:.2f},{r.Low:.2f},{r.Close:.2f},+0.50,+0.40%,{r.Volume}")
    lines.append('"Downloaded from Barchart.com as of 01-04-2027 06:00pm CST"')
    return "aapl_price-history-01-04-2027.csv", text(lines), bars, {}


def bloomberg(seed):
    """Bloomberg's BDH export: PX_ fields, "#N/A N/A" on holidays."""
    bars = walk(seed)
    holidays = pd.date_range(bars["Date"].iloc[0], bars["Date"].iloc[-1], freq="B").difference(bars["Date"])
    rng = np.random.default_rng(seed)
    drop = np.sort(rng.choice(np.arange(5, ROWS - 5), 6, replace=False))
    kept = bars.drop(index=drop).reset_index(drop=True)
    lines = ["AAPL US Equity", "Dates,PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME"]
    missing = set(bars["Date"].iloc[drop])
    for date in sorted(set(bars["Date"]) | set(holidays)):
        if date in missing:
            lines.append(f"{date:%m/%d/%Y},#N/A N/A,#N/A N/A,#N/A N/A,#N/A N/A,#N/A N/A")
        else:
            r = next(bars[bars["Date"] == date].itertuples(index=False))
            lines.append(f"{date:%m/%d/%Y},{r.Open!r},{r.High!r},{r.Low!r},{r.Close!r},{r.Volume}")
    return "AAPL.csv", text(lines), kept, {}


def metastock(seed):
    bars = walk(seed)
    lines = ["<TICKER>,<PER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>,<OPENINT>"]
    lines += rows_of(bars, lambda r: ["AAPL", "D", f"{r.Date:%Y%m%d}", "000000", repr(r.Open), repr(r.High),
                                      repr(r.Low), repr(r.Close), str(r.Volume), "0"])
    return "AAPL.txt", text(lines), bars, {}


def bybit(seed):
    bars = walk(seed, freq="D", level=60_000)
    lines = ["startTime,openPrice,highPrice,lowPrice,closePrice,volume"]
    for r in list(bars.itertuples(index=False))[::-1]:
        lines.append(f"{r.Date.value // 10**6},{r.Open:.2f},{r.High:.2f},{r.Low:.2f},{r.Close:.2f},{r.Volume / 100}")
    return "BTCUSDT_D.csv", text(lines), bars, {}


def tushare(seed):
    """pro.daily(...).to_csv(): an unnamed index, ts_code, trade_date
    as yyyymmdd, newest first."""
    bars = walk(seed, level=10)
    lines = [",ts_code,trade_date,open,high,low,close,pre_close,change,pct_chg,vol,amount"]
    for i, r in enumerate(list(bars.itertuples(index=False))[::-1]):
        lines.append(f"{i},600000.SH,{r.Date:%Y%m%d},{r.Open:.2f},{r.High:.2f},{r.Low:.2f},{r.Close:.2f},"
                     f"{r.Close:.2f},0.0,0.0,{r.Volume}.0,{r.Volume * 10}.0")
    return "600000.SH.csv", text(lines), bars, {}


def finam(seed):
    """Finam: <DATE> as yymmdd and <TIME> as hhmmss, days from 2026 on so
    that the dates also read as ddmmyy."""
    bars = walk(seed, start="2026-08-03")
    lines = ["<TICKER>,<PER>,<DATE>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>"]
    lines += rows_of(bars, lambda r: ["SBER", "D", f"{r.Date:%y%m%d}", "000000", repr(r.Open), repr(r.High),
                                      repr(r.Low), repr(r.Close), str(r.Volume)])
    return "SBER_260803_270727.csv", text(lines), bars, {}


def finam_format_given(seed):
    name, contents, bars, _ = finam(seed)
    return name, contents, bars, {"date_format": "%y%m%d %H%M%S"}


def yahoo_pasted(seed):
    """Yahoo's history table pasted as text: tabs, "Jan 2, 2024", 6,961.37."""
    bars = walk(seed, level=6000)
    lines = ["Date\tOpen\tHigh\tLow\tClose*\tAdj Close**\tVolume"]
    for r in list(bars.itertuples(index=False))[::-1]:
        values = [f"{v:,.2f}" for v in (r.Open, r.High, r.Low, r.Close, r.Close)]
        lines.append("\t".join([f"{r.Date:%b} {r.Date.day}, {r.Date.year}", *values, f"{r.Volume:,}"]))
    return "yahoo.txt", text(lines), bars, {}


def dukascopy(seed):
    """Local time with GMT+hhmm, hourly, through the end of summer time:
    the wall times as written, without a zone."""
    bars = walk(seed, start="2026-10-20 00:00", freq="h")
    zone = bars["Date"].dt.tz_localize("Europe/Berlin", nonexistent="shift_forward", ambiguous=False)
    offsets = zone.map(lambda t: t.strftime("%z"))
    lines = ["Local time,Open,High,Low,Close,Volume"]
    for r, offset in zip(bars.itertuples(index=False), offsets, strict=True):
        lines.append(f"{r.Date:%d.%m.%Y %H:%M:%S}.000 GMT{offset},{r.Open!r},{r.High!r},{r.Low!r},{r.Close!r},"
                     f"{r.Volume}.0")
    return "EURUSD_Candlestick_1_Hour_BID.csv", text(lines), bars, {}


def dukascopy_early_october(seed):
    """Days 1 to 11 only: day first and month first both fit; the hours
    step evenly one way only."""
    bars = walk(seed, start="2026-10-01 00:00", freq="h")
    lines = ["Local time,Open,High,Low,Close,Volume"]
    for r in bars.itertuples(index=False):
        lines.append(f"{r.Date:%d.%m.%Y %H:%M:%S}.000 GMT+0200,{r.Open!r},{r.High!r},{r.Low!r},{r.Close!r},0.0")
    zoned = bars.assign(Date=bars["Date"].dt.tz_localize("UTC+02:00"))
    return "EURUSD_October.csv", text(lines), zoned, {}


def binance_2025(seed):
    """Spot klines since 2025: no header, open and close times in microseconds."""
    bars = walk(seed, start="2025-01-01", freq="D", level=90_000)
    lines = []
    for r in bars.itertuples(index=False):
        us = r.Date.value // 1000
        lines.append(f"{us},{r.Open:.8f},{r.High:.8f},{r.Low:.8f},{r.Close:.8f},{r.Volume}.00000000,"
                     f"{us + 86_399_999_999},1000.0,42,6.0,500.0,0")
    return "BTCUSDT-1d-2025-01.csv", text(lines), bars, {}


def monthly(order):
    def write(seed):
        bars = walk(seed, start="2000-01-01", freq="MS")
        if order == "us":
            dates = [f"{d.month}/{d.day}/{d.year}" for d in bars["Date"]]
        else:
            dates = [f"{d:%d/%m/%Y}" for d in bars["Date"]]
        lines = ["Date,Open,High,Low,Close", *(f"{d},{r.Open!r},{r.High!r},{r.Low!r},{r.Close!r}"
                                              for d, r in zip(dates, bars.itertuples(index=False), strict=True))]
        return f"monthly_{order}.csv", text(lines), bars, {}
    return write


def lean_scaled(seed):
    """QuantConnect LEAN's daily equity bars, read with the scale they are
    documented in."""
    bars = walk(seed)
    lines = [f"{r.Date:%Y%m%d} 00:00,{round(r.Open * 10000)},{round(r.High * 10000)},{round(r.Low * 10000)},"
             f"{round(r.Close * 10000)},{r.Volume}" for r in bars.itertuples(index=False)]
    scaled = bars.assign(**{n: (bars[n] * 10000).round().to_numpy() / 10000 for n in PRICES})
    return "aapl.csv", text(lines), scaled, {"price_scale": 10000}


def coinbase_json(seed):
    bars = walk(seed, start="2024-01-01", freq="D", level=42_000)
    candles = [[r.Date.value // 10**9, r.Low, r.High, r.Open, r.Close, r.Volume / 7]
               for r in list(bars.itertuples(index=False))[::-1]]
    return "candles.json", json.dumps(candles), bars, {}


def alpaca_json(seed):
    bars = walk(seed)
    records = [{"t": f"{r.Date:%Y-%m-%d}T05:00:00Z", "o": r.Open, "h": r.High, "l": r.Low, "c": r.Close,
                "v": int(r.Volume), "n": 100, "vw": r.Close} for r in bars.itertuples(index=False)]
    zoned = bars.assign(Date=(bars["Date"] + pd.Timedelta(hours=5)).dt.tz_localize("UTC"))
    return "bars.json", json.dumps({"bars": records, "symbol": "AAPL", "next_page_token": None}), zoned, {}


def polygon_aggregates_json(seed):
    bars = walk(seed)
    results = [{"v": float(r.Volume), "vw": r.Close, "o": r.Open, "c": r.Close, "h": r.High, "l": r.Low,
                "t": r.Date.value // 10**6, "n": 10} for r in bars.itertuples(index=False)]
    document = {"ticker": "AAPL", "queryCount": ROWS, "resultsCount": ROWS, "adjusted": True, "results": results,
                "status": "OK", "request_id": "6a7e466379af0a71039d60cc78e72282"}
    return "aggs.json", json.dumps(document, indent=2), bars, {}


def alpha_vantage_json(seed):
    bars = walk(seed)
    series = {f"{r.Date:%Y-%m-%d}": {"1. open": f"{r.Open:.4f}", "2. high": f"{r.High:.4f}", "3. low": f"{r.Low:.4f}",
                                     "4. close": f"{r.Close:.4f}", "5. volume": str(r.Volume)}
              for r in list(bars.itertuples(index=False))[::-1]}
    document = {"Meta Data": {"1. Information": "Daily Prices", "2. Symbol": "IBM"}, "Time Series (Daily)": series}
    return "query.json", json.dumps(document), bars, {}


def binance_json(seed):
    bars = walk(seed, freq="D", level=60_000)
    klines = [[r.Date.value // 10**6, f"{r.Open:.8f}", f"{r.High:.8f}", f"{r.Low:.8f}", f"{r.Close:.8f}",
               f"{r.Volume:.8f}", r.Date.value // 10**6 + 86_399_999, "1.0", 10, "0.5", "0.5", "0"]
              for r in bars.itertuples(index=False)]
    return "klines.json", json.dumps(klines), bars, {}


def two_digit_years(order):
    def write(seed):
        bars = walk(seed, start="2024-03-01")
        layout = "%d.%m.%y" if order == "day" else "%m/%d/%y"
        lines = ["Date;Open;High;Low;Close", *(f"{r.Date.strftime(layout)};{r.Open!r};{r.High!r};{r.Low!r};{r.Close!r}"
                                              for r in bars.itertuples(index=False))]
        return f"two_digit_{order}.csv", text(lines), bars, {}
    return write


# --- long files --------------------------------------------------------------


def symbols(seed, count=3, **kwargs):
    return {name: walk(seed * 10 + i, **kwargs) for i, name in enumerate(["AAPL", "MSFT", "NVDA"][:count])}


def kaggle_all_stocks(seed):
    """Kaggle's all_stocks_5yr.csv: the symbol column is Name."""
    each = symbols(seed)
    lines = ["date,open,high,low,close,volume,Name"]
    for name, bars in each.items():
        lines += rows_of(bars, lambda r, n=name: [f"{r.Date:%Y-%m-%d}", repr(r.Open), repr(r.High), repr(r.Low),
                                                 repr(r.Close), str(r.Volume), n])
    return "all_stocks_5yr.csv", text(lines), each, {}


def by_day(each, line):
    """A long file's lines interleaved as a day's export writes them: every
    symbol's bar of one day, then the next day's."""
    rows = {name: list(bars.itertuples(index=False)) for name, bars in each.items()}
    return [line(name, rows[name][day]) for day in range(ROWS) for name in each]


def polygon_flat(seed):
    """Polygon's flat files: ticker, window_start in nanoseconds, by day."""
    each = symbols(seed)
    lines = ["ticker,volume,open,close,high,low,window_start,transactions", *by_day(
        each, lambda name, r: f"{name},{r.Volume},{r.Open!r},{r.Close!r},{r.High!r},{r.Low!r},{r.Date.value},100")]
    return "2024-01-02.csv", text(lines), each, {}


def by_values(seed):
    """A long file whose symbol column has a name no list holds."""
    each = symbols(seed)
    lines = ["Date,Open,High,Low,Close,Volume,Asset", *by_day(
        each, lambda name, r: f"{r.Date:%Y-%m-%d},{r.Open!r},{r.High!r},{r.Low!r},{r.Close!r},{r.Volume},{name}")]
    return "universe.csv", text(lines), each, {}


def alpaca_several(seed):
    each = symbols(seed, count=2)
    document = {"bars": {name: [{"t": f"{r.Date:%Y-%m-%d}", "o": r.Open, "h": r.High, "l": r.Low, "c": r.Close,
                                 "v": int(r.Volume)} for r in bars.itertuples(index=False)]
                         for name, bars in each.items()}, "next_page_token": None}
    return "multi.json", json.dumps(document), each, {}


SOURCES = [
    pytest.param(compressed("gzip"), id="gzip"),
    pytest.param(compressed("bz2"), id="bzip2"),
    pytest.param(compressed("xz"), id="xz"),
    pytest.param(compressed("zip"), id="zip-of-one-file"),
    pytest.param(cryptodatadownload, id="cryptodatadownload-url-line"),
    pytest.param(macrotrends, id="macrotrends-disclaimer"),
    pytest.param(eikon, id="refinitiv-eikon-metadata"),
    pytest.param(tdx_gbk, id="chinese-terminal-gbk"),
    pytest.param(japanese_sjis, id="japanese-shift-jis"),
    pytest.param(investing_russian, id="investing-russian-cp1251"),
    pytest.param(stooq_polish, id="stooq-polish"),
    pytest.param(boursorama_french, id="french-no-break-space"),
    pytest.param(nasdaq, id="nasdaq-close-last-dollars"),
    pytest.param(barchart, id="barchart-latest"),
    pytest.param(bloomberg, id="bloomberg-na-holidays"),
    pytest.param(metastock, id="metastock"),
    pytest.param(bybit, id="bybit"),
    pytest.param(tushare, id="tushare-unnamed-index"),
    pytest.param(finam, id="finam-yymmdd"),
    pytest.param(finam_format_given, id="finam-date-format-given"),
    pytest.param(yahoo_pasted, id="yahoo-pasted-tabs-thousands"),
    pytest.param(dukascopy, id="dukascopy-gmt-offsets"),
    pytest.param(dukascopy_early_october, id="dukascopy-days-1-to-11"),
    pytest.param(binance_2025, id="binance-klines-microseconds"),
    pytest.param(monthly("us"), id="monthly-month-first"),
    pytest.param(monthly("uk"), id="monthly-day-first"),
    pytest.param(lean_scaled, id="quantconnect-lean-scaled"),
    pytest.param(coinbase_json, id="coinbase-candles-json"),
    pytest.param(alpaca_json, id="alpaca-bars-json"),
    pytest.param(polygon_aggregates_json, id="polygon-aggregates-json"),
    pytest.param(alpha_vantage_json, id="alpha-vantage-json"),
    pytest.param(binance_json, id="binance-klines-json"),
    pytest.param(two_digit_years("day"), id="two-digit-years-day-first"),
    pytest.param(two_digit_years("month"), id="two-digit-years-month-first"),
    pytest.param(kaggle_all_stocks, id="kaggle-long-name"),
    pytest.param(polygon_flat, id="polygon-flat-long-nanoseconds"),
    pytest.param(by_values, id="long-by-values"),
    pytest.param(alpaca_several, id="alpaca-several-symbols-json"),
]
# Two sets of walks: a rule that fits one by chance fails the other.
SEEDS = [3, 8]


def command(tmp_path, monkeypatch, capsysbinary, name, contents, keywords):
    path = tmp_path / name
    path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
    monkeypatch.chdir(tmp_path)
    args = [name]
    for key, value in keywords.items():
        args += [f"--{key.replace('_', '-')}", str(value)]
    status = main(args)
    out, err = capsysbinary.readouterr()
    return status, out, err.decode()


def read_with_warnings(source, **keywords):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bars = read_prices(source, **keywords)
    # Every note is the reader's own: a library's warning on the way is a fault (an error under -W error).
    assert [(w.category, str(w.message)) for w in caught if not issubclass(w.category, TavrinWarning)] == []
    return bars, [str(w.message) for w in caught]


def as_command(note: str) -> str:
    """A note of read_prices as the command words it."""
    for python, flag in (("encoding= chooses", "--encoding chooses"), ("; tz=ZONE", "; --tz ZONE"),
                         ("(symbol=SYMBOL", "(--symbol SYMBOL")):
        note = note.replace(python, flag)
    return note


def same_bars(got: pd.DataFrame, want: pd.DataFrame) -> None:
    assert list(got.columns[-5:]) == ["Date", *PRICES]
    assert got["Date"].tolist() == want["Date"].tolist()
    assert str(got["Date"].dtype) == str(want["Date"].dtype)
    for name in PRICES:
        a, b = got[name].to_numpy(), want[name].to_numpy(dtype="float64")
        assert a.dtype == np.float64 and (a.view("i8") == b.view("i8")).all(), name


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("write", SOURCES)
def test_every_source_reads_right_with_no_options(tmp_path, monkeypatch, capsysbinary, write, seed):
    name, contents, want, keywords = write(seed)
    data = contents if isinstance(contents, bytes) else contents.encode()
    status, out, err = command(tmp_path, monkeypatch, capsysbinary, name, data, keywords)
    assert status == 0, err
    # The name of the file plays no part: its bytes give the same bars.
    got, said = read_with_warnings(name, **keywords)
    pd.testing.assert_frame_equal(read_prices(io.BytesIO(data), **keywords), got)
    # The command's notes are read_prices' warnings.
    assert err == "".join(f"tavrin-strength: note: {as_command(line)}\n" for line in said)
    if isinstance(want, dict):
        symbol = got.attrs["symbol_column"]
        assert got[symbol].unique().tolist() == list(want)
        for key, bars in want.items():
            same_bars(got[got[symbol] == key].reset_index(drop=True), bars)
        expected = compute_many({key: bars[["Date", *PRICES]] for key, bars in want.items()}, as_frame=True,
                                symbol_column=symbol, workers=1)
        assert out == expected.to_csv(index=False).encode()
        assert out == compute_many(got, as_frame=True, workers=1).to_csv(index=False).encode()
    else:
        same_bars(got, want)
        expected = compute_strength(want[["Date", *PRICES]])
        assert out == expected.to_csv(index=False).encode()
        assert out == compute_strength(got).to_csv(index=False).encode()


def lean(seed):
    bars = walk(seed)
    return text([f"{r.Date:%Y%m%d} 00:00,{round(r.Open * 10000)},{round(r.High * 10000)},{round(r.Low * 10000)},"
                 f"{round(r.Close * 10000)},{r.Volume}" for r in bars.itertuples(index=False)]).encode()


def two_files_zip(seed):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("a.csv", plain_csv(walk(seed)))
        archive.writestr("b.csv", plain_csv(walk(seed + 1)))
    return buffer.getvalue()


def workbook(seed):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("xl/workbook.xml", "<workbook/>")
    return buffer.getvalue()


def flat_arrays(seed):
    # Every price of a bar the same: no order of the four can be told.
    return json.dumps([[1704153600 + 86400 * i, 5.0, 5.0, 5.0, 5.0, 1.0] for i in range(ROWS)]).encode()


def even_both_ways(seed):
    return b"Date,Open,High,Low,Close\n01/02/2000,1,2,0.5,1.5\n01/03/2000,1,2,0.5,1.5\n"


def comma_either_way(seed):
    # Quoted "1,085": three decimals or a whole number, and nothing tells.
    rng = np.random.default_rng(seed)
    rows = [f'"2024-01-{day:02d}","1,{rng.integers(100, 999)}","1,{rng.integers(100, 999)}","1,{rng.integers(100, 999)}",'
            f'"1,{rng.integers(100, 999)}"' for day in range(1, 29)]
    return text(['"Date","Open","High","Low","Close"', *rows]).encode()


def two_series(interleaved):
    """Two series under a column of amounts, not names: no symbol column can
    be told, and one computation would run them together."""
    def write(seed):
        pairs = [(day, lot) for day in range(1, 29) for lot in ("100", "1000")]
        if not interleaved:
            pairs.sort(key=lambda pair: pair[1])
        return text(["Date,Open,High,Low,Close,Lot", *(f"2024-02-{day:02d},1,2,0.5,1.5,{lot}" for day, lot in pairs)]).encode()
    return write


# (contents, the command's one line, read_prices' message)
REFUSALS = [
    pytest.param(comma_either_way, "the numbers of prices.csv ('1,", "pass decimal=',' or thousands=','",
                 id="comma-either-way"),
    pytest.param(two_series(False), "the dates go back and repeat (2024-02-01 on line 30 after 2024-02-28), as in a "
                 "long file of several symbols: name its symbol column with --by COLUMN; if it is one series out of "
                 "order, --sort sorts it", "name its symbol column with by=COLUMN; if it is one series out of order, "
                 "sort=True sorts it", id="dates-back-and-repeated"),
    pytest.param(two_series(True), "most dates appear more than once (2024-02-01 again on line 3), as in a long "
                 "file of several symbols: name its symbol column with --by COLUMN",
                 "name its symbol column with by=COLUMN", id="dates-repeated-interleaved"),
    pytest.param(lean,
                 "prices.csv is laid out as QuantConnect LEAN's bars (no header, dates as 20240102 00:00, "
                 "whole-number prices), which write equity prices in units of 1/10,000 without saying so: pass "
                 "--price-scale 10000 for those, or --price-scale 1 to read the prices as written",
                 "price_scale=10000 for those, or price_scale=1 to read the prices as written", id="lean-scale"),
    pytest.param(lambda seed: b"\x28\xb5\x2f\xfd" + bytes(40), "prices.csv is zstd-compressed: decompress it first "
                 "(zstd -d)", "is zstd-compressed", id="zstd"),
    pytest.param(two_files_zip, "prices.csv is a zip archive of 2 files (a.csv, b.csv): extract the one to read",
                 "is a zip archive of 2 files", id="zip-of-two-files"),
    pytest.param(workbook, "prices.csv is an Excel workbook: save the sheet as CSV", "is an Excel workbook",
                 id="excel-workbook"),
    pytest.param(flat_arrays, "prices.csv holds arrays of bars whose prices fit more than one usual order",
                 "fit more than one usual order", id="json-arrays-of-no-order"),
    pytest.param(even_both_ways, "cannot parse the Date column of prices.csv: its dates read both month first and "
                 "day first ('01/02/2000' on line 2 is 2000-01-02 or 2000-02-01); choose with --date-format "
                 "%m/%d/%Y or --date-format %d/%m/%Y",
                 "choose with date_format='%m/%d/%Y' or date_format='%d/%m/%Y'", id="dates-even-both-ways"),
]


@pytest.mark.parametrize(("contents", "line", "python"), REFUSALS)
def test_what_no_reader_could_know_is_one_line_naming_the_option(tmp_path, monkeypatch, capsysbinary, contents,
                                                                line, python):
    data = contents(5)
    status, out, err = command(tmp_path, monkeypatch, capsysbinary, "prices.csv", data, {})
    assert (status, out) == (1, b"")
    # The error is the last line, and one line (a note on what was seen may
    # come before it).
    *before, last = err.splitlines()
    assert last.startswith(f"tavrin-strength: error: {line}"), err
    assert all(earlier.startswith("tavrin-strength: note: ") for earlier in before)
    with pytest.raises(ValueError) as raised:
        read_prices(data)
    assert python in str(raised.value) and "\n" not in str(raised.value)
    assert "--" not in str(raised.value)


def test_the_options_the_old_hints_named_read_the_same_bars():
    # investing.com in Russian was once told to pass these, then refused.
    _, contents, want, _ = investing_russian(2)
    same_bars(read_prices(contents, thousands=".", decimal=","), want)
    _, contents, want, _ = yahoo_pasted(2)
    same_bars(read_prices(contents.encode(), sep="\t", thousands=","), want)


def test_a_long_file_is_each_symbol_computed_and_compute_strength_refuses_it():
    name, contents, want, _ = kaggle_all_stocks(1)
    bars = read_prices(contents.encode())
    with pytest.raises(ValueError, match="column 'Name' holds 3 symbols .* use compute_many"):
        compute_strength(bars)
    one = read_prices(contents.encode(), symbol="MSFT")
    same_bars(one, want["MSFT"])
    assert compute_strength(one).equals(compute_strength(want["MSFT"][["Date", *PRICES]]))


def test_keep_gives_each_column_its_type_in_parquet(tmp_path, monkeypatch, capsysbinary):
    pytest.importorskip("pyarrow")
    bars = walk(2)
    frame = bars.assign(Volume=bars["Volume"], Code=["0700"] * ROWS, Turnover=bars["Close"] * 3)
    (tmp_path / "prices.csv").write_text(frame.to_csv(index=False))
    monkeypatch.chdir(tmp_path)
    assert main(["prices.csv", "--keep", "-o", "out.parquet"]) == 0, capsysbinary.readouterr()
    got = pd.read_parquet(tmp_path / "out.parquet")
    assert got["Volume"].dtype == np.int64 and got["Volume"].tolist() == bars["Volume"].tolist()
    assert got["Turnover"].dtype == np.float64
    assert got["Code"].tolist() == ["0700"] * ROWS  # a code with its zero stays text
    kept = read_prices(tmp_path / "prices.csv", keep=True)
    assert list(kept.columns) == ["Date", *PRICES, "Volume", "Code", "Turnover"]
    assert kept["Volume"].dtype == np.int64


def test_notes_of_several_files_name_their_file(tmp_path, monkeypatch, capsysbinary):
    (tmp_path / "one.csv").write_text(plain_csv(walk(1)).replace("Close", "Last"))
    (tmp_path / "two.csv").write_text(plain_csv(walk(2)).replace("Date", "timestamp"))
    monkeypatch.chdir(tmp_path)
    assert main(["one.csv", "two.csv"]) == 0
    err = capsysbinary.readouterr().err.decode()
    assert err == ("tavrin-strength: note: one.csv: read 'Last' as Close\n"
                   "tavrin-strength: note: two.csv: read 'timestamp' as Date\n")


def test_sources_and_buffers_of_every_kind():
    contents = plain_csv(walk(4))
    want = read_prices(contents.encode())
    for source in (io.BytesIO(contents.encode()), io.StringIO(contents), bytearray(contents.encode()),
                   memoryview(contents.encode())):
        pd.testing.assert_frame_equal(read_prices(source), want)
    with pytest.raises(TypeError, match="unexpected keyword argument 'seperator'"):
        read_prices(contents.encode(), seperator=";")
    with pytest.raises(TypeError, match="expected a path, a buffer or bytes, not int"):
        read_prices(3)
    # A role chosen by a keyword, as --close chooses it on the command line.
    chosen = read_prices(contents.encode(), close="Open")
    assert chosen["Close"].equals(want["Open"])


@pytest.mark.parametrize("kind", ["polars", "pyarrow"])
def test_polars_and_pyarrow_tables_come_back_in_their_type(kind):
    bars = walk(6)[["Date", *PRICES]]
    want = compute_strength(bars)
    many_want = compute_many({"A": bars, "B": walk(7)[["Date", *PRICES]]}, workers=1)
    if kind == "polars":
        pl = pytest.importorskip("polars")
        table, other = pl.from_pandas(bars), pl.from_pandas(walk(7)[["Date", *PRICES]])
        got = compute_strength(table)
        assert isinstance(got, pl.DataFrame)
        back = got.to_pandas()
        many = compute_many({"A": table, "B": other}, workers=1)
        assert all(isinstance(v, pl.DataFrame) for v in many.values())
        long = compute_many(pl.concat([table.with_columns(pl.lit("A").alias("Symbol")),
                                       other.with_columns(pl.lit("B").alias("Symbol"))]), as_frame=True, workers=1)
        assert isinstance(long, pl.DataFrame) and long.height == 2 * ROWS
    else:
        pa = pytest.importorskip("pyarrow")
        table, other = pa.Table.from_pandas(bars), pa.Table.from_pandas(walk(7)[["Date", *PRICES]])
        got = compute_strength(table)
        assert isinstance(got, pa.Table)
        back = got.to_pandas()
        many = compute_many({"A": table, "B": other}, workers=1)
        assert all(isinstance(v, pa.Table) for v in many.values())
    for name in ["Close", "Technical_Strength", "Technical_Strength_Signal"]:
        np.testing.assert_array_equal(back[name].to_numpy(), want[name].to_numpy(), err_msg=name)
        np.testing.assert_array_equal(many["B"][name].to_numpy(), many_want["B"][name].to_numpy(), err_msg=name)
    assert back["Date"].tolist() == want["Date"].tolist()


def test_read_prices_is_public_and_typed():
    assert "read_prices" in tavrin_strength.__all__
    assert read_prices.__annotations__["return"] == "pd.DataFrame"
