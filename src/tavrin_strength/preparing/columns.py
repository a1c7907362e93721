"""Which column of the caller's table is which role, and one series per table.

A role is found under its own name (exactly, then ignoring case and
surrounding spaces), then under the names sources give it (``names``), with
a note naming what was taken; Date may be the index. ``select`` puts the
five under their own names in a new frame on the caller's index.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import Any

import pandas as pd

from tavrin_strength._common import ROLES
from tavrin_strength.preparing import names as _columns
from tavrin_strength.preparing.dialect import API, Dialect, label, listing
from tavrin_strength.preparing.times import joined_dates, joined_note, time_to_join

key = _columns.key


class _Index:
    """The frame's index standing in for the Date column."""


INDEX = _Index()


def labels(columns: pd.Index) -> list[Hashable]:
    """The labels as iterating ``columns`` gives them, in a list: the table's
    columns are looked through once per role, and iterating an index boxes
    its labels one at a time, where an index of objects holds them as they
    are."""
    if type(columns) is pd.Index and columns.dtype == object:
        return columns.tolist()
    return list(columns)


def find_column(df: pd.DataFrame, name: Hashable, what: str, dialect: Dialect) -> int | None:
    """Position of the column called ``name``: exactly, else ignoring case and
    surrounding spaces; None when there is none."""
    return _position(df.columns, labels(df.columns), name, what, dialect)


def _position(
    columns: pd.Index, names: list[Hashable], name: Hashable, what: str, dialect: Dialect
) -> int | None:
    # find_column, the labels of ``columns`` already listed (``names``).
    exact = [i for i, column in enumerate(names) if column == name]
    if len(exact) > 1:
        raise dialect.error(f"column {name!r} appears {len(exact)} times: rename the copies")
    if exact:
        return exact[0]
    loose = _columns.matches(names, str(name))
    if len(loose) > 1:
        shown = ", ".join(repr(columns[i]) for i in loose)
        raise dialect.error(f"several columns could be {what}: {shown}; choose one with {dialect.column(what)}")
    return loose[0] if loose else None


def find_symbol_column(df: pd.DataFrame, name: Hashable, dialect: Dialect) -> int | None:
    """The column ``name``; for a usual symbol name (Symbol, Ticker, ...) that
    is not there, whichever of those names the table has."""
    position = find_column(df, name, "the symbol column", dialect)
    if position is None and key(name) in SYMBOL_NAMES:
        position = _columns.symbol_column(list(df.columns))
    return position


def _alias(names: list[Hashable], role: str, taken: set[int]) -> int | None:
    # A time-of-day name (Time) is the date only when nothing else is: beside
    # a day column it is the time to join to it.
    aliases = _columns.ALIASES.get(role, ())
    times = {key(name) for name in _columns.TIME_NAMES}
    for alias in sorted(aliases, key=lambda name: key(name) in times):
        positions = [p for p in _columns.matches(names, alias) if p not in taken]
        if positions:
            return positions[0]
    return None


def resolve_columns(
    df: pd.DataFrame,
    columns: Mapping[str, Hashable] | None,
    dialect: Dialect,
    *,
    allow_index: bool = True,
    also_missing: tuple[str, ...] = (),
) -> dict[str, int | _Index]:
    """Where each of the five roles comes from: a column position, or INDEX.

    A role not found under its own name is looked up under the usual names
    sources give it (``names.ALIASES``), with a warning naming what was
    taken. ``also_missing`` are other columns the caller found missing,
    named in the same message."""
    chosen: dict[str, Hashable] = {}
    if columns is not None:
        if not isinstance(columns, Mapping):
            raise TypeError(f"columns must be a mapping of role to column name, not {type(columns).__name__}")
        for role, name in columns.items():
            matched = [r for r in ROLES if key(r) == key(role)]
            if not matched:
                raise ValueError(f"columns: unknown role {role!r} (the roles are {', '.join(ROLES)})")
            chosen[matched[0]] = name
    found: dict[str, int | _Index] = {}
    table = df.columns
    names = labels(table)
    for role in ROLES:
        position = _position(table, names, chosen.get(role, role), role, dialect)
        if position is not None:
            found[role] = position
    taken = {p for p in found.values() if isinstance(p, int)}
    aliases: list[str] = []
    missing: list[tuple[str, Hashable]] = [(name, name) for name in also_missing]
    for role in ROLES:
        if role in found:
            continue
        name = chosen.get(role, role)
        if role in chosen:
            missing.append((role, name))
        elif role == "Date" and allow_index and isinstance(df.index, pd.DatetimeIndex):
            found[role] = INDEX
        elif (position := _alias(names, role, taken)) is not None:
            found[role] = position
            taken.add(position)
            aliases.append(f"{df.columns[position]!r} as {role}")
        elif role == "Date" and allow_index and _index_has_dates(df.index):
            found[role] = INDEX
        else:
            missing.append((role, name))
    if missing:
        noun = "column" if len(missing) == 1 else "columns"
        named = ", ".join(role if name == role else f"{name!r} (for {role})" for role, name in missing)
        roles = [role for role, _ in missing if role in ROLES]
        hint = f"; name the column to use with {dialect.column(roles[0])}" if roles else ""
        raise dialect.error(f"Missing {noun}: {named} (the table has {listing(df.columns)}{hint})")
    if aliases:
        dialect.warn(f"read {', '.join(aliases)}")
    return found


