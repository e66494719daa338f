"""End-to-end training cost on the sample shop database at three sizes (or at the
numbers of customers given as arguments).

Each size runs in a child process (so peak memory is its own): default arguments,
a few epochs; prints rows, edges, tensor count, median seconds per epoch (the
progress table's time column, validation excluded), the median milliseconds of the
graph network's forward and backward phases, peak resident memory and its part above
the resident memory held once the input database is built.

TAVIK_BENCH_SMOKE=1: one tiny database, one epoch (sizes given as arguments still apply).
"""

import json
import os
import pathlib
import re
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
EPOCHS = 1 if SMOKE else 3
SIZES = tuple(int(a) for a in sys.argv[1:]) or ((40,) if SMOKE else (1050, 10500, 105000))

CHILD = r"""
import json, os, resource, sys, time
sys.path.insert(0, {examples!r})
import shop_db, _tavik_core as tc
n_customers, epochs = {n}, {epochs}
db, tasks = shop_db.make_shop(n_customers=n_customers)
rows = shop_db.count_rows(db)

def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def keys(table, column):
    cols = {{c["name"]: c["values"] for c in db[table]["columns"]}}
    return set(v for v in cols[column] if v is not None), cols

# Every resolved reference is one edge each way.
links = [("orders", "customerId", "customers", "customer_id"), ("orders", "product_id", "products", "product_id"),
         ("orders", "storeId", "stores", "store_id"), ("reviews", "order_id", "orders", "order_id")]
edges = 0
for table, column, target, key in links:
    valid, _ = keys(target, key)
    _, cols = keys(table, column)
    edges += 2 * sum(1 for v in cols[column] if v is not None and v in valid)
sys.stdout.flush()
inputs_mb = resident_mb()
tc.train(db, tasks["churn"], epochs=epochs)
sys.stdout.flush()
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print("RESULT " + json.dumps(dict(rows=rows, edges=edges, peak_mb=peak_kb / 1024, inputs_mb=inputs_mb)), flush=True)
"""


def run(n_customers):
    code = CHILD.format(examples=str(HERE.parent / "examples"), n=n_customers, epochs=EPOCHS)
    env = dict(os.environ, TAVIK_PROFILE_EPOCH="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    out = proc.stdout
    result = json.loads(out[out.index("RESULT ") + 7 :].splitlines()[0])
    result["tensors"] = int(re.search(r"Trainable tensors: (\d+)", out).group(1))
    times = [float(m) for m in re.findall(r"^ +\d+  \|.*\| (\d+\.\d+)$", out, re.M)]
    result["epoch_s"] = statistics.median(times)
    for phase in ("gnn_fwd", "gnn_bwd"):
        result[phase] = statistics.median(float(m) for m in re.findall(phase + r"=(\d+\.\d+)ms", out))
    return result


def main():
    print(f"end-to-end training, churn task, default arguments, {EPOCHS} epochs per size")
    print(
        f"{'rows':>10} {'edges':>10} {'tensors':>8} {'s/epoch':>9} {'gnn_fwd ms':>11} {'gnn_bwd ms':>11} "
        f"{'peak MB':>9} {'above inputs':>13}"
    )
    for n in SIZES:
        r = run(n)
        print(
            f"{r['rows']:>10} {r['edges']:>10} {r['tensors']:>8} {r['epoch_s']:>9.2f} {r['gnn_fwd']:>11.1f} "
            f"{r['gnn_bwd']:>11.1f} {r['peak_mb']:>9.0f} {r['peak_mb'] - r['inputs_mb']:>13.0f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
