"""Reading the command's input: the files price sources write, as they write them.

A CSV is decoded (UTF-8, a UTF-16 byte order mark, else cp1252, with a note),
its separator and decimal mark are guessed, header rows are recognised (one
row, yfinance's three, or none), and every field is kept as text: the
numbers are parsed here, with Python's own ``float`` so that a price written
in full reads back as itself, once the rows that hold no bar (footers,
dividend and split rows, rows with every price missing) are set aside. Each
row keeps the number of the line it came from, for the messages.
"""

from __future__ import annotations

import dataclasses
import io
import os
import re
import sys
from collections.abc import Callable, Hashable, Mapping
from typing import TYPE_CHECKING, Any

from tavrin_strength import _columns

if TYPE_CHECKING:
    import pandas as pd

PARQUET_INPUT = (".parquet", ".pq")
# Enough of a CSV to tell its separator and decimal mark.
SNIFF_LINES = 200


class UserError(Exception):
    """A failure to report as one line, without a traceback."""


def one_line(error: BaseException | str) -> str:
    text = " ".join(str(error).split())
    if isinstance(error, BaseException):
        return text or type(error).__name__
    return text


def need_pyarrow(purpose: str) -> None:
    try:
        import pyarrow  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        raise UserError(
            f"{purpose} needs pyarrow: pip install pyarrow (or the package's parquet extra)"
        ) from None


@dataclasses.dataclass
class Options:
    """What the user said about reading (None: guess)."""

    sep: str | None = None
    decimal: str | None = None
    thousands: str | None = None
    encoding: str | None = None
    no_header: bool = False
    # Column names to read as numbers (the prices under any of their names);
    # every other column stays text as written.
    numeric: frozenset[str] = frozenset()


@dataclasses.dataclass
class Input:
    frame: pd.DataFrame
    name: str
    row: Callable[[Any, int], str]
    # Prices in CSV fields are text until parse_numbers reads them.
    text: bool = False
    decimal: str = "."
    thousands: str | None = None
    # Role -> column name, for a file without a header read by position.
    positions: dict[str, str] = dataclasses.field(default_factory=dict)
    # The text of each data line, for the notes on skipped rows.
    lines: list[str] = dataclasses.field(default_factory=list)


def read(source: str, options: Options, note: Callable[[str], None]) -> Input:
    name = "standard input" if source == "-" else source
    if source == "-":
        data = sys.stdin.buffer.read()
        parquet = data[:4] == b"PAR1"
    else:
        parquet = os.path.splitext(source)[1].lower() in PARQUET_INPUT
        if not parquet:
            try:
                with open(source, "rb") as handle:
                    data = handle.read()
            except OSError as error:
                raise UserError(f"cannot read {name}: {error.strerror or one_line(error)}") from error
    if parquet:
        target: Any = io.BytesIO(data) if source == "-" else source
        return Input(_read_parquet(target, name), name, _parquet_row)
    text = decode(data, name, options.encoding, note)
    return _read_csv(text, name, options, note)


def _parquet_row(index: Any, position: int) -> str:
    return f"row {index[position]}"


def _read_parquet(source: Any, name: str) -> pd.DataFrame:
    import pandas as pd

    need_pyarrow(f"reading {name}")
    try:
        frame = pd.read_parquet(source)
    except OSError as error:
        raise UserError(f"cannot read {name}: {error.strerror or one_line(error)}") from error
    except Exception as error:  # pyarrow's ArrowInvalid and kin
        raise UserError(f"cannot parse {name} as Parquet: {one_line(error)}") from error
    if not isinstance(frame.index, pd.RangeIndex):
        # An index pandas wrote (such as the dates) becomes a column again,
        # and the rows are numbered from 0 for the messages.
        frame = frame.reset_index()
    return frame.reset_index(drop=True)


# --- text ------------------------------------------------------------------


