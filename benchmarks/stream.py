"""Live streams and the one-pass computation against their baselines.

* whole call: ``_compute_strength`` (and ``compute_strength``) at 1e5 and 1e6
  rows against one numba pass of the same formula, written as a skilled user
  would (one loop, running sums, no care for the libraries' exact bits).
* push: one bar pushed on a 100,000-bar stream, against ``compute_strength``
  of that history; append: the same bar as a one-row frame.
* universe: 5,000 symbols of 300 bars, one bar each through
  ``StrengthStreams.advance``, against ``compute_strength`` of every symbol in
  a loop.
* memory of a stream: ``StrengthStream.nbytes``.

    .venv/bin/python -m benchmarks.stream        # this section alone
"""

from __future__ import annotations

import os
import statistics
import time
import warnings

import numba
import numpy as np
import pandas as pd

WHOLE_SIZES = (100_000, 1_000_000)
WHOLE_ROUNDS = {100_000: 21, 1_000_000: 9}
ADVANCES, LOOPS = 5, 3
LIVE_ROUNDS = 9
STREAM_ROWS = 100_000
SYMBOLS, SYMBOL_BARS = 5_000, 300
# The targets: a push and an append against compute_strength of the history,
# an advance of the universe against the loop, and the whole native call
# against the numba pass from 100,000 rows.
PUSH_TARGET, APPEND_TARGET, ADVANCE_TARGET, NUMBA_TARGET = 0.002, 0.01, 0.01, 0.8


@numba.njit(cache=True, error_model="numpy")
def numba_strength(high, low, close, signal_window):  # pragma: no cover - compiled
    n = len(close)
    ts = np.full(n, np.nan)
    sig = np.full(n, np.nan)
    # ATR: ewm of the true range, span 14.
    a_atr = 2.0 / 15.0
    atr = 0.0
    # simple moving averages over running sums
    wins = np.array([10, 20, 50, 100, 200])
    sums = np.zeros(5)
    smas = np.full(5, np.nan)
    # supertrends (14, 1.0) and (10, 3.0): Wilder ATR seeded by the first mean
    lens = np.array([14, 10])
    mults = np.array([1.0, 3.0])
    st_atr = np.zeros(2)
    st_sum = np.zeros(2)
    lower = np.zeros(2)
    upper = np.zeros(2)
    direction = np.ones(2)
    line = np.full(2, np.nan)
    # RSI 14 on rolling means of gains and losses, its 20-bar mean; MACD 12/26/9
    gains = np.zeros(n)
    losses = np.zeros(n)
    g_sum = 0.0
    l_sum = 0.0
    rsi_hist = np.full(n, np.nan)
    r_sum = 0.0
    r_cnt = 0
    macd_hist = np.full(n, np.nan)
    f_sum = 0.0
    s_sum = 0.0
    m_sum = 0.0
    m_cnt = 0
    t_sum = 0.0
    t_cnt = 0
    for i in range(n):
        h, lo, c = high[i], low[i], close[i]
        tr = h - lo
        if i > 0:
            tr = max(tr, abs(h - close[i - 1]), abs(lo - close[i - 1]))
        atr = tr if i == 0 else atr + a_atr * (tr - atr)
        atr_v = atr if i >= 13 else np.nan
        for k in range(5):
            sums[k] += c
            if i >= wins[k]:
                sums[k] -= close[i - wins[k]]
            smas[k] = sums[k] / wins[k] if i >= wins[k] - 1 else np.nan
        mid = 0.5 * (h + lo)
        for k in range(2):
            L = lens[k]
            if i < L:
                st_sum[k] += tr
                if i == L - 1:
                    st_atr[k] = st_sum[k] / L
            else:
                st_atr[k] += (tr - st_atr[k]) / L
            lo_b = mid - mults[k] * st_atr[k]
            up_b = mid + mults[k] * st_atr[k]
            if i >= L:
                if c > upper[k]:
                    direction[k] = 1.0
                elif c < lower[k]:
                    direction[k] = -1.0
                else:
                    if direction[k] > 0 and lo_b < lower[k]:
                        lo_b = lower[k]
                    if direction[k] < 0 and up_b > upper[k]:
                        up_b = upper[k]
                line[k] = lo_b if direction[k] > 0 else up_b
            lower[k] = lo_b
            upper[k] = up_b
        d = c - close[i - 1] if i > 0 else 0.0
        gains[i] = d if d > 0 else 0.0
        losses[i] = -d if d < 0 else 0.0
        g_sum += gains[i]
        l_sum += losses[i]
        if i >= 14:
            g_sum -= gains[i - 14]
            l_sum -= losses[i - 14]
        rsi = 100.0 - 100.0 / (1.0 + g_sum / l_sum) if i >= 14 else np.nan
        rsi_hist[i] = rsi
        if rsi == rsi:
            r_sum += rsi
            r_cnt += 1
        if i >= 20 and rsi_hist[i - 20] == rsi_hist[i - 20]:
            r_sum -= rsi_hist[i - 20]
            r_cnt -= 1
        rsi_sig = r_sum / 20 if r_cnt == 20 else np.nan
        f_sum += c
        s_sum += c
        if i >= 12:
            f_sum -= close[i - 12]
        if i >= 26:
            s_sum -= close[i - 26]
        macd = f_sum / 12 - s_sum / 26 if i >= 25 else np.nan
        macd_hist[i] = macd
        if macd == macd:
            m_sum += macd
            m_cnt += 1
        if i >= 9 and macd_hist[i - 9] == macd_hist[i - 9]:
            m_sum -= macd_hist[i - 9]
            m_cnt -= 1
        macd_sig = m_sum / 9 if m_cnt == 9 else np.nan
        s = 0.0
        s += 0.05 if c > smas[0] else -0.05
        s += 0.1 if smas[0] > smas[1] else -0.1
        s += 0.2 if smas[1] > smas[2] else -0.2
        s += 0.3 if smas[2] > smas[3] else -0.3
        s += 0.5 if smas[3] > smas[4] else -0.5
        s += 0.1 if rsi > 50 else -0.1
        s += 0.2 if rsi_sig > 50 else -0.2
        s += 0.1 if rsi > rsi_sig else -0.1
        s += -0.1 if rsi > 70 else 0.0
        s += 0.1 if rsi < 30 else 0.0
        s += 0.1 if macd > macd_sig else -0.1
        s += 0.1 if macd > 0 else -0.1
        s += 0.2 if macd_sig > 0 else -0.2
        s += 0.2 if c > line[0] else -0.2
        s += 0.2 if c > line[1] else -0.2
        v = s * atr_v
        ts[i] = v
        if v == v:
            t_sum += v
            t_cnt += 1
        if i >= signal_window and ts[i - signal_window] == ts[i - signal_window]:
            t_sum -= ts[i - signal_window]
            t_cnt -= 1
        sig[i] = t_sum / signal_window if t_cnt == signal_window else np.nan
    return ts, sig


