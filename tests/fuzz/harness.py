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

# The suite's own directory, from which the helpers import each other as the
# tests do.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

with atheris.instrument_imports(include=["fuzz.differential", "tavrin_strength._reference"]):
    from fuzz.differential import DTYPES, INDEX_KINDS, REQUIRED, TableSpec, build_table, compare

warnings.filterwarnings("ignore", category=RuntimeWarning)

MISSING = [0.0, 0.0, 0.01, 0.1, 0.5, 0.95, 1.0]
INFINITIES = [0.0, 0.0, 0.005, 0.1, 0.5]
BLANK = [(), (), (), ("Close",), ("High",), ("Low",), ("High", "Low"), ("Open",), ("Open", "High", "Low", "Close")]
DROP = [None] * 8 + list(REQUIRED)


def spec_and_window(data: bytes) -> tuple[TableSpec, int]:
    fdp = atheris.FuzzedDataProvider(data)
    rows = fdp.ConsumeIntInRange(0, 40) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 420)
    spec = TableSpec(
        rows=rows,
        seed=fdp.ConsumeUInt(4),
        missing=fdp.PickValueInList(MISSING),
        infinities=fdp.PickValueInList(INFINITIES),
        flat=fdp.ConsumeProbability() < 0.1,
        blank=fdp.PickValueInList(BLANK),
        index=fdp.PickValueInList(list(INDEX_KINDS)),
        dtype=fdp.PickValueInList(list(DTYPES)),
        shuffle_columns=fdp.ConsumeBool(),
        extra=fdp.ConsumeBool(),
        collide=fdp.ConsumeProbability() < 0.3,
        wide=fdp.ConsumeProbability() < 0.2,
        drop=fdp.PickValueInList(DROP),
    )
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        window = fdp.PickValueInList([60, 0, 1, 2, -1, 2**63 - 1, 2**63, -(2**63)])
    elif kind == 1:
        window = fdp.ConsumeIntInRange(-3, rows + 3)
    elif kind == 2:
        window = fdp.ConsumeIntInRange(rows, rows + 5000)
    else:
        window = fdp.ConsumeInt(8)
    cow = fdp.PickValueInList([True, True, False, "warn"])
    return spec, window, cow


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
