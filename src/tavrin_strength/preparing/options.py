"""The caller's options, checked: the signal window, how to read the dates,
and what the result holds.

``Options.of`` takes compute_strength's keywords (the accessor's too) and
checks them in one order: ``signal_window`` first, then ``components`` and
``warmup``; ``columns``, ``date_format`` and ``tz`` are checked against the
table they apply to, when it is read.
"""

from __future__ import annotations

import dataclasses
import operator
from collections.abc import Hashable, Mapping
from typing import NamedTuple

import numpy as np

from tavrin_strength.preparing.rows import LONGEST_WINDOW

WARMUPS = ("keep", "blank")


def signal_window(value: object) -> int:
    """``value`` as an int: any integer type, not bool, at least 1."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("Argument 'signal_window' has incorrect type (expected int, got bool)")
    try:
        window = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"Argument 'signal_window' has incorrect type (expected int, got {type(value).__name__})"
        ) from None
    if window < 1:
        raise ValueError(f"signal_window must be at least 1, got {window}")
    return window


# Options.of's keyword of that name hides the function there.
_check_window = signal_window


@dataclasses.dataclass(frozen=True)
class Output:
    """What a result holds beyond its four columns, and how its warm-up reads:
    ``components`` False, True (``Score`` and ``ATR_14``) or ``"terms"``
    (those and the fifteen terms); ``warmup`` "keep" (the module's values)
    or "blank"."""

    components: bool | str = False
    warmup: str = "keep"

    @classmethod
    def of(cls, value: Output | bool | str) -> Output:
        return value if isinstance(value, Output) else cls(value)

    @property
    def extra(self) -> bool:
        """Score and ATR_14 follow the four columns."""
        return self.components is not False


PLAIN_OUTPUT = Output()


def output_of(components: object, warmup: object) -> Output:
    """The checked ``components`` and ``warmup`` arguments."""
    if isinstance(components, np.bool_):
        components = bool(components)
    if not (isinstance(components, bool) or (isinstance(components, str) and components == "terms")):
        raise (ValueError if isinstance(components, str) else TypeError)(
            f"components must be True, False or \"terms\", got {components!r}"
        )
    if not (isinstance(warmup, str) and warmup in WARMUPS):
        raise (ValueError if isinstance(warmup, str) else TypeError)(
            f"warmup must be \"keep\" (the default: every value as computed) or \"blank\" (missing until every "
            f"term can hold, before bar {LONGEST_WINDOW}), got {warmup!r}"
        )
    if components is False and warmup == "keep":
        return PLAIN_OUTPUT
    return Output(components, warmup)


@dataclasses.dataclass(frozen=True)
class Dates:
    """How the caller asked for the dates to be read."""

    format: str | None = None
    dayfirst: bool | None = None
    tz: object = None

    def plain(self) -> bool:
        """No date option given: the common table's way takes only those
        calls (a format on datetimes is refused, a zone converts)."""
        return self.format is None and self.dayfirst is None and self.tz is None


PLAIN = Dates()


class Options(NamedTuple):
    """compute_strength's options, the window and the output checked (a
    tuple: made on every call, and cheaper so than a frozen dataclass)."""

    window: int = 60
    columns: Mapping[str, Hashable] | None = None
    sort: bool = False
    dates: Dates = PLAIN
    output: Output = PLAIN_OUTPUT

    @classmethod
    def of(
        cls,
        signal_window: object = 60,
        *,
        columns: Mapping[str, Hashable] | None = None,
        sort: bool = False,
        date_format: str | None = None,
        components: object = False,
        dayfirst: bool | None = None,
        tz: object = None,
        warmup: object = "keep",
    ) -> Options:
        """The options of a compute_strength call, checked."""
        window = _check_window(signal_window)
        output = output_of(components, warmup)
        dates = PLAIN if date_format is None and dayfirst is None and tz is None else Dates(date_format, dayfirst, tz)
        return cls(window, columns, sort, dates, output)
