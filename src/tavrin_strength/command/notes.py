"""The command's messages: one line each on stderr, named by the command."""

from __future__ import annotations

import sys

from tavrin_strength.reading.text import one_line

PROG = "tavrin-strength"


def note(text: str) -> None:
    print(f"{PROG}: note: {one_line(text)}", file=sys.stderr)


def show_warning(message: Warning | str, category: type[Warning], *args: object, **kwargs: object) -> None:
    """For ``warnings.showwarning``: a warning as a note."""
    note(str(message))
