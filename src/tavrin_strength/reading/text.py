"""Reading the command's input: the files price sources write, as they write them.

The bytes are sniffed first (``reading.raw``: compression, Parquet, the text
encoding); JSON becomes a table of text fields (``reading.records``). A CSV's
separator is the one that splits its lines most consistently, lines above
the header (titles, links, disclaimers) are skipped, header rows are
recognised (one row, yfinance's three, or none), and every field is kept as
text: the numbers are parsed in ``reading.numbers``, in the marks the file
uses (decimal comma or point, thousands by comma, point, space or
apostrophe, currency signs), once the rows that hold no bar (footers,
dividend and split rows, rows with every price missing) are set aside here.
Each row keeps the number of the line it came from, for the messages.
"""

from __future__ import annotations

import dataclasses
import io
import re
from collections import Counter
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from tavrin_strength.preparing import names as _columns
from tavrin_strength._common import PRICES, UserError
from tavrin_strength.reading import raw as _raw
from tavrin_strength.reading import records as _records
from tavrin_strength.reading.numbers import ONE_MARK, is_number, number_marks
from tavrin_strength.reading.options import Options, Style

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["UserError", "one_line"]

one_line = _raw.one_line
# Enough of a CSV to tell its separator, header and marks.
SNIFF_LINES = 200
# Lines above the header looked at for one.
PREAMBLE_LINES = 60
# Missing values as the usual sources write them, besides pandas' own
# (empty, NA, N/A, #N/A, null, NaN, ...): Bloomberg's holidays.
MISSING = ["#N/A N/A", "#N/A Field Not Applicable", "#N/A Invalid Security"]


def need_pyarrow(purpose: str) -> None:
    try:
        import pyarrow  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        raise UserError(
            f"{purpose} needs pyarrow: pip install pyarrow (or the package's parquet extra)"
        ) from None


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
    # QuantConnect LEAN's layout (no header, "20240102 00:00", whole-number
    # prices): its prices are in units the file does not state.
    lean: bool = False


def read(source: Any, options: Options, style: Style, note: Callable[[str], None], name: str | None = None) -> Input:
    sniffed = _raw.sniff(source, name)
    shown = sniffed.name
    if sniffed.kind == "parquet":
        return Input(_read_parquet(io.BytesIO(sniffed.data), shown), shown, _parquet_row)
    text = _raw.decode(sniffed.data, shown, options.encoding, note, _columns.known_names(), style.named("encoding"))
    if _records.looks_like_json(text):
        return _read_json(text, shown, note)
    return _read_csv(text, shown, options, style, note)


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


def _read_json(text: str, name: str, note: Callable[[str], None]) -> Input:
    import pandas as pd

    names, rows = _records.table(text, name, note)
    frame = pd.DataFrame(rows, columns=names, dtype=object) if rows else pd.DataFrame(columns=names, dtype=object)

    def row(index: Any, position: int) -> str:
        return f"bar {index[position] + 1}"

    return Input(frame, name, row, True, ".", None, {}, [""] * len(frame))


# --- text ------------------------------------------------------------------

_SEPARATORS = (",", ";", "\t", "|")


def _split(line: str, sep: str) -> list[str]:
    import csv

    try:
        return next(csv.reader([line], delimiter=sep, skipinitialspace=True), [])
    except csv.Error:
        # A field longer than the csv module takes: the parser reports it.
        return line.split(sep)


def separator(lines: list[str]) -> str:
    """The separator that splits the lines into the same number of fields
    most often (then into the most fields; a comma on a tie)."""
    best: tuple[int, int, bool] | None = None
    chosen = ","
    for sep in _SEPARATORS:
        counts = Counter(len(_split(line, sep)) for line in lines)
        fields, often = max(counts.items(), key=lambda item: (item[1], item[0]))
        score = (often if fields > 1 else 0, fields, sep == ",")
        if best is None or score > best:
            best, chosen = score, sep
    return chosen


