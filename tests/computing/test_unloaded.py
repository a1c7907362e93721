"""The public layer's computation without the module, under process states
that make the libraries compute otherwise.

Each case is a fresh process that never imported vectorbt (tests/unloaded.py)
with one state set before the call. Where the libraries, or the module once
loaded, would not have the kernels stand in, the call must be declined, so
that the public layer loads the module and the libraries decide; on plain
bars in a plain process it must be served, with the module's result (the
fuzzer in test_fuzz.py compares served results across many tables).
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

import pytest

from tests.children import run_child
from tests.fuzz.differential import compare_unloaded
from tests.fuzz.tables import TableSpec
from tests.unloaded import Unloaded

pytestmark = pytest.mark.xdist_group("children")  # see children.py

PLAIN = TableSpec(rows=300, seed=3)

RUST = """
import pathlib, tempfile
folder = pathlib.Path(tempfile.mkdtemp())
(folder / "vectorbt_rust").mkdir()
(folder / "vectorbt_rust" / "__init__.py").write_text("")
sys.path.insert(0, str(folder))
"""

# (id, code run in the process first, environment added, served)
CASES = [
    ("plain process", "", {}, True),
    ("vectorbt_rust findable: vectorbt would pick Rust", RUST, {}, False),
    ("numba's JIT off", "", {"NUMBA_DISABLE_JIT": "1"}, False),
    ("numpy raising on underflow", "import numpy; numpy.seterr(under='raise')", {}, False),
    ("pandas told to use numba", "pd.set_option('compute.use_numba', True)", {}, False),
    ("pandas_ta's supertrend replaced",
     "import pandas_ta; f = pandas_ta.supertrend; pandas_ta.supertrend = lambda *a, **k: f(*a, **k)", {}, False),
    ("a helper of pandas_ta's supertrend replaced",
     "import pandas_ta; m = sys.modules['pandas_ta.overlap.supertrend']; g = m.atr; m.atr = lambda *a, **k: g(*a, **k)", {}, False),
    ("numpy.where replaced", "import numpy; w = numpy.where; numpy.where = lambda *a: w(*a)", {}, False),
    ("pandas.Series replaced", "pd.Series = type('S', (pd.Series,), {})", {}, False),
]


@pytest.fixture(scope="module")
def workers():
    started = {name: Unloaded(env=dict(os.environ, **env) if env else None) for name, _, env, _ in CASES}
    yield started
    for worker in started.values():
        worker.close()


@pytest.mark.parametrize("name, setup, env, served", CASES, ids=[c[0] for c in CASES])
def test_declined_wherever_the_libraries_would_decide(workers, name, setup, env, served):
    worker = workers[name]
    # The first call records the libraries as they are, as the module's load
    # does; a state set after it must be seen (one set before a load is the
    # libraries' own, for the module too).
    worker.ask(PLAIN, 60)
    if setup:
        answer = worker.ask(TableSpec(rows=0), 60, True, setup)  # sets the state; the empty table is declined
        assert answer.result is None and answer.error is None
    assert compare_unloaded(worker, PLAIN, 60) == ("served" if served else "declined")


def _bars(n=300):
    from tests.fuzz.tables import build_table

    return build_table(TableSpec(rows=n, seed=11))


def _changed(change):
    def make():
        df = _bars()
        out = change(df)
        return df if out is None else out

    return make


# Tables of the kinds the hostile cases hand the module, as DataFrames the
# public layer could pass on: each declined (then the module decides) or
# served with the module's outcome.
HOSTILE_TABLES = [
    ("Close twice", _changed(lambda d: pd.concat([d, d[["Close"]]], axis=1))),
    ("Date missing", _changed(lambda d: d.drop(columns="Date"))),
    ("a Technical_Strength column already", _changed(lambda d: d.assign(Technical_Strength=1.0))),
    ("the label 'category' in the row index",
     _changed(lambda d: d.set_axis(["category"] + [f"r{i}" for i in range(1, len(d))]))),
    ("a float row index", _changed(lambda d: d.set_axis(np.arange(len(d)) + 0.5))),
    ("closes held as objects", _changed(lambda d: d.assign(Close=d["Close"].astype(object)))),
    ("closes all missing", _changed(lambda d: d.assign(Close=np.nan))),
    ("dates as integers", _changed(lambda d: d.assign(Date=np.arange(len(d))))),
    ("numpy string labels", _changed(lambda d: d.set_axis(pd.Index([np.str_(c) for c in d.columns], dtype=object),
                                                         axis=1))),
    ("attrs", _changed(lambda d: d.attrs.update(source="vendor"))),
]


@pytest.fixture(scope="module")
def plain_worker():
    worker = Unloaded()
    yield worker
    worker.close()


@pytest.mark.parametrize("make", [m for _, m in HOSTILE_TABLES], ids=[i for i, _ in HOSTILE_TABLES])
def test_hostile_tables_agree_with_the_module(plain_worker, make):
    compare_unloaded(plain_worker, make(), 60)


LOAD = """
import sys
sys.path.insert(0, ".")  # the tests package
{before}
from tests.fuzz.tables import TableSpec, build_table
from tavrin_strength.computing.call import compute
table = build_table(TableSpec(rows=300, seed=3, dtype={dtype!r}))
compute(table, 60, {components})
print("tavrin_strength._tavrin_formula" in sys.modules, "vectorbt" in sys.modules)
"""


@pytest.mark.parametrize("before, dtype, components, loaded", [
    ("", "float64", False, False),
    ("import vectorbt", "float64", False, True),
    ("", "int64_close", False, True),
    ("", "float64", True, True),
], ids=["float prices", "vectorbt imported before", "integer closes", "components"])
def test_the_module_is_loaded_only_when_needed(before, dtype, components, loaded):
    code = LOAD.format(before=before, dtype=dtype, components=components)
    out = run_child(["-c", code])
    assert out.returncode == 0, out.report()
    assert out.stdout.split() == [str(loaded), str(loaded or bool(before))]
