"""The selected columns as the native call takes them: prices as numbers
numba accepts, Date as datetimes (read by ``dates``), oldest first."""

from __future__ import annotations

import numpy as np
import pandas as pd

from tavrin_strength._common import PRICES
from tavrin_strength.preparing.dates import also, dates, reverse_if_descending, show_value
from tavrin_strength.preparing.dialect import API, Dialect


def convert(
    frame: pd.DataFrame,
    dialect: Dialect = API,
    date_format: str | None = None,
    *,
    dayfirst: bool | None = None,
    tz: object = None,
) -> pd.DataFrame:
    """Prices as numbers numba accepts and Date as datetimes, in a new frame;
    strictly descending dates (newest first) reversed, with a warning. Every
    column is checked before any problem is reported, all in one message."""
    return converted(frame, dialect, date_format, dayfirst, tz)[0]


def converted(
    frame: pd.DataFrame, dialect: Dialect, date_format: str | None, dayfirst: bool | None, tz: object,
    whole: bool = True,
) -> tuple[pd.DataFrame, bool]:
    """``convert``'s frame, and whether its rows were read in reverse. Not
    ``whole`` (bars that follow others), the rows stay in the order given:
    newest first is then for the joined table to tell."""
    out = frame.copy(deep=False)
    problems = []
    for role in PRICES:
        try:
            out[role] = numbers(frame[role], role, dialect)
        except ValueError as error:
            problems.append(str(error))
    try:
        out["Date"] = dates(frame["Date"], dialect, date_format, dayfirst=dayfirst, tz=tz)
    except ValueError as error:
        problems.append(str(error))
    if problems:
        raise dialect.error("; ".join(problems))
    if not whole:
        return out, False
    ordered = reverse_if_descending(out, dialect)
    return ordered, ordered is not out


def numbers(series: pd.Series, role: str, dialect: Dialect) -> pd.Series:
    """One price column as numbers: NumPy integers and float64 as they are,
    other floats, nullable and pyarrow numbers and text as float64."""
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        raise dialect.error(f"{role} holds True/False values, not prices")
    if isinstance(dtype, np.dtype):
        if dtype.kind in "iu" or dtype in (np.float32, np.float64):
            return series
        if dtype.kind == "f":
            return series.astype("float64")
        if dtype.kind != "O":
            raise dialect.error(f"{role} holds {dtype} values, not prices")
    elif pd.api.types.is_numeric_dtype(dtype):
        # Nullable (Float64, Int64) and pyarrow numbers: the indicators
        # need plain floats, with NaN for the missing values.
        values = series.to_numpy(dtype="float64", na_value=np.nan)
        return pd.Series(values, index=series.index, name=series.name)
    elif not (pd.api.types.is_string_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype)):
        raise dialect.error(f"{role} holds {dtype} values, not prices")
    raw = series.astype(object)
    parsed = pd.to_numeric(raw, errors="coerce")
    bad = np.flatnonzero((raw.notna() & parsed.isna()).to_numpy())
    if len(bad):
        position = int(bad[0])
        value = raw.iloc[position]
        hint = dialect.number_hint(value) if isinstance(value, str) and len(value) < 100 else ""
        raise dialect.error(
            f"{role}: {show_value(value)} on {dialect.row(series.index, position)} is not a number{hint}"
            f"{also(dialect, series.index, bad)}"
        )
    try:
        # float() per value: pandas' own text parser can be a unit in the
        # last place off, and a price written in full must read back as itself.
        return raw.where(raw.notna(), np.nan).astype("float64")
    except (TypeError, ValueError):
        return parsed.astype("float64")
