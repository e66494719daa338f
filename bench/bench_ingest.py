"""Conversion speed of column values given as NumPy arrays, against the same values as lists.

One table of one 1M-row column per case. The conversion is timed through train() with an empty
task dictionary: the database is built (foreign-key detection skipped), then the task reader
refuses the task with KeyError before anything else runs, so the time is the conversion plus
dropping the database. Prints cells per second, best of a few runs.

TAVIK_BENCH_SMOKE=1: a few hundred rows, one run per case.
"""

import os
import time

import numpy as np

import _tavik_core as tc

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
ROWS = 300 if SMOKE else 1_000_000
REPEATS = 1 if SMOKE else 5


def convert_seconds(column_type, values):
    db = {"t": {"columns": [{"name": "c", "type": column_type, "values": values}]}}
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        try:
            tc.train(db, {}, skip_fk_detection=True)
        except KeyError:
            pass
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(0)
    floats = rng.normal(size=ROWS)
    ints = rng.integers(-(2**40), 2**40, size=ROWS)
    seconds = rng.integers(0, 2_000_000_000, size=ROWS)
    words = np.array([f"c{i % 1000}" for i in range(ROWS)])
    cases = [
        ("numerical", "float64", floats),
        ("numerical", "float32", floats.astype(np.float32)),
        ("numerical", "int64", ints),
        ("numerical", "int32", ints.astype(np.int32)),
        ("numerical", "bool", floats > 0),
        ("numerical", "float64 masked", np.ma.masked_array(floats, mask=floats > 1)),
        ("numerical", "float64 strided", np.repeat(floats, 2)[::2]),
        ("numerical", "float64 big-endian", floats.astype(">f8")),
        ("timestamp", "int64", seconds),
        ("timestamp", "datetime64[ns]", (seconds * 1_000_000_000).astype("datetime64[ns]")),
        ("categorical", "<U4", words),
        ("categorical", "object", words.astype(object)),
    ]
    print(f"{'column':<12} {'values':<22} {'array Mcells/s':>15} {'list Mcells/s':>14}")
    for column_type, label, array in cases:
        as_array = convert_seconds(column_type, array)
        as_list = convert_seconds(column_type, array.tolist()) if "masked" not in label and "ns" not in label else None
        list_text = f"{ROWS / as_list / 1e6:14.1f}" if as_list else f"{'-':>14}"
        print(f"{column_type:<12} {label:<22} {ROWS / as_array / 1e6:15.1f} {list_text}")


if __name__ == "__main__":
    main()
