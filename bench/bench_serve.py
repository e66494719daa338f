"""Serving costs at about 100 thousand and 1 million rows: full-graph models on the sample shop database,
time-consistent ones on a synthetic racing database.

Two models per size, with the default architecture: churn (task table customers) and order amount
(task table orders); the 100k models are trained for one epoch, the 1M ones keep their initial
weights (epochs=0), which costs the same to serve. The shop database has no busy entity (a store
has a few hundred orders at any size), so two hubs are added: customer 0 places 1% of the orders
and store 0 takes 10% of them; the hubs are the rows of highest degree. Reported: the first predict_all (it fills the
serving cache) and the second, the median row-lookup predict, predict_entity, predict_row_perturbed
on rows of typical degree and on the rows of highest degree, and one LIME explanation of 500
samples (the loop below: resample a few columns, re-score with predict_row_perturbed, fit a
kernel-weighted linear surrogate). Every figure is a median over a few calls.

Time-consistent models (the tavik package's defaults for a task with a time column) score each result
as of its race's date: drivers race in dated races, and driver 0 is a hub that takes a tenth of the
entries. Reported: predict_all, the row lookup at the row's own time and at a later time,
predict_row_perturbed (typical results, the hub's latest results, the hub's row), predict_entity as of a
time (typical drivers, the hub) and one LIME explanation of 500 samples.

TAVIK_BENCH_SMOKE=1: one tiny database, a handful of calls and LIME samples.
"""

import collections
import contextlib
import os
import pathlib
import random
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import numpy as np  # noqa: E402
from shop_db import count_rows, make_shop  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_temporal import racing  # noqa: E402

import _tavik_core  # noqa: E402

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
if SMOKE:
    SIZES = [("smoke", 40, 1)]
    TEMPORAL_SIZES = [("smoke", (20, 20, 10), 1)]
    CALLS, LIME_SAMPLES = 5, 20
else:
    SIZES = [("100k", 10_500, 1), ("1M", 105_000, 0)]  # label, customers, training epochs
    TEMPORAL_SIZES = [("100k", (400, 250, 400), 1), ("1M", (1000, 1000, 1000), 0)]  # drivers, races, per race
    CALLS, LIME_SAMPLES = 51, 500
LIME_FEATURES = ["age", "loyalty_points", "country", "segment", "signup_at"]


