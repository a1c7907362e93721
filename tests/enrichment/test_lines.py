"""The statement and column tables that the C++ and the tests both read."""

from __future__ import annotations

import re

import pandas as pd

from tests.bars import make_bars
from tests.lines import ADDED_COLUMNS, COLUMNS, LINE, SCORED_COLUMNS, STATEMENTS, TERMS
from tavrin_strength._reference import compute_strength


def test_statements_come_in_ascending_lines():
    lines = list(LINE.values())
    assert lines == sorted(lines) and len(set(lines)) == len(lines), LINE
    assert len(TERMS) == 15


def test_columns_are_written_in_order_by_known_statements():
    assert len(COLUMNS) == 14 and len(set(ADDED_COLUMNS)) == 14
    writers = [LINE[c.statement] for c in COLUMNS]
    assert writers == sorted(writers), COLUMNS
    assert {c.reads for c in COLUMNS} <= {"score", "scale", "signal", "result"}


def test_the_scored_columns_are_those_the_terms_read():
    read = {name for term in TERMS for name in re.findall(r"df\['(\w+)'\]", STATEMENTS[term])}
    assert read - {"Close"} == set(SCORED_COLUMNS)


def test_the_plain_reading_adds_the_columns_in_this_order():
    class SelfCopy(pd.DataFrame):
        def copy(self, deep=True):
            return self

    df = SelfCopy(make_bars(30))
    compute_strength(df)
    assert list(df.columns) == ["Date", "Open", "High", "Low", "Close", *ADDED_COLUMNS]
