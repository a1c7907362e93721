"""Saved streams: to_bytes writes data only, from_bytes reads it back (or
refuses it) without unpickling, and a resumed stream goes on bit for bit."""

from __future__ import annotations

import pytest

from tavrin_strength import StrengthStream
from tests.bars import make_bars
from tests.streams.test_stream_state import histories, last_date, observe, op_push_next, quiet, reading


@pytest.mark.parametrize("kind", ["float", "dated", "integer-prices", "newest-first"])
def test_saved_bytes_resume_bit_identically_and_nothing_else_is_read(kind):
    import pickle

    history = histories()[kind]
    stream = quiet(lambda: StrengthStream(history, signal_window=20))
    data = stream.to_bytes()
    copy = StrengthStream.from_bytes(data)
    assert observe(copy)["result"] == observe(stream)["result"]
    table = reading(history)
    for _ in range(3):
        call, want = op_push_next(stream, table)
        table = want
        date = last_date(want)
        quiet(call)
        quiet(lambda: copy.push(101.0, 99.0, 100.0, date, 100.5))
        assert observe(copy)["result"] == observe(stream)["result"]
    refused = [pickle.dumps(stream), data[:-1], data[:40], data[:-20] + bytes(20), b"", b"TAVRIN-STREAM\n"]
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 1
    refused.append(bytes(flipped))
    for bad in refused:
        with pytest.raises(ValueError, match="from_bytes: these bytes are not a stream to_bytes saved"):
            StrengthStream.from_bytes(bad)
    with pytest.raises(TypeError):
        StrengthStream.from_bytes("text")


def test_from_bytes_never_unpickles(monkeypatch):
    import pickle

    stream = quiet(lambda: StrengthStream(make_bars(30, 1)))

    def refuse(*args, **kwargs):
        raise AssertionError("unpickled")

    monkeypatch.setattr(pickle, "loads", refuse)
    monkeypatch.setattr(pickle, "load", refuse)
    assert len(StrengthStream.from_bytes(stream.to_bytes())) == 30
    with pytest.raises(ValueError, match="a pickle, which from_bytes never loads"):
        StrengthStream.from_bytes(pickle.dumps(stream))


def _resealed(data: bytes, change) -> bytes:
    """The saved bytes with their header changed and the digest made anew:
    what the checks behind the digest must refuse."""
    import json

    from tavrin_strength.streams import saved as _saved

    start = len(_saved.MAGIC) + _saved._HEAD.size
    version, size = _saved._HEAD.unpack_from(data, len(_saved.MAGIC))
    header = json.loads(data[start : start + size])
    arrays = data[start + size : -16]
    header, arrays = change(header, arrays)
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    body = _saved.MAGIC + _saved._HEAD.pack(version, len(text)) + text + arrays
    return body + _saved._digest(body)


def _dates_back(header, arrays):
    n = header["arrays"][0][2]  # Date first: its last two bars swapped
    dates = bytearray(arrays[: 8 * n])
    dates[-16:] = dates[-8:] + dates[-16:-8]
    return header, bytes(dates) + arrays[8 * n :]


@pytest.mark.parametrize(("change", "text"), [
    (lambda h, a: ({**h, "window": 0}, a), "signal_window"),
    (lambda h, a: ({**h, "window": "60"}, a), "'window' is missing or not of its kind"),
    (lambda h, a: ({**h, "arrays": [[n, "|O", k] for n, _, k in h["arrays"]]}, a), "is not one a stream saves"),
    (lambda h, a: ({**h, "arrays": h["arrays"][:-1]}, a), "hold more than their header lists"),
    (lambda h, a: ({**h, "labels": {"range": [0, 5, 1], "name": None}}, a), "differ in length"),
    (lambda h, a: ({**h, "labels": {"range": [0, 10**30, 1], "name": None}}, a), "differ in length"),
    (lambda h, a: (b"[" * 100_000 + b"]" * 100_000, a), "not JSON"),
    (lambda h, a: ({**h, "columns": {"Foo": "x"}}, a), "columns: unknown role 'Foo'"),
    (lambda h, a: ({**h, "date_from_index": True}, a), "does not hold them"),
    (_dates_back, "not a table the stream takes"),
])
def test_bytes_that_pass_the_digest_are_still_checked(change, text):
    data = quiet(lambda: StrengthStream(make_bars(30, 1))).to_bytes()
    with pytest.raises(ValueError, match=text):
        StrengthStream.from_bytes(_resealed(data, change))
