"""Charts: the default window, thinned markers, labels that keep apart, the
bar axis for intraday bars, the plotly figure and save_chart. (The page in a
real browser: test_chart_page.py.)"""

from __future__ import annotations

import io
import re

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength import compute_strength, plot_strength
from tavrin_strength.charts.marks import thin_crossings, thin_regimes
from tavrin_strength.charts.plot import chart_formats, save_chart
from tavrin_strength.charts.ticks import bar_labels, bar_ticks

WINDOW = 20


@pytest.fixture(scope="module")
def sp500():
    """Twenty years of S&P 500 daily bars, 1999-2018 (shipped with arch)."""
    from arch.data import sp500

    return compute_strength(sp500.load().rename_axis("Date").reset_index(), 60)


def minute_bars(days: int, seed: int = 0, tz: str | None = None, price: float = 100.0) -> pd.DataFrame:
    """One-minute bars of New York sessions (09:30-16:00) on weekdays."""
    sessions = pd.bdate_range("2026-10-21", periods=days)
    times = pd.DatetimeIndex(
        np.concatenate([pd.date_range(d + pd.Timedelta("9h30min"), periods=390, freq="min") for d in sessions])
    )
    bars = make_bars(len(times), seed=seed)
    for name in ("Open", "High", "Low", "Close"):
        bars[name] = bars[name] - 100.0 + price
    bars["Date"] = times.tz_localize(tz) if tz else times
    return bars


def shown_x(fig):
    """The x values of the close line of a new figure."""
    return fig.axes[0].get_lines()[0].get_xdata()


# --- which rows are drawn -------------------------------------------------


def test_default_window_is_two_years_of_daily_bars_and_the_history_still_counts(sp500):
    fig = plot_strength(sp500)
    x = pd.DatetimeIndex(shown_x(fig))
    dates = sp500["Date"]
    assert x[-1] == dates.iloc[-1]
    assert x[0] == dates[dates > dates.iloc[-1] - pd.DateOffset(years=2)].iloc[0]
    assert 495 <= len(x) <= 510  # about 252 trading days a year
    # The first drawn signal value is the one computed over the whole history.
    signal = fig.axes[1].get_lines()[1].get_ydata()
    assert signal[0] == sp500["Technical_Strength_Signal"].iloc[-len(x)]


@pytest.mark.parametrize(
    ("make", "last", "rows"),
    [
        (lambda: minute_bars(3), None, 500),
        (lambda: make_bars(800).assign(Date=pd.date_range("2000-01-03", periods=800, freq="W")), None, 500),
        (lambda: make_bars(800), None, 500),  # its Date column dropped below
        (lambda: make_bars(300), None, 300),
        (lambda: make_bars(800), 50, 50),
        (lambda: make_bars(800), 5000, 800),
        (lambda: make_bars(800), "all", 800),
        (lambda: minute_bars(3), "all", 1170),
    ],
    ids=["minute-bars-last-500", "weekly-bars-last-500", "no-dates-last-500", "under-two-years-all",
         "last-50", "last-more-than-there-are", "daily-all", "minute-all"],
)
def test_rows_drawn(request, make, last, rows):
    result = compute_strength(make(), WINDOW)
    if "no-dates" in request.node.callspec.id:
        result = result.drop(columns="Date")
    fig = plot_strength(result, last=last)
    close = fig.axes[0].get_lines()[0].get_ydata()
    np.testing.assert_array_equal(close, result["Close"].to_numpy()[-rows:])


@pytest.mark.parametrize(
    ("last", "error", "message"),
    [(0, ValueError, "last must be at least 1, got 0"), (2.5, TypeError, "not float"),
     ("some", TypeError, "not str"), (True, TypeError, "not bool")],
    ids=["zero", "float", "other-text", "bool"],
)
def test_bad_last(last, error, message):
    if error is TypeError:
        message = "last must be an int, 'all' or None, " + message
    with pytest.raises(error, match=message):
        plot_strength(compute_strength(make_bars(300), WINDOW), last=last)


