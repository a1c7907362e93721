"""Revision flags name exactly the earlier rows whose values the call changed
in the stream's own output, whichever computation (the kernels or the
libraries, with or without TA-Lib) gave the values before and after."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import tavrin_strength as ts
from tavrin_strength import StrengthStream
from tests.bars import make_bars

VALUES = ["Technical_Strength", "Technical_Strength_Signal"]


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def bits(frame: pd.DataFrame) -> np.ndarray:
    return frame[VALUES].to_numpy(dtype=np.float64).view(np.int64)


@pytest.mark.parametrize("flat", [False, True], ids=["plain", "first-flat-bar"])
@pytest.mark.parametrize("n", [199, 230, 250, 300])
@pytest.mark.parametrize("call", ["append", "push", "replace_last"])
def test_revised_rows_are_those_the_call_changed(call, n, flat):
    table = make_bars(n + 1, n)
    if flat:  # a first bar with High == Low: pandas_ta shifts every range
        table.loc[n, ["High", "Low"]] = table.loc[n, "Close"]
    stream = quiet(lambda: StrengthStream(table.iloc[:n]))
    before = bits(quiet(lambda: stream.result))
    if call == "append":
        rows = quiet(lambda: stream.append(table.iloc[n:]))
        kept, whole = n, table
    elif call == "push":
        bar = table.iloc[n]
        quiet(lambda: stream.push(bar.High, bar.Low, bar.Close, bar.Date, bar.Open))
        rows, kept, whole = None, n, table
    else:
        whole = pd.concat([table.iloc[: n - 1], table.iloc[n:].set_axis([n - 1])])
        rows = quiet(lambda: stream.replace_last(whole.iloc[n - 1 :]))
        kept = n - 1
    after = quiet(lambda: stream.result)
    want = quiet(lambda: ts.compute_strength(whole))
    assert (bits(after) == bits(want)).all()
    changed = np.flatnonzero((bits(after)[:kept] != before[:kept]).any(axis=1)).tolist()
    assert stream.revised == len(changed)
    if rows is not None:
        assert rows.attrs["revised"] == len(changed)
        assert list(rows.index[rows["Revised"].to_numpy()]) == list(after.index[changed])
