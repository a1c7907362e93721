"""The ``tavrin-strength`` command (also ``python -m tavrin_strength``).

Every failure the user can cause (a missing or unreadable file, a table
without a required column, a price that is not a number, bad options, an
unwritable output) ends with one line on stderr and a non-zero exit status,
never a traceback; what can be checked without the data (output folders, chart
and output formats) is checked before the input is read, and every input
before anything is computed. Notes about the input (what was inferred,
missing prices, a short history) are one line each on stderr; warnings from
the libraries are not shown. Reading is in ``_read``, writing in ``_write``.
"""

from __future__ import annotations

import argparse
import dataclasses
import glob
import os
import re
import shlex
import shutil
import sys
import textwrap
import warnings
from collections.abc import Callable, Hashable, Sequence
from typing import IO, TYPE_CHECKING, NoReturn

from tavrin_strength import _columns
from tavrin_strength import _read as read
from tavrin_strength import _write as write
from tavrin_strength._common import ROLES, TavrinWarning
from tavrin_strength._read import UserError, one_line

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength import _prepare as prep

PROG = "tavrin-strength"
EXAMPLES = f"""examples:
  {PROG} prices.csv -o strength.csv
      the result of one file, as CSV
  {PROG} prices.csv --warmup blank --plot chart.png --theme dark
      empty before bar 200, where the score cannot yet hold, and a dark chart of the last two years
  {PROG} 'data/*.csv' --components terms -o terms.parquet
      every file in data/ in one table (a Symbol column first), with Score, ATR_14 and each bar's terms"""
EXIT_ERROR = 1
EXIT_USAGE = 2


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[no-untyped-def]
        # --components takes an optional value, terms; whatever else follows
        # it (an input, another option) is not its value.
        given = list(sys.argv[1:] if args is None else args)
        for i, token in enumerate(given):
            if token == "--":
                break
            if token == "--components" and (i + 1 == len(given) or given[i + 1] != "terms"):
                given[i] = "--components=" + _ALL_COMPONENTS
        return super().parse_known_args(given, namespace)


# What a bare --components stands for inside the parser.
_ALL_COMPONENTS = "score"


def _positive_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def _components(text: str) -> bool | str:
    if text == _ALL_COMPONENTS:
        return True
    if text != "terms":
        raise argparse.ArgumentTypeError(f"takes nothing or terms, got {text!r}")
    return text


def _float_format(text: str) -> str:
    try:
        shown = text % 1.5
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(f"must be a printf-style format such as %.6f, got {text!r}") from None
    if not isinstance(shown, str) or shown == text:
        raise argparse.ArgumentTypeError(f"must be a printf-style format such as %.6f, got {text!r}")
    return text


