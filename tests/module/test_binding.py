"""Argument binding of _compute_strength: every refusal with its exact message
and traceback entry, the type test of signal_window, and the call paths."""

from __future__ import annotations

import ctypes

import numpy as np
import pandas as pd
import pytest

from tests.bars import assert_frames_identical, make_bars
from tests.hostile_objects import Boom, EqualToAll, PlainName, RaisingName
from tests.lines import LINE
from tests.tracebacks import FILE, FUNC, module_entries


AT_LEAST = "_compute_strength() takes at least 1 positional argument (0 given)"


def at_most(given: int) -> str:
    return f"_compute_strength() takes at most 2 positional arguments ({given} given)"


def multiple(name: str) -> str:
    return f"_compute_strength() got multiple values for keyword argument '{name}'"


def unexpected(name: str) -> str:
    return f"_compute_strength() got an unexpected keyword argument '{name}'"


def incorrect(type_name: str) -> str:
    return f"Argument 'signal_window' has incorrect type (expected int, got {type_name})"


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]


def fast_call(f, args, kwnames=None, kwvalues=()):
    """PyObject_Vectorcall(f, args + kwvalues, len(args), kwnames) from C;
    kwnames None is passed as NULL, a tuple by address (the caller keeps it)."""
    stack = (ctypes.py_object * (len(args) + len(kwvalues) or 1))(*args, *kwvalues)
    names = None if kwnames is None else id(kwnames)
    return _vectorcall(f, ctypes.cast(stack, ctypes.c_void_p), len(args), names)


class MyInt(int):
    pass


class Holder:
    pass


def _holder_method(f):
    # A class attribute read through an instance binds the instance as df.
    Holder.f = f
    return Holder().f


def generic(f):
    return type(f).__call__


X = object()  # any df: these calls never reach a table operation
BINDING = LINE["signature"]  # where a refusal of the arguments is reported
COPY = LINE["copy"]
NO_ENTRY = "no module entry"
NOTED = "no module entry, the subclass note attached"

# id, call(f), exception type, exact message, module traceback line (or NO_ENTRY / NOTED)
REFUSALS = [
    ("no argument at all is 'at least 1, 0 given'",
     lambda f: f(), TypeError, AT_LEAST, BINDING),
    ("signal_window alone by keyword is 'at least 1, 0 given'",
     lambda f: f(signal_window=20), TypeError, AT_LEAST, BINDING),
    ("three positionals are 'at most 2, 3 given'",
     lambda f: f(X, 20, 30), TypeError, at_most(3), BINDING),
    ("four positionals report 4 given",
     lambda f: f(X, 20, 30, 40), TypeError, at_most(4), BINDING),
    ("the count is refused before an unexpected keyword is looked at",
     lambda f: f(X, 20, 30, window=1), TypeError, at_most(3), BINDING),
    ("the count is refused before a repeated keyword is looked at",
     lambda f: f(X, 20, 30, df=X), TypeError, at_most(3), BINDING),
    ("df positionally and by keyword is 'multiple values' for df",
     lambda f: f(X, df=X), TypeError, multiple("df"), BINDING),
    ("two positionals plus signal_window keyword is 'multiple values'",
     lambda f: f(X, 20, signal_window=20), TypeError, multiple("signal_window"), BINDING),
    ("an extra keyword is 'unexpected'",
     lambda f: f(X, window=5), TypeError, unexpected("window"), BINDING),
    ("an unexpected keyword is reported before the missing df",
     lambda f: f(window=5), TypeError, unexpected("window"), BINDING),
    ("an unexpected keyword after signal_window is reported before the missing df",
     lambda f: f(signal_window=5, window=5), TypeError, unexpected("window"), BINDING),
    ("the first bad keyword ends binding: unexpected before repeated",
     lambda f: f(X, window=5, df=X), TypeError, unexpected("window"), BINDING),
    ("the first bad keyword ends binding: repeated before unexpected",
     lambda f: f(X, df=X, window=5), TypeError, multiple("df"), BINDING),
    ("a non-string key in a keyword dictionary has no module entry",
     lambda f: f(**{1: 2}), TypeError, "keywords must be strings", NO_ENTRY),
    ("a non-string key in the generic call slot has no module entry",
     lambda f: generic(f)(f, X, **{"window": 1, 1: 2}), TypeError,
     "keywords must be strings", NO_ENTRY),
    ("a non-string key is refused before the positionals are counted",
     lambda f: generic(f)(f, X, 1, 2, **{1: 2}), TypeError, "keywords must be strings", NO_ENTRY),
    ("a non-string keyword name in the fast call is refused with the function name",
     lambda f: fast_call(f, (X,), (1,), (2,)), TypeError,
     "_compute_strength() keywords must be strings", BINDING),
    ("a non-string fast-call name after an unexpected one is never reached",
     lambda f: fast_call(f, (X,), ("window", 1), (2, 3)), TypeError, unexpected("window"), BINDING),
    ("a non-string fast-call name before an unexpected one is reported",
     lambda f: fast_call(f, (X,), (1, "window"), (2, 3)), TypeError,
     "_compute_strength() keywords must be strings", BINDING),
    ("the fast call counts positionals the same way",
     lambda f: fast_call(f, ()), TypeError, AT_LEAST, BINDING),
    ("the generic call slot counts positionals the same way",
     lambda f: generic(f)(f, X, 1, 2), TypeError, at_most(3), BINDING),
    ("the generic call slot takes keywords in the dictionary's order",
     lambda f: generic(f)(f, X, **{"window": 1, "df": X}), TypeError, unexpected("window"), BINDING),
    ("the generic call slot without arguments is 'at least'",
     lambda f: generic(f)(f), TypeError, AT_LEAST, BINDING),
    ("the bound __call__ reports a repeated df",
     lambda f: f.__call__(X, df=X), TypeError, multiple("df"), BINDING),
    ("the bound __call__ reports an unexpected keyword",
     lambda f: f.__call__(window=1), TypeError, unexpected("window"), BINDING),
    ("a str-subclass name is matched by its == and can repeat df",
     lambda f: f(X, **{EqualToAll("other"): 1}), TypeError, multiple("other"), BINDING),
    ("a str-subclass name whose == raises ends the call with that exception",
     lambda f: f(X, **{RaisingName("signal_window"): 1}), Boom, "compared 'signal_window'", BINDING),
    ("True as signal_window names bool",
     lambda f: f(X, True), TypeError, incorrect("bool"), NOTED),
    ("True by keyword is refused the same way",
     lambda f: f(X, signal_window=True), TypeError, incorrect("bool"), NOTED),
    ("an int subclass of the caller's is refused under its own name",
     lambda f: f(X, MyInt(20)), TypeError, incorrect("MyInt"), NOTED),
    ("a float signal_window is refused",
     lambda f: f(X, 20.0), TypeError, incorrect("float"), NO_ENTRY),
    ("None as signal_window is refused",
     lambda f: f(X, None), TypeError, incorrect("NoneType"), NO_ENTRY),
    ("a numpy integer scalar is refused",
     lambda f: f(X, np.int64(5)), TypeError, incorrect("numpy.int64"), NO_ENTRY),
    ("the generic call slot applies the type test",
     lambda f: generic(f)(f, X, signal_window=True), TypeError, incorrect("bool"), NOTED),
    ("the fast call applies the type test to a keyword value",
     lambda f: fast_call(f, (X,), ("signal_window",), (2.5,)), TypeError,
     incorrect("float"), NO_ENTRY),
    ("a class attribute read on the instance binds it as df, so a third argument is too many",
     lambda f: _holder_method(f)(1, 2), TypeError, at_most(3), BINDING),
    ("a class attribute read on the instance already has df",
     lambda f: _holder_method(f)(df=X), TypeError, multiple("df"), BINDING),
    ("the bound instance is the df that the body copies",
     lambda f: _holder_method(f)(), AttributeError,
     "'Holder' object has no attribute 'copy'", COPY),
    ("the bound instance with a signal_window still reaches the body",
     lambda f: _holder_method(f)(20), AttributeError,
     "'Holder' object has no attribute 'copy'", COPY),
]


