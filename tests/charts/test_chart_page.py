"""The interactive chart page, loaded in a real headless browser (Debian's
chromium, driven over the DevTools protocol through a pipe): it loads offline
with no console errors, draws both panels, and a real mouse move over a bar
shows that bar's values in both panels."""

from __future__ import annotations

import json
import re
import os
import select
import shutil
import subprocess
import time

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength import compute_strength
from tavrin_strength.charts.labels import format_value as _format
from tavrin_strength.charts.plot import save_chart
from tavrin_strength.charts.ticks import bar_labels, bar_ticks

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not on PATH (apt-get install chromium)")
WIDTH, HEIGHT = 1400, 900


class Browser:
    """One headless chromium, spoken to with DevTools messages over fds 3
    and 4 (--remote-debugging-pipe: JSON, each message ended by a NUL)."""

    def __init__(self, profile: str) -> None:
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def wire() -> None:
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        # The browser is not ours to instrument: under tools/test-asan.sh the
        # sanitizer runtime is preloaded into this interpreter, and chromium
        # started with it does not come up.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", "--no-first-run", f"--window-size={WIDTH},{HEIGHT}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, pass_fds=(3, 4), env=env,
        )
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.events: list[dict] = []
        self.session: str | None = None

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait(timeout=30)
        os.close(self.to_chrome)
        os.close(self.from_chrome)

    def _read(self, deadline: float) -> dict:
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.from_chrome], [], [], max(left, 0))
            if not ready:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError(f"chromium closed the pipe (status {self.proc.poll()})")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method: str, timeout: float = 30.0, **params) -> dict:
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_for(self, method: str, timeout: float = 30.0) -> dict:
        deadline = time.monotonic() + timeout
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            event = self._read(deadline)
            self.events.append(event)
            if event.get("method") == method:
                return event

    def open(self, url: str) -> None:
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(f"{domain}.enable")
        self.send("Emulation.setDeviceMetricsOverride", width=WIDTH, height=HEIGHT, deviceScaleFactor=1, mobile=False)
        self.send("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")

    def js(self, expression: str):
        reply = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in reply:
            raise AssertionError(f"script failed: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    def problems(self) -> list[str]:
        """Console errors and warnings, uncaught exceptions, and failed or
        non-local requests seen so far."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "warning", "assert"):
                found.append(f"console.{params['type']}: {params['args']}")
            elif method == "Runtime.exceptionThrown":
                found.append(f"exception: {params['exceptionDetails']}")
            elif method == "Log.entryAdded" and params["entry"]["level"] in ("error", "warning"):
                found.append(f"log: {params['entry']}")
            elif method == "Network.requestWillBeSent" and not params["request"]["url"].startswith(("file:", "data:")):
                found.append(f"request: {params['request']['url']}")
            elif method == "Network.loadingFailed":
                found.append(f"failed load: {params}")
        return found

    def hover(self, x: float, y: float) -> str:
        """Moves the mouse there and returns the text of plotly's hover box."""
        self.send("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        return self.js("""new Promise((done) => {
            const start = performance.now();
            (function poll() {
                const box = document.querySelector('.hoverlayer');
                const text = box ? Array.from(box.querySelectorAll('text')).map(t => t.textContent).join('\\n') : '';
                if (text || performance.now() - start > 5000) done(text); else setTimeout(poll, 50);
            })();
        })""")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    b = Browser(str(tmp_path_factory.mktemp("profile")))
    yield b
    b.close()


def intraday_bars(days: int = 3) -> pd.DataFrame:
    """One-minute bars of New York sessions on consecutive weekdays (a weekend between)."""
    sessions = pd.bdate_range("2026-10-22", periods=days)
    times = np.concatenate([pd.date_range(d + pd.Timedelta("9h30min"), periods=390, freq="min") for d in sessions])
    bars = make_bars(len(times), seed=4)
    bars["Date"] = times
    return bars


# Where to put the mouse for a bar: a whole pixel (the mouse has no finer
# position) near the bar's x, the bar nearest that pixel, and the middle of
# each panel, all read from plotly's own axis objects.
PIXEL = """(() => {
    const gd = document.querySelector('.js-plotly-plot'), L = gd._fullLayout, x = L.xaxis;
    const rect = gd.getBoundingClientRect();
    const xs = Array.from(gd._fullData[0].x, (v) => x._offset + x.l2p(x.d2l(v)));
    const px = Math.round(xs[%d]);
    let bar = 0;
    xs.forEach((v, i) => { if (Math.abs(v - px) < Math.abs(xs[bar] - px)) bar = i; });
    const mid = (axis) => rect.top + axis._offset + axis._length / 2;
    return {x: rect.left + px, bar: bar, price: mid(L.yaxis), strength: mid(L.yaxis2)};
})()"""


def plain(number: float) -> str:
    """A value as the page's hover writes it (d3 ',.4~f')."""
    return f"{number:,.4f}".rstrip("0").rstrip(".")


@pytest.mark.parametrize(
    ("kind", "bars", "signal_window"),
    [("daily", make_bars(700, seed=3), 20), ("intraday", intraday_bars(), 30)],
    ids=["daily-bars-by-date", "minute-bars-on-a-bar-axis"],
)
def test_page_loads_offline_shows_both_panels_and_hover_values(browser, tmp_path, kind, bars, signal_window):
    result = compute_strength(bars, signal_window)
    page = tmp_path / "chart.html"
    save_chart(result, page, title=f"{kind} chart", signal_window=signal_window)
    assert "<script src=" not in page.read_text()  # plotly.js is inlined

    browser.events.clear()
    browser.open(page.as_uri())
    state = browser.js("""(() => {
        const gd = document.querySelector('.js-plotly-plot');
        return {
            plotly: typeof Plotly === 'object' && typeof Plotly.newPlot === 'function',
            subplots: Array.from(document.querySelectorAll('.cartesianlayer .subplot')).map(s => s.classList[1]),
            lines: Array.from(document.querySelectorAll('.cartesianlayer .subplot')).map(
                s => s.querySelectorAll('path.js-line').length),
            title: document.querySelector('.gtitle').textContent,
            ticks: Array.from(document.querySelectorAll('.xtick text')).map(t => t.textContent),
            labels: Array.from(document.querySelectorAll('.annotation-text')).map(t => t.textContent),
        };
    })()""")
    assert state["plotly"] and state["title"] == f"{kind} chart"
    assert state["subplots"] == ["xy", "xy2"]
    assert state["lines"][0] >= 1 and state["lines"][1] >= 3  # close; strength, signal and fills
    dates = result["Date"]
    shown = result.iloc[-500:] if kind == "intraday" else result[dates > dates.iloc[-1] - pd.DateOffset(years=2)]
    last = shown.iloc[-1]
    values = (last["Close"], last["Technical_Strength"], last["Technical_Strength_Signal"])
    assert state["labels"] == [_format(v) for v in values]
    if kind == "intraday":
        times = pd.DatetimeIndex(shown["Date"])
        ticks, step = bar_ticks(times, 0, len(times) - 1, max_ticks=10)
        assert state["ticks"] == [label.replace("<br>", "") for label in bar_labels(times, ticks, step, "<br>")]
        assert any("09:30" in tick for tick in state["ticks"])  # a session's first bar has a tick

    # Bars with every value present (not the last one: its labels are on the
    # page already); for minute bars also a session's first bar, which has a
    # tick (plotly would show the tick's text in place of the time).
    rows = [len(shown) - 37]
    if kind == "intraday":
        rows.append(int(np.flatnonzero(pd.DatetimeIndex(shown["Date"]).strftime("%H:%M") == "09:30")[-1]))
    for row in rows:
        where = browser.js(PIXEL % row)
        bar = shown.iloc[where["bar"]]
        stamp = f"{bar['Date']:%Y-%m-%d %H:%M}" if kind == "intraday" else f"{bar['Date']:%Y-%m-%d}"
        for panel in ("price", "strength"):
            text = browser.hover(where["x"], where[panel]).replace("\u2212", "-")
            assert text.splitlines()[0] == stamp, text
            for name in ("Close", "Technical_Strength", "Technical_Strength_Signal"):
                assert plain(bar[name]) in text, (panel, name, text)
            browser.send("Input.dispatchMouseEvent", type="mouseMoved", x=5, y=5)  # off the plot: the box goes
    if kind == "intraday":
        # Side by side: no step between two bars (over the night or the
        # weekend) is wider than one and a half usual steps.
        steps = browser.js("""(() => {
            const gd = document.querySelector('.js-plotly-plot'), x = gd._fullLayout.xaxis;
            const xs = Array.from(gd._fullData[0].x, (v) => x.l2p(x.d2l(v)));
            return xs.slice(1).map((v, i) => v - xs[i]);
        })()""")
        assert max(steps) < 1.5 * float(np.median(steps)), max(steps)
    assert browser.problems() == []


def test_the_dark_page_draws_dark_offline(browser, tmp_path):
    result = compute_strength(make_bars(500, seed=6), 20)
    page = tmp_path / "dark.html"
    save_chart(result, page, theme="dark")
    browser.events.clear()
    browser.open(page.as_uri())
    state = browser.js("""(() => {
        const gd = document.querySelector('.js-plotly-plot'), L = gd._fullLayout;
        const close = document.querySelector('.cartesianlayer .subplot.xy path.js-line');
        return {paper: L.paper_bgcolor, plot: L.plot_bgcolor, font: L.font.color,
                close: close && close.style.stroke,
                ground: getComputedStyle(document.querySelector('.main-svg')).backgroundColor,
                body: getComputedStyle(document.body).backgroundColor};
    })()""")
    def rgb(text):
        if text.startswith("#"):
            return [int(text[i:i + 2], 16) for i in (1, 3, 5)]
        return [int(v) for v in re.findall(r"\d+", text)[:3]]

    assert max(rgb(state["paper"])) < 40 and max(rgb(state["plot"])) < 40
    assert min(rgb(state["font"])) > 150
    # The page's margin around the figure is the figure's ground, not white.
    assert rgb(state["body"]) == rgb(state["paper"]), state
    # The Close line is drawn light on the dark ground.
    assert sum(rgb(state["close"])) > 3 * 120, state["close"]
    assert browser.problems() == []
