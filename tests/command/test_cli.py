"""The tavrin-strength command, end to end in a subprocess."""

from __future__ import annotations

import io
import os
import pathlib
import stat
import subprocess
import sys

import pandas as pd
import pytest
from tests.bars import make_bars

from tavrin_strength.reading.text import UserError
from tavrin_strength.command.staging import _Staged
from tavrin_strength._tavrin_formula import _compute_strength

SCRIPT = pathlib.Path(sys.executable).with_name("tavrin-strength")
COMMANDS = {
    "module": [sys.executable, "-m", "tavrin_strength"],
    "script": [str(SCRIPT)],
}
BARS = make_bars(260, seed=3, extra=True)  # with a Volume column the command must ignore
PREVIOUS = b"previous contents\n"


def run(args, cwd, stdin=None, command="module"):
    return subprocess.run(
        [*COMMANDS[command], *map(str, args)], cwd=cwd, input=stdin, capture_output=True, timeout=300
    )


def read_result(data: bytes) -> pd.DataFrame:
    return pd.read_csv(io.BytesIO(data), parse_dates=["Date"], float_precision="round_trip")


def expected(window: int) -> pd.DataFrame:
    return _compute_strength(BARS, window)


@pytest.fixture
def prices(tmp_path):
    path = tmp_path / "prices.csv"
    BARS.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_writes_result_to_stdout(prices, command):
    done = run([prices.name, "--signal-window", "15"], prices.parent, command=command)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    pd.testing.assert_frame_equal(read_result(done.stdout), expected(15), check_exact=True)


def test_reads_stdin_writes_output_and_chart(prices):
    workdir = prices.parent
    done = run(["-", "-o", "out.csv", "--plot", "chart.png"], workdir, stdin=prices.read_bytes())
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"" and done.stderr == b""
    pd.testing.assert_frame_equal(read_result((workdir / "out.csv").read_bytes()), expected(60), check_exact=True)
    chart = (workdir / "chart.png").read_bytes()
    assert chart[:8] == b"\x89PNG\r\n\x1a\n" and len(chart) > 10_000
    # The temporary files are renamed into place and take a normal file's mode.
    assert sorted(p.name for p in workdir.iterdir()) == ["chart.png", "out.csv", "prices.csv"]
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((workdir / "out.csv").stat().st_mode) == 0o666 & ~umask


def test_replaces_existing_output(prices):
    out = prices.parent / "out.csv"
    out.write_bytes(PREVIOUS)
    out.chmod(0o640)
    done = run([prices.name, "-o", out.name], prices.parent)
    assert done.returncode == 0, done.stderr
    pd.testing.assert_frame_equal(read_result(out.read_bytes()), expected(60), check_exact=True)
    assert stat.S_IMODE(out.stat().st_mode) == 0o640


def write_bad_inputs(workdir: pathlib.Path) -> None:
    BARS.drop(columns="High").to_csv(workdir / "no_high.csv", index=False)
    BARS.assign(Date="someday").to_csv(workdir / "bad_date.csv", index=False)
    (workdir / "binary.csv").write_bytes(b"\x00\xff\xfe\x81garbage")
    (workdir / "empty.csv").write_bytes(b"")
    (workdir / "ragged.csv").write_text("Date,Open,High,Low,Close\n2020-01-01,1,2,0,1\n2020-01-02,1,2,0,1,9,9\n")
    (workdir / "a_directory.csv").mkdir()


# Each case also asks for -o out.csv and --plot chart.png (unless it names its
# own), both already there: neither may change, and no temporary file may be
# left behind.
@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["missing.csv"], 1, "cannot read missing.csv: No such file or directory"),
        (["a_directory.csv"], 1, "cannot read a_directory.csv: Is a directory"),
        (["binary.csv"], 1, "binary.csv has a NUL byte on line 1: a price or date cannot hold one"),
        (["empty.csv"], 1, "cannot parse empty.csv as CSV: No columns to parse from file"),
        (["ragged.csv"], 1, "cannot parse ragged.csv as CSV: Error tokenizing data"),
        (["bad_date.csv"], 1, "cannot parse the Date column of bad_date.csv"),
        (["no_high.csv"], 1, "Missing column: High"),
        (["prices.csv", "--signal-window", "0"], 2, "argument --signal-window: must be a positive integer, got '0'"),
        (["prices.csv", "--signal-window", "-5"], 2, "argument --signal-window: must be a positive integer"),
        (["prices.csv", "--signal-window", "2.5"], 2, "argument --signal-window: must be a positive integer"),
        (["prices.csv", "--signal-window", "ten"], 2, "argument --signal-window: must be a positive integer"),
        (["prices.csv", "--plot", "chart.bmpx"], 1, "cannot write chart chart.bmpx: unknown image format 'bmpx'"),
        (["prices.csv", "-o", "no_such_dir/out.csv"], 1, "cannot write no_such_dir/out.csv: No such file"),
        ([], 2, "the following arguments are required: PRICES"),
    ],
    ids=[
        "missing-file",
        "directory",
        "binary",
        "empty",
        "ragged",
        "bad-date",
        "missing-column",
        "window-zero",
        "window-negative",
        "window-float",
        "window-word",
        "unknown-chart-format",
        "missing-output-dir",
        "no-input",
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, prices, args, status, message):
    write_bad_inputs(tmp_path)
    (tmp_path / "out.csv").write_bytes(PREVIOUS)
    (tmp_path / "chart.png").write_bytes(PREVIOUS)
    before = sorted(p.name for p in tmp_path.iterdir())

    extra = [] if "-o" in args else ["-o", "out.csv"]
    extra += [] if "--plot" in args else ["--plot", "chart.png"]
    done = run([*args, *extra], tmp_path)

    stderr = done.stderr.decode()
    assert done.returncode == status, stderr
    assert message in stderr
    assert stderr.startswith("tavrin-strength: error: ") and stderr.count("\n") == 1, stderr
    assert done.stdout == b""
    assert (tmp_path / "out.csv").read_bytes() == PREVIOUS
    assert (tmp_path / "chart.png").read_bytes() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_staged_file_failing_midway_leaves_target_untouched(tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(PREVIOUS)

    def write(handle):
        handle.write(b"Date,Close\n2020-01-01,")
        raise OSError(28, "No space left on device")

    with pytest.raises(UserError, match="cannot write .*out.csv: No space left on device"):
        _Staged(str(target), write)
    assert target.read_bytes() == PREVIOUS
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_version(tmp_path, command):
    import tavrin_strength

    done = run(["--version"], tmp_path, command=command)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"tavrin-strength {tavrin_strength.__version__}\n".encode(), b"")