@pytest.fixture(params=["as loaded", "after __name__ was changed"])
def f(request, native, monkeypatch):
    fn = native._compute_strength
    if request.param != "as loaded":
        monkeypatch.setattr(fn, "__name__", "other")
    return fn


@pytest.mark.parametrize("call, exc_type, message, line",
                         [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refused_call(native, f, call, exc_type, message, line):
    with pytest.raises(exc_type) as info:
        call(f)
    err = info.value
    assert type(err) is exc_type
    assert str(err) == message
    expected = [] if line in (NO_ENTRY, NOTED) else [(FILE, line, FUNC)]
    assert module_entries(err) == expected
    tb = err.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith(FILE):
            assert tb.tb_frame.f_globals is vars(native)
        tb = tb.tb_next
    notes = getattr(err, "__notes__", [])
    if line == NOTED:
        assert len(notes) == 1 and isinstance(notes[0], str) and notes[0].strip()
    else:
        assert notes == []


def test_subclass_note_is_one_fixed_text(native):
    f = native._compute_strength
    texts = set()
    for value in (True, False, MyInt(3)):
        with pytest.raises(TypeError) as info:
            f(X, value)
        texts.update(info.value.__notes__)
    assert len(texts) == 1


# id, call(f, df), the window that Technical_Strength_Signal must have been built with
ACCEPTED = [
    ("df alone uses the default 60", lambda f, df: f(df), 60),
    ("60 given positionally", lambda f, df: f(df, 60), 60),
    ("60 given by keyword", lambda f, df: f(df, signal_window=60), 60),
    ("both by keyword, df first", lambda f, df: f(df=df, signal_window=20), 20),
    ("both by keyword, signal_window first", lambda f, df: f(signal_window=20, df=df), 20),
    ("df by keyword alone", lambda f, df: f(df=df), 60),
    ("a positional window", lambda f, df: f(df, 20), 20),
    ("the generic call slot with a keyword", lambda f, df: generic(f)(f, df, signal_window=20), 20),
    ("the generic call slot with an empty keyword dictionary", lambda f, df: generic(f)(f, df, **{}), 60),
    ("the bound __call__", lambda f, df: f.__call__(df, 20), 20),
    ("the fast call with keyword names in reverse order",
     lambda f, df: fast_call(f, (), ("signal_window", "df"), (20, df)), 20),
    ("str-subclass keyword names compare equal to the parameters",
     lambda f, df: f(**{PlainName("df"): df, PlainName("signal_window"): 20}), 20),
    ("the method made by __get__ passes its instance as df",
     lambda f, df: f.__get__(df, type(df))(20), 20),
]


@pytest.fixture(scope="module")
def table():
    return make_bars(260, seed=3)


@pytest.fixture(scope="module")
def reference(native, table):
    return native._compute_strength(table)


@pytest.mark.parametrize("call, window", [r[1:] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_accepted_call(native, table, reference, call, window):
    got = call(native._compute_strength, table)
    assert_frames_identical(got[["Date", "Close", "Technical_Strength"]],
                            reference[["Date", "Close", "Technical_Strength"]])
    want = got["Technical_Strength"].rolling(window).mean()
    pd.testing.assert_series_equal(got["Technical_Strength_Signal"], want, check_names=False)


def test_get_without_instance_is_the_function_itself(native):
    f = native._compute_strength
    assert f.__get__(None, Holder) is f
