"""The result frame built from the working copy's blocks against the one
pandas' own selection returns.

When pandas alone has written the working copy, the module builds the
four-column result itself instead of inserting the two computed columns and
selecting. Every table here goes through the module, through the module with
its indicators sent to the libraries, and through the plain reading, and the
three results must be in the same state in every respect a caller can see
(frame_state.py): columns, index, dtypes, flags, attrs, `_is_copy`, blocks and
their arrays, copy-on-write references, memory shared with the caller, and
what writing into the result or into the caller's table does afterwards.
Which of the two ways the module took is read off the Python calls it made.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from tests.bars import make_bars
from tests.calls import entered
from tests.frame_state import assert_same_state, describe
from tavrin_strength._reference import compute_strength as peer
from tavrin_strength._reference import library_path

ROWS = 260


class Sub(pd.DataFrame):
    @property
    def _constructor(self):
        return Sub


def _bars(n=ROWS):
    return make_bars(n, seed=n)


def _with(**changes):
    def build(n=ROWS):
        df = _bars(n)
        for name, make in changes.items():
            df[name] = make(df)
        return df

    return build


def _labels_as_numpy_strings(n=ROWS):
    df = _bars(n)
    df.columns = pd.Index([np.str_(c) for c in df.columns], dtype=object, name="field")
    return df


def _attrs_and_flags(n=ROWS):
    df = _bars(n)
    df.attrs["source"] = {"vendor": "x"}
    return df.set_flags(allows_duplicate_labels=False)


def _repeated_row_labels(n=ROWS):
    df = _bars(n)
    df.index = np.arange(n) // 3
    return df


def _technical_strength_present(n=ROWS):
    df = _bars(n)
    df["Technical_Strength"] = 1.0
    return df


def _open_twice(n=ROWS):
    df = _bars(n)
    return pd.concat([df, df[["Open"]]], axis=1)


def _wide(n=ROWS):
    df = _bars(n)
    filler = pd.DataFrame(np.ones((n, 70)), columns=[f"x{i}" for i in range(70)])
    return pd.concat([df, filler], axis=1)


def _string_dtype_columns(n=ROWS):
    df = _bars(n)
    df.columns = df.columns.astype("string")
    return df


# (id, table, result built from the blocks when copy-on-write is on)
TABLES = [
    ("plain bars", _bars, True),
    ("extra columns of other types", _with(Volume=lambda d: np.arange(len(d)), Symbol=lambda d: "XYZ"), True),
    ("numpy string labels, a named column index", _labels_as_numpy_strings, True),
    ("attrs, duplicate labels refused", _attrs_and_flags, True),
    ("repeated row labels", _repeated_row_labels, True),
    ("dates with a time zone", _with(Date=lambda d: d["Date"].dt.tz_localize("Europe/Zurich")), True),
    ("dates as text", _with(Date=lambda d: d["Date"].dt.strftime("%Y-%m-%d")), True),
    ("dates as a category", _with(Date=lambda d: d["Date"].astype("category")), True),
    # The kernels stand aside for integer prices; the library results are written.
    ("integer closes", _with(Close=lambda d: np.rint(d["Close"]).astype(np.int64)), False),
    ("dates in the block of the prices", _with(Date=lambda d: np.arange(len(d), dtype=float)), False),
    ("a Technical_Strength column already", _technical_strength_present, False),
    ("Open twice", _open_twice, False),
    ("past the width held natively", _wide, False),
    ("a string-dtype column index", _string_dtype_columns, False),
    ("a DataFrame subclass", lambda n=ROWS: Sub(_bars(n)), False),
]


def selections(call) -> int:
    """How many column selections (df[[...]]) the call made directly."""
    parent = call.__code__

    def selected(frame):
        if frame.f_code.co_name == "__getitem__" and frame.f_back is not None \
                and frame.f_back.f_code is parent and isinstance(frame.f_locals.get("key"), list):
            return frame.f_locals["key"]
        return None

    with entered(selected) as seen:
        result = call()
    return result, len(seen)


def three_ways(native, df, window):
    tables = [df.copy() for _ in range(3)]
    got, selected = selections(lambda: native._compute_strength(tables[0], window))
    with library_path(native):
        through_libraries = native._compute_strength(tables[1], window)
    want = peer(tables[2], window)
    state = describe(want, tables[2])
    assert_same_state(describe(got, tables[0]), state)
    assert_same_state(describe(through_libraries, tables[1]), state)
    return selected


@pytest.mark.parametrize("cow", [True, False, "warn"], ids=["copy-on-write", "no copy-on-write", "warn mode"])
@pytest.mark.parametrize("make, built", [(m, b) for _, m, b in TABLES], ids=[i for i, _, _ in TABLES])
def test_result_is_the_frame_pandas_selects(native, make, built, cow):
    with pd.option_context("mode.copy_on_write", cow):
        selected = three_ways(native, make(), 30)
    assert selected == (0 if built and cow is True else 1)


@pytest.mark.parametrize("rows", [0, 1, 14, 15, 16])
@pytest.mark.parametrize("window", [1, 60, 10**6])
def test_short_tables_and_windows(native, rows, window):
    # Tables shorter than the indicators' windows, and signal windows from one
    # row to longer than any table. Below 15 rows pandas_ta has no Supertrend
    # and the missing line is written into the copy.
    assert three_ways(native, _bars(rows), window) == (1 if rows < 15 else 0)

