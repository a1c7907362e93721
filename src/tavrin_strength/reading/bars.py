"""A price file as the clean bars of one or several symbols.

``prepare`` is the whole reading: the file (``tavrin_strength.reading.text``), the
columns of the five roles, the rows that hold no bar, the prices as numbers
in the file's marks, the dates in the order and form the file writes them,
and the symbols of a long file, found by their column's name or by its
values (the column that, with the dates, tells every row apart). The
command computes what it returns; ``read_prices`` gives it to Python.
Messages name the options as the caller knows them (``--sort`` or
``sort=True``).
"""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Callable, Hashable, Mapping
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, UserError, subject
from tavrin_strength.preparing import names as _columns
from tavrin_strength.preparing.columns import find_column, resolve_columns
from tavrin_strength.preparing.columns import selected as selected_columns
from tavrin_strength.preparing.dialect import Dialect, listing, show_date, warn
from tavrin_strength.preparing.rows import check
from tavrin_strength.preparing.times import time_to_join
from tavrin_strength.preparing.values import convert, numbers
from tavrin_strength.reading import text as read
from tavrin_strength.reading.numbers import parse_numbers
from tavrin_strength.reading.options import PYTHON, Options, Style, options_from


@dataclasses.dataclass
class Bars:
    """A file's bars: one piece per symbol (``by_name`` names the symbol
    column of a long file), each converted and in time order, with the
    file's row numbers as index; ``others``: the columns kept, typed."""

    name: str
    pieces: list[tuple[Hashable, pd.DataFrame]]
    by_name: Hashable
    others: pd.DataFrame | None
    dialect: Dialect


class _Quiet(Dialect):
    """The dialect of the ordering pass: the notes on what limits a result
    (repeated dates, gaps, a short history) are the computation's to give."""

    def warn(self, message: str) -> None:
        pass


_THOUSANDS = re.compile(r"[-+]?\d{1,3}([,. '])\d{3}(\1\d{3})*(([.,])\d+)?")


def number_hint(value: str, decimal: str, thousands: str | None, style: Style) -> str:
    """The options that would read ``value``; nothing when they are the
    ones in effect (the value is then wrong, not its reading)."""
    text = value.strip()
    if re.fullmatch(r"[-+]?\d+,\d+", text):
        return f" (a decimal comma? use {style.option('decimal', ',')})" if decimal != "," else ""
    grouped = _THOUSANDS.fullmatch(text)
    if grouped:
        group, point = grouped.group(1), grouped.group(4)
        if group == thousands and (point or ".") == decimal:
            return ""
        option = style.option("thousands", group)
        if point == ",":
            return f" (thousands and a decimal comma? use {option} {style.option('decimal', ',')})"
        return f" (a thousands separator? use {option})"
    return ""


def dialect(source: read.Input, style: Style) -> Dialect:
    def day_order(month: str, day: str) -> str:
        return f"{style.option('date_format', month)} or {style.option('date_format', day)}"

    return _Quiet(
        row=source.row,
        sort=style.option("sort"),
        date_format="--date-format" if style.command else "date_format=",
        by=lambda name: f"{style.option('by', name)} (or {style.value('symbol', 'SYMBOL')} for one)",
        column=lambda role: style.value(role.lower(), "NAME"),
        number_hint=lambda value: number_hint(value, source.decimal, source.thousands, style),
        day_order=day_order,
        tz=style.value("tz", "ZONE"),
        source=source.name,
        order_by_spacing=True,
    )


def _loud(quiet: Dialect) -> Dialect:
    """The same dialect with its notes given."""
    return Dialect(**{field.name: getattr(quiet, field.name) for field in dataclasses.fields(Dialect)})