@contextlib.contextmanager
def quiet_stdout():
    # The training printout comes from native code: silence the descriptor, not sys.stdout.
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def seconds(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def median_ms(calls):
    return statistics.median(seconds(c) for c in calls) * 1e3


def busiest(values, n):
    """The n values that occur most often."""
    return [v for v, _ in collections.Counter(v for v in values if v is not None).most_common(n)]


def report(label, value_ms):
    print(f"  {label:52s} {value_ms:10.3f} ms")


def lime(model, table, row, features, samples, seed=0, kernel_width=0.75):
    """One LIME explanation: the surrogate's weights for keeping each feature's own value."""
    rng = np.random.default_rng(seed)
    values = {f: model.get_column_values(table, f) for f in features}
    # z[i, j] = 1 keeps feature j as it is, 0 replaces it with another row's value.
    z = rng.integers(0, 2, size=(samples, len(features)))
    z[0] = 1
    preds = np.empty(samples)
    for i in range(samples):
        overrides = {f: values[f][int(rng.integers(len(values[f])))] for j, f in enumerate(features) if not z[i, j]}
        preds[i] = model.predict_row_perturbed(table, row, overrides)
    distance = np.sqrt((1 - z).sum(axis=1) / len(features))
    sw = np.sqrt(np.exp(-(distance**2) / kernel_width**2))[:, None]
    design = np.hstack([np.ones((samples, 1)), z])
    coef, *_ = np.linalg.lstsq(design * sw, preds * sw[:, 0], rcond=None)
    return coef[1:]


def column_values(db, table, name):
    return next(c["values"] for c in db[table]["columns"] if c["name"] == name)


def bench_size(label, n_customers, epochs):
    db, tasks = make_shop(n_customers)
    customers, stores = column_values(db, "orders", "customerId"), column_values(db, "orders", "storeId")
    for i in range(0, len(customers), 100):
        customers[i] = 0.0
    for i in range(0, len(stores), 10):
        stores[i] = 0.0
    rng = random.Random(5)
    print(f"shop database {label}: {count_rows(db)} rows; {'trained 1 epoch' if epochs else 'initial weights'}")

    schema = _tavik_core.InferenceSchema(
        [
            _tavik_core.InferenceField("customer_id", "entity_key", "int"),
            _tavik_core.InferenceField("signup_at", "temporal_key", "timestamp"),
        ],
        _tavik_core.InferenceOutput("float"),
    )
    with quiet_stdout():
        churn = _tavik_core.train(db, tasks["churn"], epochs=epochs, inference_schema=schema)
    first = seconds(churn.predict_all)
    second = median_ms([churn.predict_all] * 5)
    report("predict_all, first call (fills the cache)", first * 1e3)
    report("predict_all, later calls", second)

    n = churn.get_table_info("customers")["num_rows"]
    ids = churn.get_column_values("customers", "customer_id")
    signups = churn.get_column_values("customers", "signup_at")
    requests = []
    for _ in range(CALLS):
        i = rng.randrange(n)
        requests.append({"customer_id": ids[i], "signup_at": signups[i]})
    report("predict (row lookup)", median_ms([lambda r=r, m=churn: m.predict(r) for r in requests]))

    position = {v: i for i, v in enumerate(ids)}
    placed = churn.get_column_values("orders", "customerId")
    top = [position[c] for c in busiest(placed, 5) if c in position]
    orders_of_hub = placed.count(0.0)
    typical = [rng.randrange(n) for _ in range(CALLS)]
    overrides = {"age": 33.0, "country": "NO"}
    report(
        "predict_row_perturbed customers, typical rows",
        median_ms([lambda i=i, m=churn: m.predict_row_perturbed("customers", i, overrides) for i in typical]),
    )
    report(
        f"predict_row_perturbed customers, 4 next busiest ({placed.count(ids[top[1]])} orders or fewer)",
        median_ms([lambda i=i, m=churn: m.predict_row_perturbed("customers", i, overrides) for i in top[1:]]),
    )
    report(
        f"predict_row_perturbed customers, the hub ({orders_of_hub} orders)",
        median_ms([lambda m=churn: m.predict_row_perturbed("customers", position[0.0], overrides)] * 5),
    )
    lime_s = seconds(lambda m=churn: lime(m, "customers", typical[0], LIME_FEATURES, LIME_SAMPLES))
    report(f"LIME, {LIME_SAMPLES} samples, one customer", lime_s * 1e3)
    del churn

    with quiet_stdout():
        amount = _tavik_core.train(db, tasks["amount"], epochs=epochs)
    amount.predict_all()
    n_orders = amount.get_table_info("orders")["num_rows"]
    stores = amount.get_column_values("orders", "storeId")
    top_store = busiest(stores, 1)[0]
    store_orders = [i for i, s in enumerate(stores) if s == top_store][:5]
    typical = [rng.randrange(n_orders) for _ in range(CALLS)]
    overrides = {"quantity": 3.0, "channel": "web"}
    report(
        "predict_row_perturbed orders, typical rows",
        median_ms([lambda i=i: amount.predict_row_perturbed("orders", i, overrides) for i in typical]),
    )
    report(
        f"predict_row_perturbed orders of the hub store ({stores.count(top_store)} orders), 5 of them",
        median_ms([lambda i=i: amount.predict_row_perturbed("orders", i, overrides) for i in store_orders]),
    )
    refs = [{"customerId": str(float(rng.randrange(n)))} for _ in range(CALLS)]
    report("predict_entity", median_ms([lambda r=r: amount.predict_entity(r) for r in refs]))


def racing_with_hub(shape):
    """bench_temporal's racing database with numbered keys, two more result columns, and driver 0 in a tenth
    of the entries."""
    db, task, cols = racing(*shape)
    rng = random.Random(7)
    results = db["results"]
    n = len(cols["top"])
    for table, name in [
        ("drivers", "driver_id"),
        ("races", "race_id"),
        ("results", "driver_id"),
        ("results", "race_id"),
    ]:
        column = next(c for c in db[table]["columns"] if c["name"] == name)
        column["type"] = "numerical"
        column["values"] = [float(v[1:]) for v in column["values"]]
    drivers = column_values(db, "results", "driver_id")
    for i in range(0, n, 10):
        drivers[i] = 0.0
    results["columns"].append(
        {"name": "pit_stops", "type": "numerical", "values": [float(rng.randint(0, 4)) for _ in range(n)]}
    )
    results["columns"].append(
        {"name": "tyre", "type": "categorical", "values": [rng.choice(["soft", "medium", "hard"]) for _ in range(n)]}
    )
    return db, task


def bench_time_consistent(label, shape, epochs):
    from tavik.options import DEFAULT_OPTIONS, TASK_OPTIONS, TEMPORAL_OPTIONS

    db, task = racing_with_hub(shape)
    options = {**DEFAULT_OPTIONS, **TASK_OPTIONS[task["task_type"]], **TEMPORAL_OPTIONS}
    n = len(column_values(db, "results", "top"))
    print(
        f"racing database {label}: {n} results, time-consistent (package defaults); "
        f"{'trained 1 epoch' if epochs else 'initial weights'}"
    )
    schema = _tavik_core.InferenceSchema(
        [
            _tavik_core.InferenceField("result_id", "entity_key", "str"),
            _tavik_core.InferenceField("date", "temporal_key", "timestamp", required=False),
        ],
        _tavik_core.InferenceOutput("top"),
    )
    with quiet_stdout():
        model = _tavik_core.train(db, task, epochs=epochs, skip_fk_detection=True, inference_schema=schema, **options)
    report("predict_all, first call (fills the cache)", seconds(model.predict_all) * 1e3)
    report("predict_all, later calls", median_ms([model.predict_all] * 5))
    rng = random.Random(5)
    ids = column_values(db, "results", "result_id")
    dates = column_values(db, "results", "date")
    drivers = column_values(db, "results", "driver_id")
    later = max(dates) + 86400
    typical = [rng.randrange(n) for _ in range(CALLS)]
    model.predict({"result_id": ids[0]})  # builds the lookup index
    report(
        "predict (row lookup, at the row's own time)",
        median_ms([lambda i=i: model.predict({"result_id": ids[i]}) for i in typical]),
    )
    report(
        "predict (row lookup, as of a later time)",
        median_ms([lambda i=i: model.predict({"result_id": ids[i], "date": later}) for i in typical]),
    )
    hub_rows = [i for i in range(n - 1, -1, -1) if drivers[i] == 0.0][:5]
    report(
        "predict_row_perturbed results, typical rows",
        median_ms(
            [lambda i=i: model.predict_row_perturbed("results", i, {"grid": 3.0, "tyre": "soft"}) for i in typical]
        ),
    )
    report(
        "predict_row_perturbed results, as of a later time",
        median_ms([lambda i=i: model.predict_row_perturbed("results", i, {"grid": 3.0}, as_of=later) for i in typical]),
    )
    report(
        f"predict_row_perturbed, the hub's latest results ({drivers.count(0.0)} earlier)",
        median_ms([lambda i=i: model.predict_row_perturbed("results", i, {"grid": 3.0}) for i in hub_rows]),
    )
    report(
        "predict_row_perturbed drivers, the hub's row",
        median_ms([lambda: model.predict_row_perturbed("drivers", 0, {"team": "a"})] * 5),
    )
    n_drivers = shape[0]
    report(
        "predict_entity as of a time, typical drivers",
        median_ms(
            [
                lambda d=d: model.predict_entity({"driver_id": str(d)}, as_of=later)
                for d in rng.sample(range(1, n_drivers), min(CALLS, n_drivers - 1))
            ]
        ),
    )
    report(
        "predict_entity as of a time, the hub",
        median_ms([lambda: model.predict_entity({"driver_id": "0"}, as_of=later)] * 5),
    )
    lime_s = seconds(lambda: lime(model, "results", typical[0], ["grid", "pit_stops", "tyre"], LIME_SAMPLES))
    report(f"LIME, {LIME_SAMPLES} samples, one result", lime_s * 1e3)


def main():
    for label, n_customers, epochs in SIZES:
        bench_size(label, n_customers, epochs)
        sys.stdout.flush()
    for label, shape, epochs in TEMPORAL_SIZES:
        bench_time_consistent(label, shape, epochs)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
