"""The public Python API: compute_strength, compute_many, plot_strength, typing."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars
from tests.children import run_child

import tavrin_strength
from tavrin_strength import SymbolError, TavrinWarning, compute_many, compute_strength, plot_strength
from tavrin_strength.universes import processes as _processes
from tavrin_strength.computing.crossings import positions as crossings
from tavrin_strength._tavrin_formula import _compute_strength

HERE = pathlib.Path(__file__).resolve().parents[1]  # tests/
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
    code = "import sys, tavrin_strength; print(sorted({'pandas', 'numpy', 'matplotlib', 'tqdm'} & set(sys.modules)))"
    out = run_child(["-c", code])
    assert out.returncode == 0, out.report()
    assert out.stdout.strip() == "[]"


def test_compute_many_and_the_charts_load_on_first_use():
    # Their rooms (the process pool, both chart backends) are imported when a
    # name is first asked for, and the name is then the room's own object.
    code = (
        "import sys, tavrin_strength as ts\n"
        "rooms = ('tavrin_strength.universes', 'tavrin_strength.charts.plot')\n"
        "print([room for room in rooms if room in sys.modules])\n"
        "from tavrin_strength import compute_many\n"
        "from tavrin_strength.universes import SymbolError, compute_many as own\n"
        "from tavrin_strength.charts import plot\n"
        "print(compute_many is own, ts.SymbolError is SymbolError,\n"
        "      [ts.chart_formats, ts.plot_strength, ts.save_chart] == [plot.chart_formats, plot.plot_strength, plot.save_chart],\n"
        "      set(ts.__all__) <= set(dir(ts)))\n"
        "try:\n"
        "    ts.compute_manyy\n"
        "except AttributeError as error:\n"
        "    print(error)\n"
    )
    out = run_child(["-c", code])
    assert out.returncode == 0, out.report()
    assert out.stdout.splitlines() == [
        "[]", "True True True True", "module 'tavrin_strength' has no attribute 'compute_manyy'"]


def test_installed_metadata_declares_what_the_package_imports():
    from importlib import metadata

    requires = {re.split(r"[ <>=!~;\[]", line, maxsplit=1)[0].lower() for line in metadata.requires("tavrin_strength")
                if "extra ==" not in line}
    assert {"numpy", "pandas", "vectorbt", "pandas-ta", "matplotlib", "tqdm"} <= requires
    distribution = metadata.distribution("tavrin_strength")
    assert distribution.metadata["License"] == "MIT"
    (license_file,) = [f for f in distribution.files if f.name == "LICENSE"]
    assert license_file.read_text().startswith("MIT License\n")


def test_package_adds_no_names_to_native_module():
    code = """
