"""Where the command's results go, checked before any input is read."""

from __future__ import annotations

import argparse
import dataclasses
import os

from tavrin_strength._common import UserError
from tavrin_strength.command.staging import special
from tavrin_strength.reading.text import need_pyarrow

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


def _check_target(target: str, what: str, source: str | None, output: str | None = None) -> None:
    if source is not None and _same_file(target, source):
        raise UserError(f"refusing to write {what}{target} over the input file: choose another name")
    if output is not None and _same_file(target, output):
        raise UserError(f"--plot and --output both name {target}")
    if special(target) and not os.path.isdir(target):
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
        if len(inputs) > 1:
            raise UserError(f"--plot charts one input, but {len(inputs)} are given")
        _check_target(args.plot, "chart ", sources[0] if sources else None, output)
        plot_format = os.path.splitext(args.plot)[1].lower().lstrip(".")
        from tavrin_strength.charts.plot import chart_formats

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
