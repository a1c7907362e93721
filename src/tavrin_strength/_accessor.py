"""``DataFrame.tavrin``: the indicator as a pandas accessor.

Registered when the package is imported::

    import tavrin_strength
    result = bars.tavrin.strength(signal_window=60)
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import SupportsIndex

import pandas as pd


@pd.api.extensions.register_dataframe_accessor("tavrin")
class StrengthAccessor:
    """``bars.tavrin.strength(...)`` is ``compute_strength(bars, ...)``."""

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def strength(
        self,
        signal_window: SupportsIndex = 60,
        *,
        columns: Mapping[str, Hashable] | None = None,
        sort: bool = False,
        date_format: str | None = None,
    ) -> pd.DataFrame:
        """:func:`tavrin_strength.compute_strength` of this frame."""
        from tavrin_strength import compute_strength

        return compute_strength(
            self._frame, signal_window, columns=columns, sort=sort, date_format=date_format
        )
