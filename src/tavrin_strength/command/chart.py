"""The command's chart of a result, rendered for a target."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable
from typing import IO, TYPE_CHECKING

if TYPE_CHECKING:
    import pandas as pd

    from tavrin_strength.command.targets import Targets


def chart_writer(
    result: pd.DataFrame, targets: Targets, source: str, args: argparse.Namespace
) -> Callable[[IO[bytes]], None]:
    # Imported here: a run without --plot never loads the charts.
    from tavrin_strength.charts import plot as charts

    title = "close and technical strength"
    if args.plot_last is not None and args.plot_last < len(result):
        title += f", last {args.plot_last} bars"
    title = f"{os.path.basename(source)}: {title}" if source != "-" else title[0].upper() + title[1:]
    if targets.plot_format in ("html", "htm"):
        def page(handle: IO[bytes]) -> None:
            # An interactive page, plotly.js inlined unless --plotlyjs cdn.
            charts.save_chart(result, handle, format="html", title=title, signal_window=args.signal_window, last=args.plot_last,
                       theme=args.theme, plotlyjs=args.plotlyjs)

        return page
    fig = charts.plot_strength(result, title=title, signal_window=args.signal_window, last=args.plot_last, theme=args.theme)

    def write(handle: IO[bytes]) -> None:
        fig.savefig(handle, format=targets.plot_format, dpi=120)

    return write
