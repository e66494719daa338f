"""Set-up cost of train(..., epochs=0) on the sample shop database, phase by phase.

The entry points run their phases in a fixed order and stop at the first failure, so each
phase is timed as the difference between two calls that stop one phase apart:
  conversion        train(db, {})                       stops at the task reader (KeyError)
  FK detection      the same with detection on
  graph             a task on an unknown table         stops at the split (RuntimeError)
  encoder fit       load_model(..., missing weights)   stops at reading the weights (graph + model)
  rest              train(..., epochs=0)               split, first pass, test evaluation
Each size runs in a child process; prints seconds per phase (best of two) and peak RSS.
"""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SIZES = [10_000, 105_000]  # customers: about 0.1M and 1M rows in all

CHILD = r"""
import contextlib, io, os, resource, sys, time
sys.path.insert(0, {examples!r})
import shop_db, _tavik_core as tc
db, tasks = shop_db.make_shop(n_customers={n})
rows = shop_db.count_rows(db)
task = tasks["churn"]
nowhere = dict(task, target_table="nowhere")

def best(call, repeats=2):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                call()
        except (KeyError, RuntimeError):
            pass
        times.append(time.perf_counter() - start)
    return min(times)

devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1), os.dup(2)
os.dup2(devnull, 1); os.dup2(devnull, 2)  # the core prints through C++ streams
try:
    t_convert = best(lambda: tc.train(db, {{}}, skip_fk_detection=True))
    t_fk = best(lambda: tc.train(db, {{}}))
    t_graph = best(lambda: tc.train(db, nowhere))
    t_model = best(lambda: tc.load_model(db, task, "/nonexistent/weights.bin"))
    t_all = best(lambda: tc.train(db, task, epochs=0), repeats=1)
finally:
    os.dup2(saved[0], 1); os.dup2(saved[1], 2)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("RESULT", rows, t_convert, t_fk - t_convert, t_graph - t_fk, t_model - t_graph, t_all - t_model, t_all, peak)
"""


def main():
    print(f"{'rows':>9} {'convert':>8} {'FK det':>8} {'graph':>8} {'enc fit':>8} {'rest':>8} {'total s':>8} "
          f"{'peak MB':>8}")
    for n in SIZES:
        code = CHILD.format(examples=str(HERE.parent / "examples"), n=n)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        line = [x for x in out.stdout.splitlines() if x.startswith("RESULT")]
        if out.returncode != 0 or not line:
            print(f"{n:>9} customers: failed {out.stderr.strip().splitlines()[-1:]}")
            continue
        rows, *times, peak = line[0].split()[1:]
        print(f"{int(rows):>9} " + " ".join(f"{float(t):8.2f}" for t in times) + f" {float(peak):8.0f}")


if __name__ == "__main__":
    main()