def prepare(
    source: read.Input, options: Options, style: Style, note: Callable[[str], None], *, one_symbol: bool = False
) -> Bars:
    """The clean bars of a file read; ``one_symbol``: refuse a long file
    (a chart shows one)."""
    frame = source.frame
    quiet = dialect(source, style)
    loud = _loud(quiet)
    columns = _roles(options, source, style)
    by_position = None
    try:
        if options.by is not None:
            by_position = find_column(frame, options.by, "the --by column", loud)
        found = resolve_columns(
            frame, columns, loud,
            also_missing=(options.by,) if options.by is not None and by_position is None else (),
        )
    except (ValueError, TypeError) as error:
        raise UserError(read.one_line(error)) from error
    if by_position is not None and by_position in found.values():
        raise UserError(
            f"{style.option('by')} must name the symbol column, not {frame.columns[by_position]!r}, which is read "
            "as a price or date"
        )
    if source.lean and options.price_scale is None:
        raise UserError(
            f"{source.name} is laid out as QuantConnect LEAN's bars (no header, dates as 20240102 00:00, whole-number "
            "prices), which write equity prices in units of 1/10,000 without saying so: pass "
            f"{'--price-scale 10000' if style.command else 'price_scale=10000'} for those, or "
            f"{'--price-scale 1' if style.command else 'price_scale=1'} to read the prices as written"
        )
    symbol_position = by_position if by_position is not None else _symbol_column(frame, found)
    if options.symbol is not None:
        if symbol_position is None:
            named = _columns.first_match(list(frame.columns), _columns.SYMBOL_NAMES + _columns.FILE_SYMBOL_NAMES)
            symbol_position = named if named is not None and named not in found.values() else None
        if symbol_position is None:
            raise UserError(
                f"{style.value('symbol', options.symbol)} needs a symbol column (Symbol, Ticker, or one named by "
                f"{style.value('by', 'COLUMN')}), but the table has {listing(frame.columns)}"
            )
        symbols = frame.iloc[:, symbol_position].astype(str)
        keep = (symbols == options.symbol).to_numpy()
        if not keep.any():
            held = list(dict.fromkeys(symbols))
            shown = ", ".join(repr(s) for s in held[:5])
            raise UserError(
                f"{style.value('symbol', options.symbol)}: column {frame.columns[symbol_position]!r} holds no such "
                f"symbol ({shown}{', ...' if len(held) > 5 else ''})"
            )
        frame = frame.iloc[keep]
        symbol_position = None
    elif symbol_position is not None and by_position is None and frame.iloc[:, symbol_position].nunique() < 2:
        symbol_position = None
    frame = read.skip_stray(dataclasses.replace(source, frame=frame), found, note)
    for role in PRICES:
        where = found[role]
        if isinstance(where, int):
            frame = frame.copy() if frame is source.frame else frame
            frame.isetitem(where, parse_numbers(frame.iloc[:, where], source).to_numpy())
    time = time_to_join(frame, found, columns)
    try:
        selected = selected_columns(frame, found, time, loud)
    except (ValueError, TypeError) as error:
        raise UserError(read.one_line(error)) from error
    if options.price_scale is not None:
        selected = _scaled(selected, options.price_scale, style)
    if options.adjust:
        selected = _adjust(frame, selected, loud, source, style)
    others = None
    if options.keep:
        used = {p for p in found.values() if isinstance(p, int)} | ({symbol_position} if symbol_position is not None else set())
        if time is not None:
            used.add(time)
        kept = frame.iloc[:, [i for i in range(frame.shape[1]) if i not in used]]
        others = kept.apply(lambda column: typed(column, source)) if source.text and kept.shape[1] else kept

    date_format = _joined_format(options.date_format) if time is not None and options.date_format else options.date_format
    pieces: list[tuple[Hashable, pd.DataFrame]]
    by_name: Hashable = None
    if symbol_position is None:
        pieces = [(None, selected)]
    else:
        by_name = frame.columns[symbol_position]
        symbols = frame.iloc[:, symbol_position]
        empty = symbols.isna().to_numpy()
        if empty.any():
            raise UserError(f"column {by_name!r} is empty on {source.row(frame.index, int(empty.argmax()))}")
        pieces = list(selected.groupby(symbols.to_numpy(), sort=False))
        if one_symbol and len(pieces) > 1:
            shown = ", ".join(repr(symbol) for symbol, _ in pieces[:3])
            raise UserError(
                f"--plot charts one symbol, but {by_name!r} holds {len(pieces)} ({shown}{', ...' if len(pieces) > 3 else ''}): "
                f"choose one with {style.value('symbol', 'SYMBOL')}"
            )
        if by_position is None:
            shown = ", ".join(repr(symbol) for symbol, _ in pieces[:3])
            note(
                f"column {by_name!r} holds {len(pieces)} symbols ({shown}{', ...' if len(pieces) > 3 else ''}): "
                f"each is computed on its own ({style.value('symbol', 'SYMBOL')} reads one)"
            )
    # Every symbol is read before the first is computed.
    ready = []
    for symbol, piece in pieces:
        own = quiet if by_name is None else quiet.about(subject(str(by_name), symbol))
        try:
            converted = convert(piece, _loud(own), date_format, tz=options.tz)
            if by_name is None and not options.sort:
                _several_series(converted, own, style)
            bars = check(converted, own, sort=options.sort)
        except (ValueError, TypeError) as error:
            raise UserError(own.text(read.one_line(error))) from error
        ready.append((symbol, bars))
    return Bars(source.name, ready, by_name, others, loud)


