"""What the light modules share without importing pandas."""

from __future__ import annotations

import os
from collections.abc import Callable

__version__ = "0.1.0"

# The package's own folder: warnings skip its frames to name the caller's line.
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

ROLES = ("Date", "Open", "High", "Low", "Close")
# The price roles, and those the indicators read (Open feeds none).
PRICES = ROLES[1:]
USED_PRICES = ("High", "Low", "Close")
# The columns of a result, in order.
RESULT_COLUMNS = ("Date", "Close", "Technical_Strength", "Technical_Strength_Signal")


def subject(kind: str, name: object, shown: Callable[[object], str] = repr) -> str:
    """What a message about one series of several begins with: the kind of
    series and its name (``symbol 'AAPL'``; a download's ``ticker MSFT``,
    shown by ``label``)."""
    return f"{kind} {shown(name)}"


class TavrinWarning(UserWarning):
    """Something about the input that makes the result less than it could be.

    The computation still runs; the message says what is affected and why.
    """


class UserError(ValueError):
    """A failure to report as one line, without a traceback: a file that
    cannot be read as it is, or options that do not fit it."""
