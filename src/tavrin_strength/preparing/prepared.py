"""One prepared table: everything decided about a caller's table before the
native call, built in one place from (table, options).

Every entry point is a driver of the same stages: resolve (which column is
which role), convert (numbers and datetimes), check (order, repeats, gaps,
length), compute (``computing.call``) and shape (``computing.shape``: what
the result gives back as it came). The first three are ``prepare``; the
computing room runs the rest on what it returns.

API
---
``prepare(table, options=DEFAULT, dialect=API, *, found=None, timed=True, owe_notes=False) -> Prepared``
    ``table``: one instrument's pandas frame (a ticker frame of a download
    is one). ``options``: an ``options.Options`` (``Options.of(...)`` takes
    compute_strength's keywords and checks them). ``dialect``: how messages
    name rows and options, and their subject (``Dialect.about``).
    ``found``: the roles' positions from ``columns.resolve_columns`` when
    the caller has resolved them and checked the table is one series
    (``columns.check_one_series``); otherwise both are done here.
    ``timed`` False: ``times.time_named`` found no time column to look at.
    ``owe_notes``: the notes about the table are kept in ``notes`` rather
    than given (for a table computed elsewhere: give them with
    ``give_notes`` when its result is taken). Errors are raised as ever.
    The common table (see ``arrays``) is prepared from its stored arrays;
    any other goes the general way, which starts from what the common way
    already found (the roles, the time column) and gives the same value.

``prepare_ready(frame, window, components=False) -> Prepared``
    A frame already selected, converted and checked (the command's), with
    its signal window for the call: only the integer prices are settled.

``prepare_selected(frame, options, dialect=API) -> Prepared``
    A frame ``columns.select`` made: converted and checked here.

``Prepared``
    ``frame``: the native call's table (the five columns under their own
    names, in time order, the caller's index; prices float64 where integers
    convert exactly), built on first use from ``arrays`` on the common way.
    ``arrays``: on the common way, the five arrays the frame is made of
    (``None`` on the general way). ``index``: the frame's index.
    ``window``: the signal window the native call takes.
    ``close``: the caller's integer Close, which the result gives back in
    place of the float64 the call computed on (``None``: Close as computed).
    ``dates``: a ``FoundDates``, how the dates were found: ``column`` (the
    caller's label, ``None`` for the index), ``from_index`` (the result then
    has no Date column, the index is the caller's), ``time`` (the label of
    a time-of-day column joined to them), ``zone`` (the ``tz`` asked for: a
    date index then comes back in it), ``reversed`` (read newest first,
    turned round), ``index_name``.
    ``subject``: what messages about this table begin with (or ``None``).
    ``notes``: the notes still owed (see ``owe_notes``).
    ``unloaded``: the one answer to "may the kernels serve it without the
    module, in this process state" (``may_skip_module``), asked once, when
    the table is prepared.

``may_skip_module(components=False) -> bool``
    True while vectorbt is not imported (by the module or by anyone) and
    only the four result columns are asked for: the native kernels may then
    serve the table without loading ``_tavrin_formula``, whose load imports
    vectorbt. Whether they do is the native side's own question.

``common_table(df, found, window, dialect, dates=PLAIN, timed=True)``
    The common way alone, for compute_many's one native call of many
    symbols: ``(arrays, close, window)``, or ``None`` with nothing done.
"""

from __future__ import annotations

import sys
from collections.abc import Hashable, Mapping
from typing import Any, NamedTuple

import pandas as pd

from tavrin_strength.preparing import arrays as _arrays
from tavrin_strength.preparing.columns import _Index, check_one_series, resolve_columns, selected
from tavrin_strength.preparing.dialect import API, Dialect, Owing, warn
from tavrin_strength.preparing.options import PLAIN, Dates, Options
from tavrin_strength.preparing.rows import check, short_history, window_for
from tavrin_strength.preparing.times import joins, time_column

DEFAULT = Options()


def may_skip_module(components: object = False) -> bool:
    """May the kernels serve a table without loading the module, in this
    process state: see the module docstring."""
    return not components and "vectorbt" not in sys.modules


class FoundDates(NamedTuple):
    """How a prepared table's dates were found."""

    column: Hashable | None = None
    from_index: bool = False
    time: Hashable | None = None
    zone: object = None
    reversed: bool = False
    index_name: Hashable = None


_PLAIN_DATES = FoundDates()


class Prepared:
    """A table ready for the native call: see the module docstring."""

    __slots__ = ("_frame", "arrays", "close", "dates", "index", "notes", "subject", "unloaded", "window")

    def __init__(
        self,
        frame: pd.DataFrame | None,
        arrays: dict[str, Any] | None,
        index: pd.Index,
        window: int,
        close: Any,
        dates: FoundDates,
        subject: str | None,
        notes: tuple[str, ...],
        unloaded: bool,
    ) -> None:
        self._frame = frame
        self.arrays = arrays
        self.index = index
        self.window = window
        self.close = close
        self.dates = dates
        self.subject = subject
        self.notes = notes
        self.unloaded = unloaded

    @property
    def frame(self) -> pd.DataFrame:
        if self._frame is None:
            assert self.arrays is not None
            self._frame = _arrays.frame(self.arrays, self.index)
        return self._frame

    def give_notes(self) -> None:
        """Gives the notes still owed, in the order they were found."""
        for note in self.notes:
            warn(note)
        self.notes = ()


