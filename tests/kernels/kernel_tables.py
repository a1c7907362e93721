"""Generated price tables for the differential tests: seeded, so every case is
reproducible from its kind, seed and length."""

from __future__ import annotations

import numpy as np

QUIET_NAN = 0x7FF8000000000000


def nan_with_bits(bits: int) -> float:
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


def _random_nans(rng: np.random.Generator, size: int, signalling: bool) -> np.ndarray:
    sign = rng.integers(0, 2, size).astype(np.uint64) << np.uint64(63)
    payload = rng.integers(1, 1 << 50, size).astype(np.uint64)
    quiet = np.uint64(0x7FF8000000000000)
    bits = sign | quiet | payload
    if signalling:
        snan = rng.random(size) < 0.5
        bits[snan] = (sign | np.uint64(0x7FF0000000000000) | payload)[snan]
    return bits.view(np.float64)


def base_bars(rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    up = rng.random(n)
    return close + spread * up, close - spread * (1.0 - up), close


def _rows(rng, n, fraction):
    return rng.random(n) < fraction


def _gaps(rng, cols):
    n = len(cols[0])
    for col in cols:
        col[_rows(rng, n, 0.15)] = np.nan
    whole = _rows(rng, n, 0.08)
    for col in cols:
        col[whole] = np.nan
    if n > 4 and rng.random() < 0.5:
        start = int(rng.integers(0, n - 2))
        stop = min(n, start + int(rng.integers(1, 20)))
        for col in cols:
            col[start:stop] = np.nan


def _flat(rng, cols):
    h, l, c = cols
    n = len(c)
    rows = _rows(rng, n, 0.2)
    h[rows] = l[rows]
    both = rows & _rows(rng, n, 0.5)
    c[both] = h[both]
    if n > 4:
        start = int(rng.integers(0, n - 2))
        stop = min(n, start + int(rng.integers(2, 40)))
        h[start:stop] = l[start:stop] = c[start:stop] = c[start]


def _inverted(rng, cols):
    h, l, _ = cols
    rows = _rows(rng, len(h), 0.3)
    h[rows], l[rows] = l[rows].copy(), h[rows].copy()


def _integers(rng, cols):
    for col in cols:
        col[:] = np.round(col)


def _scale(rng, cols):
    factor = 10.0 ** float(rng.uniform(-300, 300))
    for col in cols:
        col *= factor


def _row_scale(rng, cols):
    n = len(cols[0])
    factor = 10.0 ** rng.uniform(-300, 300, n)
    for col in cols:
        col *= factor


def _subnormal(rng, cols):
    factor = 10.0 ** float(rng.uniform(-322, -308))
    for col in cols:
        col *= factor


def _huge(rng, cols):
    factor = 10.0 ** float(rng.uniform(305, 306.3))
    for col in cols:
        col *= factor / 100.0


def _inf(rng, cols):
    n = len(cols[0])
    for col in cols:
        rows = _rows(rng, n, 0.1)
        col[rows] = np.where(rng.random(rows.sum()) < 0.5, np.inf, -np.inf)


def _nan_bits(rng, cols):
    n = len(cols[0])
    for col in cols:
        rows = _rows(rng, n, 0.15)
        col[rows] = _random_nans(rng, int(rows.sum()), signalling=False)


def _signalling(rng, cols):
    n = len(cols[0])
    for col in cols:
        rows = _rows(rng, n, 0.1)
        col[rows] = _random_nans(rng, int(rows.sum()), signalling=True)


def _zeros(rng, cols):
    n = len(cols[0])
    for col in cols:
        rows = _rows(rng, n, 0.2)
        col[rows] = np.where(rng.random(rows.sum()) < 0.5, 0.0, -0.0)


def _constant(rng, cols):
    value = float(rng.choice([0.0, -0.0, 1.0, 123.456, 1e-300, 1e300]))
    for col in cols:
        col[:] = value


def _mostly_missing(rng, cols):
    n = len(cols[0])
    keep = _rows(rng, n, 0.05)
    for col in cols:
        col[~keep] = np.nan


MODIFIERS = {
    "gaps": _gaps,
    "flat": _flat,
    "inverted": _inverted,
    "integers": _integers,
    "scale": _scale,
    "row-scale": _row_scale,
    "subnormal": _subnormal,
    "huge": _huge,
    "inf": _inf,
    "nan-bits": _nan_bits,
    "signalling": _signalling,
    "zeros": _zeros,
    "constant": _constant,
    "mostly-missing": _mostly_missing,
}

# Kinds of table: the modifiers applied, in order, to a random walk's bars.
KINDS = {
    "plain": (),
    "gaps": ("gaps",),
    "flat": ("flat",),
    "flat-gaps": ("flat", "gaps"),
    "inverted": ("inverted", "gaps"),
    "integers": ("integers", "flat"),
    "scaled": ("scale", "flat", "gaps"),
    "row-scaled": ("row-scale", "gaps"),
    "subnormal": ("subnormal", "flat"),
    "huge": ("huge", "gaps"),
    "inf": ("inf", "gaps"),
    "nan-bits": ("nan-bits", "flat"),
    "signalling": ("signalling",),
    "zeros": ("zeros", "flat"),
    "constant": ("constant",),
    "mostly-missing": ("mostly-missing",),
    "chaos": (),
}

# Kinds made only of what real bars can hold: prices of any magnitude a market
# quotes, missing rows, rows with High == Low, flat runs, High below Low.
ORDINARY = {"plain", "gaps", "flat", "flat-gaps", "inverted", "integers", "scaled", "constant"}


def table(kind: str, seed: int, n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng([seed, n, sum(map(ord, kind))])
    cols = list(base_bars(rng, n))
    names = KINDS[kind]
    if kind == "chaos":
        pool = sorted(MODIFIERS)
        names = tuple(rng.choice(pool, size=int(rng.integers(1, 5)), replace=False))
    with np.errstate(all="ignore"):
        for name in names:
            MODIFIERS[name](rng, cols)
    return tuple(np.ascontiguousarray(c, dtype=np.float64) for c in cols)  # type: ignore[return-value]


def pick_length(rng: np.random.Generator, edges: tuple[int, ...]) -> int:
    """A row count: half the time at a window's edge (or the first few rows),
    otherwise anywhere up to 300, now and then longer."""
    near = sorted({max(0, w + d) for w in edges for d in (-2, -1, 0, 1, 2)} | {0, 1, 2, 3})
    pick = rng.random()
    if pick < 0.5:
        return int(rng.choice(near))
    if pick < 0.97:
        return int(rng.integers(0, 301))
    return int(rng.integers(301, 1200))
