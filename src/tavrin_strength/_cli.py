"""The ``tavrin-strength`` command (also ``python -m tavrin_strength``).

Every failure the user can cause (a missing or unreadable file, a table
without a required column, a price that is not a number, bad options, an
unwritable output) ends with one line on stderr and a non-zero exit status,
never a traceback; what can be checked without the data (output folders, chart
and output formats) is checked before the input is read, and the table before
anything is computed. Notes about the input (missing prices, a short history)
are one line each on stderr; warnings from the libraries are not shown.
Outputs are written to a temporary file beside the target and moved into place
only once everything has succeeded, so a target is either replaced whole or
left as it was.
"""

from __future__ import annotations

import argparse
import dataclasses
import io
import os
import re
import shlex
import stat
import sys
import tempfile
import warnings
from collections.abc import Callable, Hashable, Sequence
from typing import IO, TYPE_CHECKING, Any, NoReturn

from tavrin_strength._common import ROLES, TavrinWarning

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength import _prepare as prep

PROG = "tavrin-strength"
EXIT_ERROR = 1
EXIT_USAGE = 2

OUTPUT_FORMATS = {"": "csv", ".csv": "csv", ".txt": "csv", ".parquet": "parquet", ".pq": "parquet", ".json": "json"}
PARQUET_INPUT = (".parquet", ".pq")
# Enough of a CSV to tell its separator and decimal mark.
SNIFF_BYTES = 1 << 16


