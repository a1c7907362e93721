"""The working copy and the test of the required columns: which name a
refusal reports, what passes, what is asked of the table, and that the
caller's table and references are left as they were."""

from __future__ import annotations

import copy
import sys

import pandas as pd
import pytest

from tests.bars import make_bars
from tests.lines import ADDED_COLUMNS, LINE
from tests.tracebacks import FILE, FUNC, module_entries

REQUIRED = ["Date", "Open", "High", "Low", "Close"]


def bars(n: int = 5, **kw) -> pd.DataFrame:
    return make_bars(n, **kw)


# id, the caller's table, the name reported
MISSING = [
    ("a table lacking only Open is refused for Open", lambda: bars().drop(columns="Open"), "Open"),
    ("a table with only Close is refused for Date, the first name", lambda: bars()[["Close"]], "Date"),
    ("lacking High and Low reports High only", lambda: bars().drop(columns=["High", "Low"]), "High"),
    ("a lower-case close does not stand for Close",
     lambda: bars().rename(columns={"Close": "close"}), "Close"),
    ("a Date label with a trailing blank does not stand for Date",
     lambda: bars().rename(columns={"Date": "Date "}), "Date"),
    ("dates held in the row index do not stand for Date", lambda: bars().set_index("Date"), "Date"),
    ("a table without any column is refused for Date", lambda: pd.DataFrame(), "Date"),
]


@pytest.mark.parametrize("make, name", [m[1:] for m in MISSING], ids=[m[0] for m in MISSING])
def test_missing_column_is_reported(native, make, name):
    with pytest.raises(ValueError) as info:
        native._compute_strength(make())
    err = info.value
    assert type(err) is ValueError
    assert err.args == (f"Missing column: {name}",)
    assert module_entries(err) == [(FILE, LINE["missing_column"], FUNC)]


def test_extra_columns_in_any_order_are_accepted(native):
    df = bars(80, extra=True)
    plain = native._compute_strength(df[REQUIRED])
    shuffled = df[["Volume", "Close", "Low", "Date", "High", "Open"]]
    got = native._compute_strength(shuffled)
    pd.testing.assert_frame_equal(got, plain, check_exact=True)


