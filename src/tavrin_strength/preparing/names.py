"""The names price sources give each column, written once.

The Python API and the command look a role up the same way: the role's own
name first (exactly, then ignoring case and surrounding spaces), then the
aliases below in order, so a file with both ``Close`` and ``Last`` uses
``Close``. Adjusted closes are never taken for ``Close`` on their own (they
do not match the highs and lows); ``--adjust`` uses them deliberately.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

# Role -> other names for it, most likely first. Compared casefolded and
# stripped, so ``DATE`` and `` date `` need no entry of their own.
ALIASES: dict[str, tuple[str, ...]] = {
    "Date": (
        "Datetime",  # yfinance intraday
        "Timestamp",  # Alpha Vantage, Parquet exports
        "Time",  # TradingView (Unix seconds)
        "<DATE>",  # MetaTrader, Stooq bulk files
        "Datum",  # German brokers, onvista
        "open_time",  # Binance
        "ts_event",  # Databento
        "Gmt time",  # Dukascopy
        "Local time",  # Dukascopy
        "Trade Date",
        "Day",
        "trade_date",  # tushare
        "Dates",  # Bloomberg
        "<DTYYYYMMDD>",  # MetaStock exports
        "startTime",  # Bybit
        "window_start",  # Polygon flat files (nanoseconds)
        "t",  # Alpaca, Polygon aggregates
        "日期",  # Chinese terminals
        "交易日期",
        "日付",  # Japanese
        "Data",  # Polish (Stooq, bossa), Italian, Portuguese
        "Дата",  # Russian (investing.com, Finam)
        "Fecha",  # Spanish
        "Unnamed: 0",  # DataFrame.to_csv() of a date index without a name
        "index",  # DataFrame.reset_index() of such an index
    ),
    "Open": ("<OPEN>", "Eröffnung", "Eroeffnung", "Erster", "Open Price", "open_price", "o", "PX_OPEN", "openPrice",
             "开盘", "开盘价", "今开", "始値", "Otwarcie", "Ouverture", "Откр.", "Открытие", "Apertura", "Abertura"),
    "High": ("<HIGH>", "Hoch", "High Price", "high_price", "h", "PX_HIGH", "highPrice", "最高", "最高价", "高値",
             "Najwyzszy", "Najwyższy", "Plus haut", "Макс.", "Максимум", "Massimo", "Máximo", "Máx."),
    "Low": ("<LOW>", "Tief", "Low Price", "low_price", "l", "PX_LOW", "lowPrice", "最低", "最低价", "安値", "Najnizszy",
            "Najniższy", "Plus bas", "Мин.", "Минимум", "Minimo", "Mínimo", "Mín."),
    "Close": (
        "Close*",  # Yahoo's web table
        "Price",  # investing.com
        "Last",
        "Settle",  # futures
        "<CLOSE>",
        "Schluss",
        "Schlusskurs",
        "Zuletzt",
        "Close Price",
        "close_price",
        "c",
        "Close/Last",  # Nasdaq.com
        "Latest",  # Barchart
        "PX_LAST",  # Bloomberg
        "closePrice",  # Bybit
        "收盘",  # Chinese terminals
        "收盘价",
        "終値",  # Japanese
        "Zamkniecie",  # Polish
        "Zamknięcie",
        "Clôture",  # French
        "Cloture",
        "Dernier",
        "Цена",  # Russian investing.com: the price is the close
        "Закрытие",
        "Último",  # Spanish, Portuguese investing.com
        "Chiusura",
        "Cierre",
    ),
}

# A time of day kept apart from the date (MetaTrader's <DATE>, <TIME>); used
# only beside a date column, as ``time`` alone is TradingView's timestamp.
TIME_NAMES: tuple[str, ...] = ("Time", "<TIME>", "Uhrzeit", "Zeit", "时间", "時間", "Czas", "Heure", "Время")

# An adjusted close, for --adjust.
ADJUSTED_CLOSE: tuple[str, ...] = (
    "Adj Close",
    "Adj Close**",  # Yahoo's web table
    "Adj. Close",
    "Adjusted Close",
    "adjusted_close",  # Alpha Vantage
    "adjclose",
    "Adj_Close",
)

# Columns that name an instrument: a table with several of their values
# holds several series, which one computation would run together.
SYMBOL_NAMES: tuple[str, ...] = ("Symbol", "Ticker", "<TICKER>")
# Other names of a symbol column, which a file's reader takes when the
# column's values name several instruments (Kaggle's all_stocks_5yr: Name;
# tushare: ts_code). Not taken from a frame passed in: a column of names
# there is as likely the user's own.
FILE_SYMBOL_NAMES: tuple[str, ...] = (
    "Name", "ts_code", "code", "secid", "Instrument", "RIC", "Security", "Contract", "pair", "market", "代码",
    "证券代码", "股票代码", "コード", "銘柄コード",
)
# Volumes, for telling a header row by its names.
VOLUME_NAMES: tuple[str, ...] = (
    "Volume", "Vol", "Vol.", "<VOL>", "<TICKVOL>", "volume", "v", "Volumen", "Wolumen", "Объём", "Объем", "成交量",
    "出来高", "Volume BTC", "Volume USDT", "PX_VOLUME", "Umsatz",
)


def key(name: object) -> str:
    return str(name).strip().casefold()


def known_names() -> frozenset[str]:
    """Every name above, as ``key`` gives it: the words of a header row."""
    names = [*ALIASES, *(n for names in ALIASES.values() for n in names), *TIME_NAMES, *SYMBOL_NAMES,
             *FILE_SYMBOL_NAMES, *VOLUME_NAMES, *ADJUSTED_CLOSE]
    # One-letter names (Alpaca's t, o, h, l, c) would make any row of
    # letters a header.
    return frozenset(key(name) for name in names if len(name) > 1)


def names_for(role: str) -> tuple[str, ...]:
    """The role's own name, then its aliases."""
    return (role, *ALIASES.get(role, ()))


def first_match(columns: Sequence[object], names: Iterable[str]) -> int | None:
    """Position of the first of ``names`` (in their order) among ``columns``,
    compared as ``key`` does; None when none is there. Where two columns
    match one name the first wins: callers that must refuse that check
    ``matches`` themselves."""
    keys = [key(column) for column in columns]
    for name in names:
        wanted = key(name)
        if wanted in keys:
            return keys.index(wanted)
    return None


def matches(columns: Sequence[object], name: str) -> list[int]:
    wanted = key(name)
    return [i for i, column in enumerate(columns) if key(column) == wanted]


def symbol_column(columns: Sequence[object]) -> int | None:
    """Where a table names its instrument, by the names in SYMBOL_NAMES."""
    return first_match(columns, SYMBOL_NAMES)


def alias_table() -> str:
    """The aliases as Markdown rows, for the README."""
    rows = [f"| {role} | {', '.join(f'`{name}`' for name in names)} |" for role, names in ALIASES.items()]
    rows.append(f"| time of day (joined to the date) | {', '.join(f'`{n}`' for n in TIME_NAMES)} |")
    rows.append(f"| symbol | {', '.join(f'`{n}`' for n in SYMBOL_NAMES)} |")
    rows.append(f"| adjusted close (`--adjust`) | {', '.join(f'`{n}`' for n in ADJUSTED_CLOSE)} |")
    return "\n".join(rows)