def decode(data: bytes, name: str, encoding: str | None, note: Callable[[str], None]) -> str:
    said = ""
    if encoding is not None:
        try:
            text = data.decode(encoding)
        except LookupError:
            raise UserError(f"unknown encoding {encoding!r} (e.g. utf-8, utf-16, cp1252, latin-1)") from None
        except UnicodeDecodeError as error:
            raise UserError(
                f"cannot read {name} as {encoding}: the bytes at {error.start} are not {encoding} ({error.reason})"
            ) from None
        text = text.removeprefix("\ufeff")
    elif data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        try:
            text = data.decode("utf-16")
        except UnicodeDecodeError as error:
            raise UserError(f"cannot read {name} as UTF-16 (it starts with UTF-16's byte order mark): {error.reason}") from None
        text = text.removeprefix("\ufeff")
        said = f"{name} is UTF-16 (it starts with a UTF-16 byte order mark)"
    else:
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError:
            try:
                text = data.decode("cp1252")
                used = "cp1252 (Windows Western European)"
            except UnicodeDecodeError:
                text = data.decode("latin-1")
                used = "latin-1"
            said = f"{name} is not UTF-8: read as {used}; --encoding chooses another"
    nul = text.find("\x00")
    if nul >= 0:
        line = text.count("\n", 0, nul) + 1
        hint = "; UTF-16 without a byte order mark? use --encoding utf-16-le" if text.count("\x00") * 3 > len(text) else ""
        raise UserError(f"{name} has a NUL byte on line {line}: a price or date cannot hold one{hint}")
    if said:
        note(said)
    return text


_SEPARATORS = (",", ";", "\t", "|")
_DECIMAL_COMMA = re.compile(r"[-+]?(\d{1,3}(\.\d{3})+|\d+),\d+")
_QUOTED_THOUSANDS = re.compile(r'"\s*[-+]?\d{1,3}(,\d{3})+\.\d+\s*"')
_DOTTED_THOUSANDS = re.compile(r"[-+]?\d{1,3}(\.\d{3})+(,\d+)?")


def sniff(lines: list[str], options: Options) -> tuple[str, str, str | None]:
    """Separator, decimal mark and thousands separator: as given, else guessed
    from the header line and the first rows."""
    header = lines[0] if lines else ""
    sep = options.sep or max(_SEPARATORS, key=lambda char: (header.count(char), char == ","))
    decimal = options.decimal
    thousands = options.thousands
    if thousands is None and decimal in (None, ".") and sep == ",":
        # A comma inside a comma-separated field is quoted; grouped digits
        # with a decimal point ("1,234.50", investing.com) are thousands.
        if _QUOTED_THOUSANDS.search("\n".join(lines[1:SNIFF_LINES])):
            thousands = ","
    if decimal is None:
        decimal = "."
        if sep != ",":
            fields = [field.strip().strip('"') for line in lines[: SNIFF_LINES] for field in line.split(sep)]
            if any(_DECIMAL_COMMA.fullmatch(field) for field in fields):
                decimal = ","
                if thousands is None and any(_DOTTED_THOUSANDS.fullmatch(field) for field in fields):
                    thousands = "."
    # A thousands separator may be the field separator (in quoted fields);
    # the decimal mark may be neither.
    if decimal in (sep, thousands):
        clash = "field separator" if decimal == sep else "thousands separator"
        raise UserError(f"the decimal mark {decimal!r} and the {clash} must differ")
    return sep, decimal, thousands


def _split(line: str, sep: str) -> list[str]:
    import csv

    return next(csv.reader([line], delimiter=sep, skipinitialspace=True), [])


_NUMBER = re.compile(r"\s*[-+]?(\d+([.,]\d*)?|[.,]\d+)([eE][-+]?\d+)?\s*")
_TIME = re.compile(r"\s*\d{1,2}:\d{2}(:\d{2})?\s*")
_DATE_LIKE = re.compile(r"\s*(\d{8}|\d{9,10}|\d{12,13}|\d{4}[-./]\d{1,2}[-./]\d{1,2}|\d{1,2}[-./]\d{1,2}[-./]\d{2,4})([ T].*)?")
BINANCE_KLINES = (
    "open_time", "open", "high", "low", "close", "volume", "close_time", "quote_volume", "trades",
    "taker_buy_base_volume", "taker_buy_quote_volume", "ignore",
)


