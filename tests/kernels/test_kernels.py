"""The native indicator kernels against the library calls they replace.

Wherever a kernel's domain predicate holds, the library must neither warn nor
raise and the kernel's columns must equal the library's to the bit, NaN bit
patterns included. Where it does not hold, the module calls the library, so
only the predicate's claim is checked there."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from tests.kernels.indicators import (ATR, INDICATORS, MACD, MODULE_CALLS, RSI, SUPERTREND, SUPERTREND_TALIB,
                        first_difference, talib)
from tests.kernels.kernel_tables import KINDS, ORDINARY, base_bars, nan_with_bits, pick_length, table
from tavrin_strength.computing.native import internals as K


@pytest.fixture(scope="module", autouse=True)
def _libraries_warm():
    """vectorbt compiles its numba kernels on first use and warns while it does
    (NumbaPendingDeprecationWarning on a cold cache); that warning is about the
    compiler, not the values, so it is paid here once, before any observation."""
    h, l, c = base_bars(np.random.default_rng(0), 60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for indicator in INDICATORS:
            indicator.library(h, l, c, *indicator.defaults)


def _load(dataset):
    if dataset == "goog":
        from backtesting.test import GOOG

        return GOOG
    import arch.data.nasdaq
    import arch.data.sp500

    return {"sp500": arch.data.sp500, "nasdaq": arch.data.nasdaq}[dataset].load()


@pytest.fixture(scope="module")
def real_bars():
    """Dataset name -> its (high, low, close) as float64 arrays."""
    return {
        name: tuple(_load(name)[k].to_numpy(dtype=np.float64, copy=True) for k in ("High", "Low", "Close"))
        for name in ("sp500", "nasdaq", "goog")
    }


def check(indicator, h, l, c, params):
    """(in domain, library outcome, problem or None)."""
    in_domain = indicator.in_domain(h, l, c, *params)
    outcome = indicator.outcome(h, l, c, params)
    problem = None
    if in_domain:
        if outcome.error is not None:
            problem = f"in domain, but the library raised {outcome.error!r}"
        elif outcome.columns is None:
            problem = "in domain, but the library returned None"
        elif outcome.warnings:
            problem = f"in domain, but the library warned: {outcome.warnings}"
        else:
            problem = first_difference(indicator.native(h, l, c, *params), outcome.columns)
    return in_domain, outcome, problem


def call_id(call) -> str:
    indicator, params = call
    return f"{indicator.name}{params}".replace(" ", "")


# --- real daily bars -----------------------------------------------------------


def _as_is(h, l, c):
    return h, l, c


def _with_gaps(h, l, c):
    """Missing rows and missing single prices, as a feed with holidays and
    dropped ticks has them."""
    h, l, c = h.copy(), l.copy(), c.copy()
    for col in (h, l, c):
        col[::37] = np.nan
    h[5::53] = np.nan
    l[7::61] = np.nan
    c[11::71] = np.nan
    return h, l, c


def _with_flat_rows(h, l, c):
    """Rows with High == Low (a halted or one-trade day), some also at Close,
    and one flat run of a week."""
    h, l, c = h.copy(), l.copy(), c.copy()
    h[::11] = l[::11]
    c[::22] = l[::22]
    h[100:105] = l[100:105] = c[100:105] = c[100]
    return h, l, c


VARIANTS = {"as-is": _as_is, "gaps": _with_gaps, "flat-rows": _with_flat_rows}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("call", MODULE_CALLS, ids=call_id)
@pytest.mark.parametrize("dataset", ["sp500", "nasdaq", "goog"])
def test_real_bars_are_in_domain_and_identical(real_bars, dataset, call, variant):
    indicator, params = call
    h, l, c = VARIANTS[variant](*real_bars[dataset])
    in_domain, outcome, problem = check(indicator, h, l, c, params)
    assert problem is None, problem
    if indicator is SUPERTREND_TALIB and variant == "gaps":
        # TA-Lib carries a missing price into every later ATR value: a gap in
        # the first window leaves no ATR at all, and the library fails on it.
        assert not in_domain and isinstance(outcome.error, TypeError), outcome
        return
    assert in_domain, f"ordinary bars outside the domain ({outcome.warnings}, {outcome.error!r})"


# --- generated tables ------------------------------------------------------------

TABLES_PER_KIND = 150

# Kinds on which a predicate may say no while the library is clean: NaNs of
# differing bits meet in High + Low there, which the Supertrend predicate
# rejects because numpy's add keeps either operand's NaN.
CONSERVATIVE = {"supertrend": {"nan-bits", "signalling", "chaos"},
                "supertrend_talib": {"nan-bits", "signalling", "chaos"}}


def generated(indicator, kind, count):
    rng = np.random.default_rng([INDICATORS.index(indicator), sum(map(ord, kind))])
    for seed in range(count):
        params = indicator.sample(rng)
        n = pick_length(rng, indicator.edges(params))
        yield seed, n, params, table(kind, seed, n)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("indicator", INDICATORS, ids=lambda i: i.name)
def test_generated_tables(indicator, kind):
    failures = []
    inside = 0
    exact = kind not in CONSERVATIVE.get(indicator.name, set())
    for seed, n, params, (h, l, c) in generated(indicator, kind, TABLES_PER_KIND):
        in_domain, outcome, problem = check(indicator, h, l, c, params)
        inside += in_domain
        where = f"table({kind!r}, {seed}, {n}) params {params}"
        if problem is not None:
            failures.append(f"{where}: {problem}")
        elif exact and not in_domain and outcome.clean:
            failures.append(f"{where}: outside the domain, yet the library is clean")
    assert not failures, "\n".join(failures[:10])
    if kind in ORDINARY:
        # Ordinary tables leave the domain only where the library fails or
        # returns nothing: too few rows, or no true range at all.
        assert inside > 0


LONG_CASES = [
    (ATR, (14,)),
    (RSI, (14,)),
    (MACD, (12, 26, 9)),
    (SUPERTREND, (14, 1.0)),
    (SUPERTREND, (10, 3.0)),
    (SUPERTREND, (300, 2.5)),
    (SUPERTREND, (129, 1.0)),
] + ([(SUPERTREND_TALIB, (14, 1.0)), (SUPERTREND_TALIB, (10, 3.0)), (SUPERTREND_TALIB, (300, 2.5))]
     if SUPERTREND_TALIB in INDICATORS else [])


@pytest.mark.parametrize("kind", ["plain", "flat-gaps", "scaled", "inf"])
@pytest.mark.parametrize("call", LONG_CASES, ids=call_id)
def test_long_tables(call, kind):
    indicator, params = call
    h, l, c = table(kind, 7, 5000)
    in_domain, outcome, problem = check(indicator, h, l, c, params)
    assert problem is None, problem
    assert in_domain or not outcome.clean


# --- what each exclusion guards against -------------------------------------------


def _bars(n=60, seed=3):
    return [col.copy() for col in base_bars(np.random.default_rng(seed), n)]


def _set(col_values):
    """Bars with the given {(column, row): value} written in."""

    def build():
        cols = _bars()
        for (k, row), value in col_values.items():
            cols[k][row] = value
        return cols

    return build


def _all(k, value, other=None):
    def build():
        cols = _bars()
        cols[k][:] = value
        if other is not None:
            cols[other[0]][:] = other[1]
        return cols

    return build


def _wide(h_value, l_value):
    def build():
        h, l, c = _bars()
        h[:] = h_value
        l[:] = l_value
        c[:] = 0.0
        return [h, l, c]

    return build


def raises(kind):
    return lambda o: isinstance(o.error, kind)


def warns(text):
    return lambda o: any(text in w for w in o.warnings)


def returns_none(o):
    return o.error is None and o.columns is None


SNAN = nan_with_bits(0x7FF4000000000001)

EXCLUSIONS = {
    # pandas_ta swaps the length for 7: the frame has SUPERT_7_1.0, not SUPERT_0_1.0.
    "supertrend-length-0": (SUPERTREND, _bars, (0, 1.0), raises(KeyError)),
    # ... and a multiplier that is not above zero for 3.0.
    "supertrend-multiplier-0": (SUPERTREND, _bars, (14, 0.0), raises(KeyError)),
    "supertrend-multiplier-nan": (SUPERTREND, _bars, (14, float("nan")), raises(KeyError)),
    "supertrend-too-few-rows": (SUPERTREND, lambda: [c[:14] for c in _bars()], (14, 1.0), returns_none),
    "supertrend-high-plus-low-overflows": (
        SUPERTREND, _set({(0, 30): 1.7e308, (1, 30): 1.7e308}), (14, 1.0),
        warns("overflow encountered in add")),
    "supertrend-inf-meets-minus-inf": (
        SUPERTREND, _set({(0, 30): np.inf, (1, 30): -np.inf}), (14, 1.0),
        warns("invalid value encountered in add")),
    "supertrend-signalling-nan-in-high": (
        SUPERTREND, _set({(0, 30): SNAN}), (14, 1.0), warns("invalid value encountered in add")),
    "supertrend-signalling-nan-in-low": (
        SUPERTREND, _set({(1, 30): SNAN}), (14, 1.0), warns("invalid value encountered in add")),
    "supertrend-first-window-sum-overflows": (
        SUPERTREND, _wide(8e307, -8e307), (14, 1.0), warns("overflow encountered in reduce")),
    "supertrend-no-true-range": (SUPERTREND, _all(0, np.nan, (1, np.nan)), (14, 1.0), raises(TypeError)),
    # Every true range infinite: the ewm drops them all and atr returns None.
    "supertrend-no-finite-true-range": (SUPERTREND, _all(0, np.inf), (14, 1.0), raises(TypeError)),
    "atr-window-minus-1": (ATR, _bars, (-1,), raises(ZeroDivisionError)),
    "rsi-window-0": (RSI, _bars, (0,), raises(ZeroDivisionError)),
    "macd-fast-0": (MACD, _bars, (0, 26, 9), raises(ZeroDivisionError)),
    "macd-signal-0": (MACD, _bars, (12, 26, 0), raises(ZeroDivisionError)),
}


@pytest.mark.parametrize("case", EXCLUSIONS)
def test_each_exclusion_marks_a_library_failure(case):
    indicator, build, params, symptom = EXCLUSIONS[case]
    h, l, c = (np.ascontiguousarray(col) for col in build())
    assert not indicator.in_domain(h, l, c, *params)
    outcome = indicator.outcome(h, l, c, params)
    assert symptom(outcome), (outcome.warnings, outcome.error)


def test_nan_meeting_nan_in_high_plus_low_keeps_either_operand():
    """Why the Supertrend predicate wants equal bits where High and Low are both
    NaN: numpy's add returns the first operand's NaN on short arrays and the
    second's on longer ones, so no fixed order reproduces the line."""
    a, b = 0x7FF8000000000123, 0xFFF8000000000456
    seen = set()
    for n in (5, 40):
        h, l, c = _bars(n)
        h[-1], l[-1] = nan_with_bits(a), nan_with_bits(b)
        assert not SUPERTREND.in_domain(h, l, c, 1, 1.0)
        outcome = SUPERTREND.outcome(h, l, c, (1, 1.0))
        assert outcome.clean
        seen.add(int(outcome.columns[0].view(np.uint64)[-1]))
    assert seen == {a, b}


