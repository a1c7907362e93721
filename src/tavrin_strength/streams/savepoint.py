"""All or nothing: what a stream's call may change, kept before it and given
back when it raises."""

from __future__ import annotations

from typing import Any

from tavrin_strength.streams.columns import Column


class Savepoint:
    """The savepoint of a StrengthStream, a part of it. A call the kernels
    carry on (push's scalar path, a bar of advance_many) changes only the
    notes' counts, the columns' size, the labels to come, what the stream
    has said, revised and computed in full (and the core, which keeps its
    own savepoint): ``_light_snapshot`` keeps those. Any other call may
    replace the stream's storage or write over its values: ``_snapshot``
    keeps also the attributes, each column's storage, the symbols and the
    values written in place (``_undo``)."""

    _core: Any
    _all: tuple[Column, ...]
    _dates: Column
    _undo: list[tuple[Any, int, Any]]
    _index: Any
    _pending: list[Any]
    _range_pending: int
    _repeat: Any
    _repeats: int
    _gap: Any
    _gaps: int
    _said: bool
    _revised: int
    _full_call: str | None
    _symbols: dict[Any, Any]

    def _saved(self, rest: tuple[Any, ...] | None) -> tuple[Any, ...]:
        return (self._core, self._dates.size, len(self._pending), rest, self._index, self._pending,
                self._range_pending, self._repeat, self._repeats, self._gap, self._gaps, self._said, self._revised,
                self._full_call)

    def _light_snapshot(self) -> tuple[Any, ...]:
        self._core.begin()
        return self._saved(None)

    def _snapshot(self) -> tuple[Any, ...]:
        self._core.begin()
        self._undo = []
        return self._saved((self.__dict__.copy(), [c.data for c in self._all],
                            self._symbols.copy() if self._symbols else None))

    def _roll_back(self, saved: tuple[Any, ...]) -> None:
        core, size, pending, rest = saved[:4]
        core.rollback()
        if rest is not None:
            attrs, datas, symbols = rest
            for data, position, value in reversed(self._undo):
                data[position] = value
            self.__dict__.clear()
            self.__dict__.update(attrs)
            for column, data in zip(self._all, datas, strict=True):
                column.data = data
                column.views()
            self._symbols.clear()
            if symbols:
                self._symbols.update(symbols)
        (self._index, self._pending, self._range_pending, self._repeat, self._repeats, self._gap, self._gaps,
         self._said, self._revised, self._full_call) = saved[4:]
        for column in self._all:
            column.size = size
        del self._pending[pending:]

    @staticmethod
    def _commit(saved: tuple[Any, ...]) -> None:
        saved[0].commit()

    def _atomic(self, work: Any, *args: Any) -> Any:
        """``work(*args)``, all or nothing: a call that raises leaves the
        stream as it was (bars, labels, notes, mode and the core's state)."""
        saved = self._snapshot()
        try:
            out = work(*args)
        except BaseException:
            self._roll_back(saved)
            raise
        self._commit(saved)
        return out
