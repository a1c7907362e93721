"""The tavrin-strength command: its options, and writing its results."""
