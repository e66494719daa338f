"""Scaling table: set-up phases, epoch time and peak memory at about 0.1M, 1M and 5M rows.

The sample shop database at default arguments (64 channels, 2 layers, full graph, churn task).
Each size runs in its own child process, so peak memory is its own:
  set-up phases   bench_setup.py's calls that stop one phase apart (conversion, FK detection, graph,
                  split, encoder fit, first pass with the test evaluation), once each
  s/epoch         median of the progress table's time column over EPOCHS epochs (validation excluded)
  peak MB         peak resident memory of the whole process, and above the inputs (the peak minus
                  the resident memory once the input tables are built)

With PYG_PYTHON=/path/to/python (a Python with torch and torch_geometric), the same database,
graph and widths also run in PyTorch Geometric: per-table input projection (one-hot blocks wider
than 256 as an embedding lookup, which is the same product), HeteroConv of SAGEConv (mean per edge
type, summed over edge types), ReLU between the 2 layers, the 64-64-1 head with dropout 0.3 on the
training rows, BCE with the positive weight, Adam; median seconds of a full train step (forward,
backward, optimizer step) and peak RSS, above the input tensors there. Both sides use 2 threads.

SCALE_SIZES=10000,105000 picks the sizes (customers; about 9.1 rows per customer in all).
TAVIK_BENCH_SMOKE=1: one tiny database, one epoch (SCALE_SIZES still applies). A size whose child
fails is reported, and the benchmark then exits with status 1.
"""

import os
import sys

import bench_setup

EPOCHS = 1 if bench_setup.SMOKE else 3
THREADS = 2
DEFAULT_SIZES = [40] if bench_setup.SMOKE else [10_000, 105_000, 550_000]

# The training run: epochs timed by the progress table, peak RSS of the whole process.
TRAIN = (
    bench_setup.PRELUDE
    + r"""
import re, statistics
inputs = rss_mb()
out = io.StringIO()
with contextlib.redirect_stdout(out):
    tc.train(db, task, epochs={epochs})
times = [float(m) for m in re.findall(r"^ +\d+  \|.*\| (\d+\.\d+)$", out.getvalue(), re.M)]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("RESULT", statistics.median(times), peak, peak - inputs)
"""
)

PYG_CHILD = r"""
import os, resource, statistics, sys, time
sys.path.insert(0, {examples!r})
import numpy as np
import torch
from torch import nn
from torch_geometric.nn import HeteroConv, SAGEConv
import shop_db

torch.set_num_threads({threads})
torch.manual_seed(0)

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

db, tasks = shop_db.make_shop(n_customers={n})
task = tasks["churn"]
WIDE = 256

# Features as the core encodes them: numbers standardised, categories one-hot (an index into an
# embedding when wider than 256), timestamps as month/day angles and a standardised year, text
# skipped, the target column left out.
def encode(name, table):
    dense, wide = [], []
    for col in table["columns"]:
        if name == task["target_table"] and col["name"] == task["target_column"]:
            continue
        values = col["values"]
        if col["type"] == "numerical":
            a = np.array([np.nan if v is None else float(v) for v in values])
            mean = np.nanmean(a) if np.isfinite(a).any() else 0.0
            std = np.nanstd(a) if np.isfinite(a).any() else 1.0
            dense.append(np.nan_to_num((a - mean) / (std if std > 1e-8 else 1.0))[:, None])
        elif col["type"] == "categorical":
            vocab = {{v: i for i, v in enumerate(sorted({{v for v in values if v is not None}}))}}
            idx = np.array([vocab.get(v, -1) for v in values])
            if len(vocab) > WIDE:
                wide.append((idx, len(vocab)))
            else:
                block = np.zeros((len(values), len(vocab)))
                block[np.arange(len(values))[idx >= 0], idx[idx >= 0]] = 1.0
                dense.append(block)
        elif col["type"] == "timestamp":
            t = np.array([np.nan if v is None else float(v) for v in values])
            days = t / 86400.0
            year = 1970 + days / 365.2425
            month = (days % 365.2425) / 30.44
            day = days % 30.44
            block = np.stack([np.sin(month * 2 * np.pi / 12), np.cos(month * 2 * np.pi / 12),
                              np.sin(day * 2 * np.pi / 31), np.cos(day * 2 * np.pi / 31),
                              (year - np.nanmean(year)) / (np.nanstd(year) or 1.0)], axis=1)
            dense.append(np.nan_to_num(block))
    n = len(table["columns"][0]["values"])
    x = np.concatenate(dense, axis=1) if dense else np.zeros((n, 0))
    return torch.tensor(x, dtype=torch.float32), [(torch.tensor(i), v) for i, v in wide]

features = {{name: encode(name, table) for name, table in db.items()}}

def key_index(table, column):
    values = next(c["values"] for c in db[table]["columns"] if c["name"] == column)
    return {{v: i for i, v in enumerate(values) if v is not None}}

links = [("orders", "customerId", "customers", "customer_id"), ("orders", "product_id", "products", "product_id"),
         ("orders", "storeId", "stores", "store_id"), ("reviews", "order_id", "orders", "order_id")]
edges = {{}}
for child, column, parent, key in links:
    index = key_index(parent, key)
    refs = next(c["values"] for c in db[child]["columns"] if c["name"] == column)
    pairs = [(i, index[v]) for i, v in enumerate(refs) if v is not None and v in index]
    src = torch.tensor([p[0] for p in pairs]); dst = torch.tensor([p[1] for p in pairs])
    edges[(child, column, parent)] = torch.stack([src, dst])
    edges[(parent, "rev_" + column, child)] = torch.stack([dst, src])

labels_raw = next(c["values"] for c in db["customers"]["columns"] if c["name"] == "churned")
labelled = np.array([i for i, v in enumerate(labels_raw) if v is not None])
order = np.random.default_rng(42).permutation(len(labelled))
train_rows = torch.tensor(labelled[order[: int(0.7 * len(labelled))]])
y = torch.tensor([1.0 if labels_raw[i] >= 0.5 else 0.0 for i in train_rows.tolist()])
pos_weight = (len(y) - y.sum()) / y.sum()
del db
inputs_mb = rss_mb()

class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.ModuleDict({{t: nn.Linear(x.shape[1], 64) for t, (x, _) in features.items()}})
        self.emb = nn.ModuleDict({{f"{{t}}_{{k}}": nn.Embedding(v, 64)
                                  for t, (_, wide) in features.items() for k, (_, v) in enumerate(wide)}})
        self.convs = nn.ModuleList([HeteroConv({{e: SAGEConv((-1, -1), 64, aggr="mean") for e in edges}}, aggr="sum")
                                    for _ in range(2)])
        self.head = nn.Sequential(nn.Linear(64, 64), nn.ReLU(), nn.Dropout(0.3), nn.Linear(64, 1))

    def forward(self):
        h = {{}}
        for t, (x, wide) in features.items():
            h[t] = self.proj[t](x)
            for k, (idx, _) in enumerate(wide):
                h[t] = h[t] + self.emb[f"{{t}}_{{k}}"](idx.clamp(min=0)) * (idx >= 0).unsqueeze(1)
        h = self.convs[0](h, edges)
        h = {{t: v.relu() for t, v in h.items()}}
        h = self.convs[1](h, edges)
        return self.head(h["customers"][train_rows]).squeeze(1)

model = Model()
with torch.no_grad():
    model()  # materialises the lazy input sizes
optimizer = torch.optim.Adam(model.parameters(), lr=0.0003)
loss_fn = nn.BCEWithLogitsLoss(pos_weight=pos_weight)
times = []
for step in range({epochs} + 1):
    start = time.perf_counter()
    optimizer.zero_grad()
    loss = loss_fn(model(), y)
    loss.backward()
    optimizer.step()
    times.append(time.perf_counter() - start)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("RESULT", statistics.median(times[1:]), peak, peak - inputs_mb, flush=True)
"""


