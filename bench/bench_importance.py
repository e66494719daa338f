"""What importance and explanations that reach the linked tables cost on the sample shop database.

For each size, the churn model (task table customers, random split), the order amount model (task table orders)
and the review rating model (task table reviews, temporal split: time-consistent), with the package's recommended
options. Reported: one re-score of a copy of the database (a model on it, with the frozen preprocessing, and its
full pass: what each permutation and each linked sample costs), `model.importance()` with its default 3 repeats
(how many re-scorings: one per repeat of each feature column and of each table with more than one, and the
baseline), and one explanation of 200 samples over the row's own columns and over the linked tables by column
(`linked=True`; a review has no column of its own to explain by: nan). Each figure is the median of a few calls,
in seconds.

TAVIK_BENCH_SMOKE=1: one tiny database, one call each.
"""

import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import shop_db  # noqa: E402

import tavik  # noqa: E402
import tavik.explain  # noqa: E402

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
SIZES = [150] if SMOKE else [1000, 3000]
CALLS = 1 if SMOKE else 3
SAMPLES = 20 if SMOKE else 200
TASKS = ("churn", "amount", "rating")  # task tables customers, orders and reviews (temporal split)


def seconds(call, calls=CALLS):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    print(
        f"{'customers':>9} {'task':>7} {'rows':>6} {'re-score':>9} {'importance':>10} {'re-scorings':>11} "
        f"{'explain':>8} {'linked':>8} {'groups':>6}"
    )
    for customers in SIZES:
        tables, tasks = shop_db.make_shop(n_customers=customers)
        frames, keys = shop_db.to_frames(tables)
        db = tavik.from_pandas(frames, **keys)
        rows = sum(t.rows for t in db.tables.values())
        for name in TASKS:
            model = tavik.train(db, task=tasks[name], verbose=False, **({"epochs": 2} if SMOKE else {}))
            rescore = seconds(lambda m=model: m.on(m.database).core.predict_all())
            result = model.importance()
            # A table of one feature column shows two rows, of which one is scored: its "*" row is the column's.
            shown = result.groupby("table")["column"].count()
            rescorings = 1 + 3 * int(sum(n - 1 if n == 2 else n for n in shown))
            importance = seconds(model.importance)
            key = model.predict().index[0]
            own = float("nan")  # a review has no column of its own but its rating (the target) and time
            if tavik.explain.feature_columns(model):
                own = seconds(lambda m=model, k=key: m.explain(k, n_samples=SAMPLES))
            linked = model.explain(key, n_samples=SAMPLES, linked=True)
            reach = seconds(lambda m=model, k=key: m.explain(k, n_samples=SAMPLES, linked=True), calls=1)
            print(
                f"{customers:>9} {name:>7} {rows:>6} {rescore:>9.3f} {importance:>10.2f} {rescorings:>11} "
                f"{own:>8.2f} {reach:>8.2f} {len(linked):>6}",
                flush=True,
            )


if __name__ == "__main__":
    main()
