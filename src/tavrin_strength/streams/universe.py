"""A universe of live streams: one StrengthStream a symbol, advanced a bar
each in one native call."""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable, Iterable, Mapping
from typing import Any, cast

import numpy as np
import pandas as pd

from tavrin_strength._common import subject
from tavrin_strength.preparing import options as _options
from tavrin_strength.preparing.columns import symbol_positions
from tavrin_strength.preparing.rows import WARMUP_ROWS, quiet_rows
from tavrin_strength.streams.stamps import NS, stamp_ns
from tavrin_strength.streams.stream import StrengthStream
from tavrin_strength.streams.wording import DIALECT


# advance's one native pass (the general path, stream by stream, takes every
# call when it is off; the tests run both).
NATIVE_PASS = True
# How the native pass routes a stream's bar: the general path's push; carried
# on natively, written by the pass's commit; carried on natively, finished by
# the stream's _advanced (its notes), LOOKED when the bar revised rows or left
# the kernels' domain.
GENERAL, QUIET, SPOKEN, LOOKED = range(4)


class StrengthStreams:
    """Streams of many instruments, keyed by symbol, advanced together.

    ``StrengthStreams({"AAPL": bars, ...}, signal_window=60)`` (and
    ``warmup``, as for :class:`StrengthStream`, for every stream). :meth:`advance`
    takes one new bar for each of some or all symbols, a mapping of symbol to
    ``(high, low, close)`` or ``(high, low, close, date)``, or a frame indexed
    by symbol with High, Low, Close (and optionally Date) columns, and
    advances the streams that allow it in one native call; every stream keeps
    the invariant of :class:`StrengthStream`.
    """

    def __init__(
        self,
        histories: Mapping[Hashable, pd.DataFrame] | Iterable[tuple[Hashable, pd.DataFrame]] = (),
        signal_window: Any = 60,
        *,
        warmup: str = "keep",
    ) -> None:
        self._window = _options.signal_window(signal_window)
        self._warmup = _options.output_of(False, warmup).warmup
        self._streams: dict[Hashable, StrengthStream] = {}
        for symbol, history in histories.items() if isinstance(histories, Mapping) else histories:
            self.add(symbol, history)

    def add(self, symbol: Hashable, history: pd.DataFrame) -> StrengthStream:
        """A stream for ``symbol``; its notes name the symbol first, as
        compute_many's do."""
        stream = StrengthStream.__new__(StrengthStream)
        stream._dialect = dataclasses.replace(DIALECT, subject=subject("symbol", symbol))
        stream.__init__(history, self._window, warmup=self._warmup)  # type: ignore[misc]
        self._streams[symbol] = stream
        return stream

    def __getitem__(self, symbol: Hashable) -> StrengthStream:
        return self._streams[symbol]

    def __contains__(self, symbol: object) -> bool:
        return symbol in self._streams

    def __len__(self) -> int:
        return len(self._streams)

    def __iter__(self) -> Any:
        return iter(self._streams)

    @property
    def nbytes(self) -> int:
        return sum(s.nbytes for s in self._streams.values())

    def advance(self, bars: Mapping[Hashable, Any] | pd.DataFrame) -> pd.DataFrame:
        """One new bar for each symbol given; returns Technical_Strength and
        Technical_Strength_Signal of each new bar, indexed by symbol. All or
        nothing: when one symbol's bar is refused, the error names it and no
        stream moves."""
        symbols, streams, high, low, close, stamps, dated = self._bars_of(bars)
        values = self._advance_native(symbols, streams, high, low, close, stamps, dated) if NATIVE_PASS else None
        if values is None:
            dates = [int(t) if d else None for t, d in zip(stamps.tolist(), dated.tolist(), strict=True)]
            values = self._advance_general(symbols, streams, high, low, close, dates)
        strength, signal = values
        return pd.DataFrame({"Technical_Strength": strength, "Technical_Strength_Signal": signal},
                            index=pd.Index(symbols))

    def _advance_native(self, symbols: list[Hashable], streams: list[StrengthStream], high: Any, low: Any, close: Any,
                        stamps: Any, dated: Any) -> tuple[Any, Any] | None:
        """advance in one native pass over the streams: it carries on every
        stream whose bar the kernels take as push takes it, the quiet ones
        (no note, nothing revised) whole, their bars written into their
        columns; the others go as they go one by one: the streams that do
        not carry on by push, then those with something to say
        (_advanced). None when the pass cannot tell how a stream's bar goes:
        the general path takes the call."""
        from tavrin_strength.computing.native import internals

        high, low, close = (np.ascontiguousarray(v) for v in (high, low, close))
        passed = internals.advance_streams(streams, high, low, close, stamps, dated.view(np.uint8),
                                           quiet_rows(self._window), min(self._window, 1 << 62), pd.RangeIndex,
                                           StrengthStream._guard)
        if passed is None:
            return None
        pending, s, g, r, n = passed
        strength, signal = np.frombuffer(s, dtype=np.float64).copy(), np.frombuffer(g, dtype=np.float64).copy()
        routes, rows = np.frombuffer(r, dtype=np.uint8), np.frombuffer(n, dtype=np.int64)
        saved: list[tuple[StrengthStream, tuple[Any, ...]]] = []
        general = np.flatnonzero(routes == GENERAL).tolist()
        try:
            for k in general:
                strength[k], signal[k] = self._push_one(symbols[k], streams[k], high[k], low[k], close[k],
                                                        int(stamps[k]) if dated[k] else None, saved)
            for k in np.flatnonzero(routes >= SPOKEN).tolist():
                stream = streams[k]
                # The pass left the stream's own side as it was: its
                # savepoint is taken now (the core's is the pass's).
                saved.append((stream, stream._saved(None)))
                try:
                    strength[k], signal[k] = stream._advanced(high[k], low[k], close[k],
                                                              int(stamps[k]) if dated[k] else None, int(rows[k]),
                                                              routes[k] == LOOKED, (strength[k], signal[k]))
                except Exception as error:
                    error.add_note(f"(advance: symbol {symbols[k]!r})")
                    raise
            pending.commit()
        except BaseException:
            for stream, state in reversed(saved):
                stream._roll_back(state)
            pending.rollback()
            raise
        for stream, state in saved:
            stream._commit(state)
        for k in general:
            strength[k], signal[k] = streams[k]._bar_values((strength[k], signal[k]))
        if self._warmup == "blank":
            # _bar_values of each stream carried on: its bar is in the warm-up.
            blank = (routes != GENERAL) & (rows < WARMUP_ROWS)
            strength[blank] = np.nan
            signal[blank] = np.nan
        return strength, signal

    def _advance_general(self, symbols: list[Hashable], streams: list[StrengthStream], high: Any, low: Any, close: Any,
                         dates: list[int | None]) -> tuple[Any, Any]:
        """advance stream by stream, the cores carried on in one call."""
        quick = self._quick_ones(streams, dates)
        # What each stream the commit step has touched needs to be given
        # back (the commit step fills it as it goes).
        saved: list[tuple[StrengthStream, tuple[Any, ...]]] = []
        try:
            strength, signal = self._commit_bars(symbols, streams, high, low, close, dates, quick, saved)
        except BaseException:
            for stream, state in reversed(saved):
                stream._roll_back(state)
            raise
        for stream, state in saved:
            stream._commit(state)
        for k, stream in enumerate(streams):
            strength[k], signal[k] = stream._bar_values((strength[k], signal[k]))
        return strength, signal

    def _bars_of(self, bars: Mapping[Hashable, Any] | pd.DataFrame) -> tuple[list[Hashable], list[StrengthStream],
                                                                           Any, Any, Any, Any, Any]:
        """advance's bars checked before any stream moves: each symbol held
        and given once, three prices that are numbers, a date (or None) as a
        stream takes it. The symbols, their streams, High, Low, Close
        (float64 arrays), the dates as nanoseconds (int64) and whether each
        bar has one (bool)."""
        if isinstance(bars, pd.DataFrame):
            symbols = list(bars.index)
            missing = [k for k in ("High", "Low", "Close") if k not in bars.columns]
            if missing:
                raise ValueError(f"advance: the frame has no {', '.join(missing)} column (it has "
                                 f"{', '.join(map(str, bars.columns))}); give High, Low, Close and Date by symbol")
            rows: Any = [bars[k].to_numpy() for k in ("High", "Low", "Close")]
            given: Any = [None] * len(symbols)
            if "Date" in bars.columns:
                column = bars["Date"]
                if column.dtype == NS:
                    given = column.to_numpy().view(np.int64)  # nanoseconds, as stamp_ns gives them
                else:
                    given = column.astype(object).tolist()  # each read below as a mapping's date
        else:
            if not isinstance(bars, Mapping):
                raise TypeError(f"advance takes a mapping of symbol to bar or a frame by symbol, not {type(bars).__name__}")
            symbols = list(bars)
            rows, given = [], []
            for symbol in symbols:
                value = bars[symbol]
                if isinstance(value, Mapping | pd.Series):
                    # Read by position, a bar by name would take its first value for High.
                    kind = "dict" if isinstance(value, Mapping) else "Series"
                    raise ValueError(f"advance: symbol {symbol!r}: the bar is a {kind} of names; give (high, low, "
                                     "close) or (high, low, close, date) in that order, or a frame of High, Low, "
                                     "Close and Date indexed by symbol")
                if type(value) is tuple:
                    bar = value
                else:
                    bar = tuple(value) if isinstance(value, Iterable) and not isinstance(value, str | bytes) else (value,)
                if len(bar) not in (3, 4):
                    raise ValueError(f"advance: symbol {symbol!r}: the bar is {value!r}; give (high, low, close) or "
                                     "(high, low, close, date)")
                rows.append(bar[:3])
                given.append(bar[3] if len(bar) == 4 else None)
        found = list(map(self._streams.get, symbols))
        if None in found:
            unknown = [s for s in symbols if s not in self._streams]
            held = ", ".join(map(repr, list(self._streams)[:5])) + (", ..." if len(self._streams) > 5 else "")
            columns = bars.columns if isinstance(bars, pd.DataFrame) else pd.Index([])
            by = symbol_positions(columns)
            fix = (f"index the frame by symbol: bars.set_index({columns[by[0]]!r})" if by
                   else f"add it first: add({unknown[0]!r}, history)")
            raise KeyError(f"advance: no stream for symbol {unknown[0]!r} (the universe holds {held or 'none'}); {fix}")
        streams = cast(list[StrengthStream], found)
        if len(set(symbols)) != len(symbols):
            twice = next(s for k, s in enumerate(symbols) if s in symbols[:k])
            raise ValueError(f"advance: symbol {twice!r} is given twice; advance takes one bar a symbol "
                             "(give the later bar in the next call)")
        try:
            prices = np.asarray(rows, dtype=np.float64).reshape(-1, 3).T if not isinstance(bars, pd.DataFrame) \
                else np.stack([np.asarray(r, dtype=np.float64) for r in rows])
        except (TypeError, ValueError):
            table = rows if not isinstance(bars, pd.DataFrame) else list(zip(*rows, strict=True))
            for symbol, bar in zip(symbols, table, strict=True):
                for role, value in zip(("High", "Low", "Close"), bar, strict=True):
                    try:
                        float(value)
                    except (TypeError, ValueError):
                        raise ValueError(f"advance: symbol {symbol!r}: {role} is {value!r}, not a number") from None
            raise
        stamps: Any
        dated: Any
        if isinstance(given, np.ndarray):
            stamps, dated = given, np.ones(len(symbols), dtype=bool)  # a Date column of nanoseconds
        else:
            dates: list[int] = []
            for stream, symbol, date in zip(streams, symbols, given, strict=True):
                try:
                    if date is None:
                        stream._undated_bar("advance", "(high, low, close, date) or a Date column")
                        dates.append(0)
                    else:
                        dates.append(date if type(date) is int else stamp_ns(date))
                except (TypeError, ValueError) as error:
                    said = str(error).removeprefix("advance: ")
                    raise type(error)(f"advance: symbol {symbol!r}: {said}") from error
            stamps = np.array(dates, dtype=np.int64)
            dated = np.array([date is not None for date in given], dtype=bool)
        return symbols, streams, prices[0], prices[1], prices[2], stamps, dated

    @staticmethod
    def _quick_ones(streams: list[StrengthStream], stamps: list[int | None]) -> list[int]:
        """The positions of the streams whose bar the kernels carry on in
        one native call."""
        quick = [k for k, stream in enumerate(streams)
                 if stream._quick() and (stamps[k] is None or stream._goes_on(stamps[k]))]  # type: ignore[arg-type]
        if quick and not streams[quick[0]]._guard():
            return []
        return quick

    def _commit_bars(self, symbols: list[Hashable], streams: list[StrengthStream], high: Any, low: Any, close: Any,
                     stamps: list[int | None], quick: list[int],
                     saved: list[tuple[StrengthStream, tuple[Any, ...]]]) -> tuple[Any, Any]:
        """Each stream takes its bar: those of ``quick`` in one native call,
        the others one by one, each stream's savepoint put in ``saved``
        before it moves (advance gives every stream back when any raises)."""
        strength = np.empty(len(symbols))
        signal = np.empty(len(symbols))
        chosen = set(quick)
        for k, stream in enumerate(streams):
            if k not in chosen:
                strength[k], signal[k] = self._push_one(symbols[k], stream, high[k], low[k], close[k], stamps[k], saved)
        if quick:
            picked = [streams[k] for k in quick]
            cores = [stream._core for stream in picked]
            old = [len(core) for core in cores]
            for stream in picked:
                saved.append((stream, stream._light_snapshot()))
            take = np.asarray(quick, dtype=np.intp)
            s_new, g_new, special = self._advance(cores, high[take], low[take], close[take])
            looked = set(special)
            for j, (k, stream) in enumerate(zip(quick, picked, strict=True)):
                try:
                    strength[k], signal[k] = stream._advanced(high[k], low[k], close[k], stamps[k], old[j], j in looked,
                                                              (s_new[j], g_new[j]))
                except Exception as error:
                    error.add_note(f"(advance: symbol {symbols[k]!r})")
                    raise
        return strength, signal

    @staticmethod
    def _push_one(symbol: Hashable, stream: StrengthStream, high: Any, low: Any, close: Any, stamp: int | None,
                  saved: list[tuple[StrengthStream, tuple[Any, ...]]]) -> tuple[float, float]:
        """A bar the kernels do not carry on: the stream's own push, its
        savepoint put in ``saved`` before it moves."""
        date = None if stamp is None else np.datetime64(stamp, "ns")
        saved.append((stream, stream._snapshot()))
        try:
            return stream._push(high, low, close, date, None)
        except (TypeError, ValueError) as error:
            raise type(error)(f"advance: symbol {symbol!r}: {error}") from error
        except Exception as error:
            error.add_note(f"(advance: symbol {symbol!r})")
            raise

    def _advance(self, cores: list[Any], h: Any, l: Any, c: Any) -> tuple[Any, Any, list[int]]:
        from tavrin_strength.computing.native import internals

        s, g, special = internals.advance_many(cores, np.ascontiguousarray(h), np.ascontiguousarray(l),
                                               np.ascontiguousarray(c))
        return np.frombuffer(s, dtype=np.float64), np.frombuffer(g, dtype=np.float64), special
