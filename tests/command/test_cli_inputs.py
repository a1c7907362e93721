"""The tavrin-strength command on the files people download, run in-process
through main() (the subprocess runs are in test_cli.py)."""

from __future__ import annotations

import io
import json
import os
import re
import stat
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from tests.bars import make_bars

import tavrin_strength
from tavrin_strength.charts import plot as charts
from tavrin_strength.computing import shape as _shape
from tavrin_strength.computing import strength as _strength
from tavrin_strength.command.cli import main
from tavrin_strength._tavrin_formula import _compute_strength

BARS = make_bars(260, seed=3, extra=True)
PRICES = ["Open", "High", "Low", "Close"]
PREVIOUS = b"previous contents\n"


def expected(bars: pd.DataFrame = BARS, window: int = 60) -> pd.DataFrame:
    return _compute_strength(bars, window)


def read_result(data: bytes) -> pd.DataFrame:
    return pd.read_csv(io.BytesIO(data), parse_dates=["Date"], float_precision="round_trip")


@pytest.fixture
def cli(tmp_path, monkeypatch, capsysbinary):
    """Runs main() in tmp_path: (status, stdout bytes, stderr text)."""
    monkeypatch.chdir(tmp_path)

    def run(*args, stdin: bytes | None = None):
        if stdin is not None:
            monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(stdin)))
        status = main([str(arg) for arg in args])
        out, err = capsysbinary.readouterr()
        return status, out, err.decode()

    return run