# --- markers --------------------------------------------------------------


@pytest.mark.parametrize(
    ("up", "down", "gap", "end", "kept_up", "kept_down"),
    [
        ([10, 30], [20], 5, 40, [10, 30], [20]),  # far apart: all stay
        ([10, 13], [11], 5, 40, [13], []),  # 13 held 27 rows, beats 10 (1 row) and 11 (2 rows)
        ([10], [12, 30], 5, 31, [], [12]),  # 10 is too near 12; 30 would follow a down with a down
        ([10, 30], [20], 15, 50, [30], []),  # 20 does not fit; of the two ups, 30 held longer
        ([], [], 5, 10, [], []),
    ],
    ids=["far-apart", "longest-held-wins", "nearer-one-goes-then-no-down-after-down", "ups-left-alone-keep-one",
         "none"],
)
def test_thin_crossings(up, down, gap, end, kept_up, kept_down):
    got_up, got_down = thin_crossings(up, down, gap, end)
    assert (got_up.tolist(), got_down.tolist()) == (kept_up, kept_down)


@pytest.mark.parametrize(
    ("up", "down", "gap", "kept_up", "kept_down"),
    [
        ([10, 30], [20], 5, [10, 30], [20]),
        ([10, 30], [12], 5, [30], []),  # across and straight back: both go
        ([10, 14, 30], [12, 16], 5, [30], []),  # a run of whipsaws back where it started: none
        ([10, 12], [], 5, [10], []),  # same way twice (a gap between): the later goes
    ],
    ids=["far-apart", "whipsaw-cancels", "run-of-whipsaws", "same-direction"],
)
def test_thin_regimes(up, down, gap, kept_up, kept_down):
    got_up, got_down = thin_regimes(up, down, gap)
    assert (got_up.tolist(), got_down.tolist()) == (kept_up, kept_down)


def test_twenty_year_chart_keeps_every_marker_readable(sp500):
    fig = plot_strength(sp500, last="all")
    fig.draw_without_rendering()
    strength_ax = fig.axes[1]
    markers = [c for c in strength_ax.collections if c.get_label().startswith("strength crosses")]
    points = np.concatenate([strength_ax.transData.transform(c.get_offsets()) for c in markers])
    xs = np.sort(points[:, 0]) * 72.0 / fig.dpi
    assert len(xs) >= 20  # thinned, not emptied: 20 years hold many lasting crossings
    assert np.diff(xs).min() >= 9.0  # points between neighbours: a triangle is about 5 wide
    # Up and down alternate along the chart.
    order = np.argsort(points[:, 0])
    kinds = np.concatenate([np.full(len(c.get_offsets()), i) for i, c in enumerate(markers)])[order]
    assert np.all(kinds[1:] != kinds[:-1])
    (regimes,) = [c for c in strength_ax.collections if c.get_label() == "signal crosses zero"]
    line_x = np.sort([s[0][0] for s in regimes.get_segments()])
    assert len(line_x) >= 10
    line_points = strength_ax.transData.transform(np.c_[line_x, np.zeros_like(line_x)])[:, 0] * 72.0 / fig.dpi
    assert np.diff(line_points).min() >= 3.5
    # Every kept marker is a real crossing of the drawn lines.
    import matplotlib.dates as mdates

    strength, signal = (line.get_ydata() for line in strength_ax.get_lines()[:2])
    x = mdates.date2num(strength_ax.get_lines()[0].get_xdata())
    for collection, above in zip(markers, (True, False), strict=True):
        at = np.searchsorted(x, collection.get_offsets()[:, 0])
        assert np.all((strength[at] > signal[at]) == above) and np.all((strength[at - 1] > signal[at - 1]) != above)


# --- labels and the y axis ------------------------------------------------


