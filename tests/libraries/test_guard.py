"""The guard of the native paths: the table of what each library path reaches
is complete, and under every state the libraries obey the module agrees with
the plain reading (the kernels stand aside where the state is not the one
they were proven in)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the tests package

from tests.libraries import reach  # noqa: E402
from tests.children import run_together  # noqa: E402

from tavrin_strength.computing.native import internals  # noqa: E402

pytestmark = pytest.mark.xdist_group("children")


TALIB = reach.talib_importable()
needs_talib = pytest.mark.skipif(not TALIB, reason="TA-Lib is not installed")


@pytest.mark.parametrize("path", [pytest.param(p, marks=needs_talib) if p == "talib" else p
                                  for p in reach.SCOPES])
def test_the_reach_table_lists_every_callable_the_library_call_reaches(path):
    listed = {name for name, paths in reach.table().items() if path in paths}
    found = reach.reached(reach.path_calls()[path], *reach.SCOPES[path])
    assert found, "the trace saw no call: the tracing itself is broken"
    missing = sorted(found - listed)
    assert not missing, f"reached by {path} but not in reach.def: {missing}"


def test_every_reach_entry_resolves_to_what_the_libraries_hold():
    for holder, attr in reach.table():
        if holder.split(".")[0] == "talib" and not TALIB:
            continue
        assert reach.resolve(holder, attr) is not None, (holder, attr)


def test_every_path_may_stand_in_in_the_default_state(native):
    # With TA-Lib installed, pandas_ta takes its ATR: the Supertrend statement
    # walks TA-Lib's values (bit 5) in place of its own true-range path (bit 3).
    assert internals.guard_answers() == (0b110111 if TALIB else 0b11111)


def test_the_answers_before_the_module_is_loaded():
    # The guard has seen numpy and pandas (a vectorbt-free call asked it) but
    # the module, whose namespace holds the score's aliases, is not loaded.
    code = (
        "import numpy, pandas, pandas_ta, sys\n"
        "from tavrin_strength.computing.native import internals\n"
        "assert internals.guard_may_stand_in(4)\n"
        "print(internals.guard_answers(), 'tavrin_strength._tavrin_formula' in sys.modules)\n"
    )
    done = run_together({"unloaded": ["-c", code]}, timeout=120)["unloaded"]
    assert done.returncode == 0, done.report()
    answers, loaded = done.stdout.split()
    assert loaded == "False"
    assert int(answers) & 0b10000, "the table operations may stand in before the module loads"


# state -> whether the kernels may still stand in for every library call
STATES = {
    "default": True,
    "errstate_under_raise": False,
    "errstate_under_warn": False,
    "errstate_all_raise": False,
    "errstate_all_call": False,
    "errstate_entered": False,
    "round_upward": False,
    "round_downward": False,
    "round_toward_zero": False,
    "index_from_reset_dates": False,
    "index_from_keep_gapped": False,
    "engine_numba_by_name": True,
    "engine_rust_absent": False,
    "broadcasting_replaced": False,
    "broadcasting_key_added": False,
    "caching_whitelist_cleared": False,
    "numba_disable_jit": False,
    "category_object": False,
    "category_string": False,
    "category_categorical": False,
    "category_multiindex": False,
    "supertrend_globals_atr": False,
    "true_range_changed": False,
    "vbt_nb_kernel": False,
    "vbt_engine_resolution": False,
    "series_ewm": False,
    "series_mean": False,
    "vectorbt_rust_later": False,
    # Beyond the list.
    "use_inf_as_na": False,
    "code_swapped": False,
    "defaults_changed": False,
    "rust_availability_patched": False,
    "atr_run_replaced": False,
    "series_shift": False,
    "series_rolling": False,
    "frame_setitem": False,
    "series_gt": False,
    "np_where": False,  # the table operations stand aside as one, and the kernels with them
}


# States that reach only pandas_ta's own true-range path. With TA-Lib installed
# the statement takes TA-Lib's ATR, which they leave as it is: the native walk
# may stand in.
TRUE_RANGE_ONLY = {"true_range_changed", "series_ewm", "series_mean", "code_swapped", "series_shift"}

# With TA-Lib installed: the ATR pandas_ta would call is obeyed, TA-Lib's own
# settings included (state -> whether the kernels may still stand in).
TALIB_STATES = {
    "talib_unstable_period": True,
    "talib_compatibility": True,
    "talib_switch_off": True,  # pandas_ta's own ATR again
    "talib_imported_by_the_call": True,
    "talib_leading_gaps": True,
    "talib_gap_in_first_window": False,  # no ATR: the library's TypeError
    "talib_atr_patched": False,
    "talib_series_replaced": False,
    "talib_closure_swapped": False,
    "import_wrapped": False,
}
if TALIB:
    STATES.update(TALIB_STATES)
    STATES.update(dict.fromkeys(TRUE_RANGE_ONLY, True))


# Children at once: each imports vectorbt (about 300 MB, 1 GB under the
# sanitizers), so the table runs in batches.
BATCH = 6


def in_batches(commands: dict[str, list[str]]) -> dict:
    done, keys = {}, list(commands)
    for start in range(0, len(keys), BATCH):
        done.update(run_together({k: commands[k] for k in keys[start:start + BATCH]}, timeout=400))
    return done


@pytest.fixture(scope="module")
def children():
    child = str(Path(__file__).with_name("state_child.py"))
    return in_batches({s: [child, s] for s in STATES})


@pytest.mark.parametrize("state", list(STATES), ids=lambda s: f"under {s}, the module agrees with the plain reading")
def test_the_module_agrees_with_the_plain_reading_under(state, children):
    done = children[state]
    assert done.returncode == 0 and "same" in done.stdout, done.report()
    calls = int(done.stdout.split()[1])
    if STATES[state]:
        assert calls == 0, f"the kernels stood aside in a state they are proven in: {done.stdout}"
    else:
        assert calls > 0, f"a kernel stood in where the library does otherwise: {done.stdout}"


# A process that has not imported vectorbt or pandas_ta asks the guard
# (libraries::may_stand_in): case -> [(step, answers ATR RSI MACD Supertrend table)].
# The table operations answer no before pandas_ta: copy-on-write is still off.
FRESH = {
    "plain": ([], [("fresh", "11110"), ("imported", "11111")]),
    "rust_findable": ([], [("fresh", "11110"), ("rust_findable", "00010"), ("imported", "00011")]),
    "patched_after_import": ([], [("fresh", "11110"), ("imported", "11111"), ("patched", "10111")]),
    "numba_disable_jit": (["NUMBA_DISABLE_JIT=1"], [("fresh", "00010"), ("imported", "00011")]),
}


@pytest.fixture(scope="module")
def fresh_children():
    child = str(Path(__file__).with_name("fresh_child.py"))
    commands = {}
    for case, (env, _) in FRESH.items():
        prefix = ["-c", "import os, runpy, sys; " + "".join(
            f"os.environ[{e.split('=')[0]!r}] = {e.split('=')[1]!r}; " for e in env)
            + f"sys.argv = [{child!r}, {case if case != 'numba_disable_jit' else 'plain'!r}]; "
            + f"runpy.run_path({child!r}, run_name='__main__')"]
        commands[case] = prefix
    return in_batches(commands)


@pytest.mark.parametrize("case", list(FRESH), ids=lambda c: f"before vectorbt is imported: {c}")
def test_the_guard_answers_before_the_libraries_are_imported(case, fresh_children):
    done = fresh_children[case]
    assert done.returncode == 0, done.report()
    got = [tuple(line.split()[:2]) for line in done.stdout.splitlines()]
    want = FRESH[case][1]
    if TALIB:
        # With TA-Lib findable, a caller without the module leaves the
        # Supertrend to the module, which walks TA-Lib's ATR.
        want = [(step, bits[:3] + "0" + bits[4:]) for step, bits in want]
    assert got == want, done.report()
    first = done.stdout.splitlines()[0].split()
    assert first[2] == "False", "asking imported a library"


INTERRUPTED_CHECK = """
import os, signal
import numpy as np
import pandas as pd
import pandas_ta
from tavrin_strength.computing.native import internals

pandas_ta.Imports["talib"] = False  # pandas_ta's own ATR, with TA-Lib installed too
# Python's own Ctrl-C handling, whatever disposition or mask the child was
# started with (an ignored or blocked SIGINT is inherited from the parent).
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

class Index(pd.Index):
    # Ctrl-C arrives while the guard reads the index's dtype (Python code).
    fired = False

    @property
    def dtype(self):
        if not Index.fired:
            Index.fired = True
            os.kill(os.getpid(), signal.SIGINT)
        return super().dtype

index = Index._simple_new(np.array([f"r{i}" for i in range(30)], dtype=object))
try:
    answer = internals.guard_may_stand_in(3, index)
    for _ in range(100):  # the interpreter's next look at its signals
        pass
except KeyboardInterrupt:
    print("interrupted", Index.fired)
else:
    print("lost", Index.fired, answer)
"""


def test_ctrl_c_during_a_check_reaches_the_caller():
    # The check stands aside (its question could not be answered), but the
    # interrupt is not its to drop.
    done = run_together({"interrupted": ["-c", INTERRUPTED_CHECK]}, timeout=120)["interrupted"]
    assert done.returncode == 0, done.report()
    assert done.stdout.split() == ["interrupted", "True"]