@pytest.mark.parametrize(
    "params",
    [(0, 1.0), (-3, 1.0), (14, 0.0), (14, -1.0), (14, float("nan")), (14, float("inf"))],
    ids=str,
)
def test_supertrend_parameters_outside_the_domain(params):
    h, l, c = _bars()
    assert not K.supertrend_in_domain(h, l, c, *params)


@pytest.mark.parametrize("window", [1, 2, 14, 10**6, 2**62])
def test_vectorbt_windows_in_domain(window):
    h, l, c = _bars()
    assert K.atr_in_domain(h, l, c, window)
    assert K.rsi_in_domain(c, window)
    assert K.macd_in_domain(c, window, window, window)


# --- the test-facing module ----------------------------------------------------------

CALLS = {
    "atr": lambda h, l, c: K.atr(h, l, c, 14),
    "atr_in_domain": lambda h, l, c: K.atr_in_domain(h, l, c, 14),
    "rsi": lambda h, l, c: K.rsi(c, 14),
    "rsi_in_domain": lambda h, l, c: K.rsi_in_domain(c, 14),
    "macd": lambda h, l, c: K.macd(c, 12, 26, 9),
    "macd_in_domain": lambda h, l, c: K.macd_in_domain(c, 12, 26, 9),
    "supertrend": lambda h, l, c: K.supertrend(h, l, c, 14, 1.0),
    "supertrend_in_domain": lambda h, l, c: K.supertrend_in_domain(h, l, c, 14, 1.0),
}

