"""The Python calls a test watches for: what a profile function sees entered
while inside, for the calls a rule names."""

from __future__ import annotations

import contextlib
import sys


@contextlib.contextmanager
def entered(name_of):
    """While inside, `name_of(frame)` for every Python call entered, in order,
    where that is not None."""
    seen: list = []

    def profile(frame, event, arg):
        if event == "call" and (name := name_of(frame)) is not None:
            seen.append(name)

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)


def calls_of(*functions):
    """The names of `functions` (those with Python code) entered while inside."""
    codes = {f.__code__: f.__name__ for f in functions if hasattr(f, "__code__")}
    return entered(lambda frame: codes.get(frame.f_code))
