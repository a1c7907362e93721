"""Differential fuzzing: generated tables through the module and the plain
pandas reading give identical frames, or the same exception from the same line.

Deterministic (derandomised, no example database) so that CI sees the same
examples every run; `make fuzz` runs the same comparison for longer, and
TAVRIN_FUZZ_EXAMPLES=N TAVRIN_FUZZ_RANDOM=1 draws N fresh examples here.
"""

from __future__ import annotations

import os

import pandas as pd
import pytest

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from tests.fuzz.differential import build_table, compare, compare_unloaded, table_specs
from tests.unloaded import Unloaded

# pandas_ta adds NaN and inf prices as it is asked to. The process without
# vectorbt is one child for the whole file (children.py on the group).
pytestmark = [pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning"),
              pytest.mark.xdist_group("children")]


@pytest.fixture(scope="module")
def unloaded():
    worker = Unloaded()
    yield worker
    worker.close()

EXAMPLES = int(os.environ.get("TAVRIN_FUZZ_EXAMPLES", "80"))
RANDOM = os.environ.get("TAVRIN_FUZZ_RANDOM") == "1"

specs = table_specs()


FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not RANDOM,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@st.composite
def calls(draw):
    spec = draw(specs)
    window = draw(
        st.one_of(
            st.sampled_from([60, 0, 1, -1, 2]),
            st.integers(-5, spec.rows + 5),
            st.integers(spec.rows, spec.rows + 1000),
        )
    )
    # pandas_ta turns copy-on-write on when imported; a caller may turn it
    # off again, or ask for its warnings.
    cow = draw(st.sampled_from([True, True, False, "warn"]))
    return spec, window, cow


@FUZZ
@given(calls())
def test_module_agrees_with_plain_reading(unloaded, call):
    spec, window, cow = call
    with pd.option_context("mode.copy_on_write", cow):
        got, _ = compare(build_table(spec), window)
    event(got.describe().split(":")[0])
    # The same table the way the public layer computes it before vectorbt is
    # imported: declined (the module is loaded then), or the module's outcome.
    event("without the module: " + compare_unloaded(unloaded, spec, window, cow))


# Tables the kernels serve more often: float prices, copy-on-write on, windows
# of at least one row.
served_specs = table_specs(
    rows=st.integers(0, 400),
    missing=st.sampled_from([0.0, 0.0, 0.0, 0.02]),
    infinities=st.sampled_from([0.0, 0.0, 0.0, 0.01]),
    flat=st.sampled_from([False, False, False, True]),
    blank=None,
    dtype=None,
    collide=st.sampled_from([False, False, False, True]),
    wide=None,
    drop=None,
)


@FUZZ
@given(served_specs, st.one_of(st.just(60), st.integers(1, 450)))
def test_without_the_module_agrees_with_the_module(unloaded, spec, window):
    event("without the module: " + compare_unloaded(unloaded, spec, window))
