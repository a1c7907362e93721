"""tools/import_graph.py: the floors of the package's rooms and the import
circles, on the real package and on small packages that hold each fault."""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.tools import load, write_tree


@pytest.fixture()
def tool(monkeypatch):
    monkeypatch.setattr("sys.argv", ["import_graph.py"])
    return load("import_graph")


def write_package(root: Path, files: dict[str, str]) -> None:
    write_tree(root, {"__init__.py": "", **files})


def test_the_package_has_no_fault(tool, capsys):
    assert tool.main() == 0, capsys.readouterr().out


FAULTS = [
    pytest.param({"preparing/__init__.py": "", "preparing/a.py": "from tavrin_strength.preparing import b\n",
                  "preparing/b.py": "def f():\n    from tavrin_strength.preparing.a import x\n"},
                 "import circle: tavrin_strength.preparing.a -> tavrin_strength.preparing.b", id="a circle through a function's import"),
    pytest.param({"preparing/__init__.py": "", "preparing/a.py": "from tavrin_strength.computing import call\n",
                  "computing/__init__.py": "", "computing/call.py": ""},
                 "preparing (floor 1) imports tavrin_strength.computing.call", id="a room importing one above it"),
    pytest.param({"streams/__init__.py": "", "streams/s.py": "from tavrin_strength.universes import many\n",
                  "universes/__init__.py": "", "universes/many.py": ""},
                 "streams (floor 3) imports", id="rooms on one floor importing each other"),
    pytest.param({"computing/__init__.py": "", "computing/accessor.py": "from tavrin_strength import compute\n"},
                 "computing (floor 2) imports tavrin_strength (__init__", id="a room importing the package's face"),
    pytest.param({"charts/__init__.py": "", "charts/plot.py": "from . import backend\n", "charts/backend.py": "from .plot import x\n"},
                 "import circle: tavrin_strength.charts.backend -> tavrin_strength.charts.plot", id="a circle by relative imports"),
    pytest.param({"nowhere/__init__.py": "", "nowhere/a.py": "from tavrin_strength import _common\n", "_common.py": ""},
                 "nowhere (floor None)", id="a room without a floor"),
]


@pytest.mark.parametrize(("files", "said"), FAULTS)
def test_each_fault_is_reported(tool, tmp_path, monkeypatch, capsys, files, said):
    write_package(tmp_path, files)
    monkeypatch.setattr(tool, "PACKAGE", tmp_path)
    assert tool.main() == 1
    assert said in capsys.readouterr().out


def test_type_only_imports_do_not_count(tool, tmp_path, monkeypatch, capsys):
    write_package(tmp_path, {
        "streams/__init__.py": "",
        "streams/stream.py": "from tavrin_strength.streams import saved\n",
        "streams/saved.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n"
                            "    from tavrin_strength.streams.stream import Stream\n",
    })
    monkeypatch.setattr(tool, "PACKAGE", tmp_path)
    assert tool.main() == 0, capsys.readouterr().out
