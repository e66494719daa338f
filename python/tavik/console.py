"""Where the core's console output goes: printed as it is, silenced, or sent to the `tavik` logger."""

from __future__ import annotations

import contextlib
import io
import logging
from collections.abc import Iterator

from .errors import TavikError

LOGGER = logging.getLogger("tavik")
VERBOSE_CHOICES = (True, False, "log")


class _LineLogger(io.TextIOBase):
    """A text stream that hands each complete line to a logger."""

    def __init__(self, level: int) -> None:
        self.level = level
        self.pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        lines = (self.pending + text).split("\n")
        self.pending = lines.pop()
        for line in lines:
            LOGGER.log(self.level, line)
        return len(text)

    def close_line(self) -> None:
        if self.pending:
            LOGGER.log(self.level, self.pending)
            self.pending = ""


def check_verbose(verbose: object) -> bool | str:
    """verbose as given, or ValueError listing what is accepted."""
    if isinstance(verbose, bool):
        return verbose
    if isinstance(verbose, str) and verbose == "log":
        return "log"
    raise TavikError(f"verbose must be True, False or 'log', got {verbose!r}")


@contextlib.contextmanager
def console(verbose: bool | str) -> Iterator[None]:
    """True: the progress table and reports on standard output as ever; False: standard output silenced
    (warnings still reach standard error); "log": standard output to the `tavik` logger at INFO, standard
    error at WARNING, a line per record."""
    if verbose is True:
        yield
        return
    if verbose is False:
        with contextlib.redirect_stdout(io.StringIO()):
            yield
        return
    out, err = _LineLogger(logging.INFO), _LineLogger(logging.WARNING)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            yield
    finally:
        out.close_line()
        err.close_line()