def bars(n: int, seed: int = 20240611, start: str = "2000-01-03") -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    spread = np.abs(rng.normal(0.0, 0.8, n))
    return pd.DataFrame({"Date": pd.date_range(start, periods=n, freq="min"), "Open": close,
                         "High": close + spread, "Low": close - spread, "Close": close})


def median_time(f, runs: int, inner: int = 1) -> float:
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        for _ in range(inner):
            f()
        samples.append((time.perf_counter() - t0) / inner)
    return statistics.median(samples)


def measure() -> dict:
    import tavrin_strength as ts
    import tavrin_strength._tavrin_formula as module
    from tavrin_strength.computing.native import internals

    warnings.simplefilter("ignore")
    out: dict = {"whole": []}
    for n in WHOLE_SIZES:
        df = bars(n)
        h, l, c = (df[k].to_numpy() for k in ("High", "Low", "Close"))
        numba_strength(h, l, c, 60)
        module._compute_strength(df, 60)
        ts.compute_strength(df)
        internals.compute_unloaded(df, 60)
        # Interleaved rounds, one sample of each per round, and the ratios
        # taken round by round: a shared machine's load moves both sides of a
        # round alike, where it would move medians taken one after the other
        # apart.
        calls = {"numba": lambda: numba_strength(h, l, c, 60),
                 "module": lambda: module._compute_strength(df, 60),
                 "unloaded": lambda: internals.compute_unloaded(df, 60),
                 "public": lambda: ts.compute_strength(df)}
        samples: dict[str, list[float]] = {k: [] for k in calls}
        for _ in range(WHOLE_ROUNDS[n]):
            for k, f in calls.items():
                samples[k].append(median_time(f, 1))
        # The load the rounds ran under (the first of os.getloadavg()).
        entry = {"rows": n, "rounds": WHOLE_ROUNDS[n], "load": os.getloadavg()[0]}
        for k, v in samples.items():
            entry[k] = statistics.median(v)
            if k != "numba":
                entry[k + "_ratio"] = statistics.median(a / b for a, b in zip(v, samples["numba"], strict=True))
        out["whole"].append(entry)

    pushes, appends = 200, 5
    history = bars(STREAM_ROWS + LIVE_ROUNDS * (pushes + appends))
    base = history.iloc[:STREAM_ROWS]
    stream = ts.StrengthStream(base)
    tail = history.iloc[STREAM_ROWS:]
    rows = list(tail.itertuples(index=False))
    frames = [tail.iloc[i : i + 1] for i in range(len(tail))]
    k = [0]  # the next bar of the tail, pushed or appended

    def push_one():
        r = rows[k[0]]
        k[0] += 1
        stream.push(r.High, r.Low, r.Close, r.Date, r.Open)

    def append_one():
        stream.append(frames[k[0]])
        k[0] += 1

    # Each live call taken many times in a row, as a live loop takes it; the
    # full computation of the history before and after them.
    full = [median_time(lambda: ts.compute_strength(base), 1) for _ in range(LIVE_ROUNDS)]
    push = [median_time(push_one, 1, inner=pushes) for _ in range(LIVE_ROUNDS)]
    append = [median_time(append_one, 1, inner=appends) for _ in range(LIVE_ROUNDS)]
    full += [median_time(lambda: ts.compute_strength(base), 1) for _ in range(LIVE_ROUNDS)]
    t_full, t_push, t_append = (statistics.median(v) for v in (full, push, append))
    out.update(full=t_full, push=t_push, append=t_append, push_ratio=t_push / t_full, append_ratio=t_append / t_full,
               stream_bytes=stream.nbytes, stream_rows=len(stream))

    universe = {f"S{i:04d}": bars(SYMBOL_BARS + ADVANCES, seed=i) for i in range(SYMBOLS)}
    histories = {s: t.iloc[:SYMBOL_BARS] for s, t in universe.items()}

    def loop():
        for t in histories.values():
            ts.compute_strength(t)

    t_loop = median_time(loop, LOOPS)
    streams = ts.StrengthStreams(histories)
    # Successive bars, each one new bar for every symbol: the median advance.
    latest = [pd.DataFrame({k: [t[k].iloc[SYMBOL_BARS + j] for t in universe.values()]
                            for k in ("Date", "High", "Low", "Close")}, index=list(universe))
              for j in range(ADVANCES)]
    t_advance = statistics.median(median_time(lambda frame=frame: streams.advance(frame), 1) for frame in latest)
    small = ts.StrengthStream(histories["S0000"])
    empty = internals.StreamCore(60)
    out.update(loop=t_loop, advance=t_advance, symbol_bytes=small.nbytes, state_bytes=empty.nbytes)
    return out


