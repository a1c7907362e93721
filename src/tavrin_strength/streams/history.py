"""What compute_strength's notes about a stream's bars name: the first
repeated date and the first row with a missing price (its position, then
its label), and how many there are. A stream keeps them as its bars come, so
that a live bar's notes cost no look at the bars before it."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from tavrin_strength._common import USED_PRICES
from tavrin_strength.preparing.dialect import Dialect
from tavrin_strength.preparing.rows import quiet_rows, short_history, warn_gaps, warn_repeats, window_for
from tavrin_strength.streams.columns import Column
from tavrin_strength.streams.stamps import same
from tavrin_strength.streams.wording import row


class History:
    """The book-keeping of repeats and gaps, a part of StrengthStream: the
    stream gives it its bars' dates (``_dates``, ``_last_ns``), prices
    (``_prices``), length (``_core``), labels (``_plain``, ``_next_label``)
    and wording (``_dialect``, ``_window``)."""

    _repeat: tuple[int, Any, Any] | None
    _repeats: int
    _gap: tuple[int, Any, str] | None
    _gaps: int
    _plain: bool
    _dialect: Dialect
    _window: int
    _core: Any
    _dates: Column
    _prices: dict[str, Column]

    if TYPE_CHECKING:
        def _last_ns(self, n: int) -> int: ...
        def _next_label(self) -> int: ...

    def _clear_notes(self) -> None:
        self._repeat = None
        self._repeats = 0
        self._gap = None
        self._gaps = 0

    def _note_bar(self, position: int, stamp: int, label: Any, h: float, l: float, c: float) -> None:
        """One bar at the end of the table, before its date is kept: its
        date in nanoseconds; its label, or None for the next of a RangeIndex
        (worked out only when a note keeps it)."""
        if position and same(stamp, self._last_ns(position)):
            if self._repeat is None:
                self._repeat = (position, np.datetime64(stamp, "ns"), self._next_label() if label is None else label)
            self._repeats += 1
        if h != h or l != l or c != c:
            if self._gap is None:
                label = self._next_label() if label is None else label
                named = ", ".join(r for r, v in zip(USED_PRICES, (h, l, c), strict=True) if v != v)
                self._gap = (position, label, named)
            self._gaps += 1

    def _note_bars(self, dates: np.ndarray[Any, Any], index: pd.Index, h: Any, l: Any, c: Any, n_old: int) -> None:
        """Bars (their dates datetime64[ns], labels, High, Low and Close)
        that follow the stream's n_old bars, before their dates are kept."""
        if len(dates) == 1:
            self._note_bar(n_old, dates.view(np.int64).item(0), index[0], h[0], l[0], c[0])
            return
        previous = self._dates.view()[n_old - 1 : n_old]
        joined = np.concatenate([previous, dates])
        repeated = np.flatnonzero(joined[1:] == joined[:-1])
        if len(repeated):
            if self._repeat is None:
                k = int(repeated[0]) + 1 - len(previous)  # position in these bars
                self._repeat = (n_old + k, dates[k], index[k])
            self._repeats += len(repeated)
        gaps = np.isnan(np.stack([h, l, c], axis=1))
        gappy = gaps.any(axis=1)
        if gappy.any():
            if self._gap is None:
                k = int(np.argmax(gappy))
                named = ", ".join(r for r, g in zip(USED_PRICES, gaps[k], strict=True) if g)
                self._gap = (n_old + k, index[k], named)
            self._gaps += int(gappy.sum())

    def _unnote_last(self) -> None:
        """Takes the last bar out of the book-keeping: no bar follows it, so
        a first found there was the only one."""
        n = len(self._core)
        h, l, c = (self._prices[r].data[n - 1] for r in ("High", "Low", "Close"))
        if n > 1 and self._dates.data[n - 1] == self._dates.data[n - 2]:
            self._repeats -= 1
            if self._repeat is not None and self._repeat[0] == n - 1:
                self._repeat = None
        if h != h or l != l or c != c:
            self._gaps -= 1
            if self._gap is not None and self._gap[0] == n - 1:
                self._gap = None

    def _notes(self) -> None:
        """compute_strength's notes on the stream's bars."""
        n = len(self._core)
        if self._repeat is None and self._gap is None and n >= quiet_rows(self._window):
            return  # a long stream with nothing noted: no note to give
        if self._repeat is not None:
            position, date, label = self._repeat
            warn_repeats(self._dialect, pd.Timestamp(date), row(self._plain, position, label), self._repeats)
        if self._gap is not None:
            position, label, named = self._gap
            warn_gaps(self._dialect, self._gaps, row(self._plain, position, label), named)
        short_history(n, self._dialect)
        window_for(n, self._window, self._dialect)