BAD_INPUTS = {
    "list": (lambda a: a.tolist(), TypeError),
    "float32": (lambda a: a.astype(np.float32), TypeError),
    "int64": (lambda a: a.astype(np.int64), TypeError),
    "big-endian": (lambda a: a.astype(">f8"), TypeError),
    "2-d": (lambda a: a.reshape(1, -1), ValueError),
    "strided": (lambda a: np.repeat(a, 2)[::2], ValueError),
    "shorter": (lambda a: a[:-1], ValueError),
}


@pytest.mark.parametrize(
    "name, bad",
    [
        (name, bad)
        for name in CALLS
        for bad in BAD_INPUTS
        # One input has no other to disagree with in length.
        if not (bad == "shorter" and name.startswith(("rsi", "macd")))
    ],
)
def test_inputs_are_checked(name, bad):
    h, l, c = _bars()
    change, error = BAD_INPUTS[bad]
    with pytest.raises(error):
        CALLS[name](h, l, change(c))


@pytest.mark.parametrize("name", [n for n in CALLS if not n.endswith("_in_domain")])
@pytest.mark.parametrize("n", [0, 1, 60])
def test_outputs_are_new_float64_arrays_and_inputs_untouched(name, n):
    h, l, c = (col[:n].copy() for col in _bars())
    before = [col.copy() for col in (h, l, c)]
    result = CALLS[name](h, l, c)
    columns = result if isinstance(result, tuple) else (result,)
    assert len(columns) == (2 if name == "macd" else 1)
    for col in columns:
        assert isinstance(col, np.ndarray) and col.dtype == np.float64 and col.shape == (n,)
        assert col.flags.c_contiguous and col.flags.owndata and col.flags.writeable
        assert not any(np.shares_memory(col, x) for x in (h, l, c))
    for got, want in zip((h, l, c), before):
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64))