def label_boxes(fig):
    """Each axes' label boxes (the coloured patch, not only the text)."""
    fig.draw_without_rendering()
    return [[text.get_bbox_patch().get_window_extent() for text in ax.texts] for ax in fig.axes]


@pytest.mark.parametrize("gap", [0.0, 0.01, -0.3], ids=["equal", "almost-equal", "near"])
def test_last_value_labels_do_not_collide(gap):
    result = compute_strength(make_bars(300, seed=1), WINDOW)
    signal = result["Technical_Strength_Signal"].iloc[-1]
    result.loc[result.index[-1], "Technical_Strength"] = signal + gap
    fig = plot_strength(result)
    _, (first, second) = label_boxes(fig)
    assert first.y1 <= second.y0 or second.y1 <= first.y0, (first, second)
    # Each label stays next to its value: within a label's height of it.
    strength_ax = fig.axes[1]
    for text in strength_ax.texts:
        anchor = strength_ax.transData.transform((0, text.xy[1]))[1]
        box = text.get_window_extent()
        assert abs((box.y0 + box.y1) / 2 - anchor) <= box.height


def test_prices_near_a_million_get_no_offset_over_the_legend():
    result = compute_strength(minute_bars(2, price=1_000_000.0), WINDOW)
    fig = plot_strength(result, last="all")
    fig.draw_without_rendering()
    price_ax = fig.axes[0]
    assert price_ax.yaxis.get_offset_text().get_text() == ""
    labels = [t.get_text() for t in price_ax.get_yticklabels() if t.get_text()]
    assert labels and all(float(t.replace(",", "").replace("\u2212", "-")) > 999_000 for t in labels)
    legend = price_ax.get_legend().get_window_extent()
    for text in [*price_ax.get_yticklabels(), *price_ax.texts]:
        assert not legend.overlaps(text.get_window_extent()), text.get_text()


# --- intraday bars --------------------------------------------------------


def test_minute_bars_sit_side_by_side_with_time_labels():
    result = compute_strength(minute_bars(3), WINDOW)
    fig = plot_strength(result, last=600)  # the end of one session, a night, and the next
    strength_ax = fig.axes[1]
    np.testing.assert_array_equal(shown_x(fig), np.arange(600))  # no room for the night
    fig.draw_without_rendering()
    ticks = strength_ax.get_xticks()
    labels = [t.get_text() for t in strength_ax.get_xticklabels()]
    times = pd.DatetimeIndex(result["Date"].iloc[-600:])
    assert all(float(t).is_integer() for t in ticks)
    assert [times[int(t)].strftime("%H:%M") for t in ticks] == [label.split("\n")[0] for label in labels]
    # The session's first bar is a tick and names its day.
    opening = int(np.flatnonzero(times.strftime("%H:%M") == "09:30")[-1])
    assert labels[list(ticks).index(opening)] == f"09:30\n{times[opening]:%b %d}"
    # The pointer's readout gives the bar's time.
    assert strength_ax.format_xdata(opening) == f"{times[opening]:%Y-%m-%d} 09:30"


