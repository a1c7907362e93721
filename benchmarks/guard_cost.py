"""What the guard of the native paths costs per call, at 300 rows.

Two figures: every question of one call asked on its own (the answers of
libraries::answers(), through tavrin_strength._internals.guard_answers), and
a whole 300-row call with a watched holder changed before each one, so that
the guard compares its whole table again (the worst case after a patch).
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

    from tavrin_strength._native import internals

    internals.guard_answers()
    steady = _per_call(internals.guard_answers)

    flips = iter(range(10**9))

    def after_change():
        vectorbt.settings.config["_guard_bench"] = next(flips)  # a watched dictionary changes
        internals.guard_answers()

    changed = _per_call(after_change, repeat=2000)
    vectorbt.settings.config.pop("_guard_bench", None)
    return {"steady": steady * 1e6, "after_change": changed * 1e6}


def table(figures: dict[str, float]) -> list[str]:
    return [
        f"| guard, every question of one {ROWS}-row call | us |",
        "|---|---|",
        f"| steady state (no holder changed) | {figures['steady']:.2f} |",
        f"| after a watched holder changed (whole table compared again) | {figures['after_change']:.2f} |",
    ]


if __name__ == "__main__":
    print("\n".join(table(measure())))
