"""What the caller says about reading a price file, and how its options
are written: the command's flags or read_prices' keywords, for the
messages."""

from __future__ import annotations

import dataclasses
import shlex
from collections.abc import Mapping
from typing import Any

from tavrin_strength._common import ROLES


@dataclasses.dataclass(frozen=True)
class Style:
    """How the caller's options are written: the command's flags or
    read_prices' keywords."""

    command: bool

    def option(self, name: str, value: str | None = None) -> str:
        if self.command:
            flag = "--" + name.replace("_", "-")
            return flag if value is None else f"{flag} {_shown_character(value)}"
        return f"{name}=True" if value is None else f"{name}={value!r}"

    def named(self, name: str) -> str:
        """The option alone, as a sentence names it: --encoding, encoding=."""
        return "--" + name.replace("_", "-") if self.command else f"{name}="

    def value(self, name: str, placeholder: str) -> str:
        return f"--{name.replace('_', '-')} {placeholder}" if self.command else f"{name}={placeholder}"


COMMAND = Style(True)
PYTHON = Style(False)


def _shown_character(value: str) -> str:
    return "space" if value == " " else "tab" if value == "\t" else shlex.quote(value)


@dataclasses.dataclass
class Options:
    """What the caller said about reading; None: found from the file."""

    sep: str | None = None
    decimal: str | None = None
    thousands: str | None = None
    encoding: str | None = None
    no_header: bool = False
    date_format: str | None = None
    tz: str | None = None
    sort: bool = False
    adjust: bool = False
    symbol: str | None = None
    by: str | None = None
    # Role -> column (a position's number for a file without a header).
    columns: dict[str, str] = dataclasses.field(default_factory=dict)
    # Prices written in units of 1/price_scale (QuantConnect LEAN: 10000).
    price_scale: float | None = None
    keep: bool = False


_KEYWORDS = {field.name for field in dataclasses.fields(Options)} - {"columns"}


def options_from(keywords: Mapping[str, Any]) -> Options:
    """read_prices' keywords as Options."""
    given: dict[str, Any] = {}
    columns: dict[str, str] = {}
    roles = {role.lower(): role for role in ROLES}
    for key, value in keywords.items():
        if key in roles:
            if value is not None:
                columns[roles[key]] = str(value)
        elif key == "columns":
            for role, column in (value or {}).items():
                matched = [r for r in ROLES if r.casefold() == str(role).casefold()]
                if not matched:
                    raise ValueError(f"columns: unknown role {role!r} (the roles are {', '.join(ROLES)})")
                columns[matched[0]] = str(column)
        elif key in _KEYWORDS:
            given[key] = value
        else:
            known = ", ".join(sorted(_KEYWORDS | set(roles) | {"columns"}))
            raise TypeError(f"read_prices() got an unexpected keyword argument {key!r} (it takes {known})")
    for key in ("sep", "decimal", "thousands"):
        value = given.get(key)
        if value is not None and (not isinstance(value, str) or len(value) != 1 or value in "\r\n\""):
            raise ValueError(f"{key} must be one character, got {value!r}")
    return Options(**given, columns=columns)