@pytest.mark.parametrize(
    ("times", "first", "last", "max_ticks", "ticks", "labels"),
    [
        (pd.date_range("2026-10-21 09:30", periods=390, freq="min"), 0, 389, 9, [0, 30, 90, 150, 210, 270, 330],
         ["09:30\nOct 21", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00"]),
        (pd.date_range("2026-10-21 09:30", periods=390, freq="min"), 100, 160, 9,
         [100, 110, 120, 130, 140, 150, 160], ["11:10\nOct 21", "11:20", "11:30", "11:40", "11:50", "12:00", "12:10"]),
        (pd.date_range("2020-01-01", periods=400, freq="D"), 0, 399, 9, [0, 91, 182, 274, 366],
         ["Jan\n2020", "Apr", "Jul", "Oct", "Jan\n2021"]),
        (pd.date_range("2000-01-01", periods=3000, freq="W"), 0, 2999, 9, [0, 522, 1044, 1566, 2087, 2609],
         ["2000", "2010", "2020", "2030", "2040", "2050"]),
    ],
    ids=["a-session-by-hours", "zoomed-in-by-ten-minutes", "daily-by-quarters", "weekly-by-decades"],
)
def test_bar_ticks(times, first, last, max_ticks, ticks, labels):
    got, step = bar_ticks(pd.DatetimeIndex(times), first, last, max_ticks)
    assert got == ticks
    assert bar_labels(pd.DatetimeIndex(times), got, step) == labels


@pytest.mark.parametrize(
    ("dates", "expected"),
    [
        ("index", "09:30"),  # a date index, no Date column
        ("new-york", "09:30"),  # tz-aware: the exchange's wall time, not UTC (13:30)
        ("none", None),  # no dates at all: numbered bars, no time labels
    ],
    ids=["date-index", "tz-aware-wall-time", "no-dates"],
)
def test_where_the_times_come_from(dates, expected):
    bars = minute_bars(2, tz="America/New_York" if dates == "new-york" else None)
    result = compute_strength(bars, WINDOW)
    if dates == "index":
        result = result.set_index("Date")
    elif dates == "none":
        result = result.drop(columns="Date")
    fig = plot_strength(result, last="all")
    fig.draw_without_rendering()
    labels = [t.get_text().split("\n")[0] for t in fig.axes[1].get_xticklabels()]
    if expected is None:
        assert all(":" not in label for label in labels)
    else:
        assert expected in labels and "13:30" not in labels


# --- plotly and save_chart ------------------------------------------------


def test_plotly_figure_holds_the_same_chart(sp500):
    import plotly.graph_objects as go

    fig = plot_strength(sp500, backend="plotly", title="S&P 500", signal_window=60)
    assert isinstance(fig, go.Figure)
    mpl = plot_strength(sp500)
    by_name = {trace.name: trace for trace in fig.data}
    np.testing.assert_array_equal(by_name["Close"].y, mpl.axes[0].get_lines()[0].get_ydata())
    np.testing.assert_array_equal(by_name["Technical_Strength"].y, mpl.axes[1].get_lines()[0].get_ydata())
    assert by_name["Technical_Strength_Signal (60-row mean)"].yaxis == "y2"
    assert fig.layout.hovermode == "x unified" and fig.layout.hoversubplots == "axis"
    assert fig.layout.title.text == "S&P 500"
    assert [a.text for a in fig.layout.annotations] == [t.get_text() for ax in mpl.axes for t in ax.texts]


def test_plotly_labels_keep_apart():
    result = compute_strength(make_bars(300, seed=1), WINDOW)
    result.loc[result.index[-1], "Technical_Strength"] = result["Technical_Strength_Signal"].iloc[-1]
    fig = plot_strength(result, backend="plotly")
    strength, signal = [a for a in fig.layout.annotations if a.yref == "y2"]
    assert abs(strength.yshift - signal.yshift) >= 20  # a label is about 18 pixels high


def test_plotly_minute_bars_cut_the_closed_hours():
    # Wednesday to the next Monday: two nights and a weekend between sessions.
    result = compute_strength(minute_bars(4), WINDOW)
    fig = plot_strength(result, backend="plotly", last="all")
    breaks = {b.dvalue: list(b.values) for b in fig.layout.xaxis.rangebreaks}
    assert breaks == {
        17.5 * 3600_000: ["2026-10-21 16:00:00.000", "2026-10-22 16:00:00.000"],
        (17.5 + 48) * 3600_000: ["2026-10-23 16:00:00.000"],
    }


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"backend": "bokeh"}, ValueError, "backend must be 'matplotlib' or 'plotly', not 'bokeh'"),
        ({"backend": "plotly", "ax": "given"}, TypeError, "ax is for the matplotlib backend"),
    ],
    ids=["unknown-backend", "axes-with-plotly"],
)
def test_bad_backend_arguments(kwargs, error, message):
    result = compute_strength(make_bars(300), WINDOW)
    if kwargs.get("ax") == "given":
        from matplotlib.figure import Figure

        kwargs["ax"] = Figure().add_subplot()
    with pytest.raises(error, match=message):
        plot_strength(result, **kwargs)


