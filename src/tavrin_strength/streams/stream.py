"""Technical strength kept up to date bar by bar.

A stream holds the bars so far and the indicators' state after the last of
them (native: ``_internals.StreamCore``). Each new bar advances the state by
one row, so ``result`` is always what :func:`compute_strength` returns for all
the bars so far, to the bit. Some rules of the libraries reach back: pandas_ta
adds machine epsilon to every range of a table once any bar has High == Low,
and it has no Supertrend at all for a table shorter than its length plus one.
A bar that sets one of them off computes the table again from the first row,
and the rows whose values change come back marked as revised.

Where the kernels would not stand in for the libraries on the whole table
(prices that are not float64, an index the kernels do not take, the
libraries' state in this process, a table outside the Supertrend kernel's
domain), every call computes the whole table with :func:`compute_strength`,
and the stream says so once.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Hashable, Mapping
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, RESULT_COLUMNS, ROLES
from tavrin_strength.computing import shape as _shape
from tavrin_strength.computing import strength as _strength
from tavrin_strength.preparing import options as _options
from tavrin_strength.preparing.dates import first_true
from tavrin_strength.preparing.dialect import Dialect, show_date
from tavrin_strength.preparing.live import Layouts, core_reason, live_bars, pushed_bar, selected_bars
from tavrin_strength.preparing.prepared import may_skip_module
from tavrin_strength.preparing.rows import check, warmup_rows
from tavrin_strength.streams import frames, stamps, wording
from tavrin_strength.streams import saved as _saved
from tavrin_strength.streams.columns import Column
from tavrin_strength.streams.history import History
from tavrin_strength.streams.savepoint import Savepoint
from tavrin_strength.streams.stamps import NAT, NS, before, stamp_ns
from tavrin_strength.streams.wording import DIALECT

_F64 = np.dtype(np.float64)


class StrengthStream(History, Savepoint):
    """Technical strength of one instrument, advanced bar by bar.

    Parameters
    ----------
    history : pandas.DataFrame
        The bars so far, as :func:`compute_strength` takes them (it may have
        no rows).
    signal_window : int, default 60
        As for :func:`compute_strength`.
    columns : mapping, optional
        As for :func:`compute_strength`; applies to every table given later.
    warmup : {"keep", "blank"}, default "keep"
        As for :func:`compute_strength`: with ``"blank"`` every value the
        stream gives (``result``, the rows of ``append`` and
        ``replace_last``, ``push``'s pair) is missing for the stream's first
        199 bars.

    After every call, ``result`` equals ``compute_strength(pd.concat([history,
    *appended]), signal_window, warmup=warmup)`` to the bit, NaN payloads
    included, and the call warns as that call would. Tables are joined as ``pd.concat`` joins
    them, row index included; a bar given to :meth:`push` takes the next label
    of a RangeIndex, or its date as the label of a DatetimeIndex that holds
    the dates.
    """

    def __init__(
        self,
        history: pd.DataFrame,
        signal_window: Any = 60,
        *,
        columns: Mapping[str, Hashable] | None = None,
        warmup: str = "keep",
    ) -> None:
        self._window = _options.signal_window(signal_window)
        self._warmup = _options.output_of(False, warmup).warmup
        self._columns = dict(columns) if columns is not None else None
        # How notes are worded: a stream of a universe names its symbol first.
        self._dialect: Dialect = getattr(self, "_dialect", DIALECT)
        self._setup()
        self._append(history)

    def _setup(self) -> None:
        import pandas_ta  # noqa: F401 - it turns copy-on-write on, as a computation does

        from tavrin_strength.computing.native import internals

        self._internals = internals
        # Past any table's length the signal is empty whatever the window.
        self._core = internals.StreamCore(min(self._window, 1 << 62))
        self._prices = {role: Column() for role in PRICES}
        self._dates = Column(NS)
        self._all = (*self._prices.values(), self._dates)
        self._undo: list[tuple[Any, int, Any]] = []  # (storage, position, value) a call wrote over
        self._index: pd.Index | None = None
        self._pending: list[Any] = []  # dates of pushed bars, labels not yet in _index
        self._range_pending = 0  # pushed bars whose RangeIndex labels are not yet in _index
        self._date_from_index = False
        self._symbols: dict[Hashable, Any] = {}
        self._layouts = Layouts()  # where the last bars' columns hold the roles
        self._clear_notes()
        self._plain = True  # the index is RangeIndex(0, n)
        self._full: str | None = None  # why every call computes the whole table, whatever the process state
        # Why the last call computed the whole table where the kernels carry
        # the stream: the state of that moment (the libraries' in this
        # process, the Supertrend kernel's domain), asked again by every call.
        self._full_call: str | None = None
        self._said = False
        self._table: pd.DataFrame | None = None  # the bars, while _full
        self._result: pd.DataFrame | None = None  # the result, while _full
        self._revised = 0

    # --- reading -------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._core)

    @property
    def signal_window(self) -> int:
        return self._window

    @property
    def revised(self) -> int:
        """How many earlier rows the last call changed."""
        return self._revised

    @property
    def full_recompute(self) -> str | None:
        """Why every call computes the whole table with compute_strength, or
        None: the bars (prices, dates or a row index the kernels do not take,
        for good), or the state of the last call's moment (the libraries'
        state in this process, a table outside the Supertrend kernel's
        domain), which every call asks again."""
        return self._full if self._full is not None else self._full_call

    @property
    def nbytes(self) -> int:
        """Bytes held: the bars, the result columns and the indicator states
        (the row index not counted)."""
        total = int(self._core.nbytes) + self._dates.data.nbytes
        total += sum(c.data.nbytes for c in self._prices.values())
        for frame in (self._table, self._result):
            if frame is not None:
                total += int(frame.memory_usage(index=False).sum())
        return total

    def _index_now(self) -> pd.Index:
        if self._range_pending:
            index = self._index
            assert isinstance(index, pd.RangeIndex)
            stop = index.stop + self._range_pending * index.step
            self._index = pd.RangeIndex(index.start, stop, index.step, name=index.name)
            self._range_pending = 0
        if self._pending:
            assert self._index is not None
            dtype: Any = self._index.dtype
            added = pd.DatetimeIndex(np.array(self._pending, dtype=dtype), name=self._index.name)
            self._index = self._index.append(added)
            self._pending = []
        return self._index if self._index is not None else pd.RangeIndex(0)

    def _rows(self, n_old: int, revised: list[int]) -> pd.DataFrame:
        """The result rows of the new bars, then the revised ones, marked."""
        n = len(self._core)
        if self._result is not None:
            rows = np.concatenate([np.arange(n_old, n), np.asarray(revised, dtype=np.intp)]).astype(np.intp)
            return self._blanked(frames.marked(self._result.iloc[rows].copy(), len(revised)), rows)
        if revised:
            take: Any = np.concatenate([np.arange(n_old, n), np.asarray(revised, dtype=np.intp)]).astype(np.intp)
            strength, signal = (np.frombuffer(b, dtype=np.float64)[take] for b in self._core.outputs(0, n))
        else:
            take = slice(n_old, n)
            strength, signal = (np.frombuffer(b, dtype=np.float64) for b in self._core.outputs(n_old, n))
        count = len(strength)
        values = np.empty((3, count))
        values[0] = self._prices["Close"].view()[take]
        values[1] = strength
        values[2] = signal
        if self._prices["Close"].data.dtype != np.float64:
            return self._blanked(frames.marked(self._frame_of(take), len(revised)), take)
        index = self._index
        if isinstance(take, slice) and type(index) is pd.RangeIndex:
            # _index_now()[take], without making the whole index anew for it.
            first = index.start + take.start * index.step
            labels: pd.Index = pd.RangeIndex(first, first + count * index.step, index.step, name=index.name)
        else:
            labels = self._index_now()[take]
        marks = np.arange(count) >= count - len(revised) if revised else np.zeros(count, dtype=bool)
        frame = frames.rows_frame(self._dates.view()[take].copy(), values, marks, labels)
        frame.attrs["revised"] = len(revised)
        return self._blanked(frame, take)

    def _frame_of(self, take: Any) -> pd.DataFrame:
        strength, signal = (np.frombuffer(b, dtype=np.float64) for b in self._core.outputs(0, len(self._core)))
        return pd.DataFrame(
            {"Date": self._dates.view()[take], "Close": self._prices["Close"].view()[take],
             "Technical_Strength": strength[take], "Technical_Strength_Signal": signal[take]},
            index=self._index_now()[take], copy=True,
        )

    def _blanked(self, frame: pd.DataFrame, positions: Any) -> pd.DataFrame:
        """``frame``, whose rows are these bars of the stream, as the caller
        sees it: with warmup="blank", missing on the warm-up's bars."""
        if self._warmup == "blank":
            _shape.blank_rows(frame, np.arange(len(self._core))[positions])
        return frame

    @property
    def result(self) -> pd.DataFrame:
        """``compute_strength`` of every bar so far (no rows before the first bar)."""
        return self._shaped(self._blanked(self._whole(), slice(None)))

    def _shaped(self, frame: pd.DataFrame) -> pd.DataFrame:
        """A frame as the caller sees it: as compute_strength shapes its result,
        without a Date column when the dates are the index."""
        if self._date_from_index and "Date" in frame.columns:
            del frame["Date"]
        return frame

    def _whole(self) -> pd.DataFrame:
        """The whole result, with its Date column."""
        if self._result is not None:
            return self._result.copy()
        n = len(self._core)
        strength, signal = (np.frombuffer(b, dtype=np.float64) for b in self._core.outputs(0, n))
        return pd.DataFrame(
            {
                "Date": self._dates.view(),
                "Close": self._prices["Close"].view(),
                "Technical_Strength": strength,
                "Technical_Strength_Signal": signal,
            },
            index=self._index_now(),
            copy=True,
        )

    # --- taking bars -----------------------------------------------------------

    def _say_full(self, reason: str) -> None:
        if not self._said:
            self._said = True
            self._dialect.warn(f"StrengthStream computes the whole history on every call: {reason}")

    def _go_full(self, reason: str) -> None:
        """From now on every call computes the whole table with compute_strength."""
        self._full = reason
        self._say_full(reason)
        data: dict[str, Any] = {"Date": self._dates.view().copy()}
        for role in PRICES:
            data[role] = self._prices[role].view().copy()
        self._table = pd.DataFrame(data, index=self._index_now(), copy=False)
        if len(self._core):
            self._result = self._whole()

    def _guard(self) -> bool:
        """May the kernels stand in for the libraries on this stream's table,
        in this process state: whether the module is needed is preparing's
        answer, the rest the native side's, each asked of its one home."""
        unloaded = may_skip_module()
        if not unloaded:
            from tavrin_strength import _tavrin_formula  # noqa: F401 - compute_strength loads it too
        probe = self._index if self._index is not None else pd.RangeIndex(0)
        return bool(self._internals.stream_may_stand_in(probe, unloaded))

    def append(self, bars: pd.DataFrame) -> pd.DataFrame:
        """Add the rows of ``bars``. Returns the result rows of the new bars,
        then any earlier rows whose values changed: column ``Revised`` marks
        them, ``attrs["revised"]`` counts them."""
        return self._shaped(self._atomic(self._append, bars))

    def _append(self, bars: pd.DataFrame) -> pd.DataFrame:
        n_old = len(self._core)
        live = live_bars(bars, self._columns, self._symbols, self._layouts, n_old == 0)
        arrays = live.arrays
        if arrays is not None and n_old and self._full is None:
            # A live bar: push's scalar work, append's result rows.
            bar = self._live_bar(arrays)
            if bar is not None:
                return self._rows(n_old, self._push_bar(n_old, *bar)[1])
        if self._full is not None:
            return self._append_full(live.table, n_old, live.from_index)
        if len(live.index) == 0:
            if n_old == 0:
                self._empty_history(live.index, live.from_index)
            return self._append_empty(n_old)
        if arrays is None:
            arrays = live.convert()
        index = arrays["index"]
        dates = arrays["Date"]
        if n_old and self._goes_back(dates, n_old):
            if n_old == 1:
                # The two bars may be newest first: compute_strength's rule
                # for the joined table decides.
                return self._rebuild_joined(live.table)
            self._refuse_dates(dates, index, n_old)
        reason = core_reason(arrays, index, self._index if n_old else None)
        if reason is not None:
            self._go_full(reason)
            return self._append_full(live.table, n_old, live.from_index)
        if n_old == 0:
            self._check_first(dates, arrays)
        current = self._index_now()
        self._plain = (self._plain and isinstance(index, pd.RangeIndex) and index.step == 1
                       and index.start == (current.stop if n_old and isinstance(current, pd.RangeIndex) else 0))
        self._index = index if n_old == 0 else frames.joined(current, index)
        if n_old == 0:
            self._date_from_index = live.from_index
        h, l, c = (np.ascontiguousarray(arrays[k]) for k in ("High", "Low", "Close"))
        self._note_bars(dates, index, h, l, c, n_old)
        self._dates.extend(dates)
        for role in PRICES:
            self._prices[role].extend(arrays[role])
        revised = self._finish(n_old, self._core.extend(h, l, c))
        return self._rows(n_old, revised)

    def _append_empty(self, n_old: int) -> pd.DataFrame:
        self._revised = 0
        if n_old:
            self._notes()
        return self._rows(n_old, [])

    def _finish(self, n_old: int, revised: list[int]) -> list[int]:
        """After the core took the new bars: the libraries' result where the
        kernels would not stand in, else the notes compute_strength makes."""
        in_domain = self._core.in_domain()
        if not (in_domain and self._guard()):
            self._full_call = ("the Supertrend kernel does not cover this table" if not in_domain
                               else "the libraries' state in this process keeps the kernels out")
            self._say_full(self._full_call)
            result = _strength.compute_selected(self._table_now(), self._window, self._dialect)
            revised = self._core.set_result(
                np.ascontiguousarray(result["Technical_Strength"].to_numpy(dtype=np.float64)),
                np.ascontiguousarray(result["Technical_Strength_Signal"].to_numpy(dtype=np.float64)),
                n_old,
            )
        else:
            self._full_call = None
            self._notes()
        self._revised = len(revised)
        return list(revised)

    def _table_now(self) -> pd.DataFrame:
        data: dict[str, Any] = {"Date": self._dates.view()}
        for role in PRICES:
            data[role] = self._prices[role].view()
        return pd.DataFrame(data, index=self._index_now(), copy=True)

    def _check_first(self, dates: np.ndarray[Any, Any], arrays: dict[str, Any]) -> None:
        """compute_strength's refusal of a first table whose dates are missing
        or go back, worded by its own check of it (the bars that follow are
        looked at by _goes_back before they come this far)."""
        if bool(np.isnat(dates).any() or (dates[1:] < dates[:-1]).any()):
            check(pd.DataFrame({r: arrays[r] for r in ROLES}, index=arrays["index"]), self._dialect)
            raise AssertionError("the dates passed the table's check")  # pragma: no cover

    def _goes_back(self, dates: np.ndarray[Any, Any], n_old: int) -> bool:
        """Whether new bars of these dates (datetime64) are missing a date or
        go back, after the stream's n_old bars."""
        last = self._last_dates(n_old)
        if dates.dtype.kind != "M" or last is None:
            return False  # compute_strength's own reading of them decides
        if len(dates) == 1 and dates.dtype == NS and self._full is None:
            new = dates.view(np.int64).item(0)
            return new == NAT or before(new, self._last_ns(n_old))
        joined = np.concatenate([last, dates.astype(NS)])
        return bool(np.isnat(joined).any() or (joined[1:] < joined[:-1]).any())

    def _last_dates(self, n: int) -> np.ndarray[Any, Any] | None:
        """The date of bar n - 1 as a datetime64[ns] array of one; None where
        a stream that computes in full holds dates it has not read yet."""
        if self._full is None:
            return self._dates.view()[n - 1 : n].astype(NS, copy=False)
        assert self._table is not None
        dates = self._table["Date"].to_numpy()[n - 1 : n]
        return dates.astype(NS) if dates.dtype.kind == "M" else None

    def _refuse_dates(self, dates: np.ndarray[Any, Any], index: pd.Index, n_old: int) -> None:
        """The refusal of new bars that go back or have no date, worded for a
        stream: it has no sort=True, and its bars go on in time order."""
        last = self._last_dates(n_old)
        assert last is not None
        joined = np.concatenate([last, dates.astype(NS)]).view(np.int64)
        new, prior = joined[1:], joined[:-1]
        k = first_true((new == NAT) | ((new < prior) & (prior != NAT)))
        labels = self._index_now()
        plain = self._plain and type(index) is pd.RangeIndex and index.start == n_old and index.step == 1
        row = wording.row(plain, n_old + k, index[k])
        if new[k] == NAT:
            raise self._dialect.error(f"Date is missing on {row}: a bar of a stream needs its date")
        was = wording.row(plain, n_old + k - 1, labels[n_old - 1] if k == 0 else index[k - 1])
        whose = ", the stream's last bar" if k == 0 else ""
        raise self._dialect.error(
            f"Date must be ascending, but {show_date(pd.Timestamp(new[k]))} on {row} is earlier than "
            f"{show_date(pd.Timestamp(prior[k]))} on {was}{whose}: a stream takes its bars in time "
            "order, each dated no earlier than the one before"
        )

    def _rebuild(self, table: pd.DataFrame) -> None:
        """The stream made again from ``table`` (its five columns under their
        own names), keeping what the caller gave it once: the window, the
        column names, where the dates are, the symbols, what it has said."""
        columns, said, symbols, from_index = self._columns, self._said, self._symbols, self._date_from_index
        self._setup()
        self._said, self._symbols = said, symbols
        self._columns = None
        try:
            self._append(table)
        finally:
            self._columns = columns
        self._date_from_index = from_index

    def _rebuild_joined(self, selected: pd.DataFrame) -> pd.DataFrame:
        """A one-bar stream given bars that go back: the joined table as
        compute_strength takes it (newest first read in reverse) or refuses
        it. Returns the new bars' rows, then the old bar's if it changed."""
        old = self._whole()
        old_ns = self._last_ns(1)
        self._rebuild(pd.concat([self._table_now(), selected]))
        now = self._whole()
        n = len(now)
        moved = n > 1 and now["Date"].to_numpy(dtype=NS).view(np.int64)[0] != old_ns
        at = n - 1 if moved else 0
        new = [i for i in range(n) if i != at]
        changed = False
        for name in ("Technical_Strength", "Technical_Strength_Signal"):
            a = old[name].to_numpy(dtype=np.float64)[:1]
            b = now[name].to_numpy(dtype=np.float64)[at : at + 1]
            changed |= not bool(frames.same_bits(a, b).all())
        self._revised = int(changed)
        rows = new + ([at] if changed else [])
        return self._blanked(frames.marked(now.iloc[rows].copy(), int(changed)), rows)

    def _empty_history(self, index: pd.Index, from_index: bool) -> None:
        """An empty history still says where the dates are and what labels
        the bars take: an empty dated table is a DatetimeIndex to come."""
        self._index = index
        self._date_from_index = from_index

    def _last_ns(self, n: int) -> int:
        """The date of bar n - 1, in nanoseconds."""
        if self._dates.ns is None:  # dates held in another unit
            return stamp_ns(self._dates.data[n - 1])
        return self._dates.ns.item(n - 1)  # type: ignore[no-any-return]

    # --- the whole table each call -------------------------------------------------

    def _append_full(self, selected: pd.DataFrame, n_old: int, from_index: bool) -> pd.DataFrame:
        assert self._table is not None
        if n_old == 0:
            self._date_from_index = from_index
        dates = selected["Date"].to_numpy() if n_old > 1 else None
        if dates is not None and dates.dtype.kind == "M" and self._goes_back(dates, n_old):
            self._refuse_dates(dates, selected.index, n_old)
        table = selected if n_old == 0 else frames.concat(self._table, selected)
        return self._compute_full(table, n_old, np.arange(n_old, len(table)))

    def _compute_full(self, table: pd.DataFrame, n_old: int, new_rows: np.ndarray[Any, Any]) -> pd.DataFrame:
        if len(table) == 0:
            self._revised = 0
            return frames.marked(pd.DataFrame({c: [] for c in RESULT_COLUMNS}), 0)
        result = _strength.compute_selected(table, self._window, self._dialect)
        revised: list[int] = []
        if self._result is not None and n_old:
            changed = frames.changed_rows(self._result, result, min(n_old, len(result)))
            revised = [i for i in np.flatnonzero(changed).tolist() if i not in set(new_rows.tolist())]
        self._table, self._result = frames.as_read(table, result), result
        self._index = self._table.index  # the labels the next pushed bar goes on from
        self._revised = len(revised)
        self._core.load(*(np.full(len(table), np.nan) for _ in range(3)),
                        np.ascontiguousarray(result["Technical_Strength"].to_numpy(dtype=np.float64)),
                        np.ascontiguousarray(result["Technical_Strength_Signal"].to_numpy(dtype=np.float64)))
        rows = np.concatenate([new_rows, np.asarray(revised, dtype=np.intp)]).astype(np.intp)
        return self._blanked(frames.marked(result.iloc[rows].copy(), len(revised)), rows)

    # --- one bar ---------------------------------------------------------------

    def push(self, high: float, low: float, close: float, date: Any = None, open: float | None = None) -> tuple[float, float]:
        """Add one bar given as numbers; returns its ``(Technical_Strength,
        Technical_Strength_Signal)`` without building a frame. Without a
        ``date`` the bar takes the last bar's (a repeated date, which is
        noted) on a stream made without dates (one date throughout); a dated
        stream refuses it. ``open`` defaults to NaN (it feeds no indicator).
        A refused push changes nothing."""
        bar = self._scalar_bar(high, low, close, date, open)
        if bar is None:
            return self._bar_values(self._atomic(self._push, high, low, close, date, open))
        saved = self._light_snapshot()
        try:
            values, _ = self._push_bar(len(self._core), *bar)
        except BaseException:
            self._roll_back(saved)
            raise
        self._core.commit()
        return self._bar_values(values)

    def _bar_values(self, values: tuple[float, float]) -> tuple[float, float]:
        """The last bar's pair as the caller sees it (see _blanked)."""
        if self._warmup == "blank" and warmup_rows(len(self._core) - 1, 1):
            return (math.nan, math.nan)
        return values

    def _scalar_bar(self, high: Any, low: Any, close: Any, date: Any,
                    open: Any) -> tuple[float, float, float, int, float] | None:
        """The bar as _push_bar takes it (High, Low, Close, its date in
        nanoseconds, Open) when it goes on where the stream ends in the
        kernels' columns; None when push must go the general way."""
        n_old = len(self._core)
        if date is None:
            self._undated_bar("push", "push(high, low, close, date)")
        stamp = None if date is None else stamp_ns(date)  # a time zone refused on every path
        if (self._full is not None or n_old == 0 or self._all[0].data.dtype is not _F64
                or not (isinstance(self._index, pd.RangeIndex)
                        or (self._date_from_index and isinstance(self._index, pd.DatetimeIndex)))):
            return None
        if stamp is None:
            stamp = self._last_ns(n_old)
        if not self._goes_on(stamp):
            return None
        return float(high), float(low), float(close), stamp, np.nan if open is None else float(open)

    def _push(self, high: Any, low: Any, close: Any, date: Any, open: Any) -> tuple[float, float]:
        n_old = len(self._core)
        if date is None:
            self._undated_bar("push", "push(high, low, close, date)")
            stamp = None
        else:
            stamp = stamp_ns(date)  # a date with a time zone refused on every path
        if (self._full is not None or n_old == 0 or not isinstance(self._index, pd.RangeIndex | pd.DatetimeIndex)
                or self._prices["Open"].data.dtype != np.float64):
            return self._push_frame(high, low, close, date, open)
        if not self._date_from_index and not isinstance(self._index, pd.RangeIndex):
            return self._push_frame(high, low, close, date, open)
        if stamp is None:
            stamp = self._last_ns(n_old)
        if not self._goes_on(stamp):
            return self._push_frame(high, low, close, date, open)
        values, _ = self._push_bar(n_old, float(high), float(low), float(close), stamp,
                                   np.nan if open is None else float(open))
        return values

    def _undated_bar(self, call: str, fix: str) -> None:
        """A bar without a date takes the last bar's; on a dated stream (its
        bars have more than one date) that is refused."""
        n = len(self._core)
        if n == 0:
            raise self._dialect.error(f"{call}: the first bar needs a date: {fix}")
        if self._full is not None:
            assert self._table is not None
            dates = self._table["Date"]
            dated = dates.iloc[0] != dates.iloc[-1]
        else:
            dated = self._last_ns(1) != self._last_ns(n)
        if dated:
            last = show_date(pd.Timestamp(self._whole()["Date"].iloc[-1]))
            raise self._dialect.error(
                f"{call}: the bar has no date, and the stream's bars are dated (the last on {last}): "
                f"give its date, {fix}"
            )

    def _push_bar(self, n_old: int, h: float, l: float, c: float, stamp: int,
                  open_value: float) -> tuple[tuple[float, float], list[int]]:
        """push's work once its bar is known to go on where the stream ends:
        the bar's values and the rows it revised."""
        label = np.datetime64(stamp, "ns") if self._date_from_index else self._next_label()
        self._note_bar(n_old, stamp, label, h, l, c)
        self._dates.push_ns(stamp)
        for role, value in zip(PRICES, (open_value, h, l, c), strict=True):
            self._prices[role].push(value)
        values = self._core.push(h, l, c)
        self._take_label(label)
        revised = self._core.revised
        if revised or not self._core.in_domain() or not self._guard():
            revised = self._finish(n_old, revised)
            values = tuple(float(np.frombuffer(b, dtype=np.float64)[0]) for b in self._core.outputs(n_old, n_old + 1))
        else:
            self._full_call = None
            self._notes()
            self._revised = 0
            revised = []
        return values, revised

    def _live_bar(self, arrays: dict[str, Any]) -> tuple[float, float, float, int, float] | None:
        """A one-row table that append may take as push takes a bar: float64
        prices in float64 columns, its date not earlier than the last, its
        row label the next of the stream's RangeIndex (so that joining the
        index and the notes' labels come out as append's own). Its High,
        Low, Close, date in nanoseconds and Open; None for any other table."""
        index, current = arrays["index"], self._index
        if (len(index) != 1 or type(index) is not pd.RangeIndex or type(current) is not pd.RangeIndex
                or self._date_from_index or self._pending):
            return None
        if not (index.step == 1 and current.step == 1 and index.name is current.name
                and len(current) + self._range_pending > 1 and index.start == current.stop + self._range_pending):
            return None
        for role in PRICES:
            if self._prices[role].data.dtype != np.float64:
                return None
        bar = pushed_bar(arrays)
        if bar is None or not self._goes_on(bar[3]):
            return None  # append's own check words the error
        return bar

    def _next_label(self) -> int:
        index = self._index
        assert isinstance(index, pd.RangeIndex)
        return int(index.stop + self._range_pending * index.step)

    def _take_label(self, label: Any) -> None:
        if self._date_from_index:
            self._pending.append(label)
        else:
            self._range_pending += 1

    def _push_frame(self, high: Any, low: Any, close: Any, date: Any, open: Any) -> tuple[float, float]:
        rows = self._append(self._bar_frame(high, low, close, date, open))
        new = rows.iloc[0]
        return float(new["Technical_Strength"]), float(new["Technical_Strength_Signal"])

    def _bar_frame(self, high: Any, low: Any, close: Any, date: Any, open: Any) -> pd.DataFrame:
        n = len(self._core)
        if date is None:
            if n == 0:
                raise ValueError("the first bar needs a date")
            date = self._whole()["Date"].iloc[-1]
        prices = {"Open": [np.nan if open is None else open], "High": [high], "Low": [low], "Close": [close]}
        index = self._index_now()
        if self._date_from_index:
            label = pd.DatetimeIndex([pd.Timestamp(date)], name=index.name)
            return pd.DataFrame(prices, index=label)
        if not isinstance(index, pd.RangeIndex):
            raise TypeError("push needs a stream whose row index is a RangeIndex or holds the dates; use append")
        start = int(index.stop) if n else 0
        step = int(index.step) if n else 1
        return pd.DataFrame({"Date": [pd.Timestamp(date)], **prices}, index=pd.RangeIndex(start, start + step, step, name=index.name))

    def replace_last(self, bar: pd.DataFrame | Mapping[str, Any]) -> pd.DataFrame:
        """Put ``bar`` in place of the last bar, which was still forming: a
        one-row table, or a mapping of some of Date, Open, High, Low, Close
        (the others stay). Returns its result row, then any earlier rows whose
        values changed."""
        return self._shaped(self._atomic(self._replace_last, bar))

    def _replace_last(self, bar: pd.DataFrame | Mapping[str, Any]) -> pd.DataFrame:
        n = len(self._core)
        if n == 0:
            raise IndexError("replace_last on a stream without bars")
        if isinstance(bar, Mapping):
            whole = self._table if self._full is not None else self._table_now()
            assert whole is not None
            last = whole.iloc[-1:].copy()
            for role, value in bar.items():
                if role not in last.columns:
                    raise KeyError(f"replace_last: no column {role!r} (the bar has {', '.join(map(str, last.columns))})")
                last[role] = pd.Series([value], index=last.index).astype(last[role].dtype if role != "Date" else object)
            if self._date_from_index and "Date" in bar:
                # The dates are the index: the label moves with the date.
                last.index = pd.DatetimeIndex([stamps.stamp(bar["Date"])], name=last.index.name)
                last = last.drop(columns="Date")
            bar = last
        if len(bar) != 1:
            raise ValueError(f"replace_last takes one bar, got {len(bar)} rows")
        live = selected_bars(bar, self._columns, self._symbols)
        if n > 2:
            dates = live.convert(self._dialect)["Date"]
            if self._goes_back(dates, n - 1):
                self._refuse_dates(dates, live.index, n - 1)
        if self._full is None:
            arrays = live.convert()
            index = arrays["index"]
            if core_reason(arrays, index, self._index) is None and bool(index[0] == self._index_now()[-1]):
                stamp = arrays["Date"][0]
                if not (stamp != stamp or (n > 1 and stamp < self._dates.data[n - 2])):
                    return self._replace_native(arrays, stamp)
        return self._replace_by_table(live.table, n)

    def _replace_native(self, arrays: dict[str, Any], stamp: Any) -> pd.DataFrame:
        n = len(self._core)
        h, l, c = (float(arrays[k][0]) for k in ("High", "Low", "Close"))
        self._undo += [(column.data, n - 1, column.data[n - 1].copy()) for column in self._all]
        self._unnote_last()
        self._dates.size -= 1
        self._note_bar(n - 1, stamp_ns(stamp), arrays["index"][0], h, l, c)
        self._dates.push(stamp)
        for role in PRICES:
            self._prices[role].data[n - 1] = arrays[role][0]
        revised = self._finish(n - 1, self._core.replace_last(h, l, c))
        return self._rows(n - 1, revised)

    def _replace_by_table(self, selected: pd.DataFrame, n: int) -> pd.DataFrame:
        """The last bar replaced by building the stream again from its bars."""
        table = self._table if self._full is not None else self._table_now()
        assert table is not None
        table = frames.concat(table.iloc[:-1], selected)
        old = self._whole()
        full, said, symbols, from_index = self._full, self._said, self._symbols, self._date_from_index
        if full is not None:
            self._setup()
            self._said, self._symbols, self._date_from_index = said, symbols, from_index
            self._full, self._table = full, table
            self._compute_full(table, 0, np.arange(len(table)))
        else:
            self._rebuild(table)
        now = self._whole()
        revised = np.flatnonzero(frames.changed_rows(old, now, n - 1)).tolist()
        self._revised = len(revised)
        rows = np.concatenate([[n - 1], np.asarray(revised, dtype=np.intp)]).astype(np.intp)
        return self._blanked(frames.marked(now.iloc[rows].copy(), len(revised)), rows)

    # --- a bar of a universe's advance (StrengthStreams) --------------------------
    #
    # The universe's native pass (advance_streams) reads _full, _core,
    # _date_from_index, _index, _all (each column's data, ns and size),
    # _repeat and _gap as _quick, _goes_on and _notes read them, and takes a
    # quiet bar as _advanced takes it: it writes the columns (their size), the
    # label to come (_range_pending), _full_call and _revised. A change to
    # any of them is a change to that pass.

    def _quick(self) -> bool:
        """This stream's next bar may go through advance_many, if its date
        does not go back (_goes_on): a stream the kernels compute, labelled by
        a RangeIndex."""
        return (self._full is None and len(self._core) > 0 and not self._date_from_index
                and isinstance(self._index, pd.RangeIndex) and self._all[0].data.dtype is _F64)

    def _goes_on(self, stamp: int) -> bool:
        """A bar of this date (nanoseconds) may follow the last."""
        return stamp != NAT and not before(stamp, self._last_ns(len(self._core)))


    def _advanced(self, h: float, l: float, c: float, stamp: int | None, n_old: int, look: bool,
                  values: tuple[float, float]) -> tuple[float, float]:
        """The rest of push for a bar advance_many gave the core (its date in
        nanoseconds, None for the last bar's)."""
        if stamp is None:
            stamp = self._last_ns(n_old)
        self._note_bar(n_old, stamp, None, h, l, c)
        opens, highs, lows, closes, dates = self._all
        dates.push_ns(stamp)
        opens.push(np.nan)
        highs.push(h)
        lows.push(l)
        closes.push(c)
        self._range_pending += 1  # a RangeIndex's next label (_quick)
        if look:
            self._finish(n_old, self._core.revised)
            return tuple(float(np.frombuffer(b, dtype=np.float64)[0]) for b in self._core.outputs(n_old, n_old + 1))  # type: ignore[return-value]
        self._full_call = None
        self._notes()
        self._revised = 0
        return values

    # --- saving -----------------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        strength, signal = self._core.outputs(0, len(self._core))
        return {
            "window": self._window, "warmup": self._warmup, "columns": self._columns, "full": self._full, "said": self._said,
            "subject": self._dialect.subject,
            "table": self._table, "result": self._result,
            "prices": {r: c.view().copy() for r, c in self._prices.items()},
            "dates": self._dates.view().copy(), "index": self._index_now() if self._index is not None else None,
            "date_from_index": self._date_from_index, "symbols": self._symbols,
            "repeat": self._repeat, "repeats": self._repeats, "gap": self._gap, "gaps": self._gaps,
            "plain": self._plain, "strength": strength, "signal": signal, "full_call": self._full_call,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._window, self._columns = state["window"], state["columns"]
        self._warmup = state.get("warmup", "keep")
        self._dialect = dataclasses.replace(DIALECT, subject=state.get("subject"))
        self._setup()
        self._full, self._said, self._table, self._result = state["full"], state["said"], state["table"], state["result"]
        for role, values in state["prices"].items():
            self._prices[role].extend(values)
        self._dates.extend(state["dates"])
        self._index = state["index"]
        self._date_from_index, self._symbols = state["date_from_index"], state["symbols"]
        self._repeat, self._repeats, self._gap, self._gaps = state["repeat"], state["repeats"], state["gap"], state["gaps"]
        self._plain = state["plain"]
        self._full_call = state.get("full_call")
        strength = np.frombuffer(state["strength"], dtype=np.float64)
        signal = np.frombuffer(state["signal"], dtype=np.float64)
        if self._full is None:
            prices = (np.ascontiguousarray(self._prices[r].view(), dtype=np.float64) for r in ("High", "Low", "Close"))
            self._core.load(*prices, strength, signal)
        else:
            self._core.load(*(np.full(len(strength), np.nan) for _ in range(3)), strength, signal)

    def to_bytes(self) -> bytes:
        """The stream as data (:meth:`from_bytes` resumes it): a version tag,
        a small JSON header (the window, the column names, where the dates
        are, the labels, the symbols) and the bars as little-endian arrays,
        with a digest. No code: the indicators' state is built again from
        the bars."""
        return _saved.dump(self)

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> StrengthStream:
        """The stream saved by :meth:`to_bytes`. The bytes are parsed and
        checked, never unpickled: anything else (a pickle, bytes cut short
        or changed) is refused with ValueError."""
        return _saved.load(cls, data)
