"""A result encoded as the command writes it: CSV, Parquet or JSON records."""

from __future__ import annotations

import io
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd


def encode(result: pd.DataFrame, output_format: str, float_format: str | None = None) -> bytes:
    if output_format == "parquet":
        buffer = io.BytesIO()
        result.to_parquet(buffer, index=False)
        return buffer.getvalue()
    if output_format == "json":
        return _json_bytes(result)
    return result.to_csv(index=False, float_format=float_format).encode("utf-8")


def _json_bytes(result: pd.DataFrame) -> bytes:
    """Records, one object per row; missing values as null and floats written
    in full (pandas' own to_json keeps at most 15 digits)."""
    import json
    import math

    import pandas as pd

    def plain(value: Any) -> Any:
        if isinstance(value, float):
            return None if math.isnan(value) else value
        if isinstance(value, (pd.Timestamp, pd.Period)):
            return value.isoformat() if isinstance(value, pd.Timestamp) else str(value)
        if hasattr(value, "item"):
            return plain(value.item())
        return value

    names = [str(name) for name in result.columns]
    records = [
        dict(zip(names, map(plain, row), strict=True)) for row in result.itertuples(index=False, name=None)
    ]
    return json.dumps(records, allow_nan=False, separators=(",", ":")).encode("utf-8")