def _headerless_names(fields: list[str]) -> list[str] | None:
    """Names for a file without a header, when its first row has a known
    layout: Binance klines, or a date (and time) then open, high, low, close."""
    count = len(fields)
    if count == len(BINANCE_KLINES) and re.fullmatch(r"\d{13}", fields[0].strip()):
        return list(BINANCE_KLINES)
    if not fields or not _DATE_LIKE.fullmatch(fields[0]):
        return None
    names = ["Date"]
    if count > 1 and _TIME.fullmatch(fields[1]):
        names.append("Time")
    prices = fields[len(names):len(names) + 4]
    if len(prices) < 4 or not all(_NUMBER.fullmatch(value) for value in prices):
        return None
    names += ["Open", "High", "Low", "Close"]
    if count > len(names):
        names.append("Volume")
    names += [str(i) for i in range(len(names), count)]
    return names


def _looks_headerless(fields: list[str]) -> bool:
    return sum(bool(_NUMBER.fullmatch(field)) for field in fields) >= 2


def _read_csv(text: str, name: str, options: Options, note: Callable[[str], None]) -> Input:
    import pandas as pd

    all_lines = text.splitlines()
    numbered = [(number, line) for number, line in enumerate(all_lines, 1) if line.strip()]
    if not numbered:
        raise UserError(f"cannot parse {name} as CSV: No columns to parse from file")
    lines = [line for _, line in numbered]
    sep, decimal, thousands = sniff(lines, options)
    header = _split(lines[0], sep)
    names: list[str] | None = None
    positions: dict[str, str] = {}
    body = 1
    if options.no_header or _looks_headerless(header):
        layout = _headerless_names(header)
        if options.no_header:
            names = layout or [str(i) for i in range(len(header))]
            positions = {str(i): column for i, column in enumerate(names)}
        elif layout is None:
            raise UserError(
                f"{name} looks like it has no header row (line {numbered[0][0]} is {_short(lines[0])}): "
                "pass --no-header and give the columns by position, e.g. --date 0 --open 1 --high 2 --low 3 --close 4"
            )
        else:
            names = layout
            positions = {str(i): column for i, column in enumerate(names)}
            note(f"{name} has no header row: read its columns as {', '.join(names[:7])}{', ...' if len(names) > 7 else ''}")
        body = 0
    elif len(lines) >= 3:
        names, tickers = _yfinance_header(lines, sep)
        if names is not None:
            body = 3
            if len(set(tickers)) > 1:
                return _yfinance_long(lines, numbered, names, tickers, sep, name, decimal, thousands)
    data_lines = numbered[body:]
    source = "\n".join(line for _, line in ([(0, lines[0])] if names is None else []) + data_lines)
    # Prices are parsed by pandas (round_trip: a price written in full reads
    # back as the same double); a column it cannot parse whole stays text,
    # for skip_stray and parse_numbers. Everything else stays text: a
    # thousands separator would run 02.01.2024 together, 0700 lose its zero.
    columns = names if names is not None else header
    numeric = _numeric_names(options)
    text_columns: dict[Hashable, Any] = {
        column: str for column in columns if _columns.key(column) not in numeric and not column.isdigit()
    }
    try:
        frame: pd.DataFrame = pd.read_csv(
            io.StringIO(source),
            sep=sep,
            dtype=text_columns or None,
            decimal=decimal,
            thousands=thousands,
            float_precision="round_trip",
            skipinitialspace=True,
            header=0 if names is None else None,
            names=names,
            skip_blank_lines=False,
        )
    except (ValueError, pd.errors.ParserError) as error:
        # ParserError and EmptyDataError are ValueErrors.
        raise UserError(f"cannot parse {name} as CSV: {one_line(error)}") from error
    if not isinstance(frame.index, pd.RangeIndex):
        # pandas makes the first fields an index when the rows have more
        # fields than the header has names, shifting every column.
        raise UserError(
            f"cannot parse {name} as CSV: the rows have {len(frame.columns) + frame.index.nlevels} fields but "
            f"the header names {len(frame.columns)}"
        )
    numbers = [number for number, _ in data_lines]
    texts = [line for _, line in data_lines]
    if len(frame) != len(numbers):
        # Quoted line breaks: count the rows as read.
        numbers = list(range(body + 2, body + 2 + len(frame)))
        texts = [""] * len(frame)

    def row(index: Any, position: int) -> str:
        return f"line {numbers[index[position]]}"

    return Input(frame, name, row, True, decimal, thousands, positions, texts)


