"""Cost of one entity-reference, row-lookup and perturbed prediction, as multiples of one predict_all.

Sample shop database at about 100 thousand rows, model trained for one epoch with the
default architecture; every figure is the median of a few calls in this run. The calls
take turns, round after round, so that a change in the machine's load falls on all of them.
"""

import contextlib
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import _tavik_core  # noqa: E402
from shop_db import count_rows, make_shop  # noqa: E402

N_CUSTOMERS = 10_500
ROUNDS = 7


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


def main():
    db, tasks = make_shop(N_CUSTOMERS)
    schema = _tavik_core.InferenceSchema(
        [_tavik_core.InferenceField("customerId", "entity_key", "int"),
         _tavik_core.InferenceField("ordered_at", "temporal_key", "timestamp")],
        _tavik_core.InferenceOutput("float"))
    start = time.perf_counter()
    with quiet_stdout():
        model = _tavik_core.train(db, tasks["amount"], epochs=1, inference_schema=schema)
    train_seconds = time.perf_counter() - start

    n_orders = model.get_table_info("orders")["num_rows"]
    last = model.get_row("orders", n_orders - 1)  # the row lookup scans the whole table
    request = {"customerId": last["customerId"], "ordered_at": last["ordered_at"]}
    refs = {"customerId": "4321", "storeId": "17"}
    overrides = {"quantity": 3.0, "channel": "web"}

    calls = {
        "predict_all": model.predict_all,
        "predict_entity": lambda: model.predict_entity(refs),
        "predict (row lookup)": lambda: model.predict(request),
        "predict_row_perturbed": lambda: model.predict_row_perturbed("orders", 1234, overrides),
    }
    times = {name: [] for name in calls}
    for _ in range(ROUNDS):
        for name, call in calls.items():
            model.predict_all()  # every call starts with a filled encoder cache, as after any prediction
            times[name].append(seconds(call))
    medians = {name: statistics.median(t) for name, t in times.items()}
    base = medians["predict_all"]

    print(f"shop database: {count_rows(db)} rows, {n_orders} task rows (orders); training 1 epoch: "
          f"{train_seconds:.2f} s")
    for name, median in medians.items():
        print(f"  {name:24s} {median * 1e3:9.1f} ms   {median / base:.2f} x predict_all")


if __name__ == "__main__":
    main()
