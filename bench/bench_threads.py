"""The full-graph passes at several thread counts (num_threads): epoch time on the sample shop, and the check that
every count gives the same weights.

Trains the churn task with the core's defaults (one full-graph step per epoch) at each size and thread count, the
same seed throughout; prints the median seconds per epoch (the progress table's time column) and the speed-up over
one thread, and fails if any count's weights file differs from one thread's. The default thread count stops at 8
(src/nn/dense/row_workers.hpp): the team splits the aggregation and the element-wise passes, the products stay on
the calling thread (bench_nn times the network alone).

Arguments: numbers of customers (default 10000 and 50000: about 95,000 and 475,000 rows). TAVIK_THREAD_COUNTS sets
the counts (comma-separated, default 1,2,4,8 and the CPUs this process may use). TAVIK_BENCH_SMOKE=1: one tiny
database, one epoch, one and two threads.
"""

import contextlib
import hashlib
import io
import os
import pathlib
import re
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

import shop_db  # noqa: E402

import _tavik_core as tc  # noqa: E402

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
EPOCHS = 1 if SMOKE else 4
SIZES = tuple(int(a) for a in sys.argv[1:]) or ((60,) if SMOKE else (10000, 50000))
CPUS = len(os.sched_getaffinity(0))
COUNTS = (
    (1, 2)
    if SMOKE
    else tuple(int(c) for c in os.environ.get("TAVIK_THREAD_COUNTS", "").split(",") if c)
    or tuple(sorted({1, 2, 4, 8, CPUS}))
)
EPOCH_ROW = re.compile(r"^\s*\d+\s*\|.*\|\s*([0-9.]+)\s*$")


def epoch_seconds_and_weights(db, task, threads):
    """Median seconds per epoch and the sha256 of the weights file."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        model = tc.train(db, task, epochs=EPOCHS, seed=1, num_threads=threads)
    times = [float(m.group(1)) for line in out.getvalue().splitlines() if (m := EPOCH_ROW.match(line))]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "weights.bin")
        model.save(path)
        digest = hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()
    return statistics.median(times), digest


def main():
    print(f"churn task, {EPOCHS} epochs of one full-graph step; {CPUS} CPUs usable by this process")
    print(f"{'customers':>10} {'rows':>9} {'threads':>8} {'s/epoch':>9} {'speed-up':>9}")
    for n in SIZES:
        db, tasks = shop_db.make_shop(n_customers=n)
        rows = shop_db.count_rows(db)
        base = None
        for threads in COUNTS:
            seconds, digest = epoch_seconds_and_weights(db, tasks["churn"], threads)
            if base is None:
                base = (seconds, digest)
            if digest != base[1]:
                raise SystemExit(f"bench_threads: {threads} threads gave other weights than 1 thread")
            # A smoke run's epochs can be too short for the clock to tell.
            speed_up = f"{base[0] / seconds:>8.2f}x" if seconds > 0 else f"{'-':>9}"
            print(f"{n:>10} {rows:>9} {threads:>8} {seconds:>9.3f} {speed_up}", flush=True)


if __name__ == "__main__":
    main()
