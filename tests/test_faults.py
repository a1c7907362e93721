"""Memory running out inside a call: the caller gets the MemoryError.

The moving averages, computed natively, allocate little besides their five
new columns (numpy.empty and the buffer of each), so failing each of those
allocations in turn shows how a failure there reaches the caller. A child
process (`python tests/test_faults.py`) finds the stretch of allocations the
averages make and fails each one once with _testcapi.set_nomemory, every
time in a child forked from the same warmed-up state (pandas does not
always survive a failed allocation, and a fresh count needs a fresh
process). `make test-faults` does the same for every allocation of whole
calls (tools/faults/run.py).
"""

from __future__ import annotations

import json
import os
import pathlib
import sys

import pytest

from tests.children import run_together
from tests.lines import LINE

HERE = pathlib.Path(__file__).resolve()
pytestmark = pytest.mark.xdist_group("children")


def _fail_once(call, table, k: int) -> tuple[str, int | None, str]:
    """(exception type or "result" or "crash", module line, message) of the
    call with its k-th allocation failed, in a forked child."""
    import _testcapi

    from tests.tracebacks import module_line

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        df = table.copy()
        _testcapi.set_nomemory(k - 1, k)
        try:
            call(df)
            outcome = ["result", None, ""]
        except BaseException as e:  # noqa: BLE001 - every outcome is reported
            _testcapi.remove_mem_hooks()
            try:
                line = module_line(e)
            except AssertionError:
                line = -1
            outcome = [type(e).__name__, line, str(e)[:200]]
        _testcapi.remove_mem_hooks()
        os.write(w, json.dumps(outcome).encode())
        os._exit(0)
    os.close(w)
    data = b"".join(iter(lambda: os.read(r, 4096), b""))
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return tuple(json.loads(data)) if status == 0 and data else ("crash", None, str(status))


def child() -> None:
    import warnings

    warnings.simplefilter("ignore")
    from tests.bars import make_bars

    import tavrin_strength._tavrin_formula  # noqa: F401 - the module's state, as a call needs it
    from tavrin_strength.computing.native import internals

    table = make_bars(300, seed=3)
    # A plain call runs every indicator in one pass and never makes the
    # averages' columns; with the components the statements keep their
    # columns, so the averages allocate theirs.
    call = lambda df: internals.compute_components(df, 60)  # noqa: E731
    call(table.copy())  # the first call imports and warms what the rest need
    averages = LINE["averages"]

    # Statements run in order, so the line a failure reports grows with k:
    # step through until past the averages, then try every k around them.
    step, k, before, after = 8, 1, 1, None
    while after is None and k < 20_000:
        kind, line, _ = _fail_once(call, table, k)
        if kind == "result" and k > 1000:
            break  # past the end of the call
        if line is not None and line > averages:
            after = k
        elif line is not None and line < averages:
            before = k
        k += step
    assert after is not None, "the averages' allocations were not found"
    outcomes = {k: _fail_once(call, table, k) for k in range(before, after + 1)}
    print(json.dumps({"averages": averages, "outcomes": outcomes}))


@pytest.fixture(scope="module")
def swept():
    run = run_together({"sweep": [str(HERE)]}, timeout=600)["sweep"]
    assert run.returncode == 0, run.report()
    data = json.loads(run.stdout.strip().splitlines()[-1])
    return data["averages"], {int(k): tuple(v) for k, v in data["outcomes"].items()}


def test_a_failed_allocation_of_a_new_column_raises_memory_error(swept):
    averages, outcomes = swept
    at_averages = {k: o for k, o in outcomes.items() if o[1] == averages}
    # The stretch was found: failures there end the call at the averages.
    assert len(at_averages) >= 5, outcomes
    wrong = {k: o for k, o in outcomes.items() if o[0] not in ("MemoryError", "result")}
    assert not wrong, wrong


if __name__ == "__main__":
    child()