class UserError(Exception):
    """A failure to report as one line, without a traceback."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


def _positive_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def _character(text: str) -> str:
    value = {"\\t": "\t", "tab": "\t", "space": " "}.get(text, text)
    if len(value) != 1 or value in "\r\n\"":
        raise argparse.ArgumentTypeError(f"must be one character (or tab), got {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    from tavrin_strength import __version__

    parser = _Parser(
        prog=PROG,
        description=(
            "Compute the technical strength of daily price bars. Reads a table with the columns "
            "Date, Open, High, Low and Close (any case; other columns are ignored) and writes "
            "Date, Close, Technical_Strength and Technical_Strength_Signal."
        ),
    )
    parser.add_argument(
        "prices",
        metavar="PRICES",
        help="input: a CSV file, a Parquet file (.parquet, .pq), or - for standard input (CSV or Parquet)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument(
        "--signal-window",
        metavar="N",
        type=_positive_int,
        default=60,
        help="rows in the rolling mean of Technical_Strength_Signal (default: %(default)s)",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="write the result here, as CSV, Parquet or JSON records by the extension "
        "(.csv, .parquet, .json); - or none for CSV on standard output",
    )
    parser.add_argument(
        "--components",
        action="store_true",
        help="also write Score (the bounded score, -2.35 to 2.35, before scaling) and ATR_14 "
        "(vectorbt's ATR, an exponential mean with span 14, that scales it)",
    )
    parser.add_argument("--plot", metavar="CHART.png", help="also write a chart (format from the extension)")
    parser.add_argument("--plot-last", metavar="N", type=_positive_int, help="chart only the last N bars")

    rows = parser.add_argument_group("rows")
    rows.add_argument("--sort", action="store_true", help="sort the bars by Date (stable); without it, dates out of order are an error")
    rows.add_argument(
        "--by",
        metavar="COLUMN",
        help="one computation per value of COLUMN (a symbol), kept as the output's first column",
    )
    reading = parser.add_argument_group("reading the input")
    reading.add_argument(
        "--date-format", metavar="FORMAT", help="strftime format of the dates, e.g. %%d.%%m.%%Y (default: guessed)"
    )
    reading.add_argument(
        "--sep", metavar="CHAR", type=_character, help="field separator (default: , ; tab or | from the header)"
    )
    reading.add_argument(
        "--decimal", metavar="CHAR", type=_character, help="decimal mark (default: . or a detected decimal comma)"
    )
    reading.add_argument("--thousands", metavar="CHAR", type=_character, help="thousands separator in prices")
    names = parser.add_argument_group("columns", "the column to use for a role, when its name differs")
    for role in ROLES:
        names.add_argument(f"--{role.lower()}", metavar="NAME", help=f"the {role} column")
    return parser


def _one_line(error: BaseException | str) -> str:
    text = " ".join(str(error).split())
    if isinstance(error, BaseException):
        return text or type(error).__name__
    return text


# --- input -----------------------------------------------------------------


@dataclasses.dataclass
class _Input:
    frame: pd.DataFrame
    name: str
    row: Callable[[Any, int], str]


def _read(args: argparse.Namespace) -> _Input:
    source = args.prices
    name = "standard input" if source == "-" else source
    data: bytes | None = None
    if source == "-":
        data = sys.stdin.buffer.read()
        parquet = data[:4] == b"PAR1"
    else:
        parquet = os.path.splitext(source)[1].lower() in PARQUET_INPUT
    if parquet:
        return _Input(_read_parquet(io.BytesIO(data) if data is not None else source, name), name, _parquet_row)
    if data is None:
        try:
            with open(source, "rb") as handle:
                head = handle.read(SNIFF_BYTES)
        except OSError as error:
            raise UserError(f"cannot read {name}: {error.strerror or _one_line(error)}") from error
    else:
        head = data[:SNIFF_BYTES]
    frame = _read_csv(io.BytesIO(data) if data is not None else source, head, name, args)
    return _Input(frame, name, _csv_row)


def _csv_row(index: Any, position: int) -> str:
    # The header is line 1 and read_csv numbers the rows after it from 0.
    return f"line {index[position] + 2}"


def _parquet_row(index: Any, position: int) -> str:
    return f"row {index[position]}"


def _read_parquet(source: Any, name: str) -> pd.DataFrame:
    import pandas as pd

    _need_pyarrow(f"reading {name}")
    try:
        frame = pd.read_parquet(source)
    except OSError as error:
        raise UserError(f"cannot read {name}: {error.strerror or _one_line(error)}") from error
    except Exception as error:  # pyarrow's ArrowInvalid and kin
        raise UserError(f"cannot parse {name} as Parquet: {_one_line(error)}") from error
    if not isinstance(frame.index, pd.RangeIndex):
        # An index pandas wrote (such as the dates) becomes a column again,
        # and the rows are numbered from 0 for the messages.
        frame = frame.reset_index()
    return frame.reset_index(drop=True)


def _need_pyarrow(purpose: str) -> None:
    try:
        import pyarrow  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        raise UserError(
            f"{purpose} needs pyarrow: pip install pyarrow (or the package's parquet extra)"
        ) from None


_SEPARATORS = (",", ";", "\t", "|")
_DECIMAL_COMMA = re.compile(r"[-+]?(\d{1,3}(\.\d{3})+|\d+),\d+")
_DOTTED_THOUSANDS = re.compile(r"[-+]?\d{1,3}(\.\d{3})+(,\d+)?")


def _sniff(head: bytes, args: argparse.Namespace) -> tuple[str, str, str | None]:
    """Separator, decimal mark and thousands separator: as given, else guessed
    from the header line and the first rows."""
    text = head.decode("utf-8-sig", errors="replace")
    lines = [line for line in text.splitlines() if line.strip()]
    if len(head) == SNIFF_BYTES and lines:
        lines.pop()  # probably cut short
    header = lines[0] if lines else ""
    sep = args.sep or max(_SEPARATORS, key=lambda char: (header.count(char), char == ","))
    decimal = args.decimal
    thousands = args.thousands
    if decimal is None:
        decimal = "."
        if sep != ",":
            fields = [field.strip().strip('"') for line in lines[1:200] for field in line.split(sep)]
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


def _read_csv(source: Any, head: bytes, name: str, args: argparse.Namespace) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength import _prepare as prep

    sep, decimal, thousands = _sniff(head, args)
    options: dict[str, Any] = {
        "sep": sep,
        "decimal": decimal,
        "thousands": thousands,
        "skipinitialspace": True,
        # round_trip: a price written with full precision is read back as the
        # same double (the default parser can be one unit in the last place off).
        "float_precision": "round_trip",
    }
    header: list[Hashable] = []
    try:
        header = list(pd.read_csv(io.BytesIO(head), sep=sep, nrows=0, skipinitialspace=True).columns)
    except (ValueError, pd.errors.ParserError):
        pass
    # Dates and symbols stay text for the parsing here (a thousands
    # separator would otherwise run 02.01.2024 together into a number,
    # and 0700 would lose its zero).
    keep = [args.date or "Date", *([args.by] if args.by else [])]
    text_columns = {column for column in header if any(prep._key(column) == prep._key(k) for k in keep)}
    if text_columns:
        options["dtype"] = {column: str for column in text_columns}
    try:
        if isinstance(source, io.BytesIO):
            source.seek(0)
        frame: pd.DataFrame = pd.read_csv(source, **options)
    except OSError as error:
        raise UserError(f"cannot read {name}: {error.strerror or _one_line(error)}") from error
    except (ValueError, pd.errors.ParserError) as error:
        # ParserError, EmptyDataError and UnicodeDecodeError are all ValueErrors.
        raise UserError(f"cannot parse {name} as CSV: {_one_line(error)}") from error
    if not isinstance(frame.index, pd.RangeIndex):
        # pandas makes the first fields an index when the rows have more
        # fields than the header has names, shifting every column.
        raise UserError(
            f"cannot parse {name} as CSV: the rows have {len(frame.columns) + frame.index.nlevels} fields but "
            f"the header names {len(frame.columns)}"
        )
    return frame


_THOUSANDS = re.compile(r"[-+]?\d{1,3}([,. '])\d{3}(\1\d{3})*(([.,])\d+)?")


def _number_hint(value: str) -> str:
    text = value.strip()
    if re.fullmatch(r"[-+]?\d+,\d+", text):
        return " (a decimal comma? use --decimal ,)"
    grouped = _THOUSANDS.fullmatch(text)
    if grouped:
        group, point = grouped.group(1), grouped.group(4)
        option = f"--thousands {'space' if group == ' ' else shlex.quote(group)}"
        if point == ",":
            return f" (thousands and a decimal comma? use {option} --decimal ,)"
        return f" (a thousands separator? use {option})"
    return ""


def _dialect(source: _Input) -> prep.Dialect:
    from tavrin_strength import _prepare as prep

    return prep.Dialect(
        row=source.row,
        sort="--sort",
        date_format="--date-format",
        by=lambda name: f"--by {shlex.quote(name)}",
        column=lambda role: f"--{role.lower()} NAME",
        number_hint=_number_hint,
        source=source.name,
    )


# --- outputs ---------------------------------------------------------------


@dataclasses.dataclass
class _Targets:
    output: str | None  # None: standard output
    output_format: str
    plot: str | None
    plot_format: str | None


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _special(target: str) -> bool:
    """An existing target that is not a regular file: a device, a named pipe."""
    try:
        return not stat.S_ISREG(os.stat(target).st_mode)
    except OSError:
        return False


def _check_target(target: str, what: str, source: str | None, output: str | None = None) -> None:
    if source is not None and _same_file(target, source):
        raise UserError(f"refusing to write {what}{target} over the input file: choose another name")
    if output is not None and _same_file(target, output):
        raise UserError(f"--plot and --output both name {target}")
    if _special(target) and not os.path.isdir(target):
        return
    if os.path.isdir(target):
        raise UserError(f"cannot write {what}{target}: Is a directory")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise UserError(
            f"cannot write {what}{target}: No such file or directory (there is no folder {os.path.dirname(target)})"
        )
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UserError(f"cannot write {what}{target}: Permission denied")


def _targets(args: argparse.Namespace) -> _Targets:
    source = None if args.prices == "-" else args.prices
    output = None if args.output in (None, "-") else args.output
    output_format = "csv"
    if output is not None:
        _check_target(output, "", source)
        extension = os.path.splitext(output)[1].lower()
        if extension not in OUTPUT_FORMATS:
            raise UserError(
                f"cannot write {output}: unknown output format {extension!r} "
                "(use .csv, .parquet or .json, or - for standard output)"
            )
        output_format = OUTPUT_FORMATS[extension]
        if output_format == "parquet":
            _need_pyarrow(f"writing {output}")
    plot_format = None
    if args.plot is not None:
        from matplotlib.figure import Figure

        _check_target(args.plot, "chart ", source, output)
        plot_format = os.path.splitext(args.plot)[1].lower().lstrip(".")
        supported = Figure().canvas.get_supported_filetypes()
        if plot_format not in supported:
            raise UserError(
                f"cannot write chart {args.plot}: unknown image format {plot_format!r} "
                f"(use one of: {', '.join(sorted(supported))})"
            )
    return _Targets(output, output_format, args.plot, plot_format)


class _Staged:
    """A file written under a temporary name beside its target."""

    def __init__(self, target: str, write: Callable[[IO[bytes]], None]) -> None:
        self.target = target
        directory = os.path.dirname(os.path.abspath(target))
        base = os.path.basename(target)
        try:
            fd, self.path = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        except OSError as error:
            raise UserError(f"cannot write {target}: {error.strerror or _one_line(error)}") from error
        try:
            with os.fdopen(fd, "wb") as handle:
                write(handle)
                handle.flush()
                os.fsync(handle.fileno())
            os.chmod(self.path, _mode_for(target))
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {target}: {error.strerror or _one_line(error)}") from error
        except BaseException:
            self.discard()
            raise

    def commit(self) -> None:
        try:
            os.replace(self.path, self.target)
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {self.target}: {error.strerror or _one_line(error)}") from error

    def discard(self) -> None:
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class _InPlace:
    """A device or named pipe (/dev/null, /dev/stdout, a FIFO): renaming a
    file over it would replace it, so the rendered bytes are written into it
    at commit."""

    def __init__(self, target: str, write: Callable[[IO[bytes]], None]) -> None:
        self.target = target
        buffer = io.BytesIO()
        write(buffer)
        self.data = buffer.getvalue()

    def commit(self) -> None:
        try:
            with open(self.target, "wb") as handle:
                handle.write(self.data)
        except OSError as error:
            raise UserError(f"cannot write {self.target}: {error.strerror or _one_line(error)}") from error

    def discard(self) -> None:
        pass


def _stage(target: str, write: Callable[[IO[bytes]], None]) -> _Staged | _InPlace:
    return _InPlace(target, write) if _special(target) else _Staged(target, write)


def _mode_for(target: str) -> int:
    # mkstemp makes the file 0600; give the output the mode a plain open()
    # would have: the existing file's, else 0666 less the umask.
    try:
        return os.stat(target).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _chart_writer(
    result: pd.DataFrame, targets: _Targets, source: str, args: argparse.Namespace
) -> Callable[[IO[bytes]], None]:
    from tavrin_strength import plot_strength

    title = "close and technical strength"
    if args.plot_last is not None and args.plot_last < len(result):
        title += f", last {args.plot_last} bars"
    title = f"{os.path.basename(source)}: {title}" if source != "-" else title[0].upper() + title[1:]
    fig = plot_strength(result, title=title, signal_window=args.signal_window, last=args.plot_last)

    def write(handle: IO[bytes]) -> None:
        fig.savefig(handle, format=targets.plot_format, dpi=120)

    return write


def _encode(result: pd.DataFrame, output_format: str) -> bytes:
    if output_format == "parquet":
        buffer = io.BytesIO()
        result.to_parquet(buffer, index=False)
        return buffer.getvalue()
    if output_format == "json":
        return _json_bytes(result)
    return result.to_csv(index=False).encode("utf-8")


def _json_bytes(result: pd.DataFrame) -> bytes:
    """Records, one object per row; missing values as null and floats written
    in full (pandas' own to_json keeps at most 15 digits)."""
    import json
    import math

    import pandas as pd

    def plain(value: Any) -> Any:
        if isinstance(value, float):
            return None if math.isnan(value) else value
        if isinstance(value, (pd.Timestamp, pd.Period)):
            return value.isoformat() if isinstance(value, pd.Timestamp) else str(value)
        if hasattr(value, "item"):
            return plain(value.item())
        return value

    names = [str(name) for name in result.columns]
    records = [
        dict(zip(names, map(plain, row), strict=True)) for row in result.itertuples(index=False, name=None)
    ]
    return json.dumps(records, allow_nan=False, separators=(",", ":")).encode("utf-8")


# --- the run ---------------------------------------------------------------


def _compute(source: _Input, args: argparse.Namespace, plotting: bool) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength import _prepare as prep

    frame = source.frame
    dialect = _dialect(source)
    columns = {role: getattr(args, role.lower()) for role in ROLES if getattr(args, role.lower()) is not None}
    by_position = None
    try:
        if args.by is not None:
            by_position = prep.find_column(frame, args.by, "the --by column", dialect)
        found = prep.resolve_columns(
            frame, columns, dialect, also_missing=(args.by,) if args.by is not None and by_position is None else ()
        )
        selected = prep.select(frame, columns, dialect)
    except (ValueError, TypeError) as error:
        raise UserError(_one_line(error)) from error

    pieces: list[tuple[Hashable, pd.DataFrame]]
    by_name: Hashable = None
    if by_position is None:
        try:
            prep.check_one_series(frame, dialect)
        except ValueError as error:
            raise UserError(_one_line(error)) from error
        pieces = [(None, selected)]
    else:
        by_name = frame.columns[by_position]
        if by_position in found.values():
            raise UserError(f"--by must name the symbol column, not {by_name!r}, which is read as a price or date")
        symbols = frame.iloc[:, by_position]
        empty = symbols.isna().to_numpy()
        if empty.any():
            raise UserError(f"column {by_name!r} is empty on {source.row(frame.index, int(empty.argmax()))}")
        pieces = list(selected.groupby(symbols.to_numpy(), sort=False))
        if plotting and len(pieces) > 1:
            shown = ", ".join(repr(symbol) for symbol, _ in pieces[:3])
            raise UserError(
                f"--plot charts one symbol, but {by_name!r} holds {len(pieces)} ({shown}{', ...' if len(pieces) > 3 else ''})"
            )

    # Every symbol is checked before the first is computed.
    ready = []
    for symbol, piece in pieces:
        own = dialect if by_position is None else dataclasses.replace(dialect, subject=f"{by_name} {symbol!r}")
        try:
            bars = prep.ready_frame(piece, own, sort=args.sort, date_format=args.date_format)
        except (ValueError, TypeError) as error:
            raise UserError(own.text(_one_line(error))) from error
        ready.append((symbol, bars, prep.window_for(len(bars), args.signal_window, own)))

    results = []
    for symbol, bars, window in ready:
        result = prep.call_native(bars, window, args.components)
        if by_position is not None:
            result.insert(0, str(by_name), [symbol] * len(result))
        results.append(result)
    return results[0] if len(results) == 1 else pd.concat(results)


def run(args: argparse.Namespace) -> None:
    targets = _targets(args)
    source = _read(args)
    result = _compute(source, args, plotting=targets.plot is not None)
    data = _encode(result, targets.output_format)

    def write_data(handle: IO[bytes]) -> None:
        handle.write(data)

    # Everything is rendered and on disk under temporary names before any
    # target is replaced; whatever is left over after a failure is removed.
    staged: list[_Staged | _InPlace] = []
    try:
        if targets.plot is not None:
            staged.append(_stage(targets.plot, _chart_writer(result, targets, args.prices, args)))
        if targets.output is not None:
            staged.append(_stage(targets.output, write_data))
        while staged:
            staged[0].commit()
            staged.pop(0)
    finally:
        for item in staged:
            item.discard()
    if targets.output is None:
        out = getattr(sys.stdout, "buffer", None)
        if out is None:
            sys.stdout.write(data.decode("utf-8"))
        else:
            out.write(data)
        sys.stdout.flush()


def _note(message: Warning | str, category: type[Warning], *args: object, **kwargs: object) -> None:
    print(f"{PROG}: note: {_one_line(str(message))}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            # The package's own notes are one line each; the libraries'
            # warnings (deprecations, numba) are not for the command's user.
            warnings.simplefilter("ignore")
            warnings.simplefilter("always", TavrinWarning)
            warnings.showwarning = _note
            run(args)
    except UserError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader went away (e.g. piped into head); nothing left to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except KeyboardInterrupt:
        return 130
    except Exception as error:
        print(f"{PROG}: error: {type(error).__name__}: {_one_line(error)}", file=sys.stderr)
        return EXIT_ERROR
    return 0
