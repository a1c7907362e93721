"""compute_strength's stages on one table: prepare it (``preparing.prepared``:
resolve, convert, check), compute it (``call``) and shape the result
(``shape``). The public function, the accessor, a download's tickers and the
other rooms' calls on a frame already part-prepared are drivers of these
same stages."""

from __future__ import annotations

from collections.abc import Hashable, Mapping

import pandas as pd

from tavrin_strength._common import subject
from tavrin_strength.computing import call, shape
from tavrin_strength.preparing.columns import _Index, resolve_columns, select
from tavrin_strength.preparing.dialect import API, Dialect, label
from tavrin_strength.preparing.options import PLAIN, PLAIN_OUTPUT, Dates, Options, Output
from tavrin_strength.preparing.prepared import (
    FoundDates, Prepared, may_skip_module, prepare, prepare_ready, prepare_selected,
)


def run(prepared: Prepared, output: Output = PLAIN_OUTPUT) -> pd.DataFrame:
    """The result of a prepared table, shaped as ``output`` asks."""
    result = call.compute(prepared.frame, prepared.window, output.components, prepared.unloaded,
                          shape.options(prepared, output))
    return shape.shaped(result, output)


def compute(df: pd.DataFrame, options: Options, dialect: Dialect = API) -> pd.DataFrame:
    """``compute_strength`` of a pandas table: the result on the caller's
    index, without a Date column when the dates came from it."""
    if not isinstance(df, pd.DataFrame):
        select(df, options.columns, dialect)  # raises the TypeError naming what df is
    if isinstance(df.columns, pd.MultiIndex):
        return _by_ticker(df, options, dialect)
    return run(prepare(df, options, dialect), options.output)


def _by_ticker(df: pd.DataFrame, options: Options, dialect: Dialect) -> pd.DataFrame:
    """One ticker: its result, the level dropped. Several: one long frame,
    the ticker column first, each ticker's rows with their index; rows on
    which a ticker has no price at all are not its bars."""
    # Imported here: a download's frames are the only ones this path takes.
    from tavrin_strength.preparing.tickers import ticker_column, ticker_frames, traded

    frames, name = ticker_frames(df, options.columns)
    if len(frames) == 1:
        return run(prepare(frames[0][1], options, dialect), options.output)
    column = ticker_column(name)
    parts = []
    for ticker, frame in frames:
        about = dialect.about(dialect.text(subject("ticker", ticker, label)))
        try:
            bars = traded(frame, resolve_columns(frame, options.columns, about))
            result = run(prepare(bars, options, about), options.output)
        except (ValueError, TypeError) as error:
            if type(error) not in (ValueError, TypeError):
                raise
            raise type(error)(about.text(str(error))) from error
        result.insert(0, column, pd.Series([ticker] * len(result), index=result.index, dtype=object))
        parts.append(result)
    return pd.concat(parts)


def compute_frame(
    df: pd.DataFrame,
    window: int,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    columns: Mapping[str, Hashable] | None = None,
    found: dict[str, int | _Index] | None = None,
    timed: bool = True,
    output: Output = PLAIN_OUTPUT,
    dated_index: bool = False,
) -> pd.DataFrame:
    """``compute_strength`` of one instrument's frame (``window`` already
    checked; ``found`` and ``timed`` as ``prepare`` takes them).
    ``dated_index``: the frame's dates are a copy of its index (a table
    rebuilt from a caller's whose dates were its index), so the result, as
    the caller's would, keeps the index and has no Date column."""
    options = Options(window, columns, sort, PLAIN if date_format is None else Dates(date_format), output)
    prepared = prepare(df, options, dialect, found=found, timed=timed)
    if dated_index:
        prepared.dates = prepared.dates._replace(from_index=True)
    return run(prepared, output)


def compute_selected(
    frame: pd.DataFrame,
    window: int,
    dialect: Dialect = API,
    *,
    sort: bool = False,
    date_format: str | None = None,
    output: Output | bool = False,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.DataFrame:
    """The result for a frame ``select`` made; ``window`` already checked."""
    wanted = Output.of(output)
    dates = Dates(date_format, dayfirst, tz)
    return run(prepare_selected(frame, Options(window, None, sort, dates, wanted), dialect), wanted)


def call_native(frame: pd.DataFrame, window: int, output: Output | bool = False) -> pd.DataFrame:
    """The result for a frame already converted and checked, ``window`` the
    call's."""
    wanted = Output.of(output)
    return run(prepare_ready(frame, window, wanted.components), wanted)


def native(
    frame: pd.DataFrame, window: int, output: Output | bool = False, *, close: object = None,
    dated_index: bool = False,
) -> pd.DataFrame:
    """The native call on a frame ready for it (``prepared.frame``'s); ``close``,
    the caller's integer Close that ``frame`` holds as float64, goes back
    into the result; ``dated_index`` as for ``compute_frame``."""
    wanted = Output.of(output)
    prepared = Prepared(frame, None, frame.index, window, close, FoundDates(from_index=dated_index), None, (),
                        may_skip_module(wanted.components))
    return run(prepared, wanted)
