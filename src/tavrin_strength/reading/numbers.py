"""Numbers as price files write them: the decimal mark and thousands
separator a file's fields are written in, and the fields read as float64
with Python's own ``float``, so that a price written in full reads back as
itself (currency signs and digit groups taken off first)."""

from __future__ import annotations

import re
from collections import Counter
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength.reading.text import Input


# Numbers as sources write them: a sign, a currency before or after, digit
# groups, a decimal mark.
_CURRENCY = r"(?:US\$|C\$|A\$|\$|€|£|¥|₽|₹|₩|₺|元|円|zł|руб\.?|р\.|kr|PLN|USD|EUR|GBP|CHF|JPY|RUB|CNY)"
_SPACES = " \u00a0\u202f"
_FIELD = re.compile(
    rf"\s*([-+−]?)\s*{_CURRENCY}?\s*([-+−]?)\s*(\d[\d.,'{_SPACES}]*(?:[eE][-+]?\d+)?|[.,]\d+(?:[eE][-+]?\d+)?)\s*{_CURRENCY}?\s*"
)
_GROUPED = re.compile(rf"(\d{{1,3}})([.,'{_SPACES}])\d{{3}}(?:\2\d{{3}})*(?:([.,])(\d+))?")
ONE_MARK = re.compile(r"(\d+)([.,])(\d+)")


def number_marks(fields: list[str], sep: str) -> tuple[str, str | None]:
    """The decimal mark and thousands separator the fields are written in.

    A field with two marks ("6,961.37", "2.640,50") or a grouping the other
    mark cannot make ("1 234,5", "1.234.567") settles them; one mark
    followed by other than three digits is a decimal mark; one mark before
    three digits ("1,234") is read as the file's other fields read, else as
    a decimal point, or a decimal comma in a file not split by commas."""
    decimal_votes: Counter[str] = Counter()
    thousands_votes: Counter[str] = Counter()
    maybe: Counter[str] = Counter()
    for field in fields:
        match = _FIELD.fullmatch(field)
        if match is None:
            continue
        body = match.group(3)
        grouped = _GROUPED.fullmatch(body)
        if grouped:
            group, point = grouped.group(2), grouped.group(3)
            if point is not None and point != group:
                decimal_votes[point] += 1
                thousands_votes[group] += 1
            elif point is None and (group not in ".," or body.count(group) > 1):
                thousands_votes[group] += 1
            elif point is None:
                maybe[group] += 1
            continue
        one = ONE_MARK.fullmatch(body)
        if one:
            if len(one.group(3)) == 3 and len(one.group(1)) <= 3:
                maybe[one.group(2)] += 1
            else:
                decimal_votes[one.group(2)] += 1
    if decimal_votes:
        decimal = decimal_votes.most_common(1)[0][0]
    elif maybe[","] and not maybe["."] and not thousands_votes and sep == ",":
        # Quoted "1,085" and nothing else: a decimal comma (three decimals)
        # or a thousands comma (a whole number), and no field tells which.
        return ",", ","
    elif maybe[","] and not maybe["."] and not thousands_votes["."] and sep != ",":
        decimal = ","
    else:
        decimal = "."
    others = [(count, mark) for mark, count in thousands_votes.items() if mark != decimal]
    thousands = max(others)[1] if others else None
    if thousands is None:
        other = "." if decimal == "," else ","
        if maybe[other] and not decimal_votes[other]:
            thousands = other
    return decimal, thousands


_PLAIN = re.compile(r"\s*[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?\s*|\s*[-+]?(inf|nan)\s*", re.IGNORECASE)
# The characters of plain numbers; float() takes more (1_000, infinity).
_PLAIN_CHARACTERS = frozenset("0123456789.+-eE \t\x00")


def is_number(value: object, decimal: str, thousands: str | None) -> bool:
    """Whether a field is a number as the file writes them."""
    if isinstance(value, float):
        return value == value
    return _as_float(value, decimal, thousands) is not None


def _as_float(value: object, decimal: str, thousands: str | None) -> float | None:
    if not isinstance(value, str):
        return None
    if _PLAIN.fullmatch(value) is not None and decimal == "." and not thousands:
        return float(value)
    text = clean_number(value, decimal, thousands)
    return None if text is None else float(text)


def clean_number(value: str, decimal: str, thousands: str | None) -> str | None:
    """The field as a plain number float() reads exactly as written: its
    currency and thousands separators taken off, its decimal mark a point;
    None when it is not a number in these marks."""
    if _PLAIN.fullmatch(value) is not None and (decimal == "." or "." not in value) and not (
        thousands and thousands in value
    ):
        return value.strip()
    match = _FIELD.fullmatch(value)
    if match is None or (match.group(1) and match.group(2)):
        return None
    sign = (match.group(1) or match.group(2)).replace("−", "-")
    body = match.group(3)
    if thousands:
        marks = _SPACES if thousands in _SPACES else thousands
        if thousands in body or (thousands in _SPACES and any(ch in body for ch in _SPACES)):
            # Groups of three, or the mark is not a thousands separator here.
            if not re.fullmatch(rf"\d{{1,3}}(?:[{re.escape(marks)}]\d{{3}})+(?:[{re.escape(decimal)}]\d+)?(?:[eE][-+]?\d+)?",
                                body):
                return None
            body = re.sub(f"[{re.escape(marks)}]", "", body)
    if decimal != ".":
        if "." in body:
            return None
        body = body.replace(decimal, ".")
    text = sign + body
    return text if _PLAIN.fullmatch(text) is not None else None


def _parsed(values: pd.Series, decimal: str, thousands: str | None) -> pd.Series | None:
    """The texts as float64, or None when any field is not a number as the
    file writes them. float() reads a plain number exactly as written."""
    import numpy as np
    import pandas as pd

    raw = values.to_numpy(dtype=object)
    given = pd.notna(raw)
    texts = raw[given]
    if not all(isinstance(text, str) for text in texts):
        return None
    joined = "\x00".join(texts)
    if decimal == "." and not thousands and not (set(joined) - _PLAIN_CHARACTERS):
        cleaned = np.array(joined.split("\x00"), dtype=object) if len(texts) else texts
    else:
        # Marks, currency signs, or forms float() takes and a price file
        # does not mean (inf, nan, 1_000): field by field.
        found = [clean_number(text, decimal, thousands) for text in texts]
        if any(text is None for text in found):
            return None
        cleaned = np.array(found, dtype=object)
    out = np.full(len(raw), np.nan)
    try:
        out[given] = cleaned.astype("float64")
    except ValueError:
        return None
    return pd.Series(out, index=values.index, name=values.name)


def parse_numbers(values: pd.Series, source: Input) -> pd.Series:
    """A text price column as float64 when every field reads."""
    import pandas as pd

    if not source.text or values.dtype != object:
        return values
    parsed = _parsed(values, source.decimal, source.thousands)
    if parsed is not None:
        return parsed
    # Some fields are not numbers: the others are read, so that the
    # message names only those that are not.
    def read(value: object) -> object:
        number = _as_float(value, source.decimal, source.thousands)
        return value if number is None else number

    return pd.Series([read(v) for v in values], index=values.index, name=values.name, dtype=object)
