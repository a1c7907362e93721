"""How messages name rows, options, values and the table for each kind of caller.

A ``Dialect`` carries the caller's own terms: ``sort=True`` or ``--sort``,
"row 3" or "line 5", and the subject put before a message about one series
of several ("symbol 'AAPL'"). Every warning about the input is given through
``warn``, attributed to the first caller outside the package whichever entry
point it came through.
"""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import PACKAGE_DIR, TavrinWarning


def warn(message: str) -> None:
    # Attributed to the first caller outside the package, whichever entry
    # point it came through.
    warnings.warn(message, TavrinWarning, skip_file_prefixes=(PACKAGE_DIR,))


def label(value: Any) -> str:
    """A label from the table (a ticker, an index label) as a message shows it."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, pd.Timestamp):
        return show_date(value)
    if isinstance(value, pd.Period):
        return str(value)
    return repr(value)


def show_date(value: Any) -> str:
    """A date as a message shows it: the day alone for a naive midnight."""
    if isinstance(value, pd.Timestamp) and value.tz is None and value == value.normalize():
        return value.strftime("%Y-%m-%d")
    return str(value)


def listing(names: pd.Index) -> str:
    """A table's column names for a message, the first twelve of them."""
    shown = [str(name) for name in names[:12]]
    if len(names) > 12:
        shown.append(f"... {len(names) - 12} more")
    return ", ".join(shown) if shown else "no columns"


def _api_row(index: pd.Index, position: int) -> str:
    if isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1:
        return f"row {position}"
    return f"row {position} (index {label(index[position])})"


@dataclasses.dataclass(frozen=True)
class Dialect:
    """How messages name rows, options and the table for one kind of caller."""

    row: Callable[[pd.Index, int], str] = _api_row
    sort: str = "sort=True"
    date_format: str = "date_format="
    by: Callable[[str], str] = lambda name: f"compute_many(bars, symbol_column={name!r})"
    column: Callable[[str], str] = lambda role: f"columns={{{role!r}: ...}}"
    number_hint: Callable[[str], str] = lambda value: ""
    # How to choose between a month-first and a day-first reading of the dates.
    day_order: Callable[[str, str], str] = (
        lambda month, day: f"dayfirst=False or dayfirst=True (date_format={month!r} or {day!r})"
    )
    # How to put the dates in a time zone.
    tz: str = "tz_convert on tz-aware dates (pd.to_datetime(..., utc=True))"
    # Names the table ("prices.csv"); None for a frame passed in.
    source: str | None = None
    # Put before every warning about this table, e.g. "symbol 'AAPL'";
    # errors get it from whoever catches them (SymbolError, the command).
    subject: str | None = None
    # Dates that fit several orders (day or month first, yymmdd or ddmmyy)
    # are read in the one that runs oldest to newest in even steps, when one
    # clearly does (a file's reader); otherwise the caller is asked.
    order_by_spacing: bool = False

    def text(self, message: str) -> str:
        return f"{self.subject}: {message}" if self.subject else message

    def error(self, message: str) -> ValueError:
        return ValueError(message)

    def warn(self, message: str) -> None:
        warn(self.text(message))

    def about(self, subject: str | None) -> Dialect:
        """This dialect for messages about ``subject``: what
        ``dataclasses.replace`` gives, without its checks (one per symbol of
        a universe)."""
        new = object.__new__(type(self))
        new.__dict__.update(self.__dict__)
        new.__dict__["subject"] = subject
        return new

    def owing(self) -> Owing:
        """This dialect with its notes kept, not given: see ``Owing``."""
        new = object.__new__(Owing)
        new.__dict__.update(self.__dict__)
        new.__dict__["notes"] = []
        return new


@dataclasses.dataclass(frozen=True)
class Owing(Dialect):
    """A dialect whose notes are kept, each as the text it would warn, for
    whoever gives them later (a result computed elsewhere, its notes given
    when it is taken); errors are raised as ever."""

    notes: list[str] = dataclasses.field(default_factory=list)

    def warn(self, message: str) -> None:
        self.notes.append(self.text(message))


API = Dialect()