def test_save_chart_formats(tmp_path):
    result = compute_strength(make_bars(300), WINDOW)
    save_chart(result, tmp_path / "chart.html", title="Generated", signal_window=WINDOW)
    page = (tmp_path / "chart.html").read_text()
    assert page.startswith("<html>") and "<script src=" not in page and "Plotly.newPlot" in page
    assert len(page) > 1_000_000  # plotly.js itself is inlined
    save_chart(result, tmp_path / "chart.PNG", last=100)
    assert (tmp_path / "chart.PNG").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    save_chart(result, str(tmp_path / "chart.svg"))
    assert b"<svg" in (tmp_path / "chart.svg").read_bytes()[:500]
    buffer = io.BytesIO()
    save_chart(result, buffer, format="htm")
    assert b"Plotly.newPlot" in buffer.getvalue()
    assert {"html", "htm", "png", "svg", "pdf"} <= set(chart_formats())


@pytest.mark.parametrize(
    ("target", "kwargs", "error", "message"),
    [
        ("chart.bmpx", {}, ValueError, "unknown chart format 'bmpx'"),
        ("chart", {}, ValueError, "unknown chart format ''"),
        ("buffer", {}, TypeError, "save_chart needs format= when path is a file object"),
        ("chart.png", {"last": 0}, ValueError, "last must be at least 1"),
    ],
    ids=["unknown-extension", "no-extension", "file-object-without-format", "bad-keyword"],
)
def test_save_chart_refuses_before_writing(tmp_path, target, kwargs, error, message):
    result = compute_strength(make_bars(300), WINDOW)
    path = io.BytesIO() if target == "buffer" else tmp_path / target
    with pytest.raises(error, match=message):
        save_chart(result, path, **kwargs)
    assert list(tmp_path.iterdir()) == [] and (target != "buffer" or path.getvalue() == b"")


def odd_result(case: str) -> pd.DataFrame:
    daily = compute_strength(make_bars(300), WINDOW)
    minutes = compute_strength(minute_bars(2), WINDOW)
    return {
        "empty": lambda: daily.iloc[:0],
        "one-row": lambda: daily.iloc[:1],
        "no-values": lambda: daily.assign(Technical_Strength=np.nan, Technical_Strength_Signal=np.nan),
        "missing-minute-time": lambda: minutes.assign(Date=minutes["Date"].where(minutes.index != 700)),
        "missing-last-date": lambda: daily.assign(Date=daily["Date"].where(daily.index != 299)),
        "newest-first": lambda: daily.iloc[::-1],
        "period-index": lambda: daily.set_index(daily["Date"].dt.to_period("D")).drop(columns="Date"),
    }[case]()


@pytest.mark.parametrize(
    "case",
    ["empty", "one-row", "no-values", "missing-minute-time", "missing-last-date", "newest-first", "period-index"],
)
def test_odd_results_still_chart(case, recwarn):
    result = odd_result(case)
    for fmt in ("png", "html"):
        buffer = io.BytesIO()
        save_chart(result, buffer, format=fmt)
        assert len(buffer.getvalue()) > 10_000
    assert [str(w.message) for w in recwarn] == []
    low, high = plot_strength(result).axes[1].get_xlim()
    assert low < high  # time runs left to right, whatever the row order


# --- themes, the page's plotly.js, the date axis ---------------------------------


def luminance(color) -> float:
    from matplotlib.colors import to_rgb

    if isinstance(color, str) and color.startswith("rgb"):
        color = tuple(int(v) / 255 for v in color[color.index("(") + 1 : -1].split(",")[:3])
    red, green, blue = to_rgb(color)
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