def _several_series(frame: pd.DataFrame, dialect: Dialect, style: Style) -> None:
    """Refuse dates that go back and repeat with no symbol column found:
    sorting them would run several series together, so --sort alone is not
    the advice."""
    dates = frame["Date"]
    if len(dates) < 3 or dates.isna().any():
        return
    repeated = dates.duplicated().to_numpy()
    if not repeated.any():
        return
    advice = f"as in a long file of several symbols: name its symbol column with {style.value('by', 'COLUMN')}"
    if not dates.is_monotonic_increasing:
        steps = dates.to_numpy()
        back = int(np.argmax(steps[1:] < steps[:-1])) + 1
        raise UserError(
            f"the dates go back and repeat ({show_date(dates.iloc[back])} on {dialect.row(frame.index, back)} "
            f"after {show_date(dates.iloc[back - 1])}), {advice}; if it is one series out of order, "
            f"{style.option('sort')} sorts it"
        )
    if repeated.mean() >= 0.5:
        first = int(np.argmax(repeated))
        raise UserError(
            f"most dates appear more than once ({show_date(dates.iloc[first])} again on "
            f"{dialect.row(frame.index, first)}), {advice}"
        )


def _roles(options: Options, source: read.Input, style: Style) -> dict[str, str]:
    columns = dict(options.columns)
    if source.positions:
        # Without a header, a role option names a position: --date 0.
        for role, name in columns.items():
            if name in source.positions:
                columns[role] = source.positions[name]
            elif name.isdigit() or options.no_header:
                raise UserError(
                    f"{style.value(role.lower(), name)}: without a header the columns are numbered 0 to "
                    f"{len(source.positions) - 1}"
                )
    if options.adjust:
        columns.pop("Close", None)
    return columns


def _symbol_column(frame: pd.DataFrame, found: Mapping[str, Any]) -> int | None:
    """The column that names the instrument of each row: by its name (the
    usual ones, then the names files give it), else the one text column
    that, with the dates, tells every row apart when the dates repeat."""
    taken = {p for p in found.values() if isinstance(p, int)}
    for names in (_columns.SYMBOL_NAMES, _columns.FILE_SYMBOL_NAMES):
        for name in names:
            for position in _columns.matches(list(frame.columns), name):
                if position not in taken and frame.iloc[:, position].nunique() > 1:
                    return position
    named = _columns.first_match(list(frame.columns), _columns.SYMBOL_NAMES)
    if named is not None and named not in taken:
        return named
    date = found.get("Date")
    if not isinstance(date, int) or len(frame) < 4:
        return None
    dates = frame.iloc[:, date]
    if dates.is_unique:
        return None
    candidates = []
    for position in range(frame.shape[1]):
        if position in taken:
            continue
        values = frame.iloc[:, position]
        if values.dtype != object or values.isna().any():
            continue
        distinct = values.nunique()
        if distinct < 2 or distinct > len(values) // 2:
            continue
        # Symbols are words or codes with letters: not numbers (1.2M, 0.5%),
        # times or dates.
        if not all(isinstance(v, str) and _LETTER.search(v) and not _AMOUNT.fullmatch(v) for v in values.iloc[:200]):
            continue
        if pd.DataFrame({"s": values.to_numpy(), "d": dates.to_numpy()}).duplicated().any():
            continue
        candidates.append((distinct, position))
    return min(candidates)[1] if candidates else None


