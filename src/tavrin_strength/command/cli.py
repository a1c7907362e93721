"""The ``tavrin-strength`` command (also ``python -m tavrin_strength``).

Every failure the user can cause (a missing or unreadable file, a table
without a required column, a price that is not a number, bad options, an
unwritable output) ends with one line on stderr and a non-zero exit status,
never a traceback; what can be checked without the data (output folders, chart
and output formats) is checked before the input is read, and every input
before anything is computed. Notes about the input (what was inferred,
missing prices, a short history) are one line each on stderr; warnings from
the libraries are not shown. Reading is in ``reading`` (the same reader as
``read_prices``), writing in ``_write``.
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

from tavrin_strength.command import write as write
from tavrin_strength._common import ROLES, TavrinWarning, UserError
from tavrin_strength.reading.text import one_line

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength.reading import bars as reader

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


def _positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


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
        "--encoding", metavar="NAME", help="text encoding (default: by a byte order mark, else UTF-8, else the one of GB18030, Shift_JIS, cp1251 "
        "and cp1252 the text reads in)"
    )
    reading.add_argument(
        "--price-scale",
        metavar="N",
        type=_positive_number,
        help="the prices are written in units of 1/N and are divided by N (QuantConnect LEAN's equity files: 10000)",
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


def _note(text: str) -> None:
    print(f"{PROG}: note: {one_line(text)}", file=sys.stderr)


# --- the run ---------------------------------------------------------------


@dataclasses.dataclass
class _State:
    """What one run says once, whatever the number of inputs."""

    float32_inputs: list[str] = dataclasses.field(default_factory=list)

    def float32_note(self, several: bool) -> None:
        """One note for the run, naming the inputs it is about when there are
        several (every note of such a run starts with its files' names)."""
        if not self.float32_inputs:
            return
        prefix = ", ".join(self.float32_inputs) + ": " if several else ""
        _note(
            prefix + "the prices are float32: they are computed through vectorbt and pandas_ta, as the native "
            "kernels take float64 only and converting would change the results; a first run compiles their numba "
            "kernels, which takes some seconds"
        )


def _is_float32(frame: pd.DataFrame) -> bool:
    import numpy as np

    return any(frame[role].dtype == np.float32 for role in ("Open", "High", "Low", "Close"))


def _options(args: argparse.Namespace) -> reader.Options:
    from tavrin_strength.reading import bars as reader

    columns = {role: getattr(args, role.lower()) for role in ROLES if getattr(args, role.lower()) is not None}
    return reader.Options(
        sep=args.sep, decimal=args.decimal, thousands=args.thousands, encoding=args.encoding,
        no_header=args.no_header, date_format=args.date_format, tz=args.tz, sort=args.sort, adjust=args.adjust,
        symbol=args.symbol, by=args.by, columns=columns, price_scale=args.price_scale, keep=args.keep,
    )


@dataclasses.dataclass
class _Prepared:
    pieces: list[tuple[Hashable, pd.DataFrame, int]]
    by_name: Hashable
    others: pd.DataFrame | None


def _prepare_input(bars: reader.Bars, args: argparse.Namespace, state: _State, path: str) -> _Prepared:
    """Each symbol's bars with the notes on what limits its result and its
    signal window, every symbol before the first is computed."""
    from tavrin_strength.preparing import table as prep

    ready = []
    for symbol, piece in bars.pieces:
        own = bars.dialect if bars.by_name is None else dataclasses.replace(
            bars.dialect, subject=f"{bars.by_name} {symbol!r}")
        checked = prep.check(piece, own)
        if _is_float32(checked) and path not in state.float32_inputs:
            state.float32_inputs.append(path)
        ready.append((symbol, checked, prep.window_for(len(checked), args.signal_window, own)))
    return _Prepared(ready, bars.by_name, bars.others)


def _compute(prepared: _Prepared, args: argparse.Namespace) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength.preparing import table as prep
    from tavrin_strength.reading import bars as reader

    results = []
    for symbol, bars, window in prepared.pieces:
        result = prep.call_native(bars, window, prep.Output(args.components, args.warmup))
        results.append(reader.attach(result, symbol, prepared.by_name, prepared.others))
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

    from tavrin_strength.reading import bars as reader

    inputs = _inputs(args.prices)
    targets = write.targets(args, inputs)
    options = _options(args)
    if args.tz is not None:
        from tavrin_strength.preparing.dates import check_zone

        try:
            check_zone(args.tz)
        except ValueError as error:
            raise UserError(f"--tz: {one_line(error)}") from error
    state = _State()
    prepared = []
    for path in inputs:
        # A run over several files says which file each note is about.
        prefix = f"{path}: " if len(inputs) > 1 else ""

        def note(text: str, prefix: str = prefix) -> None:
            _note(prefix + text)

        warnings.showwarning = lambda message, *rest, prefix=prefix, **kw: _note(prefix + str(message))
        try:
            source = reader.read_input(path, options, reader.COMMAND, note, None if path != "-" else "standard input")
            bars = reader.prepare(source, options, reader.COMMAND, note, one_symbol=targets.plot is not None)
            prepared.append((path, _prepare_input(bars, args, state, path)))
        except UserError as error:
            raise UserError(f"{path}: {error}" if len(inputs) > 1 and not str(error).startswith(path) else str(error)) from error
    warnings.showwarning = _show_warning
    state.float32_note(several=len(inputs) > 1)
    if len(inputs) > 1 and targets.folder is None:
        for path, long in prepared:
            if long.by_name is not None:
                raise UserError(
                    f"{path} holds several symbols (column {long.by_name!r}): with several inputs that needs -o DIR/ "
                    "(one output per input)"
                )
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
