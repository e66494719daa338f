"""Progress within an epoch: nothing for a short epoch, a tqdm bar when tqdm is installed, plain lines otherwise,
none when quiet; and training that reports progress trains the same bits."""

import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import SMALL, shop_frames

import tavik
from tavik import console


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.fixture
def no_tqdm(monkeypatch):
    """tqdm as if it were not installed."""
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)


def test_plain_lines_come_every_so_often_within_a_long_epoch_only(no_tqdm, capsys):
    clock = Clock()
    progress = console.EpochProgress(bar=True, delay=2, every=10, clock=clock)
    assert progress.bar_class is None
    # Epoch 1 runs 24 s from its first batch: a line at 10 s and at 20 s, none when it ends (its row of the table
    # follows).
    for at, done in [(1, 1000), (11, 2000), (15, 3000), (21, 4000), (25, 5000)]:
        clock.now = at
        progress(done, 5000)
    # Epoch 2 takes 5 s: no line.
    for at, done in [(26, 2500), (30, 5000)]:
        clock.now = at
        progress(done, 5000)
    assert capsys.readouterr() == (
        "  epoch 1: 2,000 of 5,000 samples (40%), 10 s\n  epoch 1: 4,000 of 5,000 samples (80%), 20 s\n",
        "",
    )
    assert progress.epoch == 2 and progress.done is None


def test_a_tqdm_bar_per_epoch_cleared_at_its_end(capsys):
    pytest.importorskip("tqdm")
    progress = console.EpochProgress(bar=True, delay=0)
    for done in (3, 6, 7, 3, 6, 7):
        progress(done, 7)
        if done < 7:
            assert (progress.bar.n, progress.bar.total) == (done, 7)
    assert progress.bar is None
    out, err = capsys.readouterr()
    assert out == ""
    # Each bar is drawn, then cleared for the table's row.
    drawn = [text for text in err.split("\r") if text.strip()]
    assert [text.split(":")[0] for text in drawn] == ["epoch 1", "epoch 2"], err
    assert err.count(" " * 40 + "\r") == 2
    # An epoch that training left (an interrupt) is closed by close().
    progress(3, 7)
    progress.close()
    assert progress.bar is None and progress.done is None


def test_no_bar_for_an_epoch_shorter_than_the_delay(capsys):
    pytest.importorskip("tqdm")
    progress = console.EpochProgress(bar=True, delay=60)
    for done in (3, 6, 7):
        progress(done, 7)
    assert capsys.readouterr() == ("", "")


class InterruptedBar:
    """A bar that Ctrl-C reaches halfway through building or closing, like tqdm's, whose `__del__` then reads
    attributes that were never set."""

    def __init__(self, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        self.pos = 0

    def update(self, n):
        pass

    def close(self):
        os.kill(os.getpid(), signal.SIGINT)
        self.closed = True

    def __del__(self):
        assert self.pos == 0 and self.closed


def test_ctrl_c_while_a_bar_is_built_or_closed_interrupts_without_a_complaint_at_collection(monkeypatch):
    complaints = []
    monkeypatch.setattr(sys, "unraisablehook", complaints.append)
    progress = console.EpochProgress(bar=True, delay=0)
    progress.bar_class = InterruptedBar
    with pytest.raises(KeyboardInterrupt):
        progress(3, 7)
    bar = progress.bar
    with pytest.raises(KeyboardInterrupt):
        progress.close()
    assert progress.bar is None and bar.closed
    del bar
    gc.collect()
    assert complaints == []
    # Ctrl-C is Python's own again afterwards.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)


@pytest.mark.parametrize("verbose", [True, "log", False])
def test_training_shows_progress_within_epochs_unless_quiet(no_tqdm, monkeypatch, capsys, caplog, verbose):
    monkeypatch.setattr(console, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(console, "PLAIN_EVERY", 0.0)
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)
    with caplog.at_level(logging.INFO, logger="tavik"):
        tavik.train(db, target="customers.churned", epochs=2, batch_size=16, verbose=verbose, **SMALL)
    out = capsys.readouterr().out
    logged = "\n".join(r.getMessage() for r in caplog.records if r.name == "tavik")
    shown = {True: out, "log": logged, False: out + logged}[verbose]
    lines = shown.splitlines()
    progress = [i for i, line in enumerate(lines) if line.startswith("  epoch ")]
    if verbose is False:
        assert progress == [] and out == ""
        return
    # Between the table's header and its first row, for each epoch, and never the epoch's last batch.
    header = next(i for i, line in enumerate(lines) if line.startswith(" Epoch |"))
    first_row = next(i for i, line in enumerate(lines) if line.startswith("    1  | "))
    second_row = next(i for i, line in enumerate(lines) if line.startswith("    2  | "))
    assert header < progress[0] < first_row < progress[-1] < second_row
    assert lines[progress[0]].startswith("  epoch 1: 16 of ") and all(" samples (" in lines[i] for i in progress)
    assert not any("100%" in lines[i] for i in progress)


def predictions_of_a_fresh_process(progress):
    """A time-consistent model's predictions from a fresh process (the initial weights depend on what the process
    drew before), trained with progress shown at every batch or with none."""
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import conftest, tavik
        from tavik import console
        console.PROGRESS_DELAY = console.PLAIN_EVERY = 0.0
        frames, keys = conftest.shop_frames()
        db = tavik.from_pandas(frames, **keys)
        model = tavik.train(db, target="orders.amount", task="regression", split="temporal", epochs=2, batch_size=64,
                            verbose={progress!r}, channels=8, hidden=8)
        assert model.options["time_consistent"]
        sys.stdout.write("\\nPREDICTIONS " + model.predict().to_numpy().tobytes().hex())
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300, cwd=os.getcwd()
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.rsplit("PREDICTIONS ", 1)[1], out.stdout + out.stderr


def test_progress_changes_no_bit_of_the_model():
    shown, printed = predictions_of_a_fresh_process(True)
    assert "epoch 1: " in printed  # a bar, or a line without tqdm
    assert shown == predictions_of_a_fresh_process(False)[0]
