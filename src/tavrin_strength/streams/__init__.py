"""Live streams: one symbol's history that grows a bar at a time
(StrengthStream, in stream.py), a universe of them (StrengthStreams, in
universe.py) and their saved form (saved.py). A stream's parts: its columns
(columns.py), the book-keeping of repeated dates and missing prices
(history.py), its savepoint (savepoint.py), the frames it gives back
(frames.py), dates as nanoseconds (stamps.py) and its wording (wording.py)."""

from tavrin_strength.streams.stream import StrengthStream
from tavrin_strength.streams.universe import StrengthStreams

__all__ = ["StrengthStream", "StrengthStreams"]