_LETTER = re.compile(r"[^\W\d_]")
_AMOUNT = re.compile(r"\s*[-+]?[\d.,\s]*\d[\d.,\s]*\s*(?:[KMBkmb%]|bn|mn)?\s*")


def _joined_format(date_format: str) -> str:
    """The format of a date column as joined with its time column ("DATE
    HH:MM:SS"), from the format the user gave for the two."""
    cut = min((date_format.find(d) for d in ("%H", "%I", "%M", "%S") if d in date_format), default=-1)
    day = date_format if cut < 0 else date_format[:cut].rstrip(" T")
    return f"{day} %H:%M:%S"


def _scaled(selected: pd.DataFrame, scale: float, style: Style) -> pd.DataFrame:
    if not scale > 0:
        raise UserError(f"{style.value('price_scale', 'N')} must be a positive number, got {scale!r}")
    out = selected.copy()
    for role in PRICES:
        out[role] = out[role].to_numpy(dtype="float64") / scale
    return out


def _adjust(
    frame: pd.DataFrame, selected: pd.DataFrame, dialect: Dialect, source: read.Input, style: Style
) -> pd.DataFrame:
    """Open, High and Low scaled by Adj Close / Close; Adj Close as Close."""
    position = _columns.first_match(list(frame.columns), _columns.ADJUSTED_CLOSE)
    if position is None:
        raise UserError(
            f"{style.option('adjust')} needs an adjusted close column ({', '.join(_columns.ADJUSTED_CLOSE[:4])}, "
            f"...), but the table has {listing(frame.columns)}"
        )
    adjusted = numbers(parse_numbers(frame.iloc[:, position].loc[selected.index], source), "Adj Close", dialect)
    close = selected["Close"]
    ratio = adjusted.to_numpy(dtype="float64") / close.to_numpy(dtype="float64")
    out = selected.copy()
    for role in ("Open", "High", "Low"):
        out[role] = selected[role].to_numpy(dtype="float64") * ratio
    out["Close"] = adjusted.to_numpy(dtype="float64")
    return out


def typed(column: pd.Series, source: read.Input) -> pd.Series:
    """A kept column of text as the numbers it holds: int64 when every
    value is an integer written as such (0700 stays text), float64 when
    every value is a number in the file's marks; else text as written."""
    values = column.dropna()
    if column.dtype != object or len(values) == 0 or not all(isinstance(v, str) for v in values):
        return column
    if all(v.strip().lstrip("-").isdigit() for v in values):
        if not all(str(int(v)) == v.strip() for v in values):
            return column  # codes and times (0700): their zeros are part of them
        if len(values) == len(column):
            try:
                return column.astype("int64")
            except (OverflowError, ValueError):
                return column
        return column.astype("Int64")
    parsed = parse_numbers(column, source)
    return parsed if parsed.dtype == np.float64 else column


def attach(table: pd.DataFrame, symbol: Hashable, by_name: Hashable, others: pd.DataFrame | None) -> pd.DataFrame:
    """A symbol's table (its bars, or its result) with the symbol column of
    a long file first and the kept columns last, by the file's rows."""
    if by_name is not None:
        table.insert(0, str(by_name), [symbol] * len(table))
    if others is not None:
        extra = others.loc[table.index]
        for name in extra.columns:
            if name not in table.columns:
                table[name] = extra[name].to_numpy()
    return table


def frame(bars: Bars) -> pd.DataFrame:
    """One table of the bars: a long file's symbol column first; the kept
    columns after the prices; rows numbered from 0."""
    parts = [attach(piece[["Date", *PRICES]].copy(), symbol, bars.by_name, bars.others) for symbol, piece in bars.pieces]
    out = parts[0] if len(parts) == 1 else pd.concat(parts)
    out = out.reset_index(drop=True)
    if bars.by_name is not None:
        out.attrs["symbol_column"] = str(bars.by_name)
    return out


def read_prices(source: Any, style: Style = PYTHON, name: str | None = None, **keywords: Any) -> pd.DataFrame:
    options = options_from(keywords)
    source_input = read.read(source, options, style, warn, name)
    return frame(prepare(source_input, options, style, warn))