@pytest.fixture
def nothing_computed(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("computed")

    monkeypatch.setattr(_strength, "call_native", refuse)


def full(value: float) -> str:
    return repr(float(value))


def german(bars: pd.DataFrame) -> str:
    """Semicolons, decimal commas, day-first dates: as a German download."""
    out = bars.assign(Date=bars["Date"].dt.strftime("%d.%m.%Y"))
    for name in PRICES:
        out[name] = bars[name].map(lambda v: full(v).replace(".", ","))
    return out.to_csv(sep=";", index=False)


def grouped_thousands(value: float, point: str, group: str) -> str:
    whole, fraction = full(value).split(".")
    digits = f"{int(whole):,}".replace(",", group)
    return f"{digits}{point}{fraction}"


BIG = BARS.assign(**{name: BARS[name] * 20 for name in PRICES})


def german_thousands(bars: pd.DataFrame) -> str:
    """German, with the thousands grouped by dots: 2.006,91..."""
    out = bars.assign(Date=bars["Date"].dt.strftime("%d.%m.%Y"))
    for name in PRICES:
        out[name] = bars[name].map(lambda v: grouped_thousands(v, ",", "."))
    return out.to_csv(sep=";", index=False)


def text_dates(bars: pd.DataFrame, dates) -> str:
    return bars.assign(Date=dates).to_csv(index=False)


# Each writer makes a file's text from BARS (or BIG); every case must give
# the native result for those bars, with nothing on stderr.
FILES = [
    pytest.param(lambda: BARS.rename(columns=str.lower).to_csv(index=False), [], BARS, id="lower-case-header"),
    pytest.param(lambda: BARS.rename(columns=lambda c: f" {c} ").to_csv(index=False), [], BARS,
                 id="spaces-around-names"),
    pytest.param(lambda: german(BARS), [], BARS, id="semicolons-decimal-comma-detected"),
    pytest.param(lambda: german(BARS), ["--sep", ";", "--decimal", ",", "--date-format", "%d.%m.%Y"], BARS,
                 id="semicolons-decimal-comma-chosen"),
    pytest.param(lambda: german_thousands(BIG), [], BIG, id="decimal-comma-thousands-dot-detected"),
    pytest.param(
        lambda: BIG.assign(**{n: BIG[n].map(lambda v: grouped_thousands(v, ".", ",")) for n in PRICES}).to_csv(
            index=False),
        ["--thousands", ","], BIG, id="quoted-thousands-chosen"),
    pytest.param(
        lambda: BIG.assign(**{n: BIG[n].map(lambda v: grouped_thousands(v, ".", ",")) for n in PRICES}).to_csv(
            index=False),
        [], BIG, id="quoted-thousands-detected"),
    pytest.param(lambda: BARS.to_csv(sep="\t", index=False), [], BARS, id="tab-separated"),
    pytest.param(lambda: BARS.to_csv(sep="|", index=False), ["--sep", "|"], BARS, id="pipe-chosen"),
    pytest.param(lambda: text_dates(BARS, BARS["Date"].dt.strftime("%Y%m%d")), [], BARS, id="yyyymmdd-dates"),
    pytest.param(lambda: text_dates(BARS, BARS["Date"].astype("int64") // 10**9), [], BARS, id="epoch-seconds"),
    pytest.param(lambda: text_dates(BARS, BARS["Date"].dt.strftime("%m/%d/%Y")), ["--date-format", "%m/%d/%Y"],
                 BARS, id="date-format-given"),
    pytest.param(lambda: BARS.rename(columns={"Close": "Adj Close", "Date": "Datum"}).to_csv(index=False),
                 ["--close", "Adj Close", "--date", "Datum"], BARS, id="columns-chosen"),
    pytest.param(lambda: "\ufeff" + BARS.to_csv(index=False), [], BARS, id="utf8-byte-order-mark"),
    pytest.param(lambda: BARS.assign(Symbol="AAA").to_csv(index=False), [], BARS, id="one-symbol-column"),
]


@pytest.mark.parametrize(("write", "args", "bars"), FILES)
def test_real_looking_files(cli, tmp_path, write, args, bars):
    (tmp_path / "prices.csv").write_text(write(), encoding="utf-8")
    status, out, err = cli("prices.csv", *args)
    assert (status, err) == (0, "")
    pd.testing.assert_frame_equal(read_result(out), expected(bars), check_exact=True)


def write_files(tmp: pytest.TempPathFactory) -> None:
    BARS.iloc[[*range(100), 101, 100, *range(102, 260)]].to_csv(tmp / "swapped.csv", index=False)
    long = pd.concat([make_bars(220, seed=i).assign(Symbol=s) for i, s in enumerate(["AAA", "BBB", "CCC"])])
    long.sort_values(["Date", "Symbol"]).to_csv(tmp / "long.csv", index=False)
    long.rename(columns={"Symbol": "ticker"}).to_csv(tmp / "tickers.csv", index=False)
    long.assign(Symbol=long["Symbol"].where(np.arange(len(long)) != 4)).to_csv(tmp / "no_symbol.csv", index=False)
    long.assign(SYMBOL=long["Symbol"]).to_csv(tmp / "two_symbols.csv", index=False)
    dash = BARS.astype({"Close": object})
    dash.loc[7, "Close"] = "-"
    dash.to_csv(tmp / "dash.csv", index=False)
    last = long.astype({"Close": object}).sort_values(["Symbol", "Date"], ignore_index=True)
    last.loc[last.index[-5], "Close"] = "-"
    last.to_csv(tmp / "bad_last_symbol.csv", index=False)
    (tmp / "german.csv").write_text(german(BARS))
    BIG.assign(**{n: BIG[n].map(lambda v: grouped_thousands(v, ".", " ")) for n in PRICES}).to_csv(
        tmp / "thousands.csv", index=False)
    (tmp / "header_only.csv").write_text("Date,Open,High,Low,Close\n")
    BARS.drop(columns=["High", "Low"]).to_csv(tmp / "no_high_low.csv", index=False)
    mixed = BARS.assign(Date=BARS["Date"].dt.strftime("%Y%m%d").astype(object))
    mixed.loc[4, "Date"] = "1578096000"
    mixed.to_csv(tmp / "mixed_dates.csv", index=False)
    BARS.to_csv(tmp / "prices.csv", index=False)
    short_header = BARS.to_csv(index=False).split("\n", 1)[1]
    (tmp / "short_header.csv").write_text("Date,Open,High,Low,Close\n" + short_header)
    (tmp / "a_folder").mkdir()


# Each case fails with one line before anything is computed (the native
# call is replaced by one that fails the test), and leaves out.csv as it was.
@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["swapped.csv"],
         "Date must be ascending, but 2020-04-10 on line 103 is earlier than 2020-04-11 on line 102; --sort sorts the "
         "bars by Date"),
        (["long.csv", "--plot", "chart.png"], "--plot charts one symbol, but 'Symbol' holds 3 ('AAA', 'BBB', 'CCC'): "
                                              "choose one with --symbol SYMBOL"),
        (["tickers.csv", "--symbol", "ZZZ"], "--symbol ZZZ: column 'ticker' holds no such symbol"),
        (["tickers.csv", "--by", "ticker", "--plot", "chart.png"], "--plot charts one symbol, but 'ticker' holds 3"),
        (["long.csv", "--by", "Sym"], "Missing column: Sym (the table has Date, Open, High, Low, Close, Symbol)"),
        (["long.csv", "--by", "Close"], "--by must name the symbol column, not 'Close'"),
        (["no_symbol.csv", "--by", "Symbol"], "column 'Symbol' is empty on line 6"),
        (["two_symbols.csv", "--by", "symbol"], "several columns could be the --by column: 'Symbol', 'SYMBOL'"),
        (["bad_last_symbol.csv", "--by", "Symbol"], "Symbol 'CCC': Close: '-' on line 657 is not a number"),
        (["dash.csv"], "Close: '-' on line 9 is not a number"),
        (["german.csv", "--decimal", "."], "is not a number (a decimal comma? use --decimal ,)"),
        (["thousands.csv", "--thousands", ","], "is not a number (a thousands separator? use --thousands space)"),
        (["header_only.csv"], "header_only.csv has no rows"),
        (["short_header.csv"], "cannot parse short_header.csv as CSV: the rows have 6 fields but the header names 5"),
        (["no_high_low.csv"], "Missing columns: High, Low (the table has Date, Open, Close, Volume; name the column "
                              "to use with --high NAME)"),
        (["prices.csv", "--close", "Last"], "Missing column: 'Last' (for Close)"),
        (["mixed_dates.csv"], "cannot parse the Date column of mixed_dates.csv: 1578096000 on line 6 has 10 digits, "
                              "unlike 20200101 on line 2"),
        (["german.csv", "--date-format", "%Y-%m-%d"], "'01.01.2020' on line 2 does not match the format '%Y-%m-%d'"),
        (["prices.csv", "-o", "prices.csv"], "refusing to write prices.csv over the input file"),
        (["prices.csv", "-o", "./a_folder/../prices.csv"], "over the input file"),
        (["prices.csv", "--plot", "prices.csv"], "refusing to write chart prices.csv over the input file"),
        (["prices.csv", "-o", "nowhere/out.csv"], "cannot write nowhere/out.csv: No such file or directory"),
        (["prices.csv", "-o", "a_folder"], "cannot write a_folder: Is a directory"),
        (["prices.csv", "-o", "out.xlsx"], "cannot write out.xlsx: unknown output format '.xlsx'"),
        (["prices.csv", "--plot", "chart.bmpx"], "cannot write chart chart.bmpx: unknown image format 'bmpx'"),
        (["prices.csv", "--plot", "nowhere/chart.png"], "cannot write chart nowhere/chart.png: No such file"),
        (["prices.csv", "--plot", "out.csv", "-o", "out.csv"], "--plot and --output both name out.csv"),
        (["prices.csv", "--sep", ";", "--decimal", ";"], "the decimal mark ';' and the field separator must differ"),
        (["prices.csv", "--thousands", ".", "--decimal", "."], "decimal mark '.' and the thousands separator must"),
    ],
    ids=["out-of-order", "symbol-column", "ticker-column", "plot-with-several", "by-missing", "by-a-price",
         "by-empty-symbol", "by-ambiguous",
         "bad-value-in-last-symbol", "dash", "decimal-comma-hint", "thousands-hint", "header-only",
         "header-shorter-than-rows", "missing-columns",
         "chosen-column-missing", "mixed-date-digits", "date-format-mismatch", "output-is-input",
         "output-is-input-by-another-path", "chart-is-input", "output-folder-missing", "output-is-a-folder",
         "unknown-output-format", "unknown-chart-format", "chart-folder-missing", "chart-is-output", "decimal-is-separator",
         "decimal-is-thousands"],
)
def test_mistakes_fail_before_computing(cli, tmp_path, nothing_computed, args, message):
    write_files(tmp_path)
    (tmp_path / "out.csv").write_bytes(PREVIOUS)
    before = sorted(p.name for p in tmp_path.iterdir())
    status, out, err = cli(*args)
    assert status == 1, err
    assert message in err
    assert err.startswith("tavrin-strength: error: ") and err.count("\n") == 1, err
    assert out == b""
    assert (tmp_path / "out.csv").read_bytes() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_by_symbol_in_order_of_first_appearance(cli, tmp_path):
    sizes = {"CCC": 260, "0700": 230, "AAA": 150}
    parts = {s: make_bars(n, seed=i) for i, (s, n) in enumerate(sizes.items())}
    long = pd.concat([bars.assign(Symbol=s) for s, bars in parts.items()], ignore_index=True)
    # Interleaved by date, CCC first on the first day.
    order = {s: i for i, s in enumerate(sizes)}
    long = long.sort_values(["Date", "Symbol"], key=lambda c: c.map(order) if c.name == "Symbol" else c)
    long.to_csv(tmp_path / "long.csv", index=False)

    status, out, err = cli("long.csv", "--by", "symbol", "--signal-window", 20)
    assert status == 0
    assert err == ("tavrin-strength: note: Symbol 'AAA': only 150 bars: the 200-bar average needs 200, so its terms "
                   "never hold and the score leans negative; give a longer history\n")
    got = pd.read_csv(io.BytesIO(out), parse_dates=["Date"], dtype={"Symbol": str}, float_precision="round_trip")
    assert list(got.columns) == ["Symbol", "Date", "Close", "Technical_Strength", "Technical_Strength_Signal"]
    assert list(got["Symbol"].unique()) == list(sizes)
    for symbol, bars in parts.items():
        rows = got[got["Symbol"] == symbol].drop(columns="Symbol").reset_index(drop=True)
        pd.testing.assert_frame_equal(rows, expected(bars, 20), check_exact=True)


