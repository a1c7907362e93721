"""JSON price documents as a table of text fields.

The bars are the document's largest array of records (``[{"t": ..., "o":
...}]``, as Alpaca, Polygon, Bybit and most REST APIs write them) or of
arrays (``[[time, low, high, open, close, volume]]``, Coinbase's candles),
found at the top or under a key (``{"bars": [...]}``, ``{"data": {"list":
[...]}}``); a mapping of symbol to such an array gives a long table with a
Symbol column, a mapping of date to record (Alpha Vantage's time series) a
Date column. Numbers keep the text JSON wrote them in, so that they are
read once, by the same parser as a CSV's fields.

Arrays without names are laid out by their values: the one order of the
usual layouts in which every bar's low is the least of its prices and its
high the greatest.
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable
from typing import Any

from tavrin_strength._common import UserError

# Array layouts after the time: the sources that write each.
LAYOUTS: tuple[tuple[tuple[str, ...], str], ...] = (
    (("Open", "High", "Low", "Close"), "open, high, low, close (Binance, Kraken, OKX)"),
    (("Low", "High", "Open", "Close"), "low, high, open, close (Coinbase)"),
    (("Open", "Close", "High", "Low"), "open, close, high, low (Bitfinex)"),
)
# A key holding a record's fields under a number: Alpha Vantage's "1. open".
_NUMBERED = re.compile(r"^\d+\.\s*")


def looks_like_json(text: str) -> bool:
    start = text.lstrip("\ufeff \t\r\n")[:1]
    return start in ("[", "{")


def table(text: str, name: str, note: Callable[[str], None]) -> tuple[list[str], list[list[Any]]]:
    """Column names and rows of text (None where a record has no value)."""
    try:
        document = json.loads(text, parse_float=str, parse_int=str, parse_constant=str)
    except (json.JSONDecodeError, RecursionError) as error:
        raise UserError(f"cannot parse {name} as JSON: {error}") from error
    found = _bars(document, name)
    if found is None:
        raise UserError(f"{name} is JSON without an array of bars (records with a time and prices, or arrays of them)")
    kind, payload = found
    if kind == "symbols":
        names: list[str] = ["Symbol"]
        rows: list[list[Any]] = []
        for symbol, bars in payload.items():
            inner, part = _rows(bars, name, note)
            for column in inner:
                if column not in names:
                    names.append(column)
            rows.extend([symbol, *(row.get(c) for c in names[1:])] for row in part)
        return names, rows
    if kind == "dated":
        names = ["Date"]
        records = []
        for date, record in payload.items():
            entry = {"Date": date, **{_NUMBERED.sub("", str(key)): value for key, value in record.items()}}
            records.append(entry)
            for column in entry:
                if column not in names:
                    names.append(column)
        return names, [[_text(entry.get(c)) for c in names] for entry in records]
    inner, part = _rows(payload, name, note)
    return inner, [[row.get(c) for c in inner] for row in part]


def _text(value: Any) -> Any:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return str(value).lower()
    return json.dumps(value)


def _rows(bars: list[Any], name: str, note: Callable[[str], None]) -> tuple[list[str], list[dict[str, Any]]]:
    if all(isinstance(bar, dict) for bar in bars):
        names: list[str] = []
        for bar in bars:
            for key in bar:
                if key not in names:
                    names.append(key)
        return names, [{key: _text(value) for key, value in bar.items()} for bar in bars]
    arrays = [[_text(value) for value in bar] for bar in bars]
    names = _layout(arrays, name, note)
    return names, [dict(zip(names, array, strict=False)) for array in arrays]


def _bars(document: Any, name: str, depth: int = 0) -> tuple[str, Any] | None:
    """The largest array of bars in the document, or a mapping of them."""
    if isinstance(document, list):
        if document and all(isinstance(bar, dict) for bar in document):
            return "records", document
        if document and all(isinstance(bar, list) and len(bar) >= 5 for bar in document):
            return "arrays", document
        return None
    if not isinstance(document, dict) or depth > 4 or not document:
        return None
    values = list(document.values())
    if len(values) >= 2 and all(isinstance(v, dict) and v and all(not isinstance(x, (dict, list)) for x in v.values())
                                for v in values) and all(_date_key(k) for k in document):
        return "dated", document
    if len(values) >= 1 and all(_bars(v, name, 5) is not None for v in values) and all(isinstance(v, list) for v in values) \
            and len(values) > 1:
        return "symbols", document
    best: tuple[int, tuple[str, Any]] | None = None
    for value in values:
        found = _bars(value, name, depth + 1)
        if found is not None:
            size = len(found[1])
            if best is None or size > best[0]:
                best = (size, found)
    return None if best is None else best[1]


def _date_key(key: str) -> bool:
    return re.match(r"\d{4}-\d{2}-\d{2}", key) is not None or key.isdigit()


def _layout(arrays: list[list[Any]], name: str, note: Callable[[str], None]) -> list[str]:
    """Names for arrays of [time, four prices, volume, ...] by their values."""
    width = min(len(array) for array in arrays)
    try:
        prices = [[float(value) for value in array[1:5]] for array in arrays]
    except (TypeError, ValueError):
        raise UserError(
            f"{name} holds arrays whose second to fifth values are not all numbers: cannot tell its prices"
        ) from None
    fitting = []
    for order, sources in LAYOUTS:
        position = {role: i for i, role in enumerate(order)}
        if all(
            bar[position["Low"]] <= min(bar) and bar[position["High"]] >= max(bar) for bar in prices
        ):
            fitting.append((order, sources))
    if len(fitting) != 1:
        shown = " or ".join(sources for _, sources in (fitting or LAYOUTS))
        raise UserError(
            f"{name} holds arrays of bars whose prices fit {'no' if not fitting else 'more than one'} usual order "
            f"({shown}): save them as CSV with a header"
        )
    order, sources = fitting[0]
    names = ["Date", *order]
    if width > 5:
        names.append("Volume")
    names += [str(i) for i in range(len(names), max(len(array) for array in arrays))]
    note(f"{name} holds arrays without names: read as time, {sources}" + (", volume" if width > 5 else ""))
    return names