import tavrin_strength._tavrin_formula as native
from tests.bars import make_bars
native._compute_strength(make_bars(50))
before = set(dir(native))
import tavrin_strength, tavrin_strength.dask, tavrin_strength.command.cli
tavrin_strength.compute_strength(make_bars(50))
tavrin_strength.compute_many({"A": make_bars(50)}, workers=1, progress=False)
print(sorted(set(dir(native)) ^ before))
"""
    out = run_child(["-c", code])
    assert out.returncode == 0, out.report()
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


def with_bad_price(frames: dict[str, pd.DataFrame], symbol: str) -> dict[str, pd.DataFrame]:
    bad = frames[symbol].astype({"Close": object})
    bad.loc[bad.index[9], "Close"] = "-"
    return {**frames, symbol: bad}


@pytest.fixture(scope="module")
def pool():
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("forkserver")) as executor:
        yield executor


@pytest.mark.parametrize("where", ["in-process", "two-processes", "given-executor"])
def test_compute_many_collects_failures_per_symbol(where, pool):
    frames = with_bad_price(symbol_bars(), "BBB")
    frames["CCC"] = frames["CCC"].drop(columns=["High", "Low"])
    run = {"in-process": {"workers": 1}, "two-processes": {"workers": 2}, "given-executor": {"executor": pool}}[where]
    got, failures = compute_many(frames, signal_window=WINDOW, progress=False, errors="collect", **run)

    assert list(got) == ["AAA"]
    pd.testing.assert_frame_equal(got["AAA"], _compute_strength(frames["AAA"], WINDOW), check_exact=True)
    assert list(failures) == ["BBB", "CCC"]
    assert all(isinstance(error, SymbolError) and error.symbol == symbol for symbol, error in failures.items())
    assert str(failures["BBB"].__cause__) == "Close: '-' on row 9 is not a number"
    assert str(failures["CCC"].__cause__).startswith("Missing columns: High, Low (")


def test_compute_many_raises_for_a_bad_value_naming_the_symbol():
    with pytest.raises(SymbolError, match=r"^symbol 'BBB': ValueError: Close: '-' on row 9 is not a number$"):
        compute_many(with_bad_price(symbol_bars(), "BBB"), signal_window=WINDOW, workers=1, progress=False)


def test_compute_many_checks_columns_before_starting_a_pool(monkeypatch):
    def no_pool(workers):
        raise AssertionError("a pool was started")

    monkeypatch.setattr(_processes, "own_pool", no_pool)
    frames = symbol_bars()
    frames["CCC"] = frames["CCC"].rename(columns={"Low": "Lo"})
    with pytest.raises(SymbolError, match="'CCC'.*Missing column: Low"):
        compute_many(frames, signal_window=WINDOW, workers=2, progress=False)
    with pytest.raises(ValueError, match=r"^Missing column: Low \("):
        compute_many(long_frame(symbol_bars()).drop(columns="Low"), workers=2, progress=False)


def test_compute_many_sorts_each_symbol_of_a_long_frame():
    frames = symbol_bars()
    shuffled = long_frame(frames).sample(frac=1.0, random_state=3)
    got = compute_many(shuffled, signal_window=WINDOW, workers=1, progress=False)
    for symbol in SYMBOLS:
        rows = shuffled[shuffled["Symbol"] == symbol].sort_values("Date", kind="stable")
        pd.testing.assert_frame_equal(got[symbol], _compute_strength(rows, WINDOW), check_exact=True)


def test_compute_many_refuses_an_unsorted_mapping_unless_asked():
    frames = symbol_bars()
    frames["BBB"] = frames["BBB"].iloc[[1, 0, *range(2, len(frames["BBB"]))]]
    with pytest.raises(SymbolError, match="'BBB'.*Date must be ascending.*sort=True"):
        compute_many(frames, signal_window=WINDOW, workers=1, progress=False)
    got = compute_many(frames, signal_window=WINDOW, workers=1, progress=False, sort=True)
    pd.testing.assert_frame_equal(
        got["BBB"], _compute_strength(frames["BBB"].sort_values("Date"), WINDOW), check_exact=True
    )


@pytest.mark.parametrize("workers", [1, 2], ids=["in-process", "two-processes"])
def test_compute_many_as_one_long_frame(workers):
    frames = symbol_bars()
    long = long_frame(frames).astype({"Symbol": "category"})
    got = compute_many(long, signal_window=WINDOW, workers=workers, progress=False, as_frame=True)

    assert list(got.columns) == ["Symbol", "Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    assert got["Symbol"].dtype == long["Symbol"].dtype
    assert list(got["Symbol"].unique()) == list(SYMBOLS)
    for symbol in SYMBOLS:
        rows = long[long["Symbol"] == symbol]
        want = _compute_strength(rows, WINDOW)
        pd.testing.assert_frame_equal(got[got["Symbol"] == symbol].drop(columns="Symbol"), want, check_exact=True)


def test_compute_many_as_frame_with_failures_collected():
    frames = with_bad_price(symbol_bars(), "AAA")
    got, failures = compute_many(frames, signal_window=WINDOW, workers=1, progress=False, as_frame=True,
                                 errors="collect")
    assert list(got["Symbol"].unique()) == ["BBB", "CCC"]
    assert list(failures) == ["AAA"]
    nothing, failures = compute_many({"AAA": frames["AAA"]}, workers=1, progress=False, as_frame=True,
                                     errors="collect")
    assert nothing.empty and list(nothing.columns)[0] == "Symbol" and list(failures) == ["AAA"]


def test_compute_many_reuses_a_given_executor(pool):
    frames = symbol_bars()
    first = compute_many(frames, signal_window=WINDOW, executor=pool, progress=False)
    second = compute_many(frames, signal_window=WINDOW, executor=pool, progress=False)
    for symbol in SYMBOLS:
        want = _compute_strength(frames[symbol], WINDOW)
        pd.testing.assert_frame_equal(first[symbol], want, check_exact=True)
        pd.testing.assert_frame_equal(second[symbol], want, check_exact=True)
    # Still open: the caller owns it.
    assert pool.submit(int, "7").result() == 7


def test_compute_many_on_threads():
    frames = symbol_bars()
    with ThreadPoolExecutor(2) as threads:
        got = compute_many(frames, signal_window=np.int64(WINDOW), executor=threads, progress=False)
    for symbol in SYMBOLS:
        pd.testing.assert_frame_equal(got[symbol], _compute_strength(frames[symbol], WINDOW), check_exact=True)


@pytest.mark.parametrize("workers", [1, 2], ids=["in-process", "two-processes"])
def test_compute_many_warnings_reach_the_caller_with_the_symbol(workers):
    frames = {"AAA": make_bars(150, seed=1), "BBB": make_bars(260, seed=2)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        compute_many(frames, signal_window=WINDOW, workers=workers, progress=False)
    notes = [str(w.message) for w in caught if issubclass(w.category, TavrinWarning)]
    assert notes == ["symbol 'AAA': only 150 bars: the 200-bar average needs 200, so its terms never hold and "
                     "the score leans negative; give a longer history"]


class FakeBar:
    made: list[dict] = []

    def __init__(self, **kwargs):
        FakeBar.made.append(kwargs)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n=1):
        pass


@pytest.mark.parametrize(
    ("progress", "terminal", "shown"),
    [(None, True, True), (None, False, False), (True, False, True), (False, True, False)],
    ids=["default-on-terminal", "default-elsewhere", "asked-for", "turned-off"],
)
def test_compute_many_progress_bar_only_on_a_terminal(monkeypatch, progress, terminal, shown):
    import tqdm.auto

    class Stderr:
        def isatty(self):
            return terminal

        def write(self, text):
            return len(text)

        def flush(self):
            pass

    FakeBar.made = []
    monkeypatch.setattr(tqdm.auto, "tqdm", FakeBar)
    monkeypatch.setattr(sys, "stderr", Stderr())
    compute_many({"A": make_bars(220)}, workers=1, progress=progress)
    # A bar is made only to be shown.
    assert [not bar.get("disable", False) for bar in FakeBar.made] == ([True] if shown else [])


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"errors": "ignore"}, ValueError, "errors must be 'raise' or 'collect'"),
        ({"executor": "pool"}, TypeError, "executor must be a concurrent.futures.Executor"),
        ({"executor": ThreadPoolExecutor(1), "workers": 2}, TypeError, "workers or executor, not both"),
        ({"progress": "yes"}, TypeError, "progress must be True, False or None"),
        ({"signal_window": 0}, ValueError, "at least 1, got 0"),
        ({"frames": long_frame(symbol_bars(30)), "symbol_column": "Date"}, ValueError, "symbol_column must name"),
    ],
    ids=["errors", "executor-type", "executor-and-workers", "progress-type", "zero-window", "symbol-is-date"],
)
def test_compute_many_rejects_new_bad_arguments(kwargs, error, message):
    arguments = {"frames": symbol_bars(30), "progress": False, **kwargs}
    with pytest.raises(error, match=message):
        compute_many(**arguments)


def test_symbol_error_survives_pickling():
    error = SymbolError("BBB", ValueError("Close: '-' on row 9 is not a number"))
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.symbol, str(again)) == (SymbolError, "BBB", str(error))
    assert type(again.__cause__) is ValueError and str(again.__cause__) == str(error.__cause__)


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


def made_result(strength, signal) -> pd.DataFrame:
    n = len(strength)
    return pd.DataFrame({
        "Date": pd.date_range("2021-01-01", periods=n),
        "Close": np.linspace(10.0, 20.0, n),
        "Technical_Strength": np.asarray(strength, dtype=float),
        "Technical_Strength_Signal": np.asarray(signal, dtype=float),
    })


NAN = float("nan")


@pytest.mark.parametrize(
    ("first", "second", "up", "down"),
    [
        ([-1, 1, 1, -1, -1], [0] * 5, [1], [3]),
        # A missing row is skipped: the crossing is on the next present one.
        ([-1, NAN, 1, -1], [0] * 4, [2], [3]),
        ([-1, 1, -1], [0, NAN, 0], [], []),
        # Touching zero is neither side: the crossing is where it goes on.
        ([0, 1, 0, -1, 0], [0] * 5, [1], [3]),
        ([], [], [], []),
    ],
    ids=["both-ways", "across-a-gap", "gap-in-the-other", "touching-is-neither-side", "empty"],
)
def test_crossings(first, second, up, down):
    got_up, got_down = crossings(first, second)
    assert (list(got_up), list(got_down)) == (up, down)


def test_plot_strength_marks_crossings_and_regime_changes():
    result = made_result([-2, -1, 1, 2, 1, -1, -2, -1], [-1.5, -1.5, -1, 0.5, 1, 0.5, -0.5, -1])
    fig = plot_strength(result)
    price_ax, strength_ax = fig.axes
    dates = result["Date"]
    markers = {c.get_label(): c for c in strength_ax.collections if c.get_label().startswith("strength crosses")}
    import matplotlib.dates as mdates

    def marked(label):
        return [mdates.num2date(x).date() for x, _ in markers[label].get_offsets()]

    assert marked("strength crosses above signal") == [dates[1].date()]
    # Strength meets its signal on row 4 and goes below on row 5.
    assert marked("strength crosses below signal") == [dates[5].date()]
    for ax in (price_ax, strength_ax):
        (regimes,) = [c for c in ax.collections if type(c).__name__ == "LineCollection"]
        starts = [mdates.num2date(segment[0][0]).date() for segment in regimes.get_segments()]
        assert starts == [dates[3].date(), dates[6].date()]


def test_plot_strength_legends_stay_off_the_lines_and_last_values_are_labelled():
    result = compute_strength(make_bars(400, seed=2), WINDOW)
    fig = plot_strength(result)
    fig.draw_without_rendering()
    for ax in fig.axes:
        legend, panel = ax.get_legend().get_window_extent(), ax.get_window_extent()
        assert legend.y0 >= panel.y1 - 1
    price_ax, strength_ax = fig.axes

    def labels(ax):
        return {round(text.xy[1], 9): float(text.get_text().replace(",", "")) for text in ax.texts}

    close = result["Close"].iloc[-1]
    strength = result["Technical_Strength"].iloc[-1]
    signal = result["Technical_Strength_Signal"].iloc[-1]
    assert labels(price_ax) == {round(close, 9): pytest.approx(close, abs=0.005)}
    assert labels(strength_ax) == {
        round(strength, 9): pytest.approx(strength, rel=0.005, abs=0.005),
        round(signal, 9): pytest.approx(signal, rel=0.005, abs=0.005),
    }


def test_plot_strength_last_bars():
    result = compute_strength(make_bars(400, seed=2), WINDOW)
    fig = plot_strength(result, last=50)
    price_ax, strength_ax = fig.axes
    (close,) = price_ax.get_lines()
    assert len(close.get_xdata()) == 50
    assert list(close.get_ydata()) == list(result["Close"].iloc[-50:])
    assert all(len(line.get_xdata()) == 50 for line in strength_ax.get_lines()[:2])
    for bad, error in ((0, ValueError), (2.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match="last must"):
            plot_strength(result, last=bad)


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


def test_the_demo_uses_the_public_api_only():
    import ast

    tree = ast.parse((HERE.parent / "examples" / "demo.py").read_text())
    used = [(node.module, alias.name) for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
            and (node.module or "").startswith("tavrin_strength") for alias in node.names]
    used += [(alias.name, None) for node in ast.walk(tree) if isinstance(node, ast.Import)
             for alias in node.names if alias.name.startswith("tavrin_strength")]
    assert used, "the demo imports tavrin_strength"
    for module, name in used:
        assert module == "tavrin_strength" and name in tavrin_strength.__all__, (module, name)