THEMED = compute_strength(make_bars(600, seed=9), WINDOW)


def matplotlib_colours(fig):
    price_ax, strength_ax = fig.axes
    from matplotlib.colors import to_hex

    lines = {line.get_label(): line.get_color() for ax in fig.axes for line in ax.get_lines()}
    colours = {"ground": fig.get_facecolor(), "panel": price_ax.get_facecolor(),
               "text": price_ax.yaxis.label.get_color(), "legend": price_ax.get_legend().get_texts()[0].get_color(),
               "Close": lines["Close"], "Technical_Strength": lines["Technical_Strength"],
               "Technical_Strength_Signal": lines["Technical_Strength_Signal"]}
    return {name: to_hex(colour) for name, colour in colours.items()}


def plotly_colours(fig):
    template = fig.layout.template.layout
    lines = {trace.name: trace.line.color for trace in fig.data if trace.mode == "lines" and trace.name}
    return {"ground": template.paper_bgcolor, "panel": template.plot_bgcolor, "text": template.font.color,
            "Close": lines["Close"], "Technical_Strength": lines["Technical_Strength"],
            "Technical_Strength_Signal": lines["Technical_Strength_Signal"]}


@pytest.mark.parametrize("backend", ["matplotlib", "plotly"])
def test_the_dark_theme_is_dark_and_its_lines_stand_out(backend):
    colours = {}
    for theme in ("light", "dark", None):
        fig = plot_strength(THEMED, backend=backend, **({} if theme is None else {"theme": theme}))
        colours[theme] = (matplotlib_colours if backend == "matplotlib" else plotly_colours)(fig)
    light, dark = colours["light"], colours["dark"]
    assert colours[None] == light  # light is the default
    assert luminance(light["ground"]) > 0.9 and luminance(dark["ground"]) < 0.1
    assert luminance(dark["panel"]) < 0.1 and luminance(dark["text"]) > 0.6
    if backend == "matplotlib":
        assert luminance(dark["legend"]) > 0.6 and luminance(light["legend"]) < 0.2
    for name in ("Close", "Technical_Strength", "Technical_Strength_Signal"):
        assert light[name] != dark[name], name
        # Each line stands out from its ground (the navy Close did not on a dark one).
        assert abs(luminance(dark[name]) - luminance(dark["panel"])) > 0.3, name
        assert abs(luminance(light[name]) - luminance(light["panel"])) > 0.3, name


def test_a_dark_png_is_dark_and_a_light_one_light():
    from PIL import Image

    means = {}
    for theme in ("light", "dark"):
        out = io.BytesIO()
        save_chart(THEMED, out, format="png", theme=theme, dpi=40)
        means[theme] = np.asarray(Image.open(io.BytesIO(out.getvalue())).convert("L"), dtype=float).mean() / 255
    assert means["light"] > 0.85 and means["dark"] < 0.2


def test_axes_given_keep_their_own_look_and_take_the_themes_lines():
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.subplots()
    plot_strength(THEMED, ax, theme="dark")
    assert ax.get_facecolor() == Figure().subplots().get_facecolor()
    dark = plot_strength(THEMED, theme="dark").axes[1]
    assert [line.get_color() for line in ax.get_lines()][:2] == [line.get_color() for line in dark.get_lines()][:2]


@pytest.mark.parametrize("theme", ["Dark", "", None])
def test_an_unknown_theme_is_refused_before_anything_is_written(tmp_path, theme):
    with pytest.raises(ValueError, match=r"^theme must be 'light' or 'dark', not "):
        save_chart(THEMED, tmp_path / "chart.png", theme=theme)
    assert not (tmp_path / "chart.png").exists()


