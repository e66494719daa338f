"""Set-up cost of train(..., epochs=0) on the sample shop database, phase by phase.

The entry points run their phases in a fixed order and stop at the first failure, so each
phase is timed as the difference between two calls that stop one phase apart:
  conversion        train(db, {})                       stops at the task reader (KeyError)
  FK detection      the same with detection on
  graph             a task on an unknown table         stops at the split (RuntimeError)
  split             train(..., lr=0)                    stops at the trainer's learning-rate check
  encoder fit       load_model(..., missing weights)   graph + model, stops at reading the weights
  first pass        train(..., epochs=0)               the rest: buffers, the test evaluation pass
Each size runs in two child processes: one times the phases (best of three wall-clock runs;
the machine may be shared, so the CPU seconds of the whole call, user plus system, are
printed beside the total), the other makes
one train(..., epochs=0) call alone for its peak RSS (inputs included) and the RSS of the
inputs (the Python dictionaries) before it. A size whose child fails is reported, and the benchmark
then exits with status 1.

TAVIK_BENCH_SMOKE=1: one tiny database, one run per phase.
"""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SMOKE = os.environ.get("TAVIK_BENCH_SMOKE", "") not in ("", "0")
SIZES = [40] if SMOKE else [10_000, 105_000]  # customers: about 0.1M and 1M rows in all
REPEATS = 1 if SMOKE else 3

PRELUDE = r"""
import contextlib, io, os, resource, sys, time
sys.path.insert(0, {examples!r})
import shop_db, _tavik_core as tc
db, tasks = shop_db.make_shop(n_customers={n})
rows = shop_db.count_rows(db)
task = tasks["churn"]

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def quiet(call):
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1), os.dup(2)
    os.dup2(devnull, 1); os.dup2(devnull, 2)  # the core prints through C++ streams
    try:
        start = time.perf_counter()
        cpu = os.times()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                call()
        except (KeyError, RuntimeError, ValueError):
            pass
        end = os.times()
        return time.perf_counter() - start, end.user - cpu.user + end.system - cpu.system
    finally:
        os.dup2(saved[0], 1); os.dup2(saved[1], 2)
        os.close(devnull); os.close(saved[0]); os.close(saved[1])
"""

PHASES = (
    PRELUDE
    + r"""
nowhere = dict(task, target_table="nowhere")

def best(call, repeats={repeats}):
    return min(quiet(call)[0] for _ in range(repeats))

t_convert = best(lambda: tc.train(db, {{}}, skip_fk_detection=True))
t_fk = best(lambda: tc.train(db, {{}}))
t_graph = best(lambda: tc.train(db, nowhere))
t_split = best(lambda: tc.train(db, task, lr=0.0))
t_model = best(lambda: tc.load_model(db, task, "/nonexistent/weights.bin"))
runs = [quiet(lambda: tc.train(db, task, epochs=0)) for _ in range({repeats})]
t_all, cpu_all = min(runs)
print("RESULT", rows, t_convert, t_fk - t_convert, t_graph - t_fk, t_split - t_graph, t_model - t_graph,
      t_all - t_split - (t_model - t_graph), t_all, cpu_all)
"""
)

MEMORY = (
    PRELUDE
    + r"""
inputs = rss_mb()
quiet(lambda: tc.train(db, task, epochs=0))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("RESULT", inputs, peak)
"""
)


def run_child(template, n, repeats=REPEATS, python=sys.executable, env=None, **fields):
    """Runs one child; returns (the words after RESULT, None) or (None, the last error line)."""
    code = template.format(examples=str(HERE.parent / "examples"), n=n, repeats=repeats, **fields)
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env)
    line = [x for x in out.stdout.splitlines() if x.startswith("RESULT")]
    if out.returncode != 0 or not line:
        return None, (out.stderr.strip().splitlines() or ["no output"])[-1]
    return line[0].split()[1:], None


def main():
    names = ["convert", "FK det", "graph", "split", "enc fit", "1st pass", "total s", "CPU s"]
    print(f"{'rows':>9} " + " ".join(f"{x:>8}" for x in names) + f" {'inputs MB':>9} {'peak MB':>8} {'above':>8}")
    failed = False
    for n in SIZES:
        phases, error = run_child(PHASES, n)
        if phases is None:
            print(f"{n:>9} customers: failed {error}")
            failed = True
            continue
        memory, error = run_child(MEMORY, n)
        rows, *times = phases
        line = f"{int(rows):>9} " + " ".join(f"{float(t):8.2f}" for t in times)
        if memory is None:
            line += f"  memory run failed: {error}"
            failed = True
        else:
            inputs, peak = (float(x) for x in memory)
            line += f" {inputs:9.0f} {peak:8.0f} {peak - inputs:8.0f}"
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
