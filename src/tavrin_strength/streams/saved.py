"""A StrengthStream saved as data: what ``to_bytes`` writes and ``from_bytes``
reads.

    MAGIC, version (uint32), header length (uint32), header (JSON, UTF-8),
    the arrays the header lists, one after another, then a BLAKE2b digest
    (16 bytes) of everything before it.

The header holds the signal window, the warm-up (absent: "keep"), the column names the stream was given,
the symbol the notes name, whether the dates are the row index, the labels
(a range, or an array), the symbol columns' symbol, what the stream has said
and the arrays' names, dtypes and lengths. The arrays are the bars (Date,
Open, High, Low, Close) and the labels. Nothing is unpickled: the bytes are
parsed, every field is checked, and the stream is made again from the bars
by the stream's own rules, which check them as any table given to it.
"""

from __future__ import annotations

import hashlib
import json
import struct
import warnings
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES, ROLES

if TYPE_CHECKING:
    from tavrin_strength.streams.stream import StrengthStream

MAGIC = b"TAVRIN-STREAM\n"
VERSION = 1
_HEAD = struct.Struct("<II")
_DIGEST = 16
# The dtypes a saved array may have: numbers and dates, never objects.
_DTYPES = frozenset(
    np.dtype(t).newbyteorder("<").str
    for t in ("f4", "f8", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8",
              "M8[s]", "M8[ms]", "M8[us]", "M8[ns]")
)
_SCALARS = (str, int, float, bool, type(None))


class _Refused(ValueError):
    pass


def _digest(data: bytes | memoryview) -> bytes:
    return hashlib.blake2b(data, digest_size=_DIGEST).digest()


def _plain(value: Any, what: str) -> Any:
    """A value the header can hold as it is (a str, a number, None)."""
    if isinstance(value, np.generic):
        value = value.item()
    if not isinstance(value, _SCALARS) or (isinstance(value, float) and value != value):
        raise ValueError(f"to_bytes: {what} is {value!r}; a saved stream keeps names and symbols that are text or numbers")
    return value


def _array(values: Any, what: str) -> np.ndarray[Any, Any]:
    array = np.asarray(values)
    if array.dtype.kind not in "iufM" or array.dtype.newbyteorder("<").str not in _DTYPES:
        raise ValueError(f"to_bytes: {what} holds {array.dtype} values; a saved stream keeps numbers and dates")
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<"))


def dump(stream: StrengthStream) -> bytes:
    if stream._full is not None:
        assert stream._table is not None
        table = stream._table
        index = table.index
        bars = {role: table[role].to_numpy() for role in ROLES}
    else:
        index = stream._index_now()
        bars = {"Date": stream._dates.view(), **{role: stream._prices[role].view() for role in PRICES}}
    arrays = [(role, _array(values, role)) for role, values in bars.items()]
    if isinstance(index, pd.RangeIndex):
        labels: dict[str, Any] = {"range": [index.start, index.stop, index.step]}
    else:
        if isinstance(index, pd.DatetimeIndex) and index.tz is not None:
            raise ValueError("to_bytes: the row index has a time zone; a saved stream keeps dates without one")
        arrays.append(("index", _array(index.to_numpy(), "the row index")))
        labels = {}
    labels["name"] = _plain(index.name, "the row index's name")
    header = {
        "window": stream._window,
        "warmup": stream._warmup,
        "columns": None if stream._columns is None else {
            _plain(role, "a role"): _plain(name, "a column name") for role, name in stream._columns.items()},
        "subject": stream._dialect.subject,
        "said": stream._said,
        "revised": stream._revised,
        "date_from_index": stream._date_from_index,
        "symbols": [[_plain(k, "a symbol column"), _plain(v, "a symbol")] for k, v in stream._symbols.items()],
        "labels": labels,
        "arrays": [[name, array.dtype.str, len(array)] for name, array in arrays],
    }
    text = json.dumps(header, allow_nan=False).encode()
    body = b"".join([MAGIC, _HEAD.pack(VERSION, len(text)), text, *(array.tobytes() for _, array in arrays)])
    return body + _digest(body)


def _field(header: dict[str, Any], name: str, kinds: Any) -> Any:
    if name not in header or not isinstance(header[name], kinds) or (kinds is int and isinstance(header[name], bool)):
        raise _Refused(f"its header's {name!r} is missing or not of its kind")
    return header[name]


def load(cls: type[StrengthStream], data: Any) -> StrengthStream:
    if not isinstance(data, bytes | bytearray | memoryview):
        raise TypeError(f"from_bytes takes the bytes to_bytes made, not {type(data).__name__}")
    data = bytes(data)
    try:
        return _load(cls, data)
    except _Refused as error:
        raise ValueError(f"from_bytes: these bytes are not a stream to_bytes saved: {error}") from None


