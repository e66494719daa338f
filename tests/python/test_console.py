"""Console output through Python's streams, and Ctrl-C during training."""

import contextlib
import io
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import SMALL

import _tavik_core as tc


def test_output_follows_replaced_python_streams_byte_for_byte(shop, capfd):
    """What a notebook sees equals what a terminal sees, the timing column aside."""
    db, tasks = shop
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, {examples!r})
        import _tavik_core as tc, shop_db
        db, tasks = shop_db.make_shop(n_customers=150, seed=3)
        tc.train(db, tasks["churn"], epochs=2, channels=8, gnn_layers=2, hidden=8)
        """
    ).format(examples=str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
    direct = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        tc.train(db, tasks["churn"], epochs=2, **SMALL)
    assert capfd.readouterr() == ("", "")

    def without_times(text):
        return [line.rsplit("| ", 1)[0] for line in text.splitlines()]

    assert "unresolved FK values in orders.storeId" in err.getvalue()
    assert without_times(out.getvalue()) == without_times(direct.stdout)
    assert err.getvalue() == direct.stderr


class Broken(io.TextIOBase):
    def write(self, text):
        raise OSError("stream closed")


@pytest.mark.parametrize("stream", [None, Broken(), object()], ids=["none", "raising", "no-write"])
def test_unusable_python_streams_lose_the_text_but_not_the_call(shop, capfd, stream):
    db, tasks = shop
    with contextlib.redirect_stdout(stream), contextlib.redirect_stderr(stream):
        model = tc.train(db, tasks["churn"], epochs=1, **SMALL)
        assert len(model.predict_all()) == 150
    capfd.readouterr()
    # The C++ streams are not left failed: the next call prints as usual.
    tc.train(db, tasks["churn"], epochs=1, **SMALL)
    assert "Test:\n" in capfd.readouterr().out


def test_interrupt_during_training_raises_keyboard_interrupt(shop, capfd):
    db, tasks = shop

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        # Repeated every 0.1 s, so that a loaded machine, which may take a signal late, still gets one mid-training.
        signal.setitimer(signal.ITIMER_REAL, 0.3, 0.1)
        with pytest.raises(KeyboardInterrupt):
            tc.train(db, tasks["churn"], epochs=3000, **SMALL)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    out = capfd.readouterr().out
    assert " Epoch |" in out and "Best val:" not in out
    assert len(tc.train(db, tasks["churn"], epochs=1, **SMALL).predict_all()) == 150
