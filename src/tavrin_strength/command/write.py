"""Writing the command's results: outputs and charts.

Outputs are written to a temporary file beside the target and moved into
place only once everything has succeeded, so a target is either replaced
whole or left as it was.
"""

from __future__ import annotations

import argparse
import dataclasses
import io
import os
import stat
import tempfile
from collections.abc import Callable
from typing import IO, TYPE_CHECKING, Any

from tavrin_strength.reading.text import UserError, need_pyarrow, one_line

if TYPE_CHECKING:
    import pandas as pd

OUTPUT_FORMATS = {"": "csv", ".csv": "csv", ".txt": "csv", ".parquet": "parquet", ".pq": "parquet", ".json": "json"}


@dataclasses.dataclass
class Targets:
    output: str | None  # None: standard output (or the folder's files)
    output_format: str
    plot: str | None
    plot_format: str | None
    folder: str | None = None  # -o DIR/: one CSV per input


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


def targets(args: argparse.Namespace, inputs: list[str]) -> Targets:
    """Where the results go, checked before any input is read: one output,
    or with several inputs one file per input in a folder (``-o DIR/``)."""
    sources = [source for source in inputs if source != "-"]
    output = None if args.output in (None, "-") else args.output
    output_format = "csv"
    folder = None
    if output is not None and (output.endswith(("/", os.sep)) or (len(inputs) > 1 and os.path.isdir(output))):
        if not os.path.isdir(output):
            raise UserError(f"cannot write into {output}: No such folder")
        if not os.access(output, os.W_OK | os.X_OK):
            raise UserError(f"cannot write into {output}: Permission denied")
        folder, output = output, None
        outputs = [os.path.join(folder, _stem(source) + ".csv") for source in inputs]
        if "-" in inputs:
            raise UserError("-o DIR/ names each output after its input, which standard input has not")
        if len(set(outputs)) < len(outputs):
            raise UserError(f"two inputs share a name, and so an output in {folder}: rename one")
        for target in outputs:
            for source in sources:
                _check_target(target, "", source)
    elif output is not None:
        for source in sources:
            _check_target(output, "", source)
        extension = os.path.splitext(output)[1].lower()
        if extension not in OUTPUT_FORMATS:
            raise UserError(
                f"cannot write {output}: unknown output format {extension!r} "
                "(use .csv, .parquet or .json, or - for standard output)"
            )
        output_format = OUTPUT_FORMATS[extension]
        if output_format == "parquet":
            need_pyarrow(f"writing {output}")
    plot_format = None
    if args.plot is not None:
        from tavrin_strength import chart_formats

        if len(inputs) > 1:
            raise UserError(f"--plot charts one input, but {len(inputs)} are given")
        _check_target(args.plot, "chart ", sources[0] if sources else None, output)
        plot_format = os.path.splitext(args.plot)[1].lower().lstrip(".")
        supported = chart_formats()
        if plot_format not in supported:
            raise UserError(
                f"cannot write chart {args.plot}: unknown image format {plot_format!r} "
                f"(use one of: {', '.join(sorted(supported))})"
            )
    return Targets(output, output_format, args.plot, plot_format, folder)


def _stem(source: str) -> str:
    return os.path.splitext(os.path.basename(source))[0]


def symbol_of(source: str) -> str:
    """The symbol a file stands for in a long table of several files."""
    return _stem(source)


class _Staged:
    """A file written under a temporary name beside its target."""

    def __init__(self, target: str, write: Callable[[IO[bytes]], None]) -> None:
        self.target = target
        directory = os.path.dirname(os.path.abspath(target))
        base = os.path.basename(target)
        try:
            fd, self.path = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        except OSError as error:
            raise UserError(f"cannot write {target}: {error.strerror or one_line(error)}") from error
        try:
            with os.fdopen(fd, "wb") as handle:
                write(handle)
                handle.flush()
                os.fsync(handle.fileno())
            os.chmod(self.path, _mode_for(target))
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {target}: {error.strerror or one_line(error)}") from error
        except BaseException:
            self.discard()
            raise

    def commit(self) -> None:
        try:
            os.replace(self.path, self.target)
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {self.target}: {error.strerror or one_line(error)}") from error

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
            raise UserError(f"cannot write {self.target}: {error.strerror or one_line(error)}") from error

    def discard(self) -> None:
        pass


Staged = _Staged | _InPlace


def stage(target: str, write: Callable[[IO[bytes]], None]) -> Staged:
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


def chart_writer(
    result: pd.DataFrame, targets: Targets, source: str, args: argparse.Namespace
) -> Callable[[IO[bytes]], None]:
    from tavrin_strength import plot_strength

    title = "close and technical strength"
    if args.plot_last is not None and args.plot_last < len(result):
        title += f", last {args.plot_last} bars"
    title = f"{os.path.basename(source)}: {title}" if source != "-" else title[0].upper() + title[1:]
    if targets.plot_format in ("html", "htm"):
        from tavrin_strength import save_chart

        def page(handle: IO[bytes]) -> None:
            # An interactive page, plotly.js inlined unless --plotlyjs cdn.
            save_chart(result, handle, format="html", title=title, signal_window=args.signal_window, last=args.plot_last,
                       theme=args.theme, plotlyjs=args.plotlyjs)

        return page
    fig = plot_strength(result, title=title, signal_window=args.signal_window, last=args.plot_last, theme=args.theme)

    def write(handle: IO[bytes]) -> None:
        fig.savefig(handle, format=targets.plot_format, dpi=120)

    return write


def encode(result: pd.DataFrame, output_format: str, float_format: str | None = None) -> bytes:
    if output_format == "parquet":
        buffer = io.BytesIO()
        result.to_parquet(buffer, index=False)
        return buffer.getvalue()
    if output_format == "json":
        return _json_bytes(result)
    return result.to_csv(index=False, float_format=float_format).encode("utf-8")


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