def fmt(t: float) -> str:
    return f"{t * 1e3:.2f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} µs"


def table(m: dict) -> list[str]:
    rounds = ", ".join(f"{w['rounds']} at {w['rows']:,} rows" for w in m["whole"])
    lines = [f"Live streams and the one-pass computation (shared machine). Whole call: interleaved rounds ({rounds}), "
             "times the medians, each ratio the median of the rounds' ratios; push and append: medians of "
             f"{LIVE_ROUNDS} runs of 200 and 5 calls in a row, against the median of {2 * LIVE_ROUNDS} full computations "
             f"taken before and after them; universe: the median of {ADVANCES} successive advances against the median of "
             f"{LOOPS} loops", "",
             "| rows | numba pass | _compute_strength | ratio | unloaded | ratio | compute_strength | ratio |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for w in m["whole"]:
        lines.append(f"| {w['rows']:,} | {fmt(w['numba'])} | {fmt(w['module'])} | {w['module_ratio']:.2f}x "
                     f"| {fmt(w['unloaded'])} | {w['unloaded_ratio']:.2f}x "
                     f"| {fmt(w['public'])} | {w['public_ratio']:.2f}x |")
    lines += ["", "| live call | time | baseline | ratio | target |", "|---|---:|---:|---:|---:|",
              f"| push, one bar on {m['stream_rows']:,} bars | {fmt(m['push'])} | {fmt(m['full'])} (compute_strength) "
              f"| {m['push_ratio']:.4f}x | {PUSH_TARGET}x |",
              f"| append, one-row frame | {fmt(m['append'])} | {fmt(m['full'])} | {m['append_ratio']:.4f}x "
              f"| {APPEND_TARGET}x |",
              f"| {SYMBOLS:,} symbols x {SYMBOL_BARS} bars, one bar each | {fmt(m['advance'])} | {fmt(m['loop'])} (loop) "
              f"| {m['advance'] / m['loop']:.4f}x | {ADVANCE_TARGET}x |",
              "",
              f"Memory of a stream: {m['state_bytes']:,} bytes of native state with no bars; "
              f"{m['symbol_bytes']:,} bytes at {SYMBOL_BARS} bars; {m['stream_bytes']:,} bytes at {m['stream_rows']:,} bars "
              f"({(m['stream_bytes'] - m['state_bytes']) / m['stream_rows']:.0f} bytes a bar: ten float64 columns with room to grow).",
              ""]
    for w in m["whole"]:
        if w["rows"] >= 100_000:
            lines.append(_target(f"_compute_strength at {w['rows']:,} rows", w["module_ratio"], NUMBA_TARGET,
                                 "the numba pass", f"{w['module_ratio']:.2f}x, load {w['load']:.1f}"))
    lines += [_target(f"push, one bar on {m['stream_rows']:,} bars", m["push_ratio"], PUSH_TARGET, "compute_strength"),
              _target("append, one-row frame", m["append_ratio"], APPEND_TARGET, "compute_strength"),
              _target(f"StrengthStreams.advance, {SYMBOLS:,} symbols one bar each", m["advance"] / m["loop"],
                      ADVANCE_TARGET, "the loop")]
    return lines


def _target(what: str, ratio: float, target: float, against: str, shown: str | None = None) -> str:
    verdict = "met" if ratio <= target else "NOT met"
    return f"- {what} <= {target}x {against}: {verdict} ({shown or f'{ratio:.4f}x'})"


if __name__ == "__main__":
    print("\n".join(table(measure())))
