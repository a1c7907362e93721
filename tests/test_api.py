"""The public Python API: compute_strength, compute_many, plot_strength, typing."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pandas as pd
import pytest
from conftest import make_bars

import tavrin_strength
from tavrin_strength import SymbolError, compute_many, compute_strength, plot_strength
from tavrin_strength._tavrin_formula import _compute_strength

HERE = pathlib.Path(__file__).resolve().parent
SYMBOLS = ("AAA", "BBB", "CCC")
WINDOW = 20


def symbol_bars(n: int = 260) -> dict[str, pd.DataFrame]:
    return {symbol: make_bars(n + 10 * i, seed=i) for i, symbol in enumerate(SYMBOLS)}


def long_frame(frames: dict[str, pd.DataFrame]) -> pd.DataFrame:
    """All symbols in one frame, rows interleaved by date, unique index."""
    parts = [frame.assign(Symbol=symbol) for symbol, frame in frames.items()]
    long = pd.concat(parts, ignore_index=True)
    return long.sort_values(["Date", "Symbol"], kind="stable").set_axis(pd.RangeIndex(1000, 1000 + len(long)))


def test_import_stays_light():
    # pandas comes in to register the DataFrame.tavrin accessor; the native
    # module and what it pulls in, the chart and the progress bar wait.
    heavy = ["matplotlib", "numba", "pandas_ta", "tavrin_strength._tavrin_formula", "tqdm", "vectorbt"]
    code = f"import sys, tavrin_strength; print(sorted(set({heavy!r}) & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_package_adds_no_names_to_native_module():
    code = """
import tavrin_strength._tavrin_formula as native
from conftest import make_bars
native._compute_strength(make_bars(50))
before = set(dir(native))
import tavrin_strength, tavrin_strength.dask, tavrin_strength._cli
tavrin_strength.compute_strength(make_bars(50))
tavrin_strength.compute_many({"A": make_bars(50)}, workers=1, progress=False)
print(sorted(set(dir(native)) ^ before))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=HERE)
    assert out.stdout.strip() == "[]"


def test_compute_strength_delegates_to_native():
    bars = make_bars(300, index=pd.RangeIndex(5, 305))
    pd.testing.assert_frame_equal(compute_strength(bars, WINDOW), _compute_strength(bars, WINDOW), check_exact=True)
    pd.testing.assert_frame_equal(compute_strength(bars), _compute_strength(bars), check_exact=True)


@pytest.mark.parametrize(
    ("make_input", "workers"),
    [
        pytest.param(lambda frames: frames, 1, id="mapping-in-process"),
        pytest.param(lambda frames: frames, 2, id="mapping-two-processes"),
        pytest.param(long_frame, 1, id="long-frame-in-process"),
        pytest.param(long_frame, 3, id="long-frame-three-processes"),
    ],
)
def test_compute_many_equals_one_call_per_symbol(make_input, workers):
    frames = symbol_bars()
    given = make_input(frames)
    got = compute_many(given, signal_window=WINDOW, workers=workers, progress=False)

    assert list(got) == list(SYMBOLS)
    for symbol in SYMBOLS:
        if isinstance(given, pd.DataFrame):
            bars = given[given["Symbol"] == symbol]
        else:
            bars = frames[symbol]
        pd.testing.assert_frame_equal(got[symbol], _compute_strength(bars, WINDOW), check_exact=True)


@pytest.mark.parametrize("workers", [1, 2], ids=["in-process", "two-processes"])
def test_compute_many_names_the_failing_symbol(workers):
    frames = symbol_bars()
    frames["BBB"] = frames["BBB"].drop(columns="High")
    with pytest.raises(SymbolError, match="'BBB'.*Missing column: High") as caught:
        compute_many(frames, signal_window=WINDOW, workers=workers, progress=False)
    assert caught.value.symbol == "BBB"
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__).startswith("Missing column: High (the table has Date, Open, Low, Close")


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"signal_window": 2.0}, TypeError, "expected int, got float"),
        ({"signal_window": True}, TypeError, "expected int, got bool"),
        ({"signal_window": -1}, ValueError, "at least 1, got -1"),
        ({"workers": 0}, ValueError, "at least 1"),
        ({"workers": "2"}, TypeError, "workers must be an int"),
        ({"frames": [make_bars(5)]}, TypeError, "mapping of symbol"),
        ({"frames": make_bars(5)}, ValueError, "Missing column: Symbol"),
        ({"frames": make_bars(5).assign(Symbol=["A", None, "A", "A", "A"])}, ValueError, "missing values"),
    ],
    ids=["float-window", "bool-window", "negative-window", "zero-workers", "str-workers", "list", "no-symbol-column",
         "missing-symbol"],
)
def test_compute_many_rejects_bad_arguments(kwargs, error, message):
    arguments = {"frames": symbol_bars(30), "progress": False, **kwargs}
    with pytest.raises(error, match=message):
        compute_many(**arguments)


def test_compute_many_custom_symbol_column():
    frames = symbol_bars()
    long = long_frame(frames).rename(columns={"Symbol": "Ticker"})
    got = compute_many(long, signal_window=WINDOW, workers=1, progress=False, symbol_column="Ticker")
    pd.testing.assert_frame_equal(
        got["CCC"], _compute_strength(long[long["Ticker"] == "CCC"], WINDOW), check_exact=True
    )


def test_plot_strength_new_figure_writes_png(tmp_path):
    result = compute_strength(make_bars(300), WINDOW)
    fig = plot_strength(result, title="Generated bars", signal_window=WINDOW)
    price_ax, strength_ax = fig.axes
    assert price_ax.get_shared_x_axes().joined(price_ax, strength_ax)
    assert [line.get_label() for line in strength_ax.get_lines()][:2] == [
        "Technical_Strength",
        f"Technical_Strength_Signal ({WINDOW}-row mean)",
    ]
    path = tmp_path / "chart.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 10_000


def test_plot_strength_on_given_axes():
    from matplotlib.figure import Figure

    result = compute_strength(make_bars(300), WINDOW)
    fig = Figure()
    single = fig.add_subplot(3, 1, 1)
    assert plot_strength(result, single) is single
    assert [line.get_label() for line in single.get_lines()][:1] == ["Technical_Strength"]

    pair = (fig.add_subplot(3, 1, 2), fig.add_subplot(3, 1, 3))
    assert plot_strength(result, pair) == pair
    assert pair[0].get_lines()[0].get_label() == "Close"

    with pytest.raises(TypeError, match="pair of Axes"):
        plot_strength(result, [single])


def test_plot_strength_needs_result_columns():
    with pytest.raises(ValueError, match="Missing column: Technical_Strength"):
        plot_strength(make_bars(10))


def test_mypy_strict_clean():
    # Checked against the installed package: the example only type-checks if
    # py.typed and the native module's stub made it into the wheel.
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "-m", "typing_example", "-p", "tavrin_strength"],
        capture_output=True,
        text=True,
        cwd=HERE,
    )
    assert run.returncode == 0, run.stdout + run.stderr
