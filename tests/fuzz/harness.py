"""atheris harness: the differential comparison of tests/test_fuzz.py, driven
by libFuzzer's byte strings for as long as it is given (tools/fuzz.sh).

    python tests/fuzz/harness.py [libFuzzer options] [corpus dirs]
    python tests/fuzz/harness.py CRASH_FILE      # replays one input

A disagreement raises AssertionError, which libFuzzer reports as a crash and
saves the input that caused it.
"""

from __future__ import annotations

import pathlib
import sys
import warnings

import atheris
import pandas as pd

# The checkout's root, from which the helpers import each other as the
# tests package, as the tests do.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))

with atheris.instrument_imports(include=["tests.fuzz.differential", "tavrin_strength._reference"]):
    from tests.fuzz.differential import TableSpec, build_table, compare, draw_call

warnings.filterwarnings("ignore", category=RuntimeWarning)


def spec_and_window(data: bytes) -> tuple[TableSpec, int, object]:
    return draw_call(atheris.FuzzedDataProvider(data))


def test_one_input(data: bytes) -> None:
    spec, window, cow = spec_and_window(data)
    try:
        with pd.option_context("mode.copy_on_write", cow):
            compare(build_table(spec), window)
    except AssertionError:
        print(f"disagreement on {spec!r}, signal_window={window!r}, copy_on_write={cow!r}",
              file=sys.stderr)
        raise


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