def test_empty_table_with_the_five_columns_gives_an_empty_result(native):
    got = native._compute_strength(bars(0))
    assert list(got.columns) == ["Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    assert len(got) == 0


def test_text_in_high_passes_the_column_test_and_fails_later(native):
    df = bars(30)
    df["High"] = "text"
    with pytest.raises(Exception) as info:
        native._compute_strength(df)
    entries = module_entries(info.value)
    assert len(entries) == 1
    (_, line, name), = entries
    assert name == FUNC and line > LINE["missing_column"], line


# --- what the step asks of the object passed as df ---------------------------

class Labels:
    """A columns object that records each membership question."""

    def __init__(self, probe):
        self.probe = probe

    def __contains__(self, name):
        self.probe.asked.append(name)
        if self.probe.contains_raises:
            raise KeyError("membership refused")
        return name in self.probe.labels


class Copy:
    """The working copy: only a counted `columns` attribute, no subscription."""

    def __init__(self, probe):
        self.probe = probe

    @property
    def columns(self):
        self.probe.fetches += 1
        return Labels(self.probe)


class Probe:
    """A price table made of the operations the step uses, and nothing else."""

    def __init__(self, labels, contains_raises=False):
        self.labels = labels
        self.contains_raises = contains_raises
        self.copies = []
        self.fetches = 0
        self.asked = []

    def copy(self, *args, **kwargs):
        self.copies.append((args, kwargs))
        return Copy(self)


def test_valid_probe_is_copied_once_and_asked_for_each_name_in_order(native):
    probe = Probe(REQUIRED)
    # the copy has no subscription, so the call fails at the first statement
    # after the column test, which shows that the test passed
    with pytest.raises(TypeError, match="not subscriptable") as info:
        native._compute_strength(probe)
    assert module_entries(info.value) == [(FILE, LINE["atr"], FUNC)]
    assert probe.copies == [((), {})]
    assert probe.fetches == 5
    assert probe.asked == REQUIRED


def test_probe_test_stops_at_the_first_missing_name(native):
    probe = Probe(["Date", "Open", "Low", "Close"])
    with pytest.raises(ValueError, match="^Missing column: High$") as info:
        native._compute_strength(probe)
    assert module_entries(info.value) == [(FILE, LINE["missing_column"], FUNC)]
    assert probe.fetches == 3
    assert probe.asked == ["Date", "Open", "High"]


class NoCopy:
    pass


class CopyRaises:
    error = RuntimeError("copy refused")

    def copy(self):
        raise self.error


class CopyWithoutColumns:
    def copy(self):
        return object()


# id, df, exception type, exact message, line
REFUSED_OBJECTS = [
    ("an object without copy fails at the copy", NoCopy(), AttributeError,
     "'NoCopy' object has no attribute 'copy'", LINE["copy"]),
    ("a copy that raises passes its exception on at the copy", CopyRaises(), RuntimeError,
     "copy refused", LINE["copy"]),
    ("a copy without columns fails at the column test", CopyWithoutColumns(), AttributeError,
     "'object' object has no attribute 'columns'", LINE["has_column"]),
    ("a membership test that raises fails at the column test",
     Probe(REQUIRED, contains_raises=True), KeyError, "'membership refused'", LINE["has_column"]),
]


@pytest.mark.parametrize("df, exc_type, message, line", [r[1:] for r in REFUSED_OBJECTS],
                         ids=[r[0] for r in REFUSED_OBJECTS])
def test_object_without_the_table_operations(native, df, exc_type, message, line):
    with pytest.raises(exc_type) as info:
        native._compute_strength(df)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert module_entries(info.value) == [(FILE, line, FUNC)]
    if isinstance(df, CopyRaises):
        assert info.value is CopyRaises.error


# --- the caller's table and references ---------------------------------------

def _with_computed_names():
    df = bars(90, extra=True)
    for name in ADDED_COLUMNS:
        df[name] = -1.0
    return df


def _missing_low():
    return bars(90).drop(columns="Low")


def _text_high():
    df = bars(90)
    df["High"] = "text"
    return df


# id, the caller's table, setup(native, monkeypatch), whether the call succeeds
CALLER_TABLES = [
    ("a successful call on a table that already has computed column names",
     _with_computed_names, None, True),
    ("a call refused for a missing column", _missing_low, None, False),
    ("a call that fails inside a library", _text_high, None, False),
    ("a call that fails after indicator columns were added to the copy", lambda: bars(90),
     lambda native, mp: mp.delitem(vars(native), "ta"), False),
]


@pytest.mark.parametrize("make, setup, succeeds", [c[1:] for c in CALLER_TABLES],
                         ids=[c[0] for c in CALLER_TABLES])
def test_caller_table_is_untouched(native, monkeypatch, make, setup, succeeds):
    df = make()
    before = copy.deepcopy(df)
    if setup:
        setup(native, monkeypatch)
    try:
        native._compute_strength(df)
        outcome = True
    except Exception:
        outcome = False
    assert outcome is succeeds
    pd.testing.assert_frame_equal(df, before, check_exact=True)
    assert list(df.columns) == list(before.columns)
    assert df.dtypes.equals(before.dtypes)
    assert df.index.equals(before.index) and type(df.index) is type(before.index)


@pytest.mark.parametrize("make, succeeds", [
    (lambda: bars(90), True),
    (_missing_low, False),
    (lambda: NoCopy(), False),
    (lambda: Probe(REQUIRED), False),
], ids=["after success", "after a missing column", "after a failed copy",
        "after a failure past the column test"])
def test_no_reference_is_kept_on_the_arguments(native, make, succeeds):
    df = make()
    window = int("1000")  # a fresh integer, not one of the interpreter's cached ones
    counts = sys.getrefcount(df), sys.getrefcount(window)
    try:
        native._compute_strength(df, window)
        outcome = True
    except Exception:
        outcome = False
    assert outcome is succeeds
    assert (sys.getrefcount(df), sys.getrefcount(window)) == counts
