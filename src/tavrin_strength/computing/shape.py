"""How the caller's result is shaped. The native call builds it as the table
came (``options``: the caller's integer Close given back, no Date column
when the dates are the index, which the result keeps, in the zone asked
for, and the Score of rows without an ATR missing); what is left here is
what the caller asked of the values beyond that: the warm-up blanked and the
terms one column each (``shaped``)."""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from tavrin_strength.preparing.options import Output
from tavrin_strength.preparing.rows import WARMUP_ROWS, warmup_rows

if TYPE_CHECKING:
    from tavrin_strength.preparing.prepared import Prepared

# The computed columns warmup="blank" empties on the warm-up rows.
BLANKED = ("Technical_Strength", "Technical_Strength_Signal")


def options(prepared: Prepared, output: Output) -> dict[str, Any]:
    """The internal calls' keyword options for the result of ``prepared``, as
    ``output`` asks for it (none: the frame the native call selects)."""
    shape: dict[str, Any] = {}
    if prepared.close is not None:
        shape["close"] = prepared.close
    dates = prepared.dates
    if dates.from_index:
        # The dates are the caller's index, which the result keeps (in the
        # zone asked for, if one was).
        if dates.zone is None:
            shape["dates"] = "index"
        else:
            shape["dates"] = "zone"
            shape["index_name"] = dates.index_name
    if output.extra:
        # The score of a row without an ATR scales to nothing: it is missing
        # there, as Technical_Strength is.
        shape["mask_score"] = True
    return shape


def shaped(result: pd.DataFrame, output: Output) -> pd.DataFrame:
    """``result``, the native call's built with ``options``, in place: the
    warm-up blanked and the terms expanded, as ``output`` asks."""
    if output.warmup == "blank":
        blank_warmup(result)
    if output.components == "terms":
        expand_terms(result)
    return result


def blank_warmup(result: pd.DataFrame, before: int = 0) -> None:
    """Empties, in place, ``Technical_Strength`` and its signal on the rows of
    ``result`` that are in the warm-up (``before``: the series' bars that came
    earlier); every other value keeps its bits."""
    blank_rows(result, np.arange(before, before + warmup_rows(before, len(result))))


def blank_rows(result: pd.DataFrame, positions: Any) -> None:
    """``blank_warmup`` for rows that are not consecutive: row k of
    ``result`` is bar ``positions[k]`` of its series (or the first
    ``len(positions)`` rows are those bars)."""
    positions = np.asarray(positions, dtype=np.intp)
    warm = np.flatnonzero(positions < WARMUP_ROWS)
    if not len(warm):
        return
    names = list(result.columns)
    for name in BLANKED:
        values = result[name].to_numpy(dtype=np.float64, copy=True)
        values[warm] = np.nan
        result.isetitem(names.index(name), values)


@functools.cache
def term_table() -> tuple[tuple[str, float, float], ...]:
    """The score's terms in table order, as the native score holds them: the
    condition each tests (the name of its column), the weight added where it
    holds and where it does not."""
    from tavrin_strength.computing.native import internals

    table: tuple[tuple[str, float, float], ...] = internals.term_table()
    return table


def expand_terms(result: pd.DataFrame) -> None:
    """The native ``Terms`` column (each row's term mask) as one boolean
    column per term, named by its condition, in table order, at the end."""
    masks = result.pop("Terms").to_numpy().astype(np.uint32)
    for bit, (condition, _, _) in enumerate(term_table()):
        result[condition] = (masks >> np.uint32(bit)) & np.uint32(1) == 1
