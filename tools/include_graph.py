"""Lists every include in src/native that points up or sideways between floors.

Each folder of the native tree is a floor and may include only floors below
it. Within a folder, files include each other without a loop (a .cpp and its
.hpp count as one unit; a .def table is a unit of its own). kernels/ is plain
arithmetic on arrays and includes no Python header, directly or through a
header it includes. Prints one line per fault, nothing when there is none, and
exits 1 if it printed anything. `--graph` prints every folder-to-folder edge.
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

NATIVE = Path(__file__).resolve().parent.parent / "src" / "native"

# Lowest first. Folders on one floor do not include each other.
FLOORS = {
    "core": 0,
    "kernels": 1,
    "libraries": 2,
    "frame": 3,
    "enrichment": 4,
    "scoring": 4,
    "module": 5,
    "internals": 5,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)
FILE_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
PYTHON_HEADER = re.compile(r'^\s*#\s*include\s+[<"]Python\.h[>"]', re.MULTILINE)
PYTHON_FREE = ("kernels",)


def unit(path: str) -> str:
    """A .cpp and its .hpp are one unit; a .def is its own."""
    p = Path(path)
    return str(p) if p.suffix == ".def" else str(p.with_suffix(""))


def file_includes() -> dict[str, list[str]]:
    out = {}
    for path in sorted(NATIVE.rglob("*")):
        if path.suffix in {".hpp", ".cpp", ".def"}:
            out[str(path.relative_to(NATIVE))] = FILE_INCLUDE.findall(path.read_text())
    return out


def loops(graph: dict[str, set[str]]) -> list[str]:
    """Every loop of a directed graph (node -> the nodes it points to),
    each written "a -> b -> a", found by one depth-first walk."""
    found, state = [], {}

    def visit(node: str, trail: list[str]) -> None:
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                found.append(" -> ".join(trail[trail.index(nxt):] + [node, nxt]) if nxt in trail
                             else f"{node} -> {nxt}")
            elif nxt not in state:
                visit(nxt, trail + [node])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return found


def loops_within_folders(includes: dict[str, list[str]]) -> list[str]:
    graph: dict[str, set[str]] = {}
    for path, targets in includes.items():
        folder = Path(path).parts[0]
        for target in targets:
            if Path(target).parts[0] == folder and unit(target) != unit(path):
                graph.setdefault(unit(path), set()).add(unit(target))
    return [f"include loop within a folder: {loop}" for loop in loops(graph)]


def python_in_plain_folders(includes: dict[str, list[str]]) -> list[str]:
    bad = []
    for path, targets in includes.items():
        if Path(path).parts[0] not in PYTHON_FREE:
            continue
        seen, todo = set(), [path]
        while todo:
            here = todo.pop()
            if here in seen or here not in includes:
                continue
            seen.add(here)
            if PYTHON_HEADER.search((NATIVE / here).read_text()):
                bad.append(f"{path}: reaches the Python header through {here}")
                break
            todo.extend(includes[here])
    return bad


def edges() -> list[tuple[Path, str, str]]:
    found = []
    for path in sorted(NATIVE.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".def"}:
            continue
        here = path.relative_to(NATIVE).parts[0]
        for target in INCLUDE.findall(path.read_text()):
            found.append((path, here, target))
    return found


def main() -> int:
    all_edges = edges()
    if "--graph" in sys.argv:
        for (here, target), n in sorted(Counter((h, t) for _, h, t in all_edges).items()):
            print(f"{here} -> {target}: {n}")
        return 0
    bad = [
        f"{path.relative_to(NATIVE)}: {here} (floor {FLOORS.get(here)}) includes "
        f"{target} (floor {FLOORS.get(target)})"
        for path, here, target in all_edges
        if here != target
        and (here not in FLOORS or target not in FLOORS or FLOORS[target] >= FLOORS[here])
    ]
    includes = file_includes()
    bad += loops_within_folders(includes) + python_in_plain_folders(includes)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
