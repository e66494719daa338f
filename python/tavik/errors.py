"""The exception raised for bad input to the package."""

from __future__ import annotations


class TavikError(ValueError):
    """A user error: bad data, an unknown name, a database that does not fit.

    A ValueError, so callers can catch it as one; the command line prints its message alone.
    """


def choices(values: object) -> str:
    """Format a collection of accepted names for an error message."""
    return ", ".join(repr(v) for v in sorted(values))  # type: ignore[call-overload]
