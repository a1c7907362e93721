"""One run of the command: its inputs read, prepared and computed, and its
outputs written.

What can be checked without the data (output folders, chart and output
formats) is checked before the input is read, and every input before
anything is computed. Notes about the input (what was inferred, missing
prices, a short history) are one line each on stderr. Reading is in
``reading`` (the same reader as ``read_prices``); where the results go in
``command.targets``, how they are written in ``command.encoding``,
``command.chart`` and ``command.staging``.
"""

from __future__ import annotations

import argparse
import dataclasses
import glob
import os
import sys
import warnings
from collections.abc import Callable, Hashable
from typing import IO, TYPE_CHECKING

from tavrin_strength._common import PRICES, ROLES, UserError
from tavrin_strength.command import chart, encoding, staging
from tavrin_strength.command import targets as where
from tavrin_strength.command.notes import note as _note
from tavrin_strength.command.notes import show_warning
from tavrin_strength.reading.options import COMMAND, Options
from tavrin_strength.reading.text import one_line, read

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength.reading import bars as reader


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

    return any(frame[role].dtype == np.float32 for role in PRICES)


def _options(args: argparse.Namespace) -> Options:
    columns = {role: getattr(args, role.lower()) for role in ROLES if getattr(args, role.lower()) is not None}
    return Options(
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
    from tavrin_strength.preparing.rows import check, window_for

    ready = []
    for symbol, piece in bars.pieces:
        own = bars.dialect if bars.by_name is None else bars.dialect.about(f"{bars.by_name} {symbol!r}")
        checked = check(piece, own)
        if _is_float32(checked) and path not in state.float32_inputs:
            state.float32_inputs.append(path)
        ready.append((symbol, checked, window_for(len(checked), args.signal_window, own)))
    return _Prepared(ready, bars.by_name, bars.others)


def _compute(prepared: _Prepared, args: argparse.Namespace) -> pd.DataFrame:
    import pandas as pd

    from tavrin_strength.computing import strength
    from tavrin_strength.preparing.options import Output
    from tavrin_strength.reading import bars as reader

    output = Output(args.components, args.warmup)
    results = []
    for symbol, bars, window in prepared.pieces:
        # The prepared value of bars read, converted and checked: the native
        # call and the result's shape as compute_strength's.
        result = strength.call_native(bars, window, output)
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
    targets = where.targets(args, inputs)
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
            source = read(path, options, COMMAND, note, None if path != "-" else "standard input")
            bars = reader.prepare(source, options, COMMAND, note, one_symbol=targets.plot is not None)
            prepared.append((path, _prepare_input(bars, args, state, path)))
        except UserError as error:
            raise UserError(f"{path}: {error}" if len(inputs) > 1 and not str(error).startswith(path) else str(error)) from error
    warnings.showwarning = show_warning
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
            outputs.append((named, encoding.encode(result, "csv", args.float_format)))
    else:
        if len(results) == 1:
            result = results[0][1]
        else:
            result = pd.concat(
                [r.assign(Symbol=where.symbol_of(path))[["Symbol", *r.columns]] for path, r in results]
            )
        float_format = args.float_format if targets.output_format == "csv" else None
        outputs.append((targets.output, encoding.encode(result, targets.output_format, float_format)))

    # Everything is rendered and on disk under temporary names before any
    # target is replaced; whatever is left over after a failure is removed.
    staged: list[staging.Staged] = []
    try:
        if targets.plot is not None:
            staged.append(staging.stage(targets.plot, chart.chart_writer(results[0][1], targets, inputs[0], args)))
        for target, data in outputs:
            if target is not None:
                staged.append(staging.stage(target, _writer(data)))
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
