"""Peak memory of training on a table whose categorical column has one distinct value per row.

Each size runs in a child process (so peak memory is its own): one epoch at default widths;
prints rows, the categorical block's width, seconds and the peak resident memory. A size whose
child fails is reported, and the benchmark then exits with status 1.

TAVIK_BENCH_SMOKE=1: one table of a few hundred rows.
"""

import os
import subprocess
import sys

SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
SIZES = [300] if SMOKE else [30_000, 200_000]

CHILD = r"""
import resource, time
import numpy as np
import _tavik_core as tc
n = {n}
rng = np.random.default_rng(1)
db = {{"items": {{"columns": [
    {{"name": "price", "type": "numerical", "values": rng.normal(size=n)}},
    {{"name": "code", "type": "categorical", "values": np.array([f"c{{i:07d}}" for i in rng.permutation(n)])}},
    {{"name": "label", "type": "numerical", "values": (rng.random(n) < 0.3).astype(np.float64)}},
]}}}}
task = {{"target_table": "items", "target_column": "label", "task_type": "binary_classification",
        "label_transform": {{"kind": "threshold", "threshold": 0.5}}, "split_strategy": "random"}}
start = time.perf_counter()
tc.train(db, task, epochs=1, skip_fk_detection=True)
seconds = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"RESULT {{seconds:.2f}} {{peak_mb:.0f}}")
"""


def main():
    print(f"{'rows':>8} {'categories':>11} {'train s':>8} {'peak RSS MB':>12}")
    failed = False
    for n in SIZES:
        out = subprocess.run([sys.executable, "-c", CHILD.format(n=n)], capture_output=True, text=True)
        result = [line for line in out.stdout.splitlines() if line.startswith("RESULT")]
        if out.returncode != 0 or not result:
            print(f"{n:>8} {n:>11}   failed: {out.stderr.strip().splitlines()[-1:]}")
            failed = True
            continue
        seconds, peak = result[0].split()[1:]
        print(f"{n:>8} {n:>11} {seconds:>8} {peak:>12}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
