"""The command's options: its argument parser, and the checks of each value."""

from __future__ import annotations

import argparse
import shutil
import sys
import textwrap
from typing import NoReturn

from tavrin_strength._common import ROLES, __version__
from tavrin_strength.command.notes import PROG

EXAMPLES = f"""examples:
  {PROG} prices.csv -o strength.csv
      the result of one file, as CSV
  {PROG} prices.csv --warmup blank --plot chart.png --theme dark
      empty before bar 200, where the score cannot yet hold, and a dark chart of the last two years
  {PROG} 'data/*.csv' --components terms -o terms.parquet
      every file in data/ in one table (a Symbol column first), with Score, ATR_14 and each bar's terms"""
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


def parser() -> argparse.ArgumentParser:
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