def _character(text: str) -> str:
    value = {"\\t": "\t", "tab": "\t", "space": " "}.get(text, text)
    if len(value) != 1 or value in "\r\n\"":
        raise argparse.ArgumentTypeError(f"must be one character (or tab), got {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    from tavrin_strength import __version__

    parser = _Parser(
        prog=PROG,
        description=textwrap.fill(
            "Compute the technical strength of daily price bars. Reads a table with the columns "
            "Date, Open, High, Low and Close (any case, or the names the usual sources give them; other "
            "columns are ignored) and writes Date, Close, Technical_Strength and Technical_Strength_Signal.",
            width=min(shutil.get_terminal_size().columns, 100) - 2,
        ),
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "prices",
        metavar="PRICES",
        nargs="+",
        help="input: CSV files, Parquet files (.parquet, .pq), a quoted glob ('data/*.csv'), or - for standard "
        "input (CSV or Parquet); several inputs give one long table with a Symbol column (the file's name), "
        "or with -o DIR/ one CSV per input",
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
        "(.csv, .parquet, .json); - or none for CSV on standard output; DIR/ for one CSV per input",
    )
    parser.add_argument(
        "--float-format",
        metavar="FORMAT",
        type=_float_format,
        help="printf-style format of the numbers in CSV output, e.g. %%.6f (default: every digit)",
    )
    parser.add_argument(
        "--keep",
        action="store_true",
        help="also write the input's other columns (Volume, ...), as read, after the result's",
    )
    parser.add_argument(
        "--components",
        metavar="terms",
        nargs="?",
        const=True,
        default=False,
        type=_components,
        help="also write Score (the bounded score, about -2.35 to 2.35, before scaling) and ATR_14 "
        "(vectorbt's ATR, an exponential mean with span 14, that scales it); --components terms also "
        "the fifteen terms of the score, true or false, named by the conditions they test",
    )
    parser.add_argument(
        "--warmup",
        choices=("keep", "blank"),
        default="keep",
        help="blank: leave Technical_Strength and its signal empty on the first 199 bars, before every "
        "term of the score can hold (default: %(default)s, every value as computed)",
    )
    parser.add_argument(
        "--plot",
        metavar="CHART.png",
        help="also write a chart (format from the extension: png, svg, pdf, ..., or html for an interactive page)",
    )
    parser.add_argument("--plot-last", metavar="N", type=_positive_int, help="chart only the last N bars")
    parser.add_argument(
        "--theme", choices=("light", "dark"), default="light", help="the chart's colours (default: %(default)s)"
    )
    parser.add_argument(
        "--plotlyjs",
        choices=("inline", "cdn"),
        default="inline",
        help="an html chart's plotly.js: inline (the default; works offline, about 5 MB) or loaded from its CDN",
    )

    rows = parser.add_argument_group("rows")
    rows.add_argument("--sort", action="store_true", help="sort the bars by Date (stable); without it, dates out of order are an error")
    rows.add_argument(
        "--by",
        metavar="COLUMN",
        help="one computation per value of COLUMN (a symbol), kept as the output's first column",
    )
    rows.add_argument(
        "--symbol",
        metavar="SYMBOL",
        help="only the rows of SYMBOL in a long file (its Symbol or Ticker column, or --by's)",
    )
    rows.add_argument(
        "--adjust",
        action="store_true",
        help="adjust Open, High and Low by Adj Close / Close and use Adj Close as Close",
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
    reading.add_argument(
        "--tz", metavar="ZONE", help="convert the dates to this time zone (dates without one are taken to be in it)"
    )
    reading.add_argument(
        "--encoding", metavar="NAME", help="text encoding (default: UTF-8, a UTF-16 byte order mark, else cp1252)"
    )
    reading.add_argument(
        "--no-header",
        action="store_true",
        help="the first line is a bar, not column names; name columns by position (--date 0 --close 4)",
    )
    names = parser.add_argument_group("columns", "the column to use for a role, when its name differs")
    for role in ROLES:
        names.add_argument(f"--{role.lower()}", metavar="NAME", help=f"the {role} column")
    return parser


_THOUSANDS = re.compile(r"[-+]?\d{1,3}([,. '])\d{3}(\1\d{3})*(([.,])\d+)?")


def _number_hint(value: str, decimal: str = ".", thousands: str | None = None) -> str:
    """The options that would read ``value``; nothing when they are the
    ones in effect (the value is then wrong, not its reading)."""
    text = value.strip()
    if re.fullmatch(r"[-+]?\d+,\d+", text):
        return " (a decimal comma? use --decimal ,)" if decimal != "," else ""
    grouped = _THOUSANDS.fullmatch(text)
    if grouped:
        group, point = grouped.group(1), grouped.group(4)
        if group == thousands and (point or ".") == decimal:
            return ""
        option = f"--thousands {'space' if group == ' ' else shlex.quote(group)}"
        if point == ",":
            return f" (thousands and a decimal comma? use {option} --decimal ,)"
        return f" (a thousands separator? use {option})"
    return ""


def _dialect(source: read.Input) -> prep.Dialect:
    from tavrin_strength import _prepare as prep

    return prep.Dialect(
        row=source.row,
        sort="--sort",
        date_format="--date-format",
        by=lambda name: f"--by {shlex.quote(name)} (or --symbol SYMBOL for one)",
        column=lambda role: f"--{role.lower()} NAME",
        number_hint=lambda value: _number_hint(value, source.decimal, source.thousands),
        day_order=lambda month, day: f"--date-format {shlex.quote(month)} or --date-format {shlex.quote(day)}",
        tz="--tz ZONE",
        source=source.name,
    )


def _note(text: str) -> None:
    print(f"{PROG}: note: {one_line(text)}", file=sys.stderr)


# --- the run ---------------------------------------------------------------


@dataclasses.dataclass
class _State:
    """What one run says once, whatever the number of inputs."""

    float32_noted: bool = False


def _float32_note(frame: pd.DataFrame, state: _State) -> None:
    import numpy as np

    if state.float32_noted or not any(frame[role].dtype == np.float32 for role in ("Open", "High", "Low", "Close")):
        return
    state.float32_noted = True
    _note(
        "the prices are float32: they are computed through vectorbt and pandas_ta, as the native kernels take "
        "float64 only and converting would change the results; a first run compiles their numba kernels, which "
        "takes some seconds"
    )


def _roles(args: argparse.Namespace, source: read.Input) -> dict[str, str]:
    columns = {role: getattr(args, role.lower()) for role in ROLES if getattr(args, role.lower()) is not None}
    if source.positions:
        # Without a header, a role option names a position: --date 0.
        for role, name in columns.items():
            if name in source.positions:
                columns[role] = source.positions[name]
            elif name.isdigit() or args.no_header:
                raise UserError(
                    f"--{role.lower()} {name}: without a header the columns are numbered 0 to {len(source.positions) - 1}"
                )
    if args.adjust:
        columns.pop("Close", None)
    return columns


def _adjust(frame: pd.DataFrame, selected: pd.DataFrame, dialect: prep.Dialect, source: read.Input) -> pd.DataFrame:
    """Open, High and Low scaled by Adj Close / Close; Adj Close as Close."""
    from tavrin_strength import _prepare as prep

    position = _columns.first_match(list(frame.columns), _columns.ADJUSTED_CLOSE)
    if position is None:
        raise UserError(
            f"--adjust needs an adjusted close column ({', '.join(_columns.ADJUSTED_CLOSE[:4])}, ...), but the table "
            f"has {prep._listing(frame.columns)}"
        )
    adjusted = prep._numbers(read.parse_numbers(frame.iloc[:, position].loc[selected.index], source), "Adj Close", dialect)
    close = selected["Close"]
    ratio = adjusted.to_numpy(dtype="float64") / close.to_numpy(dtype="float64")
    out = selected.copy()
    for role in ("Open", "High", "Low"):
        out[role] = selected[role].to_numpy(dtype="float64") * ratio
    out["Close"] = adjusted.to_numpy(dtype="float64")
    return out


@dataclasses.dataclass
class _Prepared:
    pieces: list[tuple[Hashable, pd.DataFrame, int]]
    by_name: Hashable
    others: pd.DataFrame | None


def _prepare_input(source: read.Input, args: argparse.Namespace, plotting: bool, state: _State) -> _Prepared:
    from tavrin_strength import _prepare as prep

    frame = source.frame
    dialect = _dialect(source)
    columns = _roles(args, source)
    by_position = None
    try:
        if args.by is not None:
            by_position = prep.find_column(frame, args.by, "the --by column", dialect)
        found = prep.resolve_columns(
            frame, columns, dialect, also_missing=(args.by,) if args.by is not None and by_position is None else ()
        )
    except (ValueError, TypeError) as error:
        raise UserError(one_line(error)) from error
    if by_position is not None and by_position in found.values():
        raise UserError(f"--by must name the symbol column, not {frame.columns[by_position]!r}, which is read as a price or date")
    symbol_position = by_position if by_position is not None else _columns.symbol_column(list(frame.columns))
    if args.symbol is not None:
        if symbol_position is None or symbol_position in found.values():
            raise UserError(f"--symbol needs a symbol column (Symbol, Ticker, or one named by --by), but the table has {prep._listing(frame.columns)}")
        symbols = frame.iloc[:, symbol_position].astype(str)
        keep = (symbols == args.symbol).to_numpy()
        if not keep.any():
            held = list(dict.fromkeys(symbols))
            shown = ", ".join(repr(s) for s in held[:5])
            raise UserError(f"--symbol {args.symbol}: column {frame.columns[symbol_position]!r} holds no such symbol ({shown}{', ...' if len(held) > 5 else ''})")
        frame = frame.iloc[keep]
        by_position = None
    frame = read.skip_stray(dataclasses.replace(source, frame=frame), found, _note)
    for role in ("Open", "High", "Low", "Close"):
        where = found[role]
        if isinstance(where, int):
            frame = frame.copy() if frame is source.frame else frame
            frame.isetitem(where, read.parse_numbers(frame.iloc[:, where], source).to_numpy())
    try:
        selected = prep.select(frame, columns, dialect, found=found)
    except (ValueError, TypeError) as error:
        raise UserError(one_line(error)) from error
    if args.adjust:
        selected = _adjust(frame, selected, dialect, source)
    others = None
    if args.keep:
        used = {p for p in found.values() if isinstance(p, int)} | ({by_position} if by_position is not None else set())
        others = frame.iloc[:, [i for i in range(frame.shape[1]) if i not in used]]

    pieces: list[tuple[Hashable, pd.DataFrame]]
    by_name: Hashable = None
    if by_position is None:
        if args.symbol is None:
            try:
                prep.check_one_series(frame, dialect)
            except ValueError as error:
                raise UserError(one_line(error)) from error
        pieces = [(None, selected)]
    else:
        by_name = frame.columns[by_position]
        symbols = frame.iloc[:, by_position]
        empty = symbols.isna().to_numpy()
        if empty.any():
            raise UserError(f"column {by_name!r} is empty on {source.row(frame.index, int(empty.argmax()))}")
        pieces = list(selected.groupby(symbols.to_numpy(), sort=False))
        if plotting and len(pieces) > 1:
            shown = ", ".join(repr(symbol) for symbol, _ in pieces[:3])
            raise UserError(
                f"--plot charts one symbol, but {by_name!r} holds {len(pieces)} ({shown}{', ...' if len(pieces) > 3 else ''}): "
                "choose one with --symbol"
            )

    # Every symbol is checked before the first is computed.
    ready = []
    for symbol, piece in pieces:
        own = dialect if by_position is None else dataclasses.replace(dialect, subject=f"{by_name} {symbol!r}")
        try:
            converted = prep.convert(piece, own, args.date_format, tz=args.tz)
            bars = prep.ready_frame(converted, own, sort=args.sort)
        except (ValueError, TypeError) as error:
            raise UserError(own.text(one_line(error))) from error
        _float32_note(bars, state)
        ready.append((symbol, bars, prep.window_for(len(bars), args.signal_window, own)))
    return _Prepared(ready, by_name, others)


def _compute(prepared: _Prepared, args: argparse.Namespace) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength import _prepare as prep

    results = []
    for symbol, bars, window in prepared.pieces:
        result = prep.call_native(bars, window, prep.Output(args.components, args.warmup))
        if prepared.by_name is not None:
            result.insert(0, str(prepared.by_name), [symbol] * len(result))
        if prepared.others is not None:
            extra = prepared.others.loc[result.index]
            for name in extra.columns:
                if name not in result.columns:
                    result[name] = extra[name].to_numpy()
        results.append(result)
    return results[0] if len(results) == 1 else pd.concat(results)


def _inputs(patterns: list[str]) -> list[str]:
    """The inputs, a pattern the shell left alone (quoted) expanded here."""
    inputs: list[str] = []
    for pattern in patterns:
        if pattern != "-" and not os.path.exists(pattern) and glob.has_magic(pattern):
            matched = sorted(glob.glob(pattern))
            if not matched:
                raise UserError(f"no file matches {pattern}")
            inputs.extend(matched)
        else:
            inputs.append(pattern)
    if inputs.count("-") > 1:
        raise UserError("standard input can be read once")
    return inputs


def run(args: argparse.Namespace) -> None:
    import pandas as pd

    inputs = _inputs(args.prices)
    targets = write.targets(args, inputs)
    given = frozenset(getattr(args, role.lower()) for role in ("Open", "High", "Low", "Close") if getattr(args, role.lower()))
    options = read.Options(args.sep, args.decimal, args.thousands, args.encoding, args.no_header, given)
    if args.tz is not None:
        from tavrin_strength._dates import check_zone

        try:
            check_zone(args.tz)
        except ValueError as error:
            raise UserError(f"--tz: {one_line(error)}") from error
    state = _State()
    prepared = []
    for path in inputs:
        source = read.read(path, options, _note)
        try:
            prepared.append((path, _prepare_input(source, args, targets.plot is not None, state)))
        except UserError as error:
            raise UserError(f"{path}: {error}" if len(inputs) > 1 else str(error)) from error
    if len(inputs) > 1 and targets.folder is None and args.by is not None:
        raise UserError("--by with several inputs needs -o DIR/ (one output per input)")
    results = [(path, _compute(item, args)) for path, item in prepared]
    outputs: list[tuple[str | None, bytes]] = []
    if targets.folder is not None:
        for path, result in results:
            named = os.path.join(targets.folder, os.path.splitext(os.path.basename(path))[0] + ".csv")
            outputs.append((named, write.encode(result, "csv", args.float_format)))
    else:
        if len(results) == 1:
            result = results[0][1]
        else:
            result = pd.concat(
                [r.assign(Symbol=write.symbol_of(path))[["Symbol", *r.columns]] for path, r in results]
            )
        float_format = args.float_format if targets.output_format == "csv" else None
        outputs.append((targets.output, write.encode(result, targets.output_format, float_format)))

    # Everything is rendered and on disk under temporary names before any
    # target is replaced; whatever is left over after a failure is removed.
    staged: list[write.Staged] = []
    try:
        if targets.plot is not None:
            staged.append(write.stage(targets.plot, write.chart_writer(results[0][1], targets, inputs[0], args)))
        for target, data in outputs:
            if target is not None:
                staged.append(write.stage(target, _writer(data)))
        while staged:
            staged[0].commit()
            staged.pop(0)
    finally:
        for item in staged:
            item.discard()
    for target, data in outputs:
        if target is None:
            out = getattr(sys.stdout, "buffer", None)
            if out is None:
                sys.stdout.write(data.decode("utf-8"))
            else:
                out.write(data)
            sys.stdout.flush()


def _writer(data: bytes) -> Callable[[IO[bytes]], None]:
    def write_data(handle: IO[bytes]) -> None:
        handle.write(data)

    return write_data


def _show_warning(message: Warning | str, category: type[Warning], *args: object, **kwargs: object) -> None:
    _note(str(message))


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            # The package's own notes are one line each; the libraries'
            # warnings (deprecations, numba) are not for the command's user.
            warnings.simplefilter("ignore")
            warnings.simplefilter("always", TavrinWarning)
            warnings.showwarning = _show_warning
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
        print(f"{PROG}: error: {type(error).__name__}: {one_line(error)}", file=sys.stderr)
        return EXIT_ERROR
    return 0
