"""Where the core's console output goes: printed as it is, silenced, or sent to the `tavik` logger; and the progress
shown within an epoch of training."""

from __future__ import annotations

import contextlib
import importlib
import io
import logging
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from typing import Any, TextIO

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


# An epoch shorter than this shows no progress within it, so a short run prints its progress table alone.
PROGRESS_DELAY = 2.0
# Without tqdm, a long epoch prints a line this often (in seconds).
PLAIN_EVERY = 10.0


def _progress_bar_class() -> Any:
    """tqdm's bar (its notebook widget in a Jupyter kernel with ipywidgets), or None without tqdm."""
    try:
        with warnings.catch_warnings():
            # tqdm.auto warns in a notebook without ipywidgets, and then draws the text bar, which is what we want.
            warnings.simplefilter("ignore")
            return importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        return None


@contextlib.contextmanager
def _ctrl_c_deferred() -> Iterator[None]:
    """Ctrl-C held until the block ends, then raised: a bar that Ctrl-C cuts short half-built complains when it is
    collected (its `__del__` finds attributes missing), after the command line has printed its one line."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[object] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


class EpochProgress:
    """How far each epoch of training has come, called by the core after each batch with the samples done in
    the epoch and its total (`_tavik_core.train(progress=...)`). With `bar` and tqdm installed (`tavik[progress]`):
    a bar on standard error, or a widget in a notebook, cleared when the epoch's row of the table follows; else
    a plain line on standard output every `every` seconds. An epoch shorter than `delay` seconds shows nothing."""

    def __init__(
        self,
        bar: bool = True,
        *,
        delay: float | None = None,
        every: float | None = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.bar_class = _progress_bar_class() if bar else None
        self.delay = PROGRESS_DELAY if delay is None else delay
        self.every = PLAIN_EVERY if every is None else every
        self.clock = clock
        self.epoch = 0
        self.done: int | None = None  # samples done in the epoch under way; None between epochs
        self.started = 0.0
        self.next_line = 0.0
        self.bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self.done is None or done < self.done:
            self._start(total)
        previous, self.done = self.done or 0, done
        if self.bar is not None:
            self.bar.update(done - previous)
        else:
            now = self.clock()
            if now >= self.next_line and done < total:
                share = 100.0 * done / total if total else 100.0
                print(
                    f"  epoch {self.epoch}: {done:,} of {total:,} samples ({share:.0f}%), {now - self.started:.0f} s",
                    flush=True,
                )
                self.next_line = now + self.every
        if done >= total:
            self.close()

    def _start(self, total: int) -> None:
        self.close()
        self.epoch += 1
        self.done = 0
        self.started = self.clock()
        self.next_line = self.started + max(self.delay, self.every)
        if self.bar_class is not None:
            with _ctrl_c_deferred():
                self.bar = self.bar_class(
                    total=total,
                    desc=f"epoch {self.epoch}",
                    unit=" samples",
                    delay=self.delay,
                    leave=False,
                    file=sys.stderr,
                )

    def close(self) -> None:
        """Clear the bar of the epoch under way (training ended or was interrupted)."""
        if self.bar is not None:
            with _ctrl_c_deferred():
                self.bar.close()
                self.bar = None
        self.done = None


def epoch_progress(verbose: bool | str) -> EpochProgress | None:
    """The progress that training with this `verbose` shows within epochs: a bar when verbose is True, plain
    lines to the logger for "log", none when False."""
    if verbose is False:
        return None
    return EpochProgress(bar=verbose is True)
