"""seed= gives the same model in one process and across processes and leaves the process-wide weight generator
alone; num_threads= changes no bit of a model."""

import hashlib
import json
import struct
import subprocess
import sys
import textwrap

import pytest
import shop_db
from conftest import SMALL

import _tavik_core as tc
import tavik

TEMPORAL = dict(time_consistent=True, label_history=True, neighbor_counts=True, recent_neighbors=2)


def fingerprint(model, tmp_path):
    """The weights file's bytes and the bits of the predictions of every row."""
    path = tmp_path / "weights.bin"
    model.save(str(path))
    predictions = model.predict_all()
    return path.read_bytes(), struct.pack(f"<{len(predictions)}f", *predictions)


def trained(db, task, tmp_path, **options):
    return fingerprint(tc.train(db, task, epochs=2, **dict(SMALL, **options)), tmp_path)


def test_a_seed_gives_the_same_model_in_one_process(shop, tmp_path, capfd):
    db, tasks = shop
    first = trained(db, tasks["churn"], tmp_path, seed=7)
    again = trained(db, tasks["churn"], tmp_path, seed=7)
    assert again == first
    other = trained(db, tasks["churn"], tmp_path, seed=8)
    assert other[0] != first[0] and other[1] != first[1]
    assert trained(db, tasks["churn"], tmp_path, seed=2**32 + 7)[0] != first[0]  # the high word counts too
    # Without a seed the process-wide generator goes on from one model to the next.
    assert trained(db, tasks["churn"], tmp_path)[0] != trained(db, tasks["churn"], tmp_path)[0]
    capfd.readouterr()


def weights_in_a_fresh_process(*runs):
    """The sha256 of the weights file of each training in `runs` (option dicts), in order, in one new process."""
    script = textwrap.dedent(f"""
        import hashlib, os, sys, tempfile
        sys.path[:0] = {json.dumps(sys.path)}
        import _tavik_core as tc, shop_db
        db, tasks = shop_db.make_shop(n_customers=150, seed=3)
        for options in {list(runs)!r}:
            model = tc.train(db, tasks["churn"], epochs=2, **dict({SMALL!r}, **options))
            path = os.path.join(tempfile.mkdtemp(), "w.bin")
            model.save(path)
            print("WEIGHTS", hashlib.sha256(open(path, "rb").read()).hexdigest())
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return [line.split()[1] for line in run.stdout.splitlines() if line.startswith("WEIGHTS ")]


def test_a_seeded_model_is_the_same_in_every_process_and_draws_nothing_from_the_shared_generator(shop, tmp_path, capfd):
    unseeded_first, seeded_second = weights_in_a_fresh_process({}, {"seed": 7})
    seeded_first, unseeded_second = weights_in_a_fresh_process({"seed": 7}, {})
    assert seeded_first == seeded_second
    # The unseeded call after a seeded one starts from the process-wide generator's first draws, as if the
    # seeded call had not happened.
    assert unseeded_second == unseeded_first != seeded_first
    db, tasks = shop
    assert hashlib.sha256(trained(db, tasks["churn"], tmp_path, seed=7)[0]).hexdigest() == seeded_first
    capfd.readouterr()


def test_load_model_takes_no_seed(shop, tmp_path, capfd):
    db, tasks = shop
    tc.train(db, tasks["churn"], epochs=1, seed=3, **SMALL).save(str(tmp_path / "w.bin"))
    with pytest.raises(TypeError):
        tc.load_model(db, tasks["churn"], str(tmp_path / "w.bin"), seed=3, **SMALL)
    capfd.readouterr()


@pytest.fixture(scope="module")
def larger_shop():
    # 8,101 orders: a full-graph pass splits them between up to three threads.
    return shop_db.make_shop(n_customers=1500, seed=3)


@pytest.mark.parametrize(
    "task, options",
    [("churn", {}), ("churn", dict(step_per_batch=True, batch_size=200)), ("rating", TEMPORAL)],
    ids=["full_graph", "full_graph_batches", "time_consistent"],
)
def test_the_thread_count_changes_no_bit(larger_shop, tmp_path, task, options, capfd):
    db, tasks = larger_shop
    results = {n: trained(db, tasks[task], tmp_path, seed=5, num_threads=n, **options) for n in (1, 2, 3)}
    assert results[2] == results[1]
    assert results[3] == results[1]
    capfd.readouterr()


def test_a_loaded_model_predicts_the_same_at_any_thread_count(larger_shop, tmp_path, capfd):
    db, tasks = larger_shop
    model = tc.train(db, tasks["churn"], epochs=1, seed=5, **SMALL)
    model.save(str(tmp_path / "w.bin"))
    expected = model.predict_all()
    for n in (1, 3):
        loaded = tc.load_model(db, tasks["churn"], str(tmp_path / "w.bin"), num_threads=n, **SMALL)
        assert loaded.predict_all() == expected
    capfd.readouterr()


@pytest.mark.parametrize("call", ["train", "load_model"])
def test_thread_counts_beyond_the_bound_are_refused(shop, tmp_path, call, capfd):
    db, tasks = shop
    with pytest.raises(ValueError, match=r"num_threads=257: expected 0 \(the CPUs the process may use\) to 256"):
        if call == "train":
            tc.train(db, tasks["churn"], epochs=1, num_threads=257, **SMALL)
        else:
            tc.load_model(db, tasks["churn"], str(tmp_path / "none.bin"), num_threads=257, **SMALL)
    with pytest.raises(TypeError):
        tc.train(db, tasks["churn"], epochs=1, num_threads=-1, **SMALL)
    capfd.readouterr()


def test_the_package_trains_the_same_model_twice_in_one_process(capfd):
    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    frames, keys = shop_db.to_frames(tables)
    db = tavik.from_pandas(frames, **keys)
    options = dict(SMALL, epochs=2, verbose=False)
    first = tavik.train(db, target="customers.churned", **options)
    assert first.options["seed"] == 0
    assert tavik.train(db, target="customers.churned", **options).predict().equals(first.predict())
    assert not tavik.train(db, target="customers.churned", seed=1, **options).predict().equals(first.predict())
    with pytest.raises(ValueError, match=r"num_threads=300: expected an integer from 0 to 256"):
        tavik.train(db, target="customers.churned", num_threads=300, **options)
    capfd.readouterr()


@pytest.mark.parametrize("flag", ["--threads", "--num-threads"])
def test_the_command_line_takes_a_seed_and_a_thread_count(flag):
    from tavik import cli

    args = cli.parser().parse_args(["train", "s", "--target", "a.b", "--out", "o", flag, "3", "--seed", "9"])
    assert (args.num_threads, args.seed) == (3, 9)