def header_start(lines: list[str], sep: str) -> int:
    """How many lines come before the header: none, unless a later line
    names known columns (two at least) or the lines before it are split
    unlike every line after it."""
    known = _columns.known_names()
    split = [_split(line, sep) for line in lines[:PREAMBLE_LINES]]
    for position, fields in enumerate(split):
        if sum(_columns.key(field) in known for field in fields) >= 2:
            return position
    if not split:
        return 0
    counts = Counter(len(_split(line, sep)) for line in lines[:SNIFF_LINES])
    width = max(counts.items(), key=lambda item: (item[1], item[0]))[0]
    if len(split[0]) == width or width < 2:
        return 0
    for position, fields in enumerate(split):
        after = split[position:position + 6]
        if len(fields) == width and all(len(f) == width for f in after):
            return position
    return 0


def _sample_fields(lines: list[str], sep: str) -> list[str]:
    return [field for line in lines[:SNIFF_LINES] for field in _split(line, sep)]


def _headerless_names(fields: list[str]) -> list[str] | None:
    """Names for a file without a header, when its first row has a known
    layout: Binance klines (milliseconds, or microseconds since 2025), or a
    date (and time) then open, high, low, close."""
    count = len(fields)
    if count == len(BINANCE_KLINES) and re.fullmatch(r"\d{13}|\d{16}", fields[0].strip()):
        return list(BINANCE_KLINES)
    if not fields or not _DATE_LIKE.fullmatch(fields[0]):
        return None
    names = ["Date"]
    if count > 1 and _TIME.fullmatch(fields[1]):
        names.append("Time")
    prices = fields[len(names):len(names) + 4]
    if len(prices) < 4 or not all(_NUMBER.fullmatch(value) for value in prices):
        return None
    names += PRICES
    if count > len(names):
        names.append("Volume")
    names += [str(i) for i in range(len(names), count)]
    return names


_NUMBER = re.compile(r"\s*[-+]?(\d+([.,]\d*)?|[.,]\d+)([eE][-+]?\d+)?\s*")
_TIME = re.compile(r"\s*\d{1,2}:\d{2}(:\d{2})?\s*")
_DATE_LIKE = re.compile(r"\s*(\d{8}|\d{9,10}|\d{12,13}|\d{4}[-./]\d{1,2}[-./]\d{1,2}|\d{1,2}[-./]\d{1,2}[-./]\d{2,4})([ T].*)?")
# QuantConnect LEAN's daily and hourly equity bars: "20240102 00:00" and
# whole-number prices (with the volume).
_LEAN = re.compile(r"\d{8} \d{2}:\d{2}")
BINANCE_KLINES = (
    "open_time", "open", "high", "low", "close", "volume", "close_time", "quote_volume", "trades",
    "taker_buy_base_volume", "taker_buy_quote_volume", "ignore",
)


def _lean(fields: list[str]) -> bool:
    return len(fields) in (5, 6) and _LEAN.fullmatch(fields[0].strip()) is not None and all(
        field.strip().isdigit() for field in fields[1:]
    )


def _looks_headerless(fields: list[str]) -> bool:
    return sum(bool(_NUMBER.fullmatch(field)) for field in fields) >= 2


