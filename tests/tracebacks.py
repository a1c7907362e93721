"""The traceback entries the native module adds, as the tests read them."""

from __future__ import annotations

import traceback

import pytest

FILE = "tavrin_strength/_tavrin_formula"
FUNC = "tavrin_strength._tavrin_formula._compute_strength"
INIT = "init tavrin_strength._tavrin_formula"


def _is_module_file(filename: str) -> bool:
    return filename == FILE or filename.startswith(FILE + ".")


def module_entries(exc: BaseException) -> list[tuple[str, int, str]]:
    """The traceback entries that the module added, file extension dropped.
    (Read from the frames: extract_tb would look for the source lines on
    every call, which the leak tests would see as memory.)"""
    return [
        (FILE, line, frame.f_code.co_name)
        for frame, line in traceback.walk_tb(exc.__traceback__)
        if _is_module_file(frame.f_code.co_filename)
    ]


def module_line(exc: BaseException) -> int | None:
    """The line of the call's one traceback entry; None when it has none."""
    entries = module_entries(exc)
    assert len(entries) <= 1, f"more than one module entry: {entries}"
    if not entries:
        return None
    (_, line, name), = entries
    assert name == FUNC, entries
    return line


def last_entry(exc: BaseException) -> tuple[str, str, int]:
    """(file, function, line) of the innermost traceback entry."""
    tb = exc.__traceback__
    assert tb is not None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return code.co_filename, code.co_name, tb.tb_lineno


def fails_at(call, exc_type, line, match=None):
    """call() raises exc_type with exactly one module entry, at `line`."""
    with pytest.raises(exc_type, match=match) as info:
        call()
    assert module_entries(info.value) == [(FILE, line, FUNC)]
    return info.value
