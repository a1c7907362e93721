"""The last values labelled at the chart's right edge: their text, and
their places, pushed apart where they would collide."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


def format_value(value: float) -> str:
    return f"{value:,.2f}" if abs(value) >= 1 else f"{value:.3g}"


def last_value(values: Any) -> float | None:
    import numpy as np

    finite = np.flatnonzero(np.isfinite(values))
    return float(values[finite[-1]]) if len(finite) else None


def spread(centres: Sequence[float], heights: Sequence[float], low: float, high: float) -> list[float]:
    """Positions as near to ``centres`` as they can be with no two boxes of
    these heights overlapping, kept within [low, high] where there is room:
    boxes that would overlap are merged into a block centred on their mean."""
    order = sorted(range(len(centres)), key=lambda i: centres[i])
    blocks: list[list[int]] = []  # each: indices, placed touching one another

    def extent(block: list[int]) -> tuple[float, float]:
        total = sum(heights[i] for i in block)
        middle = sum(centres[i] for i in block) / len(block)
        bottom = min(max(middle - total / 2, low), max(high - total, low))
        return bottom, bottom + total

    for i in order:
        blocks.append([i])
        while len(blocks) > 1 and extent(blocks[-2])[1] > extent(blocks[-1])[0]:
            last = blocks.pop()
            blocks[-1].extend(last)
    placed = [0.0] * len(centres)
    for block in blocks:
        bottom = extent(block)[0]
        for i in block:
            placed[i] = bottom + heights[i] / 2
            bottom += heights[i]
    return placed