def test_the_page_can_load_plotly_from_its_cdn(tmp_path):
    inline, linked = tmp_path / "inline.html", tmp_path / "linked.html"
    save_chart(THEMED, inline)
    save_chart(THEMED, linked, plotlyjs="cdn", theme="dark")
    inline_page, linked_page = inline.read_text(), linked.read_text()
    # The library's own source (its banner and its newPlot) is in the inline page only.
    assert "<script src=" not in inline_page and "plotly.js v" in inline_page
    assert re.search(r'<script [^>]*src="https://cdn\.plot\.ly/plotly-[\d.]+\.min\.js"', linked_page)
    assert "plotly.js v" not in linked_page and "newPlot=function" not in linked_page.replace(" ", "")
    assert linked.stat().st_size < inline.stat().st_size / 10
    assert '"template":{"data"' in linked_page.replace(" ", "") and "Technical_Strength_Signal" in linked_page
    with pytest.raises(ValueError, match=r"^plotlyjs must be 'inline' or 'cdn', not 'none'$"):
        save_chart(THEMED, tmp_path / "other.html", plotlyjs="none")


@pytest.mark.parametrize("command_args", [["--theme", "dark", "--plotlyjs", "cdn"], []], ids=["dark-cdn", "defaults"])
def test_the_command_passes_theme_and_plotlyjs_on(tmp_path, monkeypatch, command_args):
    from tavrin_strength.command.cli import main

    make_bars(300, seed=2).to_csv(tmp_path / "bars.csv", index=False)
    monkeypatch.chdir(tmp_path)
    assert main(["bars.csv", "-o", "out.csv", "--plot", "chart.html", *command_args]) == 0
    assert main(["bars.csv", "-o", "out.csv", "--plot", "chart.png", *command_args[:2]]) == 0
    page = (tmp_path / "chart.html").read_text()
    dark = bool(command_args)
    linked = re.search(r'<script [^>]*src="https://cdn\.plot\.ly/', page) is not None
    assert linked is dark and ("plotly.js v" in page) is not dark
    from PIL import Image

    mean = np.asarray(Image.open(tmp_path / "chart.png").convert("L"), dtype=float).mean() / 255
    assert (mean < 0.2) if dark else (mean > 0.85)


def first_tick_label(result, **kwargs):
    fig = plot_strength(result, **kwargs)
    fig.draw_without_rendering()
    return [t.get_text() for t in fig.axes[1].get_xticklabels() if t.get_text()]


@pytest.mark.parametrize(
    ("start", "rows", "first_year"),
    [("2017-01-10", 520, "2017"), ("2016-06-01", 700, "2016"), ("2018-01-01", 200, None)],
    ids=["two-years-by-months", "a-year-and-a-half-by-quarters", "within-one-year"],
)
def test_the_first_year_on_the_date_axis_is_named(start, rows, first_year):
    bars = make_bars(rows, seed=3)
    bars["Date"] = pd.bdate_range(start, periods=rows)
    labels = first_tick_label(compute_strength(bars, WINDOW), last="all")
    if first_year is None:
        # A year that starts on the first tick is named there, once.
        assert labels[0] == "2018" and sum("2018" in label for label in labels) == 1
    else:
        assert labels[0].endswith(f"\n{first_year}"), labels
        assert not labels[0].startswith(first_year)


@pytest.mark.parametrize("width", [4.0, 6.0, 9.0, 12.0, 16.0])
def test_intraday_tick_labels_keep_apart_at_any_width(width):
    from matplotlib.figure import Figure

    result = compute_strength(minute_bars(4), WINDOW)
    fig = Figure(figsize=(width, 5), layout="constrained")
    plot_strength(result, fig.subplots(2, 1, sharex=True), last="all")
    fig.draw_without_rendering()
    boxes = [t.get_window_extent() for t in fig.axes[1].get_xticklabels() if t.get_text()]
    assert len(boxes) >= 2
    gaps = [b.x0 - a.x1 for a, b in zip(boxes, boxes[1:])]
    assert min(gaps) >= 6, (width, gaps)  # points of space between labels, at least
