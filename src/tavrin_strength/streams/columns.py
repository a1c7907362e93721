"""A column that grows at its end, as a stream's bars do."""

from __future__ import annotations

from typing import Any

import numpy as np

from tavrin_strength.streams.stamps import NS


class Column:
    """A column that grows at its end: numpy storage with room to spare. A
    column of datetime64[ns] also has its storage as int64 nanoseconds,
    ``ns``."""

    __slots__ = ("data", "size", "ns")

    def __init__(self, dtype: Any = np.float64) -> None:
        self.data: np.ndarray[Any, Any] = np.empty(0, dtype=dtype)
        self.size = 0
        self.views()

    def views(self) -> None:
        self.ns: np.ndarray[Any, Any] | None = self.data.view(np.int64) if self.data.dtype == NS else None

    def _room(self, n: int, dtype: Any) -> None:
        if dtype != self.data.dtype or n > len(self.data):
            # Room for a quarter more: a stream made from a history takes
            # its next bars without moving every column at once.
            grown = np.empty(max(n + n // 4 + 16, 2 * len(self.data)), dtype=dtype)
            grown[: self.size] = self.data[: self.size]
            self.data = grown
            self.views()

    def extend(self, values: np.ndarray[Any, Any]) -> None:
        dtype = np.result_type(self.data.dtype, values.dtype) if self.size else values.dtype
        n = self.size + len(values)
        self._room(n, dtype)
        self.data[self.size : n] = values
        self.size = n

    def push(self, value: Any) -> None:
        if self.size == len(self.data):
            self._room(self.size + 1, self.data.dtype)
        self.data[self.size] = value
        self.size += 1

    def push_ns(self, value: int) -> None:
        """push of a datetime64[ns] column's value as nanoseconds."""
        if self.ns is None:  # dates held in another unit
            self.push(np.datetime64(value, "ns"))
            return
        if self.size == len(self.data):
            self._room(self.size + 1, self.data.dtype)
        self.ns[self.size] = value
        self.size += 1

    def view(self) -> np.ndarray[Any, Any]:
        return self.data[: self.size]
