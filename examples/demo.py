"""The sample shop, first through the `tavik` package as a user would drive it, then through the core's two
entry points with their own defaults.

Usage: python examples/demo.py [n_customers]   (default 1000, about 9,500 rows in five tables)

Writes under build/demo/: shop.sqlite and shop_grown.sqlite (a month of new orders), churn.tavik (the package's
model file), why.png (an explanation) and churn_weights.bin (the core's weights file of its own run).
"""

import contextlib
import os
import pathlib
import shutil
import sqlite3
import sys
import time

import _tavik_core
import tavik

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shop_db  # noqa: E402

OUT = pathlib.Path("build") / "demo"


def grown_copy(source, path, new_orders=60):
    """The database a month later: a copy with new orders of existing customers, after every old one."""
    shutil.copyfile(source, path)
    with contextlib.closing(sqlite3.connect(path)) as connection:
        (last,) = connection.execute("SELECT max(order_id) FROM orders").fetchone()
        columns = [row[1] for row in connection.execute('PRAGMA table_info("orders")')]
        picked = [
            f'"{c}" + {last} + 1'
            if c == "order_id"
            else ("datetime(ordered_at, '+30 days')" if c == "ordered_at" else f'"{c}"')
            for c in columns
        ]
        connection.execute(
            f"INSERT INTO orders SELECT {', '.join(picked)} FROM orders ORDER BY ordered_at DESC LIMIT ?", (new_orders,)
        )
        connection.commit()


def package_part(db_tables):
    print("== The tavik package", flush=True)
    sqlite = OUT / "shop.sqlite"
    shop_db.write_sqlite(db_tables, sqlite)
    db = tavik.from_sql(str(sqlite))
    print(db.describe(), flush=True)

    start = time.perf_counter()
    model = tavik.train(db, target="customers.churned", task="binary", verbose=False)
    print(f"\nTrained in {time.perf_counter() - start:.1f} s: {model}", flush=True)
    print(f"Test metrics: {model.metrics['test']}", flush=True)

    scores = model.predict()
    print("\nChurn probability of the first customers:")
    print(scores.head(5).to_string(), flush=True)

    key = scores.index[0]
    explanation = model.explain(key, n_samples=100, plot=str(OUT / "why.png"))
    print(f"\nWhy customer {key} (LIME weights, chart in {OUT / 'why.png'}):")
    print(explanation.head(5).to_string(), flush=True)

    path = OUT / "churn.tavik"
    model.save(str(path))
    print(f"\nSaved {path} ({os.path.getsize(path)} bytes)", flush=True)
    grown = OUT / "shop_grown.sqlite"
    grown_copy(sqlite, grown)
    tonight = tavik.load(str(path), tavik.from_sql(str(grown))).predict()
    changed = int((tonight != scores.reindex(tonight.index)).sum())
    print(f"Loaded on {grown} (60 new orders): {changed} of {len(tonight)} customers' scores moved", flush=True)


def core_part(db_tables, task):
    print("\n== The core's own entry points, with their own defaults (one optimizer step per epoch)", flush=True)
    start = time.perf_counter()
    model = _tavik_core.train(db_tables, task)
    print(f"\nTrained in {time.perf_counter() - start:.1f} s", flush=True)

    weights = OUT / "churn_weights.bin"
    model.save(str(weights))
    print(f"Saved weights to {weights} ({os.path.getsize(weights)} bytes)", flush=True)

    reloaded = _tavik_core.load_model(db_tables, task, str(weights))
    original, again = model.predict_all(), reloaded.predict_all()
    same = original == again
    print(f"Reloaded with load_model: predict_all agrees on all {len(again)} rows: {same}", flush=True)

    customers = db_tables["customers"]["columns"]
    ids = customers[0]["values"]
    churned = customers[-1]["values"]
    print("\n customer  churn probability  churned")
    for row in range(8):
        label = "?" if churned[row] is None else int(churned[row])
        print(f" {int(ids[row]):8d}  {again[row]:17.4f}  {label:>7}")
    return same


def main():
    n_customers = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    db_tables, tasks = shop_db.make_shop(n_customers=n_customers)
    print(
        f"Sample shop: {shop_db.count_rows(db_tables)} rows in {len(db_tables)} tables; "
        f"task: will a customer churn? (binary)\n",
        flush=True,
    )
    OUT.mkdir(parents=True, exist_ok=True)
    package_part(db_tables)
    if not core_part(db_tables, tasks["churn"]):
        sys.exit("reloaded model disagrees with the trained one")


if __name__ == "__main__":
    main()
