"""Outputs written whole or not at all: each to a temporary file beside its
target, moved into place only once everything has succeeded, so that a
target is either replaced whole or left as it was."""

from __future__ import annotations

import io
import os
import stat
import tempfile
from collections.abc import Callable
from typing import IO

from tavrin_strength._common import UserError
from tavrin_strength.reading.raw import one_line


def special(target: str) -> bool:
    """An existing target that is not a regular file: a device, a named pipe."""
    try:
        return not stat.S_ISREG(os.stat(target).st_mode)
    except OSError:
        return False


class _Staged:
    """A file written under a temporary name beside its target."""

    def __init__(self, target: str, write: Callable[[IO[bytes]], None]) -> None:
        self.target = target
        directory = os.path.dirname(os.path.abspath(target))
        base = os.path.basename(target)
        try:
            fd, self.path = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        except OSError as error:
            raise UserError(f"cannot write {target}: {error.strerror or one_line(error)}") from error
        try:
            with os.fdopen(fd, "wb") as handle:
                write(handle)
                handle.flush()
                os.fsync(handle.fileno())
            os.chmod(self.path, _mode_for(target))
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {target}: {error.strerror or one_line(error)}") from error
        except BaseException:
            self.discard()
            raise

    def commit(self) -> None:
        try:
            os.replace(self.path, self.target)
        except OSError as error:
            self.discard()
            raise UserError(f"cannot write {self.target}: {error.strerror or one_line(error)}") from error

    def discard(self) -> None:
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class _InPlace:
    """A device or named pipe (/dev/null, /dev/stdout, a FIFO): renaming a
    file over it would replace it, so the rendered bytes are written into it
    at commit."""

    def __init__(self, target: str, write: Callable[[IO[bytes]], None]) -> None:
        self.target = target
        buffer = io.BytesIO()
        write(buffer)
        self.data = buffer.getvalue()

    def commit(self) -> None:
        try:
            with open(self.target, "wb") as handle:
                handle.write(self.data)
        except OSError as error:
            raise UserError(f"cannot write {self.target}: {error.strerror or one_line(error)}") from error

    def discard(self) -> None:
        pass


Staged = _Staged | _InPlace


def stage(target: str, write: Callable[[IO[bytes]], None]) -> Staged:
    return _InPlace(target, write) if special(target) else _Staged(target, write)


def _mode_for(target: str) -> int:
    # mkstemp makes the file 0600; give the output the mode a plain open()
    # would have: the existing file's, else 0666 less the umask.
    try:
        return os.stat(target).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
