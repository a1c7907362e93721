"""The traceback entries the native module adds, as the tests read them."""

from __future__ import annotations

import traceback

import pytest

FILE = "tavrin_strength/_tavrin_formula"
FUNC = "tavrin_strength._tavrin_formula._compute_strength"


def module_entries(exc: BaseException) -> list[tuple[str, int, str]]:
    """The traceback entries that the module added, file extension dropped."""
    return [
        (FILE, fs.lineno, fs.name)
        for fs in traceback.extract_tb(exc.__traceback__)
        if fs.filename == FILE or fs.filename.startswith(FILE + ".")
    ]


def fails_at(call, exc_type, line, match=None):
    """call() raises exc_type with exactly one module entry, at `line`."""
    with pytest.raises(exc_type, match=match) as info:
        call()
    assert module_entries(info.value) == [(FILE, line, FUNC)]
    return info.value
