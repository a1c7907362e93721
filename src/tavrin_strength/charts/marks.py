"""Which crossing and regime marks the chart shows: those that stay
readable at its width, each one that held."""

from __future__ import annotations

import math
from typing import Any

# Markers closer than this (in points at the chart's width) are thinned;
# a crossing triangle is about 5 points wide, a regime line under one.
_MARKER_ROOM = 10.0
_REGIME_ROOM = 4.0


def thin_regimes(up: Any, down: Any, min_gap: int) -> tuple[Any, Any]:
    """The changes of regime that last: of two opposite crossings fewer than
    ``min_gap`` rows apart both go (the line went across and straight back),
    of two in the same direction the later one goes. What is left is at least
    ``min_gap`` rows apart and, where the input alternates, still alternates."""
    import numpy as np

    events = sorted([(int(p), 1) for p in up] + [(int(p), -1) for p in down])
    kept: list[tuple[int, int]] = []
    for position, direction in events:
        if kept and position - kept[-1][0] < min_gap:
            if kept[-1][1] != direction:
                kept.pop()
            continue
        kept.append((position, direction))
    return (
        np.array([p for p, d in kept if d > 0], dtype=np.intp),
        np.array([p for p, d in kept if d < 0], dtype=np.intp),
    )


def thin_crossings(up: Any, down: Any, min_gap: int, end: int) -> tuple[Any, Any]:
    """Crossings at least ``min_gap`` rows apart, the ones that held longest
    first: each is ranked by the rows until the next crossing (or ``end``),
    and kept when no better-ranked kept one is closer than ``min_gap``. Of two
    neighbours left in the same direction (the crossing back between them did
    not fit) the one that held less goes too, so that up and down alternate
    as the lines do."""
    import bisect

    import numpy as np

    events = sorted([(int(p), 1) for p in up] + [(int(p), -1) for p in down])
    positions = [p for p, _ in events]
    held = dict(zip(positions, np.diff(positions + [end]).tolist(), strict=True))
    direction = dict(events)
    kept: list[int] = []  # sorted positions
    for position in sorted(positions, key=lambda p: (-held[p], p)):
        at = bisect.bisect_left(kept, position)
        if (at > 0 and position - kept[at - 1] < min_gap) or (at < len(kept) and kept[at] - position < min_gap):
            continue
        kept.insert(at, position)
    alternating: list[int] = []
    for position in kept:
        if alternating and direction[alternating[-1]] == direction[position]:
            if held[position] <= held[alternating[-1]]:
                continue
            alternating.pop()
        alternating.append(position)
    return (
        np.array([p for p in alternating if direction[p] > 0], dtype=np.intp),
        np.array([p for p in alternating if direction[p] < 0], dtype=np.intp),
    )


def _min_gap(bars: int, width_points: float, room: float) -> int:
    return max(1, math.ceil(bars * room / max(width_points, 1.0)))


def readable(up: Any, down: Any, regimes: Any, signal: Any, width_points: float) -> tuple[Any, Any, Any]:
    """Crossings (``up``, ``down``) and regime changes (``regimes``, read
    by the side of ``signal`` they go to) that stay readable at this width
    of a chart of ``len(signal)`` bars."""
    import numpy as np

    bars = len(signal)
    up, down = thin_crossings(up, down, _min_gap(bars, width_points, _MARKER_ROOM), bars)
    signal_up = regimes[signal[regimes] > 0]
    signal_down = regimes[~(signal[regimes] > 0)]
    r_up, r_down = thin_regimes(signal_up, signal_down, _min_gap(bars, width_points, _REGIME_ROOM))
    return up, down, np.sort(np.concatenate([r_up, r_down]))
