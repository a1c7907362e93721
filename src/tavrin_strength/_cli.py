"""The ``tavrin-strength`` command (also ``python -m tavrin_strength``).

Every failure the user can cause (a missing or unreadable file, a CSV without
a required column, bad options, an unwritable output) ends with one line on
stderr and a non-zero exit status, never a traceback. Outputs are written to a
temporary file beside the target and moved into place only once everything
has succeeded, so a target is either replaced whole or left as it was.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, NoReturn

if TYPE_CHECKING:
    import pandas as pd

PROG = "tavrin-strength"
EXIT_ERROR = 1
EXIT_USAGE = 2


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


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description=(
            "Compute the technical strength of daily price bars. Reads a CSV with the columns "
            "Date, Open, High, Low and Close (other columns are ignored) and writes a CSV with "
            "Date, Close, Technical_Strength and Technical_Strength_Signal."
        ),
    )
    parser.add_argument("prices", metavar="PRICES.csv", help="input CSV file, or - for standard input")
    parser.add_argument(
        "--signal-window",
        metavar="N",
        type=_positive_int,
        default=60,
        help="rows in the rolling mean of Technical_Strength_Signal (default: %(default)s)",
    )
    parser.add_argument(
        "-o", "--output", metavar="OUT.csv", help="write the result here instead of standard output"
    )
    parser.add_argument("--plot", metavar="CHART.png", help="also write a chart (format from the extension)")
    return parser


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _read(source: str) -> pd.DataFrame:
    import pandas as pd

    name = "standard input" if source == "-" else source
    try:
        # round_trip: a price written with full precision is read back as the
        # same double (the default parser can be one unit in the last place off).
        frame = pd.read_csv(sys.stdin if source == "-" else source, float_precision="round_trip")
    except OSError as error:
        raise UserError(f"cannot read {name}: {error.strerror or _one_line(error)}") from error
    except (ValueError, pd.errors.ParserError) as error:
        # ParserError, EmptyDataError and UnicodeDecodeError are all ValueErrors.
        raise UserError(f"cannot parse {name} as CSV: {_one_line(error)}") from error
    if "Date" in frame.columns:
        try:
            frame["Date"] = pd.to_datetime(frame["Date"])
        except (ValueError, TypeError) as error:
            raise UserError(f"cannot parse the Date column of {name}: {_one_line(error)}") from error
    return frame


def _compute(frame: pd.DataFrame, signal_window: int) -> pd.DataFrame:
    from tavrin_strength import compute_strength

    try:
        return compute_strength(frame, signal_window)
    except (ValueError, TypeError) as error:
        # Carries the module's own text, e.g. "Missing column: High".
        raise UserError(_one_line(error)) from error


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
    result: pd.DataFrame, path: str, source: str, signal_window: int
) -> Callable[[IO[bytes]], None]:
    from matplotlib.figure import Figure

    from tavrin_strength import plot_strength

    extension = os.path.splitext(path)[1].lower().lstrip(".")
    supported = Figure().canvas.get_supported_filetypes()
    if extension not in supported:
        raise UserError(
            f"cannot write chart {path}: unknown image format {extension!r} "
            f"(use one of: {', '.join(sorted(supported))})"
        )
    title = "Close and technical strength"
    if source != "-":
        title = f"{os.path.basename(source)}: {title[0].lower()}{title[1:]}"
    fig = plot_strength(result, title=title, signal_window=signal_window)

    def write(handle: IO[bytes]) -> None:
        fig.savefig(handle, format=extension, dpi=120)

    return write


def _csv_bytes(result: pd.DataFrame) -> bytes:
    return result.to_csv(index=False).encode("utf-8")


def run(args: argparse.Namespace) -> None:
    frame = _read(args.prices)
    result = _compute(frame, args.signal_window)
    data = _csv_bytes(result)

    def write_csv(handle: IO[bytes]) -> None:
        handle.write(data)

    # Everything is rendered and on disk under temporary names before any
    # target is replaced; whatever is left over after a failure is removed.
    staged: list[_Staged] = []
    try:
        if args.plot is not None:
            staged.append(_Staged(args.plot, _chart_writer(result, args.plot, args.prices, args.signal_window)))
        if args.output is not None:
            staged.append(_Staged(args.output, write_csv))
        while staged:
            staged[0].commit()
            staged.pop(0)
    finally:
        for item in staged:
            item.discard()
    if args.output is None:
        out = getattr(sys.stdout, "buffer", None)
        if out is None:
            sys.stdout.write(data.decode("utf-8"))
        else:
            out.write(data)
        sys.stdout.flush()


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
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