def test_by_symbol_with_unsorted_rows_needs_sort(cli, tmp_path):
    long = pd.concat([make_bars(220, seed=i).assign(Symbol=s) for i, s in enumerate(["AAA", "BBB"])])
    long.sample(frac=1.0, random_state=1).to_csv(tmp_path / "long.csv", index=False)
    status, _, err = cli("long.csv", "--by", "Symbol")
    assert status == 1 and re.search(r"error: Symbol '(AAA|BBB)': Date must be ascending.*--sort", err)
    status, out, err = cli("long.csv", "--by", "Symbol", "--sort")
    assert (status, err) == (0, "")
    got = read_result(out)
    for i, symbol in enumerate(["AAA", "BBB"]):
        rows = got[got["Symbol"] == symbol].drop(columns="Symbol").reset_index(drop=True)
        pd.testing.assert_frame_equal(rows, expected(make_bars(220, seed=i)), check_exact=True)


def test_notes_are_one_line_each_and_the_run_succeeds(cli, tmp_path):
    bars = BARS.iloc[:150].copy()
    bars.loc[[30, 31], "Close"] = np.nan
    bars.to_csv(tmp_path / "short.csv", index=False)
    status, out, err = cli("short.csv", "--signal-window", 99999999999999999999)
    assert status == 0
    assert err.splitlines() == [
        "tavrin-strength: note: 2 rows have a missing price, the first on line 32 (Close): as the indicators are "
        "defined, a missing price can change the next 200 rows and more",
        "tavrin-strength: note: only 150 bars: the 200-bar average needs 200, so its terms never hold and the score "
        "leans negative; give a longer history",
        "tavrin-strength: note: signal_window=99999999999999999999 is too long for 150 rows: the first signal value "
        "would be on row 13 + 99999999999999999999 - 1 = 100000000000000000011, so Technical_Strength_Signal is "
        "empty",
    ]
    got = read_result(out)
    assert got["Technical_Strength_Signal"].isna().all()
    pd.testing.assert_frame_equal(got.drop(columns="Technical_Strength_Signal"),
                                  expected(bars).drop(columns="Technical_Strength_Signal"), check_exact=True)


