"""The wire between the caller and a worker process: a value pickled with
its arrays' memory sent as it is (protocol 5, out of band), over a socket
big enough to take a chunk of symbols whole."""

from __future__ import annotations

import pickle
import socket
import struct
from collections.abc import Sequence
from typing import Any

# Bytes a socket between the caller and a worker may hold (the system caps
# it).
SOCKET_BUFFER = 4 << 20
# A message: its pickle's length and the number of out-of-band buffers,
# their lengths, the pickle, the buffers.
_HEAD = struct.Struct("<QI")
# Buffers one sendmsg or recvmsg_into call takes at most (POSIX allows no
# fewer than 16; Linux takes 1024).
_VECTOR = 512


def socket_pair() -> tuple[socket.socket, socket.socket]:
    pair = socket.socketpair()
    for end in pair:
        # A chunk fits whole where the system allows it: the sender goes on
        # without waiting for the other end to be scheduled.
        end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
        end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
    return pair


def pack(value: Any) -> list[Any]:
    """``value`` pickled, its arrays' memory to be sent as it is: no copy in
    this process but the kernel's (pickling arrays into one bytes object
    took most of a call's time in the caller)."""
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
    raws = [buffer.raw() for buffer in buffers]
    head = _HEAD.pack(len(data), len(raws)) + struct.pack(f"<{len(raws)}Q", *(raw.nbytes for raw in raws))
    return [head + data, *raws]


def write(sock: socket.socket, parts: Sequence[Any]) -> None:
    """Sends every part, as few system calls as the socket takes: a message
    half sent is one the other end waits on."""
    views = [memoryview(part).cast("B") for part in parts if len(part)]
    first = 0
    while first < len(views):
        sent = sock.sendmsg(views[first:first + _VECTOR])
        while sent:
            if sent >= len(views[first]):
                sent -= len(views[first])
                first += 1
            else:
                views[first] = views[first][sent:]
                sent = 0


def send(sock: socket.socket, value: Any) -> None:
    write(sock, pack(value))


def _fill(sock: socket.socket, buffers: Sequence[bytearray]) -> None:
    views = [memoryview(buffer) for buffer in buffers if len(buffer)]
    first = 0
    while first < len(views):
        got = sock.recvmsg_into(views[first:first + _VECTOR])[0]
        if got == 0:
            raise EOFError("the other end closed the connection")
        while got:
            if got >= len(views[first]):
                got -= len(views[first])
                first += 1
            else:
                views[first] = views[first][got:]
                got = 0


def _read(sock: socket.socket, size: int) -> bytearray:
    # Writable memory: the arrays rebuilt on it are writable, as unpickled
    # ones are.
    buffer = bytearray(size)
    _fill(sock, [buffer])
    return buffer


def receive(sock: socket.socket) -> Any:
    length, count = _HEAD.unpack(_read(sock, _HEAD.size))
    sizes = struct.unpack(f"<{count}Q", _read(sock, 8 * count))
    buffers = [bytearray(size) for size in (length, *sizes)]
    _fill(sock, buffers)
    return pickle.loads(buffers[0], buffers=buffers[1:])


def portable(outcomes: list[Any]) -> list[Any]:
    """The outcomes with every exception that cannot be pickled replaced by
    a RuntimeError that says what it was."""
    kept = []
    for ok, value, warned in outcomes:
        if not ok:
            try:
                pickle.dumps(value)
            except Exception:
                value = RuntimeError(f"{type(value).__name__}: {value}")
        kept.append((ok, value, warned))
    return kept
