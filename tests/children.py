"""Child interpreters, for the cases that need a fresh process or whose fault
could be a crash: a crash then shows as the child's exit status instead of
ending the test run.

A test file that starts its children from a module fixture marks its tests
xdist_group("children"): under pytest-xdist they then run in one worker,
which starts each file's children once, and the two bursts of a dozen
interpreters do not coincide (under the sanitizers each takes about 1 GB).

The tests start their Python children here: start() for a child they talk
to or signal, run_child() and run_together() for those they wait for.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import subprocess
import sys
from collections.abc import Mapping, Sequence

ROOT = pathlib.Path(__file__).resolve().parents[1]


@dataclasses.dataclass
class Finished:
    returncode: int
    stdout: str
    stderr: str
    timed_out: bool = False

    def report(self) -> str:
        """The end of what the child said, for a failing assertion."""
        late = " (killed: out of time)" if self.timed_out else ""
        return f"status {self.returncode}{late}\n{self.stdout[-2000:]}\n{self.stderr[-4000:]}"


def start(args: Sequence[str], **popen) -> subprocess.Popen:
    """Starts `python ARGS...` from the top of the tree, its output piped as
    text; `popen` adds to (or overrides) what Popen is given."""
    # The top of the tree on the path, so that a test file run as a script
    # imports its helpers from the tests package as it does under pytest.
    path = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, "cwd": ROOT,
               "env": {**os.environ, "PYTHONPATH": path}, **popen}
    return subprocess.Popen([sys.executable, *args], **options)


def run_together(commands: Mapping[str, Sequence[str]], timeout: float) -> dict[str, Finished]:
    """Runs `python ARGS...` for every entry at once, from the top of the tree,
    and waits for all of them; a child still running after `timeout` seconds
    (counted for each from when the previous one was collected) is killed."""
    procs = {key: start(args) for key, args in commands.items()}
    done = {}
    for key, proc in procs.items():
        try:
            out, err = proc.communicate(timeout=timeout)
            late = False
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            late = True
        done[key] = Finished(proc.returncode, out, err, late)
    return done


def run_child(args: Sequence[str], timeout: float = 300) -> Finished:
    """One child, as run_together runs each."""
    return run_together({"child": args}, timeout)["child"]