def _index_has_dates(index: pd.Index) -> bool:
    return isinstance(index, pd.DatetimeIndex) or (index.nlevels == 1 and key(index.name) == "date")


def select(
    df: pd.DataFrame,
    columns: Mapping[str, Hashable] | None = None,
    dialect: Dialect = API,
    *,
    found: Mapping[str, int | _Index] | None = None,
) -> pd.DataFrame:
    """The five columns under their own names, in a new frame with df's index
    (``found``: where resolve_columns found them, if the caller asked it)."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got {type(df).__name__}")
    if found is None:
        found = resolve_columns(df, columns, dialect)
    return selected(df, found, time_to_join(df, found, columns), dialect)


def selected(df: pd.DataFrame, found: Mapping[str, int | _Index], time: int | None, dialect: Dialect) -> pd.DataFrame:
    """``select``'s frame, the time of day to join (``time``) already found."""
    data, _ = selected_arrays(df, found, time, dialect.warn)
    return pd.DataFrame(data, index=df.index, copy=False)


def selected_arrays(
    df: pd.DataFrame, found: Mapping[str, int | _Index], time: int | None,
    give_note: Callable[[str], None] | None = None,
) -> tuple[dict[str, Any], str | None]:
    """The arrays ``select``'s frame is made of, by role in the order
    ``found`` holds them, and the note it gives on joining the time of day
    ``time`` to the dates (None when none is joined; ``give_note`` gives it
    before the dates are joined), without building the frame: compute_many
    sends them to where the symbol is computed and gives the note, about the
    symbol, when it takes the result."""
    # The column's array as the frame holds it: what .iloc[:, i].array
    # gives, less the Series made on the way.
    get = getattr(df, "_get_column_array", None)
    data: dict[str, Any] = {}
    for role, where in found.items():
        if isinstance(where, _Index):
            data[role] = df.index.array
        elif get is not None:
            data[role] = get(where)
        else:
            data[role] = df.iloc[:, where].array
    if time is None:
        return data, None
    date = found["Date"]
    assert isinstance(date, int)
    note = joined_note(df, date, time)
    if give_note is not None:
        give_note(note)
    data["Date"] = joined_dates(df, date, time)
    return data, note


# The usual symbol columns' names as key gives them.
SYMBOL_NAMES = frozenset(key(name) for name in _columns.SYMBOL_NAMES)


def check_one_series(df: pd.DataFrame, dialect: Dialect, positions: Sequence[int] | None = None) -> None:
    """Refuse a table whose Symbol or Ticker column names several instruments
    (``positions``: those columns, as symbol_positions found them, for
    tables that share their column names)."""
    if positions is None:
        positions = symbol_positions(df.columns)
        # read_prices names the symbol column of a long file it read.
        named = df.attrs.get("symbol_column") if isinstance(df.attrs, dict) else None
        if named is not None and named in df.columns:
            positions = [*positions, *(p for p in _columns.matches(list(df.columns), str(named)) if p not in positions)]
    for position in positions:
        values = df.iloc[:, position].dropna().unique()
        if len(values) > 1:
            raise dialect.error(
                f"column {df.columns[position]!r} holds {len(values)} symbols ({label(values[0])}, "
                f"{label(values[1])}, ...), which one computation would run together: "
                f"use {dialect.by(str(df.columns[position]))}"
            )


def symbol_positions(columns: pd.Index) -> list[int]:
    """The columns named as a Symbol or Ticker column is."""
    return [position for position, name in enumerate(labels(columns)) if key(name) in SYMBOL_NAMES]
