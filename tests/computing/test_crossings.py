"""tavrin_strength.crossings: the four events as a plain sign test over the
present rows finds them, in time order, and the chart marks the same ones."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tavrin_strength
from tests.bars import make_bars
from tavrin_strength import compute_many, compute_strength, crossings
from tavrin_strength.charts.model import chart_data

EVENTS = ["strength above signal", "strength below signal", "signal above zero", "signal below zero"]


def reference(strength, signal, dates):
    """Row by row: remember the last present difference, emit on a change of side."""
    events = []
    last = [None, None]
    for row, (a, b) in enumerate(zip(strength, signal, strict=True)):
        for pair, difference in ((0, a - b), (1, b)):
            if np.isnan(difference):
                continue
            before = last[pair]
            if before is not None:
                if difference > 0 and before <= 0:
                    events.append((row, dates.iloc[row], EVENTS[2 * pair]))
                elif difference < 0 and before >= 0:
                    events.append((row, dates.iloc[row], EVENTS[2 * pair + 1]))
            last[pair] = difference
    # Time order; one bar's events in the order of EVENTS.
    return sorted(events, key=lambda e: (e[0], EVENTS.index(e[2])))


def generated(seed: int, n: int = 300) -> pd.DataFrame:
    """Lines that touch zero and each other, with gaps, as well as cross."""
    rng = np.random.default_rng(seed)
    strength = np.round(rng.normal(0.0, 1.0, n), 0)  # many exact ties and zeros
    signal = np.round(pd.Series(strength).rolling(3).mean().to_numpy(), 1)
    for values in (strength, signal):
        values[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "Date": pd.date_range("2021-01-01", periods=n, freq="D"),
        "Close": 100.0 + np.arange(n),
        "Technical_Strength": strength,
        "Technical_Strength_Signal": signal,
    }, index=pd.RangeIndex(5, 5 + n))


@pytest.mark.parametrize("seed", range(8))
def test_crossings_are_the_sign_test_over_the_present_rows(seed):
    result = generated(seed)
    got = crossings(result)
    want = reference(result["Technical_Strength"].to_numpy(), result["Technical_Strength_Signal"].to_numpy(),
                     result["Date"])
    assert list(got.columns) == ["Date", "Event"]
    assert list(zip(got.index - 5, got["Date"], got["Event"], strict=True)) == want
    assert got["Date"].dtype == result["Date"].dtype
    assert got["Date"].is_monotonic_increasing


def test_crossings_of_a_real_result_and_the_chart_are_the_same_events():
    result = compute_strength(make_bars(700, seed=4), 30)
    got = crossings(result)
    assert set(got["Event"]) == set(EVENTS)
    chart = chart_data(result, "all")
    by_event = {event: list(got.index[got["Event"] == event]) for event in EVENTS}
    assert by_event["strength above signal"] == list(chart.up)
    assert by_event["strength below signal"] == list(chart.down)
    assert sorted(by_event["signal above zero"] + by_event["signal below zero"]) == list(chart.regimes)
    # A date index gives the dates as well.
    on_index = crossings(result.set_index("Date"))
    assert list(on_index["Date"]) == list(got["Date"]) and list(on_index["Event"]) == list(got["Event"])


def test_the_blank_warm_up_gives_no_events_there():
    bars = make_bars(500, seed=5)
    got = crossings(compute_strength(bars, warmup="blank"))
    assert len(got) and got.index.min() > 199
    kept = crossings(compute_strength(bars))
    assert (kept.index < 199).any()
    pd.testing.assert_frame_equal(got, kept[kept.index > 199])


def test_a_long_result_is_one_series_per_symbol():
    bars = {"AAA": make_bars(300, seed=6), "BBB": make_bars(260, seed=7)}
    long = compute_many(bars, as_frame=True)
    got = crossings(long)
    assert list(got.columns) == [long.columns[0], "Date", "Event"]
    for symbol, own in bars.items():
        mine = got[got.iloc[:, 0] == symbol].drop(columns=got.columns[0])
        alone = crossings(compute_strength(own))
        assert list(mine["Event"]) == list(alone["Event"]) and list(mine["Date"]) == list(alone["Date"])


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (make_bars(30), ValueError, "Missing column: Technical_Strength: crossings reads a result"),
        ([1, 2], TypeError, "crossings takes a compute_strength result"),
    ],
    ids=["price-bars", "not-a-frame"],
)
def test_what_is_not_a_result_is_refused(value, error, message):
    with pytest.raises(error, match=message):
        crossings(value)


def test_an_empty_result_has_no_events():
    empty = generated(0).iloc[:0]
    got = crossings(empty)
    assert len(got) == 0 and list(got.columns) == ["Date", "Event"]
    assert "crossings" in tavrin_strength.__all__
