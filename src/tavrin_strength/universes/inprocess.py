"""The tables the kernels serve, in one native call: each symbol prepared
as compute_strength prepares it, all of them computed by the internal
module on its native worker threads while this thread holds the GIL,
writing into arrays made beforehand, and the results shaped as
compute_strength shapes them (or as one long table, built at once)."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from tavrin_strength._common import RESULT_COLUMNS, ROLES
from tavrin_strength.universes import jobs as _jobs
from tavrin_strength.universes.jobs import Job

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength.universes.run import Run

# The positions of the five roles in a job's frame rebuilt from its arrays.
_POSITIONS = {role: position for position, role in enumerate(ROLES)}


@dataclasses.dataclass(slots=True)
class Common:
    """A symbol on the common table's way: its prepared arrays, the window
    its call takes, and where its two computed columns go."""

    job: Job
    index: Any
    arrays: dict[str, Any]
    # The caller's integer Close, which the result gives back.
    close: Any
    window: int
    dated: bool
    strength: Any = None
    signal: Any = None
    # Computed by the one native call.
    computed: bool = False

    def columns(self) -> tuple[list[str], list[Any]]:
        """The result's columns and their arrays, as compute_strength gives
        them: the dates and Close copied (the native call computes on a copy
        of the table), the two computed columns."""
        close = (self.close if self.close is not None else self.arrays["Close"]).copy()
        names, values = list(RESULT_COLUMNS), [self.arrays["Date"].copy(), close, self.strength, self.signal]
        if self.dated:
            del names[0], values[0]
        return names, values


_COLUMN_INDEXES: dict[bool, Any] = {}


def result_frame(common: Common) -> pd.DataFrame:
    from tavrin_strength.preparing import arrays as _fast

    names, values = common.columns()
    labels = _COLUMN_INDEXES.get(common.dated)
    if labels is None:
        import pandas as pd

        labels = _COLUMN_INDEXES[common.dated] = pd.Index(names)
    built = _fast.separate(values, common.index, labels)
    if built is not None:
        return built
    import pandas as pd

    return pd.DataFrame(dict(zip(names, values, strict=True)), index=common.index, copy=False)


def long_result(commons: Sequence[Common], block: Any, name: str, dtype: Any) -> pd.DataFrame | None:
    """The long table of every symbol's result built at once, as the
    results joined would give it; None when the symbols' dates or Close
    differ in kind (their concatenation then decides the dtypes)."""
    import numpy as np
    import pandas as pd
    from pandas.arrays import NumpyExtensionArray

    if not commons:
        return None

    def kinds(common: Common) -> tuple[Any, ...]:
        close = common.arrays["Close"] if common.close is None else common.close
        dates = common.arrays["Date"]
        return common.dated, None if common.dated else dates.dtype, getattr(dates, "tz", None), close.dtype

    first = kinds(commons[0])
    if first[2] is not None or any(kinds(common) != first for common in commons[1:]):
        return None
    dated = commons[0].dated
    lengths = np.array([len(common.index) for common in commons])
    symbols = [common.job.symbol for common in commons]
    base: Any = (pd.Series(symbols) if dtype is None else pd.Series(symbols, dtype=dtype)).array
    if isinstance(base, NumpyExtensionArray):
        # The frame would take the ndarray out of it, through a scan for
        # missing values that it then has no use for.
        base = np.asarray(base)
    symbol_column = base.take(np.repeat(np.arange(len(symbols)), lengths))
    index = commons[0].index.append([common.index for common in commons[1:]])
    columns: dict[Any, Any] = {name: symbol_column}
    if not dated:
        dates = np.concatenate([np.asarray(common.arrays["Date"]) for common in commons])
        columns["Date"] = pd.DatetimeIndex(dates).array
    columns["Close"] = np.concatenate([common.arrays["Close"] if common.close is None else common.close
                                      for common in commons])
    # The two computed columns of every symbol were written into one block.
    columns["Technical_Strength"] = block[0]
    columns["Technical_Strength_Signal"] = block[1]
    return pd.DataFrame(columns, index=index, copy=False)


def prepare(run: Run, jobs: Sequence[Job]) -> tuple[list[Common], list[Job]]:
    """The symbols on the common table's way, prepared as compute_strength
    prepares them (their warnings given), and the others."""
    from tavrin_strength.preparing.options import PLAIN, Dates
    from tavrin_strength.preparing.prepared import common_table

    dates = PLAIN if run.date_format is None else Dates(run.date_format)
    naming, window = run.naming, run.window
    commons: list[Common] = []
    rest: list[Job] = []
    for job in jobs:
        if job.source is not None:
            frame, found, timed = job.source, job.found, job.timed
        elif job.note is None:
            frame, found, timed = _jobs.frame(job.index, job.columns(run.columns)), _POSITIONS, False
        else:
            rest.append(job)
            continue
        object.__setattr__(naming, "subject", _jobs.subject(job.symbol))
        prepared = common_table(frame, found, window, naming, dates, timed)
        if prepared is None:
            rest.append(job)
            continue
        arrays, close, call_window = prepared
        commons.append(Common(job, frame.index, arrays, close, call_window, job.dated_index))
    return commons, rest


def compute(run: Run, commons: Sequence[Common], threads: int, long: bool) -> Any:
    """The symbols of the common table's way in one native call, on the
    native worker threads; each that the kernels do not serve (outside a
    kernel's domain, or the libraries' state says so) by the call
    compute_strength makes of it. With ``long``, the two computed columns
    of every symbol go into one block, which is returned."""
    import numpy as np

    from tavrin_strength.computing.native import internals
    from tavrin_strength.preparing import arrays as _fast
    from tavrin_strength.preparing.prepared import may_skip_module

    # The one answer, asked once for the call: without the module while it
    # may be skipped, as for compute_strength.
    unloaded = may_skip_module()
    if unloaded:
        import pandas_ta  # noqa: F401 - the libraries the kernels stand in for
    else:
        from tavrin_strength import _tavrin_formula  # noqa: F401
    block = np.empty((2, sum(len(common.index) for common in commons))) if long else None
    tables = []
    start = 0
    for common in commons:
        rows = len(common.index)
        if block is not None:
            out = block[:, start:start + rows]
            start += rows
        else:
            out = np.empty((2, rows))
        common.strength, common.signal = out[0], out[1]
        arrays = common.arrays
        tables.append((common.index, np.ascontiguousarray(arrays["High"]), np.ascontiguousarray(arrays["Low"]),
                       np.ascontiguousarray(arrays["Close"]), out[0], out[1], common.window))
    done = internals.compute_universe(tables, unloaded, threads)
    del tables
    declined = False
    for common, computed in zip(commons, done, strict=True):
        job = common.job
        common.computed = bool(computed)
        if computed:
            if not long:
                run.results[job.symbol] = result_frame(common)
            continue
        declined = True
        try:
            run.results[job.symbol] = run.strength.native(_fast.frame(common.arrays, common.index), common.window,
                                                          close=common.close, dated_index=common.dated)
        except Exception as error:
            run.fail(job.symbol, error)
    run.advance(len(commons))
    return None if declined else block
