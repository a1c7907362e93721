"""A symbol as a job (its five columns as arrays, and its index), and a
chunk of jobs computed as compute_strength computes each: what a worker
process, an executor or this process runs."""

from __future__ import annotations

import contextlib
import dataclasses
import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from tavrin_strength._common import PACKAGE_DIR, ROLES, TavrinWarning
from tavrin_strength._common import subject as _subject
from tavrin_strength.universes import schedule

if TYPE_CHECKING:
    import pandas as pd

Warned = list[tuple[type[Warning], str]]
# One symbol's outcome: its result frame or its exception, with the warnings
# it gave when they were captured.
Outcome = tuple[bool, Any, Warned]


@dataclasses.dataclass(slots=True)
class Job:
    """One symbol: its five columns as arrays (in ROLES order) and its index,
    which is all a worker needs to rebuild what ``select`` gives."""

    symbol: Any
    index: Any
    arrays: list[Any] | None
    # The dates are the index: the result keeps it and has no Date column,
    # as compute_strength gives it.
    dated_index: bool = False
    # A table of a mapping, as the caller gave it, and where its columns
    # were found: computed in this process, it is computed as
    # compute_strength computes it, without a frame rebuilt from the arrays.
    source: Any = None
    found: Any = None
    # False when no column is named as a time of day (times.time_named):
    # there is no time to join to the dates, and nothing to look at.
    timed: bool = True
    # The note on a time of day joined to the dates in ``arrays``, which the
    # worker's table no longer has.
    note: str | None = None

    def columns(self, columns: Mapping[str, Hashable] | None) -> list[Any]:
        """The arrays, read from the caller's table when first asked: a
        symbol computed in this process never needs them."""
        if self.arrays is None:
            self.arrays, self.note = column_arrays(self.source, self.found, columns)
        return self.arrays

    @property
    def cost(self) -> float:
        return schedule.cost(1, len(self.index))


def column_arrays(
    frame: pd.DataFrame, found: Mapping[str, Any], columns: Mapping[str, Hashable] | None
) -> tuple[list[Any], str | None]:
    """The arrays ``select`` would put in its frame, in ROLES order, and the
    note it would give on joining a time of day to the dates (for the caller
    to give, about the symbol, when it takes the result)."""
    from tavrin_strength.preparing import columns as _columns
    from tavrin_strength.preparing import times

    arrays, note = _columns.selected_arrays(frame, found, times.time_to_join(frame, found, columns))
    return [arrays[role] for role in ROLES], note


def frame(index: Any, arrays: Sequence[Any]) -> pd.DataFrame:
    """A symbol's table as a worker gets it: the five arrays as columns on
    its index, each in a block of its own."""
    from tavrin_strength.preparing import arrays as _fast

    built = _fast.separate(arrays, index)
    if built is not None:
        return built
    import pandas as pd

    return pd.DataFrame(dict(zip(ROLES, arrays, strict=True)), index=index, copy=False)


def subject(symbol: Hashable) -> str:
    return _subject("symbol", symbol)


def compute_one(
    table: pd.DataFrame, window: int, sort: bool, date_format: str | None, about: str, dated: bool = False
) -> pd.DataFrame:
    """``table`` (a job's ``frame``) as compute_strength computes the job's
    own; ``dated``: its Date column holds the job's index, which the result
    keeps, with no Date column."""
    from tavrin_strength.computing import strength
    from tavrin_strength.preparing.dialect import API

    return strength.compute_frame(table, window, API.about(about), sort=sort, date_format=date_format,
                                  dated_index=dated)


def task(
    chunk: list[Job], window: int, sort: bool, date_format: str | None, columns: Mapping[str, Hashable] | None,
    capture: bool,
) -> tuple[Any, ...]:
    """The arguments of ``compute_chunk`` for ``chunk``, as they travel."""
    return ([job.symbol for job in chunk], [(job.index, job.columns(columns), job.dated_index) for job in chunk],
            window, sort, date_format, capture)


def compute_chunk(
    symbols: Sequence[Any],
    data: Sequence[tuple[Any, Sequence[Any], bool]],
    window: int,
    sort: bool,
    date_format: str | None,
    capture: bool,
) -> list[Outcome]:
    """The symbols of one chunk, each as ``compute_strength`` would compute it.

    With ``capture`` (in a worker process, whose warnings would only reach
    its own stderr) the warnings go back with the outcome, to be raised
    again in the caller."""
    outcomes: list[Outcome] = []
    # Not caught on threads: the warnings machinery is the process's, and
    # catching would race with the other threads.
    catching: Any = warnings.catch_warnings(record=True) if capture else contextlib.nullcontext()
    with catching as caught:
        if capture:
            warnings.simplefilter("always", TavrinWarning)
        for symbol, (index, arrays, dated) in zip(symbols, data, strict=True):
            seen = len(caught) if caught is not None else 0
            try:
                result = compute_one(frame(index, arrays), window, sort, date_format, subject(symbol), dated)
            except Exception as error:
                outcome: Outcome = (False, error, [])
            else:
                outcome = (True, result, [])
            if caught is not None:
                outcome[2].extend((w.category, str(w.message)) for w in caught[seen:])
            outcomes.append(outcome)
    return outcomes


def rewarn(warned: Warned) -> None:
    for category, message in warned:
        warnings.warn(message, category, skip_file_prefixes=(PACKAGE_DIR,))
