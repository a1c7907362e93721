"""The chart's looks: the colours of each, for both backends."""

from __future__ import annotations

import dataclasses
from typing import Any


@dataclasses.dataclass(frozen=True)
class Theme:
    """The colours of one look of the chart, for both backends."""

    price: str
    strength: str
    signal: str
    up: str
    down: str
    regime: str  # the dashed lines where the signal crosses zero
    zero: str
    label_text: str  # on the last-value labels, whose boxes take the line's colour
    grid: str  # plotly's grid (matplotlib's is in rc)
    spike: str
    template: str  # plotly's
    rc: tuple[tuple[str, Any], ...]  # matplotlib's settings while the chart is made


def _rc(background: str, panel: str, text: str, edge: str, grid: str) -> tuple[tuple[str, Any], ...]:
    return (
        ("figure.facecolor", background), ("axes.facecolor", panel), ("savefig.facecolor", "auto"),
        ("axes.edgecolor", edge), ("axes.labelcolor", text), ("text.color", text),
        ("xtick.color", text), ("ytick.color", text), ("xtick.labelcolor", text), ("ytick.labelcolor", text),
        ("grid.color", grid), ("legend.labelcolor", text),
    )


THEMES = {
    "light": Theme(
        price="#1f3b73", strength="#2a7fbf", signal="#e07b00", up="#2e9d4f", down="#c8413b", regime="#8c8c8c",
        zero="#666666", label_text="white", grid="rgba(0,0,0,0.08)", spike="#999", template="plotly_white",
        rc=_rc("white", "white", "black", "black", "#b0b0b0"),
    ),
    # Lighter lines for a dark ground (the light theme's navy Close vanishes
    # on it), with dark text on their labels.
    "dark": Theme(
        price="#8fc1ff", strength="#4ea8ff", signal="#ffa53d", up="#3fcf6b", down="#ff6b5e", regime="#9a9a9a",
        zero="#b8b8b8", label_text="#111111", grid="rgba(255,255,255,0.12)", spike="#bbb", template="plotly_dark",
        rc=_rc("#111111", "#111111", "#e6e6e6", "#8a8a8a", "#5a5a5a"),
    ),
}
def theme_named(name: object) -> Theme:
    if not isinstance(name, str) or name not in THEMES:
        raise ValueError(f"theme must be 'light' or 'dark', not {name!r}")
    return THEMES[name]
