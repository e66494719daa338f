"""Where the core's console output goes: printed as it is, silenced, or sent to the `tavik` logger."""

from __future__ import annotations

import contextlib
import io
import logging
import sys
from collections.abc import Iterator
from typing import TextIO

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
            if line.strip():  # the table's blank separator lines make empty records
                LOGGER.log(self.level, line)
        return len(text)

    def close_line(self) -> None:
        if self.pending.strip():
            LOGGER.log(self.level, self.pending)
        self.pending = ""


class _WithoutNotes(io.TextIOBase):
    """Standard error without its notes (lines that begin "Note:"): what a quiet run still shows is warnings."""

    def __init__(self, target: TextIO) -> None:
        self.target = target
        self.pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        lines = (self.pending + text).split("\n")
        self.pending = lines.pop()
        for line in lines:
            if not line.lstrip().startswith("Note:"):
                self.target.write(line + "\n")
        return len(text)

    def close_line(self) -> None:
        if self.pending and not self.pending.lstrip().startswith("Note:"):
            self.target.write(self.pending)
        self.pending = ""
        self.target.flush()


def check_verbose(verbose: object) -> bool | str:
    """verbose as given, or ValueError listing what is accepted."""
    if isinstance(verbose, bool):
        return verbose
    if isinstance(verbose, str) and verbose == "log":
        return "log"
    raise TavikError(f"verbose must be True, False or 'log', got {verbose!r}")


@contextlib.contextmanager
def console(verbose: bool | str) -> Iterator[None]:
    """True: the progress table and reports on standard output as ever; False: standard output and the notes on
    standard error silenced (warnings still reach it); "log": standard output to the `tavik` logger at INFO, standard
    error at WARNING, a line per record."""
    if verbose is True:
        yield
        return
    if verbose is False:
        quiet_err = _WithoutNotes(sys.stderr)
        try:
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(quiet_err):
                yield
        finally:
            quiet_err.close_line()
        return
    out, err = _LineLogger(logging.INFO), _LineLogger(logging.WARNING)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            yield
    finally:
        out.close_line()
        err.close_line()
