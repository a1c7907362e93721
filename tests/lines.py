"""The statement and column tables of src/native/core, as the tests read them.

The C++ takes every traceback line and the list of added columns from these
two files; the tests look them up here by name, so that a line is written
once in the tree.
"""

from __future__ import annotations

import pathlib
import re
from typing import NamedTuple

CORE = pathlib.Path(__file__).resolve().parents[1] / "src" / "native" / "core"

_STATEMENT = re.compile(r'TAVRIN_STATEMENT\((\w+),\s*(\d+),\s*"(.*)"\)')
_COLUMN = re.compile(r"TAVRIN_COLUMN\((\w+),\s*(\w+),\s*(\w+),\s*(\d+)\)")


def _entries(path: pathlib.Path, pattern: re.Pattern) -> list[tuple[str, ...]]:
    """The matches of every line that is not blank or a comment; any other
    line is an error, so that a change of format cannot go unread."""
    out = []
    for number, text in enumerate(path.read_text().splitlines(), start=1):
        text = text.strip()
        if not text or text.startswith("//"):
            continue
        match = pattern.fullmatch(text)
        if match is None:
            raise ValueError(f"{path.name}:{number}: not an entry: {text}")
        out.append(match.groups())
    return out


class Column(NamedTuple):
    name: str
    statement: str  # the statement that writes it
    reads: str      # score, scale, signal or result
    window: int     # of a moving average of Close; 0 for any other column


STATEMENTS: dict[str, str] = {}  # name -> the statement's text, in line order
LINE: dict[str, int] = {}        # name -> its traceback line
for _name, _line, _text in _entries(CORE / "statements.def", _STATEMENT):
    if _name in LINE:
        raise ValueError(f"statements.def: {_name} twice")
    STATEMENTS[_name], LINE[_name] = _text, int(_line)

COLUMNS = [Column(n, s, r, int(w)) for n, s, r, w in _entries(CORE / "columns.def", _COLUMN)]
ADDED_COLUMNS = [c.name for c in COLUMNS]                       # in the order they are written
SCORED_COLUMNS = [c.name for c in COLUMNS if c.reads == "score"]
AVERAGE_WINDOWS = {c.name: c.window for c in COLUMNS if c.window}  # SMA_10 -> 10, ...

# The fifteen terms of the score, in the order they are added.
TERMS = [name for name in LINE if name.startswith("term_")]

# The load's statements, one per library, in import order.
IMPORTS = {name.removeprefix("import_"): LINE[name] for name in LINE if name.startswith("import_")}
