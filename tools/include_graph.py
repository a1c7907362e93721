"""Lists every include in src/native that points up or sideways between floors.

Each folder of the native tree is a floor and may include only floors below
it. Prints one line per offending include, nothing when there is none, and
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
    "frame": 1,
    "kernels": 1,
    "enrichment": 2,
    "scoring": 2,
    "module": 3,
    "internals": 3,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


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
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