def test_arguments_are_parsed():
    h, l, c = _bars()
    with pytest.raises(TypeError):
        K.atr(h, l, c, 14.0)
    with pytest.raises(TypeError):
        K.macd(c, 12, 26)
    with pytest.raises(OverflowError):
        K.rsi(c, 2**63)
    assert K.supertrend_in_domain(h, l, c, 14, 1) is True
    by_int, by_float = K.supertrend(h, l, c, 14, 1), K.supertrend(h, l, c, 14, 1.0)
    assert np.array_equal(by_int.view(np.uint64), by_float.view(np.uint64))


# --- TA-Lib's ATR, which the TA-Lib path's probe holds the installed TA-Lib to -----

def _quiet(*cols) -> bool:
    """No NaN but the positive quiet one and no infinity: the kernel takes
    TA-Lib's operations in its order, but where NaN of other bits meet, or
    inf - inf makes one, which operand the library keeps is not modelled."""
    return all(np.isfinite(col[~np.isnan(col)]).all() and
               (col[np.isnan(col)].view(np.uint64) == 0x7FF8000000000000).all() for col in cols)


@pytest.mark.skipif(talib is None, reason="TA-Lib is not installed")
@pytest.mark.parametrize("unstable", [0, 5])
@pytest.mark.parametrize("kind", KINDS)
def test_the_talib_atr_kernel_reproduces_talib(kind, unstable):
    rng = np.random.default_rng([sum(map(ord, kind)), unstable])
    saved = talib.get_unstable_period("ATR")
    talib.set_unstable_period("ATR", unstable)
    failures = []
    try:
        for seed in range(60):
            length = int(rng.choice([14, 10, 1, 2, 3, 7, 30, int(rng.integers(1, 301))]))
            n = pick_length(rng, (length + 1, length + unstable + 1))
            h, l, c = table(kind, seed, n)
            want = talib.ATR(h, l, c, length)
            got = K.talib_atr(h, l, c, length, unstable)
            same = (np.array_equal(got.view(np.uint64), want.view(np.uint64)) if _quiet(h, l, c)
                    else np.array_equal(got, want, equal_nan=True))
            if not same:
                failures.append(f"table({kind!r}, {seed}, {n}) length {length}: "
                                f"{first_difference((got,), (want,))}")
    finally:
        talib.set_unstable_period("ATR", saved)
    assert not failures, "\n".join(failures[:10])


def test_the_talib_atr_kernel_outside_talibs_bounds_gives_nan():
    h, l, c = _bars()
    for length, unstable in [(0, 0), (100_001, 0), (14, -1)]:
        assert np.isnan(K.talib_atr(h, l, c, length, unstable)).all()
    assert K.talib_atr(h[:0], l[:0], c[:0], 14).shape == (0,)
