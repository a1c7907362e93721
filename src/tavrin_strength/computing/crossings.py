"""Where strength crosses its signal and the signal crosses zero.

One rule for the events :func:`crossings` returns and the chart marks: an
event is on the bar where the difference of two lines becomes > 0 (or < 0)
after the previous bar on which it is present was <= 0 (or >= 0); bars on
which either line is missing are skipped, so an event may follow a gap.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd

STRENGTH = "Technical_Strength"
SIGNAL = "Technical_Strength_Signal"

# The events, in the order in which those of one bar are listed.
STRENGTH_ABOVE = "strength above signal"
STRENGTH_BELOW = "strength below signal"
SIGNAL_ABOVE = "signal above zero"
SIGNAL_BELOW = "signal below zero"
EVENTS = (STRENGTH_ABOVE, STRENGTH_BELOW, SIGNAL_ABOVE, SIGNAL_BELOW)


def positions(first: Any, second: Any) -> tuple[Any, Any]:
    """Positions where ``first - second`` becomes > 0 and where it becomes
    < 0, each against the previous position where both are present."""
    import numpy as np

    difference = np.asarray(first, dtype="float64") - np.asarray(second, dtype="float64")
    present = np.flatnonzero(~np.isnan(difference))
    d = difference[present]
    up = present[1:][(d[1:] > 0) & (d[:-1] <= 0)]
    down = present[1:][(d[1:] < 0) & (d[:-1] >= 0)]
    return up, down


def event_positions(strength: Any, signal: Any) -> list[Any]:
    """The positions of each event on these lines, one array per event in
    the order of EVENTS."""
    import numpy as np

    return [*positions(strength, signal), *positions(signal, np.zeros_like(signal))]


def values(result: pd.DataFrame, name: str) -> Any:
    """A column of a result as float64, NaN where missing."""
    return result[name].to_numpy(dtype="float64", na_value=float("nan"))


def _events(result: pd.DataFrame) -> tuple[Any, Any]:
    """Row positions and event numbers (into EVENTS) of one series' result,
    in time order."""
    import numpy as np

    found = event_positions(values(result, STRENGTH), values(result, SIGNAL))
    rows = np.concatenate(found)
    kinds = np.concatenate([np.full(len(p), k, dtype=np.intp) for k, p in enumerate(found)])
    order = np.lexsort((kinds, rows))
    return rows[order], kinds[order]


def _dates(result: pd.DataFrame) -> Any:
    import pandas as pd

    if "Date" in result.columns:
        return result["Date"]
    return pd.Series(result.index, index=result.index, name="Date")


def _symbol_column(result: pd.DataFrame) -> Any:
    """The column naming the instrument in a long result (compute_many's
    ``Symbol``, a download's ``Ticker``), else None."""
    from tavrin_strength.preparing import names as _columns

    where = _columns.symbol_column(list(result.columns))
    return None if where is None else result.columns[where]


def crossings(result: pd.DataFrame) -> pd.DataFrame:
    """The crossings of a :func:`compute_strength` result, one row per event.

    Four events, each on the bar where it happens:

    ``"strength above signal"`` / ``"strength below signal"``
        ``Technical_Strength - Technical_Strength_Signal`` becomes > 0 (< 0)
        after the previous bar on which both are present, where it was
        <= 0 (>= 0).
    ``"signal above zero"`` / ``"signal below zero"``
        ``Technical_Strength_Signal`` becomes > 0 (< 0) after the previous
        bar on which it is present, where it was <= 0 (>= 0).

    Bars with a missing value are skipped (so the warm-up of
    ``warmup="blank"`` gives no events). These are the events
    :func:`plot_strength` marks (the chart leaves out those too close to
    read).

    Parameters
    ----------
    result : pandas.DataFrame
        A result of :func:`compute_strength` (or of the accessor, the
        command, :func:`compute_many` with ``as_frame=True``): its
        ``Technical_Strength`` and ``Technical_Strength_Signal``, its dates
        from ``Date`` or the index. In a long result with a ``Symbol`` or
        ``Ticker`` column each symbol's rows are a series of their own.

    Returns
    -------
    pandas.DataFrame
        ``Date`` and ``Event``, one row per event in time order (those of one
        bar in the order above), on the index labels of the result's rows
        they happened on. A long result's symbol column comes first, symbol
        after symbol in the order of their first rows.
    """
    import numpy as np
    import pandas as pd

    if not isinstance(result, pd.DataFrame):
        raise TypeError(f"crossings takes a compute_strength result (a DataFrame), not {type(result).__name__}")
    for name in (STRENGTH, SIGNAL):
        if name not in result.columns:
            raise ValueError(f"Missing column: {name}: crossings reads a result; pass compute_strength(bars) to it")
    symbol = _symbol_column(result)
    series: list[Any]
    if symbol is None:
        series = [np.arange(len(result))]
    else:
        codes, _ = pd.factorize(result[symbol], use_na_sentinel=False)
        series = [np.flatnonzero(codes == code) for code in range(codes.max() + 1 if len(codes) else 0)]
    taken: list[Any] = [np.array([], dtype=np.intp)]
    kinds: list[Any] = [np.array([], dtype=np.intp)]
    for rows in series:
        events, kind = _events(result.iloc[rows])
        taken.append(rows[events])
        kinds.append(kind)
    at = np.concatenate(taken)
    out = pd.DataFrame(
        {"Date": _dates(result).iloc[at].array, "Event": np.asarray(EVENTS, dtype=object)[np.concatenate(kinds)]},
        index=result.index[at],
    )
    if symbol is not None:
        out.insert(0, symbol, result[symbol].iloc[at].array)
    return out
