"""``python -m tavrin_strength``: the tavrin-strength command."""

from tavrin_strength.command.cli import main

# Guarded: worker processes started with spawn or forkserver import the
# parent's main module again, under another name.
if __name__ == "__main__":
    raise SystemExit(main())
