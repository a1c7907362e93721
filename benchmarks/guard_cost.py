"""What the guard of the native paths costs per call, at 300 rows.

Every question one call asks (libraries::answers(), through
tavrin_strength._internals.guard_answers), timed three ways: asked again and
again (warm caches); asked right after a whole 300-row call, as a call meets
it (the call has pushed the guard's data out of the caches); and with a
watched holder changed before each, so that the guard compares its whole
table again (what the first call after a patch or a settings change pays).
"""

from __future__ import annotations

import statistics
import time

ROWS = 300


def _per_call(fn, repeat: int = 20000, rounds: int = 7) -> float:
    samples = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        samples.append((time.perf_counter() - t0) / repeat)
    return statistics.median(samples)


def measure() -> dict[str, float]:
    import vectorbt

    from tavrin_strength.computing.native import internals

    internals.guard_answers()
    steady = _per_call(internals.guard_answers)

    flips = iter(range(10**9))

    def after_change():
        vectorbt.settings.config["_guard_bench"] = next(flips)  # a watched dictionary changes
        internals.guard_answers()

    changed = _per_call(after_change, repeat=2000)
    vectorbt.settings.config.pop("_guard_bench", None)

    import numpy as np
    import pandas as pd

    import tavrin_strength._tavrin_formula as native

    rng = np.random.default_rng(3)
    close = 100 + rng.standard_normal(ROWS).cumsum()
    df = pd.DataFrame({"Date": pd.date_range("2001-01-01", periods=ROWS), "Open": close,
                       "High": close + 1.0, "Low": close - 1.0, "Close": close})
    native._compute_strength(df)
    cold = []
    for _ in range(300):
        native._compute_strength(df)
        t0 = time.perf_counter()
        internals.guard_answers()
        cold.append(time.perf_counter() - t0)
    return {"steady": steady * 1e6, "after_call": statistics.median(cold) * 1e6,
            "after_change": changed * 1e6}


def table(figures: dict[str, float]) -> list[str]:
    return [
        f"| guard, every question of one {ROWS}-row call | us |",
        "|---|---|",
        f"| asked again and again (warm caches) | {figures['steady']:.2f} |",
        f"| right after a whole {ROWS}-row call (as a call meets it) | {figures['after_call']:.2f} |",
        f"| after a watched holder changed (whole table compared again) | {figures['after_change']:.2f} |",
    ]


if __name__ == "__main__":
    print("\n".join(table(measure())))
