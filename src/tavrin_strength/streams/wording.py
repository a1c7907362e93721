"""How a stream words its notes and refusals."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import pandas as pd

from tavrin_strength.preparing.dialect import API, label as show_label

# A stream has no sort=True: a table it is given is sorted by the caller.
DIALECT = dataclasses.replace(API, sort="sort_values('Date') on the table")


def row(plain: bool, position: int, label: Any) -> str:
    """A row as compute_strength names it: by position, and by its label
    unless the index is RangeIndex(0, n)."""
    if isinstance(label, np.datetime64):
        label = pd.Timestamp(label)  # a date, not its nanoseconds
    return f"row {position}" if plain else f"row {position} (index {show_label(label)})"