def _numeric_names(options: Options) -> set[str]:
    roles = ("Open", "High", "Low", "Close")
    names = {_columns.key(name) for role in roles for name in _columns.names_for(role)}
    names |= {_columns.key(name) for name in _columns.ADJUSTED_CLOSE}
    return names | {_columns.key(name) for name in options.numeric}


def _yfinance_header(lines: list[str], sep: str) -> tuple[list[str] | None, list[str]]:
    """yfinance's download().to_csv(): Price/Ticker/Date header rows."""
    first, second, third = (_split(line, sep) for line in lines[:3])
    if not second or _columns.key(second[0]) != "ticker" or len(first) != len(second):
        return None, []
    if not third or _columns.key(third[0]) not in ("date", "datetime") or any(field.strip() for field in third[1:]):
        return None, []
    return [third[0], *first[1:]], second[1:]


def _yfinance_long(
    lines: list[str],
    numbered: list[tuple[int, str]],
    names: list[str],
    tickers: list[str],
    sep: str,
    name: str,
    decimal: str,
    thousands: str | None,
) -> Input:
    """Several tickers side by side: one long table with a Ticker column."""
    import pandas as pd

    data_lines = numbered[3:]
    try:
        wide = pd.read_csv(
            io.StringIO("\n".join(line for _, line in data_lines)), sep=sep, dtype=str, header=None,
            skipinitialspace=True,
        )
    except (ValueError, pd.errors.ParserError) as error:
        raise UserError(f"cannot parse {name} as CSV: {one_line(error)}") from error
    parts = []
    numbers = [number for number, _ in data_lines]
    for ticker in dict.fromkeys(tickers):
        picked = [i + 1 for i, t in enumerate(tickers) if t == ticker]
        part = wide.iloc[:, [0, *picked]].copy()
        part.columns = [names[0], *(names[i] for i in picked)]
        part.insert(0, "Ticker", ticker)
        part["_line"] = numbers
        parts.append(part)
    frame = pd.concat(parts, ignore_index=True)
    rows = frame.pop("_line").tolist()

    def row(index: Any, position: int) -> str:
        return f"line {rows[index[position]]}"

    return Input(frame, name, row, True, decimal, thousands, {}, [""] * len(frame))


def _short(text: str, limit: int = 60) -> str:
    from tavrin_strength._dates import show_value

    return show_value(text.strip(), limit)


# --- rows and numbers --------------------------------------------------------

_EVENT = re.compile(r"(?i)\b(dividend|split|stock split|distribution|capital gain)s?\b")
_EVENT_WORDS = ("dividend", "split", "distribution", "capital gain")