def test_library_warnings_stay_off_stderr(cli, tmp_path, monkeypatch):
    # As numba and pandas_ta do on some inputs (numba only when it compiles,
    # so not reliably in a subprocess): warnings from inside the call.
    real = _strength.call_native

    def warning_libraries(frame, window, components=False):
        warnings.warn("reflected list is deprecated", DeprecationWarning)
        warnings.warn("a future version of pandas will", FutureWarning)
        warnings.warn("a library's own note", UserWarning)
        return real(frame, window, components)

    monkeypatch.setattr(_strength, "call_native", warning_libraries)
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        status, out, err = cli("prices.csv")
    assert (status, err) == (0, "")
    pd.testing.assert_frame_equal(read_result(out), expected(), check_exact=True)


@pytest.mark.parametrize("output", ["-", None], ids=["dash", "none"])
def test_standard_output(cli, tmp_path, output):
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    status, out, err = cli("prices.csv", *(["-o", output] if output else []))
    assert (status, err) == (0, "")
    pd.testing.assert_frame_equal(read_result(out), expected(), check_exact=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["prices.csv"]


def test_a_named_pipe_is_written_into_not_replaced(cli, tmp_path):
    # As /dev/null or /dev/stdout would be: renaming a finished file over
    # them would replace the device itself.
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = {}
    reader = threading.Thread(target=lambda: received.update(data=pipe.read_bytes()), daemon=True)
    reader.start()
    status, out, err = cli("prices.csv", "-o", "pipe")
    reader.join(timeout=60)
    assert (status, out, err) == (0, b"", "")
    assert stat.S_ISFIFO(pipe.stat().st_mode)
    pd.testing.assert_frame_equal(read_result(received["data"]), expected(), check_exact=True)


def records(frame: pd.DataFrame) -> list[dict]:
    rows = []
    for row in frame.to_dict(orient="records"):
        rows.append({k: (None if isinstance(v, float) and np.isnan(v) else v) for k, v in row.items()})
    return rows


@pytest.mark.parametrize("name", ["out.parquet", "out.pq", "out.json", "OUT.JSON", "out.csv", "out.txt", "out"])
def test_output_format_follows_the_extension(cli, tmp_path, name):
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    status, out, err = cli("prices.csv", "-o", name)
    assert (status, out, err) == (0, b"", "")
    path = tmp_path / name
    want = expected()
    if name.lower().endswith((".parquet", ".pq")):
        pd.testing.assert_frame_equal(pd.read_parquet(path), want.reset_index(drop=True), check_exact=True)
    elif name.lower().endswith(".json"):
        got = json.loads(path.read_text())
        want_records = records(want.assign(Date=want["Date"].map(pd.Timestamp.isoformat)))
        assert got == want_records
    else:
        pd.testing.assert_frame_equal(read_result(path.read_bytes()), want, check_exact=True)


@pytest.mark.parametrize("through", ["file", "stdin"])
def test_parquet_input(cli, tmp_path, through):
    # pandas keeps a Date index in the file; it is the Date column again.
    BARS.set_index("Date").astype({"Close": "Float64"}).to_parquet(tmp_path / "prices.parquet")
    if through == "file":
        status, out, err = cli("prices.parquet")
    else:
        status, out, err = cli("-", stdin=(tmp_path / "prices.parquet").read_bytes())
    assert (status, err) == (0, "")
    pd.testing.assert_frame_equal(read_result(out), expected(), check_exact=True)


def test_parquet_mistakes_name_the_row(cli, tmp_path):
    bars = BARS.astype({"Close": object})
    bars.loc[7, "Close"] = "-"
    bars.astype({"Close": str}).to_parquet(tmp_path / "prices.parquet")
    (tmp_path / "fake.parquet").write_bytes(b"not parquet at all")
    status, _, err = cli("prices.parquet")
    assert status == 1 and "error: Close: '-' on row 7 is not a number" in err
    status, _, err = cli("fake.parquet")
    assert status == 1 and "error: cannot parse fake.parquet as Parquet:" in err


def test_mixed_utc_offsets_with_a_chart(cli, tmp_path):
    berlin = BARS["Date"].dt.tz_localize("Europe/Berlin")
    BARS.assign(Date=berlin.map(pd.Timestamp.isoformat)).to_csv(tmp_path / "prices.csv", index=False)
    status, out, err = cli("prices.csv", "-o", "out.csv", "--plot", "chart.png")
    assert status == 0 and err.startswith("tavrin-strength: note: the dates carry changing UTC offsets (+01:00, "
                                          "+02:00, daylight saving time): kept as the wall time written"), err
    assert (tmp_path / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    got = read_result((tmp_path / "out.csv").read_bytes())
    pd.testing.assert_frame_equal(got, expected(BARS), check_exact=True)


def test_plot_last_reaches_the_chart(cli, tmp_path, monkeypatch):
    calls = []
    real = tavrin_strength.plot_strength

    def recording(result, **kwargs):
        calls.append(kwargs)
        return real(result, **kwargs)

    monkeypatch.setattr(charts, "plot_strength", recording)
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    status, _, err = cli("prices.csv", "-o", "out.csv", "--plot", "chart.svg", "--plot-last", 100)
    assert (status, err) == (0, "")
    assert calls == [{"title": "prices.csv: close and technical strength, last 100 bars", "signal_window": 60,
                      "last": 100, "theme": "light"}]
    assert b"<svg" in (tmp_path / "chart.svg").read_bytes()[:500]



def test_the_examples_in_help_run_as_written(cli, tmp_path, capsysbinary):
    import shlex

    from tavrin_strength.command.notes import PROG
    from tavrin_strength.command.parser import EXAMPLES

    with pytest.raises(SystemExit) as done:
        main(["--help"])
    assert done.value.code == 0
    assert capsysbinary.readouterr().out.decode().rstrip().endswith(EXAMPLES.rstrip())
    commands = [shlex.split(line.strip()) for line in EXAMPLES.splitlines() if line.strip().startswith(PROG)]
    assert len(commands) == 3
    BARS.to_csv(tmp_path / "prices.csv", index=False)
    (tmp_path / "data").mkdir()
    for name in ("a", "b"):
        BARS.to_csv(tmp_path / "data" / f"{name}.csv", index=False)
    for command in commands:
        status, _, err = cli(*command[1:])
        assert status == 0, (command, err)
    assert_frame = pd.testing.assert_frame_equal
    assert_frame(read_result((tmp_path / "strength.csv").read_bytes()), expected(), check_exact=True)
    assert (tmp_path / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    terms = pd.read_parquet(tmp_path / "terms.parquet")
    assert list(terms["Symbol"].unique()) == ["a", "b"]
    assert list(terms.columns[7:]) == [condition for condition, _, _ in _shape.term_table()]
