"""Train on the sample shop database, save the weights, reload them and score customers.

Usage: python examples/demo.py [n_customers]   (default 1000, about 9,500 rows in five tables)
"""

import os
import pathlib
import sys
import time

import _tavik_core as tavik

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shop_db  # noqa: E402


def main():
    n_customers = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    db_tables, tasks = shop_db.make_shop(n_customers=n_customers)
    task = tasks["churn"]
    print(
        f"Sample shop: {shop_db.count_rows(db_tables)} rows in {len(db_tables)} tables; "
        f"task: will a customer churn? (binary)",
        flush=True,
    )

    start = time.perf_counter()
    model = tavik.train(db_tables, task)
    print(f"\nTrained in {time.perf_counter() - start:.1f} s", flush=True)

    weights = pathlib.Path("build") / "demo" / "churn_weights.bin"
    weights.parent.mkdir(parents=True, exist_ok=True)
    model.save(str(weights))
    print(f"Saved weights to {weights} ({os.path.getsize(weights)} bytes)", flush=True)

    sqlite = weights.parent / "shop.sqlite"
    shop_db.write_sqlite(db_tables, sqlite)
    print(f"Wrote the sample database to {sqlite} (for the README's tavik.from_sql quick start)", flush=True)

    reloaded = tavik.load_model(db_tables, task, str(weights))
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
    if not same:
        sys.exit("reloaded model disagrees with the trained one")


if __name__ == "__main__":
    main()
