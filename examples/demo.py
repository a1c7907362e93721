"""Shows the native function's signature and one of its errors."""

import inspect

import pandas as pd

from tavrin_strength._tavrin_formula import _compute_strength

print("_compute_strength" + str(inspect.signature(_compute_strength)))
try:
    _compute_strength(pd.DataFrame({"Close": [1.0, 2.0]}))
except ValueError as error:
    print("ValueError:", error)