def _load(cls: type[StrengthStream], data: bytes) -> StrengthStream:
    if not data.startswith(MAGIC):
        if data[:1] == b"\x80":
            raise _Refused("they are a pickle, which from_bytes never loads (a pickle can run any code)")
        raise _Refused(f"they do not begin with {MAGIC!r}")
    if len(data) < len(MAGIC) + _HEAD.size + _DIGEST:
        raise _Refused("they are cut short")
    version, size = _HEAD.unpack_from(data, len(MAGIC))
    if version != VERSION:
        raise _Refused(f"they are of version {version}; this release reads version {VERSION}")
    body, digest = data[:-_DIGEST], data[-_DIGEST:]
    if _digest(body) != digest:
        raise _Refused("they are cut short or changed (their digest does not match)")
    start = len(MAGIC) + _HEAD.size
    if start + size > len(body):
        raise _Refused("their header is cut short")
    try:
        header = json.loads(body[start : start + size].decode())
    except (UnicodeDecodeError, ValueError, RecursionError):
        # RecursionError: a header nested deeper than the parser goes.
        raise _Refused("their header is not JSON") from None
    if not isinstance(header, dict):
        raise _Refused("their header is not a mapping")
    window = _field(header, "window", int)
    # Saved before streams could blank their warm-up: the module's values.
    warmup = header.get("warmup", "keep")
    if warmup not in ("keep", "blank"):
        raise _Refused(f"their warm-up is {warmup!r}, not 'keep' or 'blank'")
    columns = _field(header, "columns", dict | type(None))
    subject = _field(header, "subject", str | type(None))
    said = _field(header, "said", bool)
    revised = _field(header, "revised", int)
    from_index = _field(header, "date_from_index", bool)
    symbols = _field(header, "symbols", list)
    labels = _field(header, "labels", dict)
    listed = _field(header, "arrays", list)
    arrays: dict[str, np.ndarray[Any, Any]] = {}
    offset = start + size
    for entry in listed:
        if not (isinstance(entry, list) and len(entry) == 3 and isinstance(entry[0], str) and isinstance(entry[1], str)
                and isinstance(entry[2], int) and entry[2] >= 0):
            raise _Refused("an array's entry is not [name, dtype, length]")
        name, dtype, length = entry
        if dtype not in _DTYPES or name in arrays or name not in (*ROLES, "index"):
            raise _Refused(f"the array {name!r} of dtype {dtype!r} is not one a stream saves")
        nbytes = np.dtype(dtype).itemsize * length
        if offset + nbytes > len(body):
            raise _Refused(f"the array {name!r} is cut short")
        arrays[name] = np.frombuffer(body, dtype=dtype, count=length, offset=offset).copy()
        offset += nbytes
    if offset != len(body):
        raise _Refused("they hold more than their header lists")
    if any(role not in arrays for role in ROLES) or len({len(arrays[r]) for r in ROLES}) != 1:
        raise _Refused("the bars are not five arrays of one length")
    if arrays["Date"].dtype.kind != "M" or any(arrays[r].dtype.kind == "M" for r in PRICES):
        raise _Refused("the bars' dtypes are not dates and prices")
    n = len(arrays["Date"])
    name = labels.get("name")
    if not isinstance(name, str | int | float | type(None)):
        raise _Refused("the row index's name is not text or a number")
    if "range" in labels:
        bounds = labels["range"]
        if not (isinstance(bounds, list) and len(bounds) == 3 and all(type(b) is int for b in bounds) and bounds[2]):
            raise _Refused("the row index's range is not three integers")
        index: pd.Index = pd.RangeIndex(bounds[0], bounds[1], bounds[2], name=name)
    elif "index" in arrays:
        index = pd.Index(arrays["index"], name=name)
    else:
        raise _Refused("the row index is missing")
    try:
        length = len(index)
    except OverflowError:  # a range longer than any table
        length = -1
    if length != n:
        raise _Refused("the row index and the bars differ in length")
    if from_index and not (isinstance(index, pd.DatetimeIndex) and (index.to_numpy() == arrays["Date"]).all()):
        raise _Refused("the dates are said to be the row index, which does not hold them")
    if not all(isinstance(item, list) and len(item) == 2 and isinstance(item[0], _SCALARS)
               and isinstance(item[1], _SCALARS) for item in symbols):
        raise _Refused("the symbols are not pairs of a column and its symbol")
    if columns is not None and not all(isinstance(v, str | int) for v in columns.values()):
        raise _Refused("the column names are not text or numbers")
    from tavrin_strength.preparing import options as _options
    from tavrin_strength.preparing.columns import key
    from tavrin_strength.preparing.dialect import Dialect
    from tavrin_strength.streams.wording import DIALECT

    try:
        window = _options.signal_window(window)
    except (TypeError, ValueError) as error:
        raise _Refused(str(error)) from None
    # The roles the stream was given are checked as the stream checks them when it is made.
    unknown = [role for role in columns or () if not any(key(r) == key(role) for r in ROLES)]
    if unknown:
        raise _Refused(f"columns: unknown role {unknown[0]!r} (the roles are {', '.join(ROLES)})")
    stream = cls.__new__(cls)
    stream._window, stream._columns, stream._warmup = window, None, warmup
    stream._dialect = Dialect.about(DIALECT, subject)
    stream._setup()
    table = pd.DataFrame({role: arrays[role] for role in ROLES}, index=index, copy=False)
    try:
        # The notes were given when the bars came; they are made again here
        # quietly, and what the stream has said is as it was.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream._append(table)
    except (TypeError, ValueError) as error:
        raise _Refused(f"its bars are not a table the stream takes ({error})") from None
    if len(stream) != n:
        raise _Refused("its bars are not in time order")
    stream._columns = dict(columns) if columns is not None else None
    stream._said, stream._revised, stream._date_from_index = said, revised, from_index
    stream._symbols = {k: v for k, v in symbols}
    return stream