def skip_stray(source: Input, found: Mapping[str, Any], note: Callable[[str], None]) -> pd.DataFrame:
    """The frame without rows that hold no bar: event rows (dividends,
    splits), rows with every price missing, and trailing lines with no price
    at all (footers). ``found`` maps each role to its column position."""
    import numpy as np

    frame = source.frame
    if not source.text or frame.empty:
        return frame
    where = [found[role] for role in ("Open", "High", "Low", "Close")]
    as_text: pd.DataFrame = frame.iloc[:, where].astype(object)
    event = np.zeros(len(frame), dtype=bool)
    lowered = "\n".join(source.lines).lower()
    if not any(source.lines) or any(word in lowered for word in _EVENT_WORDS):
        for column in range(frame.shape[1]):
            values = frame.iloc[:, column]
            if values.dtype == object:
                event |= values.str.contains(_EVENT, na=False).to_numpy()
    empty = as_text.isna().all(axis=1).to_numpy()
    footer = np.zeros(len(frame), dtype=bool)
    last = len(frame) - 1
    while last >= 0 and not any(_number(value, source.decimal, source.thousands) for value in as_text.iloc[last]):
        footer[last] = True
        last -= 1
    if last < 0:
        footer[:] = False  # no bar at all: the messages about the prices say more
    stray = event | empty | footer
    if not stray.any():
        return frame
    first = int(np.argmax(stray))
    count = int(stray.sum())
    shown = source.lines[first] if first < len(source.lines) and source.lines[first] else ",".join(
        "" if isinstance(v, float) else str(v) for v in frame.iloc[first]
    )
    kinds = [kind for kind, mask in (("dividends or splits", event & ~footer), ("no prices", empty & ~event & ~footer),
                                     ("footer lines", footer)) if mask.any()]
    note(
        f"skipped {count} {'row' if count == 1 else 'rows'} that {'is' if count == 1 else 'are'} not a bar "
        f"({', '.join(kinds)}), the first on {source.row(frame.index, first)}: {_short(shown)}"
    )
    kept: pd.DataFrame = frame.iloc[~stray]
    return kept


_PLAIN = re.compile(r"\s*[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?\s*|\s*[-+]?(inf|nan)\s*", re.IGNORECASE)
# The characters of plain numbers; float() takes more (1_000, infinity).
_PLAIN_CHARACTERS = frozenset("0123456789.+-eE \t\x00")


def _number(value: object, decimal: str, thousands: str | None) -> bool:
    """Whether a field is a number as the file writes them."""
    if isinstance(value, float):
        return value == value
    return _as_float(value, decimal, thousands) is not None


def _as_float(value: object, decimal: str, thousands: str | None) -> float | None:
    if not isinstance(value, str):
        return None
    text = value.replace(thousands, "") if thousands else value
    if decimal != ".":
        if "." in text:
            return None
        text = text.replace(decimal, ".")
    return float(text) if _PLAIN.fullmatch(text) is not None else None


def _parsed(values: pd.Series, decimal: str, thousands: str | None) -> pd.Series | None:
    """The texts as float64, or None when any field is not a number as the
    file writes them. float() reads a plain number exactly as written."""
    import numpy as np
    import pandas as pd

    raw = values.to_numpy(dtype=object)
    given = pd.notna(raw)
    texts = raw[given]
    if not all(isinstance(text, str) for text in texts):
        return None
    joined = "\x00".join(texts)
    if thousands:
        joined = joined.replace(thousands, "")
    if decimal != ".":
        if "." in joined:
            return None
        joined = joined.replace(decimal, ".")
    if set(joined) - _PLAIN_CHARACTERS:
        # inf, nan or forms float() takes and a price file does not mean.
        if not all(_number(text, decimal, thousands) for text in texts):
            return None
    cleaned = np.array(joined.split("\x00"), dtype=object) if len(texts) else texts
    out = np.full(len(raw), np.nan)
    try:
        out[given] = cleaned.astype("float64")
    except ValueError:
        return None
    return pd.Series(out, index=values.index, name=values.name)


def parse_numbers(values: pd.Series, source: Input) -> pd.Series:
    """A text price column as float64 when every field reads."""
    import pandas as pd

    if not source.text or values.dtype != object:
        return values
    parsed = _parsed(values, source.decimal, source.thousands)
    if parsed is not None:
        return parsed
    # Some fields are not numbers: the others are read, so that the
    # message names only those that are not.
    def read(value: object) -> object:
        number = _as_float(value, source.decimal, source.thousands)
        return value if number is None else number

    return pd.Series([read(v) for v in values], index=values.index, name=values.name, dtype=object)