def main():
    sizes = [int(s) for s in os.environ.get("SCALE_SIZES", "").split(",") if s] or DEFAULT_SIZES
    pyg = os.environ.get("PYG_PYTHON")
    # Both sides get the same number of threads.
    env = dict(os.environ, OMP_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS=str(THREADS))
    print(f"scaling, shop database, churn task, default arguments, {EPOCHS} epochs, {THREADS} threads")
    print("seconds per set-up phase and per epoch; peak RSS of the whole process and above the inputs (MB)")
    header = (
        f"{'rows':>9} {'convert':>7} {'FK det':>7} {'graph':>7} {'split':>7} {'enc fit':>7} {'1stpass':>7} "
        f"{'set-up':>7} {'s/epoch':>8} {'peak':>7} {'above':>7}"
    )
    if pyg:
        header += f" | {'PyG step':>8} {'PyG peak':>8} {'PyG abv':>8} {'time x':>6} {'mem x':>6}"
    print(header, flush=True)
    failed = False
    for n in sizes:
        phases, error = bench_setup.run_child(bench_setup.PHASES, n, repeats=1, env=env)
        trained, error = (None, error) if phases is None else bench_setup.run_child(TRAIN, n, env=env, epochs=EPOCHS)
        if trained is None:
            print(f"{n:>9} customers: failed: {error}", flush=True)
            failed = True
            continue
        rows, *times = phases
        epoch, peak, above = (float(x) for x in trained)
        line = (
            f"{int(rows):>9} "
            + " ".join(f"{float(t):7.2f}" for t in times[:-1])
            + f" {epoch:8.3f} {peak:7.0f} {above:7.0f}"
        )
        if pyg:
            ref, error = bench_setup.run_child(PYG_CHILD, n, python=pyg, env=env, epochs=EPOCHS, threads=THREADS)
            if ref is None:
                line += f" | PyG failed: {error}"
            else:
                step, ref_peak, ref_above = (float(x) for x in ref)
                line += f" | {step:8.3f} {ref_peak:8.0f} {ref_above:8.0f} {epoch / step:6.2f} {above / ref_above:6.2f}"
        print(line, flush=True)
    if not pyg:
        print("(set PYG_PYTHON to a Python with torch and torch_geometric for the PyG columns)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
