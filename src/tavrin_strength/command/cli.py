"""The ``tavrin-strength`` command (also ``python -m tavrin_strength``).

Every failure the user can cause (a missing or unreadable file, a table
without a required column, a price that is not a number, bad options, an
unwritable output) ends with one line on stderr and a non-zero exit status,
never a traceback. Warnings from the libraries are not shown. The options
are in ``command.parser``, the run in ``command.run``.
"""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Sequence

from tavrin_strength._common import TavrinWarning, UserError
from tavrin_strength.command.notes import PROG, show_warning
from tavrin_strength.command.parser import parser
from tavrin_strength.command.run import run
from tavrin_strength.reading.text import one_line

EXIT_ERROR = 1


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            # The package's own notes are one line each; the libraries'
            # warnings (deprecations, numba) are not for the command's user.
            warnings.simplefilter("ignore")
            warnings.simplefilter("always", TavrinWarning)
            warnings.showwarning = show_warning
            run(args)
    except UserError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader went away (e.g. piped into head); nothing left to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except KeyboardInterrupt:
        return 130
    except Exception as error:
        print(f"{PROG}: error: {type(error).__name__}: {one_line(error)}", file=sys.stderr)
        return EXIT_ERROR
    return 0
