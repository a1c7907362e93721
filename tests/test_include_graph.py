"""tools/include_graph.py: the floors of the native tree, the loops within a
folder and the Python-free kernels, on the real tree and on small trees that
hold each fault."""

from __future__ import annotations

import pytest

from tests.tools import load, write_tree


@pytest.fixture()
def tool(monkeypatch):
    monkeypatch.setattr("sys.argv", ["include_graph.py"])
    return load("include_graph")


def test_the_native_tree_has_no_fault(tool, capsys):
    assert tool.main() == 0, capsys.readouterr().out


FAULTS = [
    pytest.param({"core/state.hpp": '#include "core/columns.def"\n',
                  "core/state.cpp": '#include "core/state.hpp"\n#include "core/columns.hpp"\n',
                  "core/columns.hpp": '#include "core/state.hpp"\n#include "core/columns.def"\n',
                  "core/columns.def": ""},
                 "include loop within a folder", id="a loop through a header and its source file"),
    pytest.param({"core/a.hpp": '#include "core/b.hpp"\n', "core/b.hpp": '#include "core/a.hpp"\n'},
                 "include loop within a folder", id="two headers including each other"),
    pytest.param({"core/ref.hpp": "#include <Python.h>\n",
                  "kernels/atr.hpp": '#include "core/ref.hpp"\n'},
                 "reaches the Python header", id="a kernel reaching Python through a core header"),
    pytest.param({"kernels/atr.cpp": "#include <Python.h>\n"}, "reaches the Python header",
                 id="a kernel including Python directly"),
    pytest.param({"core/a.hpp": '#include "frame/b.hpp"\n', "frame/b.hpp": ""}, "includes frame",
                 id="a floor including one above it"),
]


@pytest.mark.parametrize(("files", "said"), FAULTS)
def test_each_fault_is_reported(tool, tmp_path, monkeypatch, capsys, files, said):
    write_tree(tmp_path, files)
    monkeypatch.setattr(tool, "NATIVE", tmp_path)
    assert tool.main() == 1
    assert said in capsys.readouterr().out


def test_a_tree_without_faults_passes(tool, tmp_path, monkeypatch, capsys):
    write_tree(tmp_path, {"core/strings.hpp": '#include "core/columns.def"\n', "core/columns.def": "",
                          "core/columns.hpp": '#include "core/strings.hpp"\n',
                          "core/state.hpp": '#include "core/strings.hpp"\n',
                          "core/state.cpp": '#include "core/state.hpp"\n#include "core/columns.hpp"\n',
                          "kernels/atr.cpp": "#include <cmath>\n"})
    monkeypatch.setattr(tool, "NATIVE", tmp_path)
    assert tool.main() == 0, capsys.readouterr().out
