"""Time-consistent message passing against the full-graph model on a synthetic racing database.

Drivers (no time) with a hidden skill that drifts over the years, dated races, and one result per
entry; the task is a top-half finish, split in time. A driver's recent results say the most about the
next one, which only a model that sees the past as of each race (and its labels) can use without
leaking the future. Prints the epoch time (median of the progress table), the wall time of the whole
call and the test ROC AUC computed from predict_all, for each option set.

TAVIK_BENCH_SMOKE=1: a few hundred results, one epoch, batches of 100 (TAVIK_BENCH_EPOCHS and
TAVIK_BENCH_BATCH still apply).
"""

import contextlib
import os
import random
import re
import statistics
import sys
import tempfile
import time

import _tavik_core as tc

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
BATCH = int(os.environ.get("TAVIK_BENCH_BATCH", "100" if SMOKE else "1000"))
EPOCHS = int(os.environ.get("TAVIK_BENCH_EPOCHS", "1" if SMOKE else "20"))
# drivers, races, entries per race
SHAPE = (20, 30, 10) if SMOKE else (200, 600, 20)

DAY = 86400


def racing(n_drivers=200, n_races=600, per_race=20, seed=1):
    rng = random.Random(seed)
    skill = [rng.gauss(0, 1) for _ in range(n_drivers)]
    drivers = {
        "pkey_col": "driver_id",
        "columns": [
            {"name": "driver_id", "type": "categorical", "values": [f"d{i}" for i in range(n_drivers)]},
            {"name": "born", "type": "timestamp", "values": [int(rng.random() * 7000) * DAY for _ in range(n_drivers)]},
            {"name": "team", "type": "categorical", "values": [rng.choice("abcdefgh") for _ in range(n_drivers)]},
        ],
    }
    races = {
        "pkey_col": "race_id",
        "time_col": "date",
        "columns": [
            {"name": "race_id", "type": "categorical", "values": []},
            {"name": "date", "type": "timestamp", "values": []},
            {"name": "laps", "type": "numerical", "values": []},
        ],
    }
    cols = {k: [] for k in ["result_id", "driver_id", "race_id", "date", "grid", "top"]}
    for r in range(n_races):
        date = 10000 * DAY + r * 7 * DAY
        races["columns"][0]["values"].append(f"r{r}")
        races["columns"][1]["values"].append(date)
        races["columns"][2]["values"].append(float(rng.randint(40, 70)))
        for d in range(n_drivers):
            skill[d] += rng.gauss(0, 0.08)
        entrants = rng.sample(range(n_drivers), per_race)
        ranked = sorted(entrants, key=lambda d: skill[d] + rng.gauss(0, 1.0), reverse=True)
        for place, d in enumerate(ranked):
            cols["result_id"].append(f"x{len(cols['result_id'])}")
            cols["driver_id"].append(f"d{d}")
            cols["race_id"].append(f"r{r}")
            cols["date"].append(date)
            cols["grid"].append(float(rng.randint(1, per_race)))
            cols["top"].append(1.0 if place < per_race // 2 else 0.0)
    results = {
        "pkey_col": "result_id",
        "foreign_keys": [("driver_id", "drivers"), ("race_id", "races")],
        "columns": [
            {"name": "result_id", "type": "categorical", "values": cols["result_id"]},
            {"name": "driver_id", "type": "text", "values": cols["driver_id"]},
            {"name": "race_id", "type": "text", "values": cols["race_id"]},
            {"name": "date", "type": "timestamp", "values": cols["date"]},
            {"name": "grid", "type": "numerical", "values": cols["grid"]},
            {"name": "top", "type": "numerical", "values": cols["top"]},
        ],
    }
    task = {
        "target_table": "results",
        "target_column": "top",
        "task_type": "binary_classification",
        "label_transform": {"kind": "threshold", "threshold": 0.5},
        "split_strategy": "temporal",
        "time_col": "date",
    }
    return {"drivers": drivers, "races": races, "results": results}, task, cols


def roc_auc(scores, labels):
    pairs = sorted(zip(scores, labels, strict=False))
    pos = sum(labels)
    neg = len(labels) - pos
    rank_sum, i = 0.0, 0
    while i < len(pairs):
        j = i
        while j < len(pairs) and pairs[j][0] == pairs[i][0]:
            j += 1
        rank_sum += (i + j + 1) / 2.0 * sum(label for _, label in pairs[i:j])
        i = j
    return (rank_sum - pos * (pos + 1) / 2.0) / (pos * neg)


@contextlib.contextmanager
def captured_stdout(path):
    sys.stdout.flush()
    saved = os.dup(1)
    with open(path, "w") as sink:
        os.dup2(sink.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def main():
    db, task, cols = racing(*SHAPE)
    n = len(cols["top"])
    order = sorted(range(n), key=lambda i: cols["date"][i])
    test_rows = order[int(0.85 * n) :]
    print(
        f"synthetic racing database: {n} results, temporal split, {EPOCHS} epochs, lr 0.003, "
        f"channels 32, 2 layers, batches of {BATCH} where a step per batch is stated"
    )
    print(f"{'options':<50} {'s/epoch':>8} {'wall s':>8} {'test AUC':>9}")
    on = dict(time_consistent=True)
    settings = [
        ("defaults (full graph)", {}, 0),
        ("time_consistent", on, 0),
        ("time_consistent + relative_time", dict(on, relative_time=True), 0),
        ("time_consistent + label_history", dict(on, label_history=True), 0),
        ("all three", dict(on, label_history=True, relative_time=True), 0),
        ("time_consistent, step per batch", on, BATCH),
        ("time_consistent + label_history, step per batch", dict(on, label_history=True), BATCH),
        ("all three, step per batch", dict(on, label_history=True, relative_time=True), BATCH),
    ]
    for name, options, batch_size in settings:
        with tempfile.NamedTemporaryFile("r", suffix=".txt") as log:
            start = time.perf_counter()
            with captured_stdout(log.name):
                model = tc.train(
                    db,
                    task,
                    channels=32,
                    hidden=32,
                    lr=0.003,
                    epochs=EPOCHS,
                    skip_fk_detection=True,
                    batch_size=batch_size,
                    **options,
                )
            wall = time.perf_counter() - start
            out = open(log.name).read()
        epoch_s = statistics.median(float(m) for m in re.findall(r"^ +\d+  \|.*\| (\d+\.\d+)$", out, re.M))
        preds = model.predict_all()
        auc = roc_auc([preds[i] for i in test_rows], [int(cols["top"][i]) for i in test_rows])
        print(f"{name:<50} {epoch_s:>8.2f} {wall:>8.1f} {auc:>9.3f}", flush=True)


if __name__ == "__main__":
    main()
