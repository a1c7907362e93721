"""Lists every import in src/tavrin_strength that points up or sideways between
rooms, and every import circle.

Each sub-package of the package is a room (a module at the top is a room of
its own) on a floor, and may import only rooms below it; within a room,
modules import each other without a circle. Every import counts, those made
inside a function too (they run as soon as the function does), but not the
ones under ``if TYPE_CHECKING:``, which never run. Prints one line per fault,
nothing when there is none, and exits 1 if it printed anything. `--graph`
prints every room-to-room edge.
"""

from __future__ import annotations

import ast
import sys
from collections import Counter
from pathlib import Path

# The loop finder is include_graph's, beside this file.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from include_graph import loops  # noqa: E402

PACKAGE = Path(__file__).resolve().parent.parent / "src" / "tavrin_strength"
NAME = "tavrin_strength"

# Lowest first. Rooms on one floor do not import each other.
FLOORS = {
    "_tavrin_formula": 0,
    "_common": 0,
    "_reference": 0,
    "preparing": 1,
    "reading": 2,
    "computing": 2,
    "universes": 3,
    "streams": 3,
    "charts": 3,
    "command": 4,
    "__init__": 5,
    "dask": 5,
    "__main__": 6,
}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if parts[-1] == "__init__" and len(parts) > 1:
        parts.pop()
    return ".".join([NAME, *parts]) if parts != ["__init__"] else NAME


def room(module: str) -> str:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 else "__init__"


def _type_only(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def imports(path: Path, known: set[str]) -> list[tuple[int, str]]:
    """The package's modules ``path`` imports when it runs, with the line."""
    tree = ast.parse(path.read_text(), str(path))
    here = module_name(path)
    package = here if path.name == "__init__.py" else here.rpartition(".")[0]
    found: list[tuple[int, str]] = []

    def target(name: str) -> str | None:
        # The module itself, or the nearest package that holds the name.
        while name and name not in known:
            name = name.rpartition(".")[0]
        return name or None

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _type_only(node):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == NAME and (hit := target(alias.name)):
                    found.append((node.lineno, hit))
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")
                anchor = anchor[: len(anchor) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            if base.split(".")[0] == NAME:
                for alias in node.names:
                    full = f"{base}.{alias.name}"
                    hit = full if full in known else target(base)
                    if hit:
                        found.append((node.lineno, hit))
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return [(line, name) for line, name in found if name != here]


def graph() -> dict[str, list[tuple[int, str]]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    # The extension module is known by its stub.
    known = {module_name(p) for p in [*paths, *PACKAGE.rglob("*.pyi")]}
    return {module_name(p): imports(p, known) for p in paths}


def circles(edges: dict[str, list[tuple[int, str]]]) -> list[str]:
    graph = {node: {name for _, name in targets} for node, targets in edges.items()}
    return [f"import circle: {loop}" for loop in loops(graph)]


def main() -> int:
    if not (PACKAGE / "__init__.py").is_file():
        print(f"no package at {PACKAGE}")
        return 1
    edges = graph()
    if "--graph" in sys.argv:
        pairs = Counter((room(a), room(b)) for a, targets in edges.items() for _, b in targets if room(a) != room(b))
        for (here, there), n in sorted(pairs.items()):
            print(f"{here} -> {there}: {n}")
        return 0
    bad = []
    for module, targets in edges.items():
        here = room(module)
        for line, name in targets:
            there = room(name)
            if here == there:
                continue
            if here not in FLOORS or there not in FLOORS or FLOORS[there] >= FLOORS[here]:
                bad.append(f"{module} line {line}: {here} (floor {FLOORS.get(here)}) imports "
                           f"{name} ({there}, floor {FLOORS.get(there)})")
    bad += circles(edges)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