def _read_csv(text: str, name: str, options: Options, style: Style, note: Callable[[str], None]) -> Input:
    import pandas as pd

    all_lines = text.splitlines()
    numbered = [(number, line) for number, line in enumerate(all_lines, 1) if line.strip()]
    if not numbered:
        raise UserError(f"cannot parse {name} as CSV: No columns to parse from file")
    sample = [line for _, line in numbered[:SNIFF_LINES]]
    sep = options.sep or separator(sample)
    if not options.no_header:
        skipped = header_start(sample, sep)
        if skipped:
            first = numbered[0]
            note(
                f"skipped {skipped} {'line' if skipped == 1 else 'lines'} above the header, the first on line "
                f"{first[0]}: {_short(first[1])}"
            )
            numbered = numbered[skipped:]
    lines = [line for _, line in numbered]
    header = _split(lines[0], sep)
    decimal, thousands = number_marks(_sample_fields(lines[1:], sep), sep)
    if decimal == thousands and options.decimal is None and options.thousands is None:
        example = next(f for f in _sample_fields(lines[1:], sep) if ONE_MARK.fullmatch(f.strip()))
        raise UserError(
            f"the numbers of {name} ({_short(example)}) read both with a decimal comma and with a thousands comma: "
            f"pass {style.option('decimal', ',')} or {style.option('thousands', ',')}"
        )
    decimal = options.decimal or decimal
    thousands = options.thousands if options.thousands is not None else (
        thousands if options.decimal is None or thousands != options.decimal else None
    )
    if decimal == thousands:
        raise UserError(f"the decimal mark {decimal!r} and the thousands separator must differ")
    if decimal == sep and not any('"' in line for line in sample):
        # Only a quoted field can hold the separator.
        raise UserError(f"the decimal mark {decimal!r} and the field separator must differ")
    names: list[str] | None = None
    positions: dict[str, str] = {}
    lean = False
    body = 1
    if options.no_header or _looks_headerless(header):
        layout = _headerless_names(header)
        lean = _lean(header)
        if options.no_header:
            names = layout or [str(i) for i in range(len(header))]
            positions = {str(i): column for i, column in enumerate(names)}
        elif layout is None:
            raise UserError(
                f"{name} looks like it has no header row (line {numbered[0][0]} is {_short(lines[0])}): "
                f"pass {style.option('no_header')} and give the columns by position, e.g. --date 0 --open 1 --high 2 "
                "--low 3 --close 4"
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
    # Where the file writes plain numbers, the price columns are parsed by
    # pandas (round_trip: a price written in full reads back as the same
    # double); a column it cannot parse whole stays text, for skip_stray and
    # parse_numbers, as does every column in other marks. Everything else
    # stays text: a thousands separator would run 02.01.2024 together, 0700
    # lose its zero.
    columns = names if names is not None else header
    plain = decimal == "." and thousands is None
    numeric = _numeric_names(options) if plain else set()
    text_columns: dict[Any, Any] = {
        column: str for column in columns if _columns.key(column) not in numeric or column.isdigit()
    }
    try:
        frame: pd.DataFrame = pd.read_csv(
            io.StringIO(source),
            sep=sep,
            dtype=text_columns or None,
            float_precision="round_trip",
            na_values=MISSING,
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

    return Input(frame, name, row, True, decimal, thousands, positions, texts, lean)


def _numeric_names(options: Options) -> set[str]:
    """The column names read as numbers where the file writes plain ones:
    the prices under any of their names, and the columns the caller names
    for them."""
    names = {_columns.key(name) for role in PRICES for name in _columns.names_for(role)}
    names |= {_columns.key(name) for name in _columns.ADJUSTED_CLOSE}
    return names | {_columns.key(name) for role, name in options.columns.items() if role in PRICES}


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
    from tavrin_strength.preparing.dates import show_value

    return show_value(text.strip(), limit)


# --- rows ------------------------------------------------------------------

_EVENT = re.compile(r"(?i)\b(?:dividend|split|stock split|distribution|capital gain)s?\b")
_EVENT_WORDS = ("dividend", "split", "distribution", "capital gain")


def skip_stray(source: Input, found: Mapping[str, Any], note: Callable[[str], None]) -> pd.DataFrame:
    """The frame without rows that hold no bar: event rows (dividends,
    splits), rows with every price missing, and trailing lines with no price
    at all (footers). ``found`` maps each role to its column position."""
    import numpy as np

    frame = source.frame
    if not source.text or frame.empty:
        return frame
    where = [found[role] for role in PRICES]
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
    while last >= 0 and not any(is_number(value, source.decimal, source.thousands) for value in as_text.iloc[last]):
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
