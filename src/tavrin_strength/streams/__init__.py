"""Live streams: one symbol's history that grows a bar at a time (StrengthStream), a universe of them (StrengthStreams) and their saved form."""
