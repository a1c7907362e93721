"""A process in which vectorbt is never imported, computing tables the way the
public layer does there: without loading the module.

`Unloaded()` starts `python tests/unloaded.py`, which imports pandas_ta (as
the public layer does) and then answers requests: a table (a TableSpec to
build, or a pickled DataFrame), a signal window and a copy-on-write mode; the
table is handed to
`_internals.compute_unloaded`, and what came back is returned: the result (or
None where the module is needed), the exception, the warnings, the result's
state as frame_state describes it, and whether vectorbt is imported by then.
The test process compares that with the module's outcome on the same table.
"""

from __future__ import annotations

import dataclasses
import pathlib
import pickle
import struct
import subprocess
import sys
import warnings

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Answer:
    result: object          # the frame, None where the module is needed
    error: tuple | None     # (type name, message)
    warnings: list
    state: dict | None      # frame_state.describe(result, the caller's table)
    vectorbt_imported: bool


def _send(stream, obj) -> None:
    data = pickle.dumps(obj)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        return None
    (size,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(size))


class Unloaded:
    def __init__(self, env: dict | None = None) -> None:
        from tests.children import start  # not at the top: this file is also the child's script

        # Pickles over stdin and stdout; what it writes to stderr goes where the
        # test process writes its own.
        self.proc = start([str(HERE / "unloaded.py")], stdin=subprocess.PIPE, stderr=None, text=False,
                          env=env)

    def ask(self, spec, window, cow=True, setup: str = "") -> Answer:
        _send(self.proc.stdin, (spec, window, cow, setup))
        answer = _receive(self.proc.stdout)
        if answer is None:
            raise RuntimeError(f"the unloaded process ended with status {self.proc.wait()}")
        return answer

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def _serve() -> None:
    sys.path.insert(0, str(HERE.parent))  # the tests package
    import pandas as pd
    import pandas_ta  # noqa: F401 - the public layer imports it first

    from tests.fuzz.tables import build_table
    from tests.frame_state import describe
    from tavrin_strength.computing.native import internals
    from tests.unloaded import Answer  # by the name the test process unpickles it under

    while (request := _receive(sys.stdin.buffer)) is not None:
        spec, window, cow, setup = request
        exec(setup, {"pd": pd, "sys": sys})  # a process state for this request
        table = spec if isinstance(spec, pd.DataFrame) else build_table(spec)
        with pd.option_context("mode.copy_on_write", cow):
            caller = table.copy()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    result, error = internals.compute_unloaded(caller, window), None
                except Exception as e:  # noqa: BLE001 - an exception is an answer
                    result, error = None, (type(e).__name__, str(e))
            frame = pickle.loads(pickle.dumps(result))  # before describe() writes into it
            state = describe(result, caller) if result is not None else None
        _send(sys.stdout.buffer, Answer(frame, error, [(w.category.__name__, str(w.message)) for w in caught],
                                        state, "vectorbt" in sys.modules))


if __name__ == "__main__":
    _serve()
