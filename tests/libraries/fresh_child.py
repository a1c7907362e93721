"""The guard asked by a process that has not imported vectorbt or pandas_ta:
loads only tavrin_strength._internals from the extension file (not the module
that imports the libraries), then prints the answers as the process goes on.

python tests/libraries/fresh_child.py CASE
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
import tempfile
from pathlib import Path

CASE = sys.argv[1]
origin = importlib.util.find_spec("tavrin_strength._tavrin_formula").origin
name = "tavrin_strength._internals"
loader = importlib.machinery.ExtensionFileLoader(name, origin)
spec = importlib.util.spec_from_file_location(name, origin, loader=loader)
internals = importlib.util.module_from_spec(spec)
spec.loader.exec_module(internals)

import pandas as pd  # noqa: E402

index = pd.RangeIndex(300)


def answers() -> str:
    return "".join("1" if internals.guard_may_stand_in(p, index) else "0" for p in range(5))


steps = [("fresh", answers(), "vectorbt" in sys.modules or "pandas_ta" in sys.modules)]
if CASE == "rust_findable":
    place = tempfile.mkdtemp()
    (Path(place) / "vectorbt_rust").mkdir()
    (Path(place) / "vectorbt_rust" / "__init__.py").write_text("__version__ = '1.0.0'\n")
    sys.path.insert(0, place)
    steps.append(("rust_findable", answers(), False))
import vectorbt  # noqa: E402,F401
import pandas_ta  # noqa: E402,F401

steps.append(("imported", answers(), False))
if CASE == "patched_after_import":
    import vectorbt.indicators.nb as nb
    nb.rsi_apply_nb = lambda *a: None
    steps.append(("patched", answers(), False))
for step in steps:
    print(*step)
