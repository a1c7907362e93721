"""Objects that misbehave where the module compares or raises: keyword names
of str subclasses, and an exception no library raises."""

from __future__ import annotations

import gc


class Boom(Exception):
    """Raised by the tests' stand-ins, so that it cannot come from elsewhere."""


class PlainName(str):
    """A str subclass that behaves as str."""

    __hash__ = str.__hash__


class RaisingName(str):
    """Raises Boom on every comparison."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom(f"compared {str(self)!r}")


class EqualToAll(str):
    """Compares equal to every name."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class CollectingName(str):
    """Runs the collector on every comparison and matches nothing."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        gc.collect()
        return False