def prepare(
    table: pd.DataFrame,
    options: Options = DEFAULT,
    dialect: Dialect = API,
    *,
    found: Mapping[str, int | _Index] | None = None,
    timed: bool = True,
    owe_notes: bool = False,
) -> Prepared:
    """The prepared value of one instrument's table: see the module docstring."""
    if owe_notes:
        dialect = dialect.owing()
    if found is None:
        found = resolve_columns(table, options.columns, dialect)
        check_one_series(table, dialect)
    # Looked at once: the common way declines a table with a time of day,
    # which the general way then joins.
    time = time_column(table, found) if timed else None
    prepared = None
    if time is None and _may_be_common(table, options.dates):
        prepared = common(table, found, options, dialect)
    if prepared is None:
        prepared = _general(table, found, joins(time, options.columns), options, dialect)
    if isinstance(dialect, Owing):
        prepared.notes = tuple(dialect.notes)
    return prepared


def _may_be_common(table: pd.DataFrame, dates: Dates) -> bool:
    # A subclass may hold its data otherwise, and a date option asks for a
    # reading of the dates the common way does not make.
    return type(table) is pd.DataFrame and dates.plain()


def common(
    table: pd.DataFrame, found: Mapping[str, int | _Index], options: Options, dialect: Dialect
) -> Prepared | None:
    """The common table's way (see ``arrays``): the prepared value, with the
    notes on the table's length given; None, with nothing done, for a table
    a check would have something to say about."""
    ready = _common_arrays(table, found, options.window, dialect)
    if ready is None:
        return None
    arrays, close, window = ready
    where = found["Date"]
    dates = (FoundDates(table.columns[where]) if isinstance(where, int)
             else FoundDates(None, True, index_name=table.index.name))
    return Prepared(None, arrays, table.index, window, close, dates, dialect.subject, (),
                    may_skip_module(options.output.components))


def _common_arrays(
    table: pd.DataFrame, found: Mapping[str, int | _Index], window: int, dialect: Dialect
) -> tuple[dict[str, Any], Any, int] | None:
    ready = _arrays.ready_arrays(table, found)
    if ready is None:
        return None
    rows = len(table)
    short_history(rows, dialect)
    return ready[0], ready[1], window_for(rows, window, dialect)


def _general(
    table: pd.DataFrame,
    found: Mapping[str, int | _Index],
    time: int | None,
    options: Options,
    dialect: Dialect,
) -> Prepared:
    where = found["Date"]
    if isinstance(where, int):
        dates = FoundDates(table.columns[where], False, None if time is None else table.columns[time],
                           options.dates.tz)
    else:
        dates = FoundDates(None, True, None, options.dates.tz, index_name=table.index.name)
    return _converted(selected(table, found, time, dialect), options, dialect, dates)


def prepare_selected(frame: pd.DataFrame, options: Options, dialect: Dialect = API) -> Prepared:
    """The prepared value of a frame ``columns.select`` made."""
    return _converted(frame, options, dialect, FoundDates(zone=options.dates.tz))


def _converted(frame: pd.DataFrame, options: Options, dialect: Dialect, dates: FoundDates) -> Prepared:
    # Imported here: the common way converts nothing.
    from tavrin_strength.preparing.values import converted

    given = options.dates
    frame, reversed_rows = converted(frame, dialect, given.format, given.dayfirst, given.tz)
    if reversed_rows:
        dates = dates._replace(reversed=True)
    frame = check(frame, dialect, sort=options.sort)
    return prepare_ready(frame, window_for(len(frame), options.window, dialect), options.output.components,
                         dates=dates, subject=dialect.subject)


def prepare_ready(
    frame: pd.DataFrame,
    window: int,
    components: object = False,
    *,
    dates: FoundDates = _PLAIN_DATES,
    subject: str | None = None,
) -> Prepared:
    """The prepared value of a checked frame, ``window`` the call's."""
    floats = _arrays.exact_prices(frame)
    close = None
    if floats is not None:
        close = frame["Close"].to_numpy()
        frame = floats
    return Prepared(frame, None, frame.index, window, close, dates, subject, (), may_skip_module(components))


def common_table(
    df: pd.DataFrame,
    found: dict[str, int | _Index],
    window: int,
    dialect: Dialect,
    dates: Dates = PLAIN,
    timed: bool = True,
) -> tuple[dict[str, Any], Any, int] | None:
    """The common way alone, for a table ``found`` has resolved: the five
    arrays as the native call takes them, the caller's integer Close (or
    None) and the call's signal window, the notes on the table's length
    given; None, with nothing done, for any other table. ``timed`` False:
    time_named found no time column to look at."""
    if not _may_be_common(df, dates) or (timed and time_column(df, found) is not None):
        return None
    return _common_arrays(df, found, window, dialect)
