"""train and load_model end to end: printouts, predictions, weights across processes."""

import json
import math
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import SMALL

import _tavik_core as tc


def test_names_are_registered_in_order():
    names = [n for n in vars(tc) if not n.startswith("__")]
    assert names == ["InferenceField", "InferenceOutput", "InferenceSchema", "TrainedModel", "train", "load_model"]


def parameters(function):
    """(name, default) pairs of a bound function's signature line, in order."""
    signature = function.__doc__.splitlines()[0]
    inner = signature[signature.index("(") + 1 : signature.rindex(")")]
    return [(m.group(1), m.group(2)) for m in re.finditer(r"(\w+): (?:[^=,]|\|)+?(?: = ([^,]+))?(?:, |$)", inner)]


def test_signatures_and_defaults():
    assert parameters(tc.train) == [
        ("db_tables", None),
        ("task_dict", None),
        ("channels", "64"),
        ("gnn_layers", "2"),
        ("hidden", "64"),
        ("dropout", "0.30000001192092896"),
        ("lr", "0.0003000000142492354"),
        ("epochs", "30"),
        ("batch_size", "0"),
        ("inference_schema", "None"),
        ("skip_fk_detection", "False"),
        ("exclude_keys", "False"),
        ("step_per_batch", "False"),
        ("shuffle_seed", "None"),
        ("patience", "0"),
        ("time_consistent", "False"),
        ("label_history", "False"),
        ("relative_time", "False"),
        ("project_means", "False"),
        ("stats_from_training_period", "False"),
        ("selection_metric", "None"),
        ("regression_loss", "None"),
        ("clamp_to_label_range", "False"),
        ("neighbor_counts", "False"),
        ("recent_neighbors", "0"),
        ("recent_days", "0.0"),
        ("label_history_values", "False"),
        ("clip_numeric_inputs", "False"),
        ("hold_time_proxies", "False"),
        ("hold_unseen_columns", "False"),
        ("label_delay", "0"),
        ("require_labelled_parts", "False"),
        ("fk_note_ignores_nulls", "False"),
        ("start_at_label_center", "False"),
        ("seed", "None"),
        ("num_threads", "0"),
        ("strict_linked_rows", "False"),
        ("unweighted_classes", "False"),
        ("inherit_row_times", "False"),
        ("progress", "None"),
    ]
    assert [name for name, _ in parameters(tc.load_model)] == [
        "db_tables",
        "task_dict",
        "weights_path",
        "channels",
        "gnn_layers",
        "hidden",
        "dropout",
        "lr",
        "batch_size",
        "inference_schema",
        "skip_fk_detection",
        "exclude_keys",
        "time_consistent",
        "label_history",
        "relative_time",
        "project_means",
        "stats_from_training_period",
        "clamp_to_label_range",
        "neighbor_counts",
        "recent_neighbors",
        "recent_days",
        "label_history_values",
        "clip_numeric_inputs",
        "hold_time_proxies",
        "hold_unseen_columns",
        "label_delay",
        "fk_note_ignores_nulls",
        "num_threads",
        "strict_linked_rows",
        "inherit_row_times",
        "encoder_state",
        "label_range",
    ]
    # The options after the specified arguments are keyword-only.
    assert "skip_fk_detection: bool = False, *, exclude_keys: bool = False" in tc.train.__doc__
    assert "skip_fk_detection: bool = False, *, exclude_keys: bool = False" in tc.load_model.__doc__
    assert tc.train.__doc__.splitlines()[0].endswith("-> _tavik_core.TrainedModel")
    with pytest.raises(TypeError):
        tc.TrainedModel()


def test_binary_training_prints_its_report_and_scores_every_row(shop, capfd):
    db, tasks = shop
    model = tc.train(db, tasks["churn"], epochs=3, **SMALL)
    out, err = capfd.readouterr()
    assert re.search(r"^  Trainable tensors: \d+  total floats: \d+$", out, re.M)
    assert re.search(r"^  pos_weight auto: \d+\.\d{3}$", out, re.M)
    assert " Epoch |  Train Loss  |   Val AP  |  Val AUC  |  Val Acc | Time (s)\n" in out
    assert len(re.findall(r"^    [123]  \| \d\.\d{6}   \| ", out, re.M)) == 3
    assert "\nBest val:\n  \n  loss              : " in out and "\nTest:\n  \n" in out
    assert "unresolved FK values in orders.storeId" in err  # detected link with nulls
    preds = model.predict_all()
    assert len(preds) == 150 and all(0.0 < p < 1.0 for p in preds)
    assert model.inference_schema is None


@pytest.mark.parametrize("task", ["amount", "rating"])
def test_other_task_types(shop, capfd, task):
    db, tasks = shop
    model = tc.train(db, tasks[task], epochs=2, **SMALL)
    out, _ = capfd.readouterr()
    table = db[tasks[task]["target_table"]]
    preds = model.predict_all()
    assert len(preds) == len(table["columns"][0]["values"])
    if task == "rating":
        assert "class_weights auto (home/draw/away): " in out
        assert set(preds) <= {0.0, 1.0, 2.0}
    else:
        assert "Val RMSE" in out


def test_unweighted_classes_train_a_multiclass_loss_without_class_weights(shop, capfd):
    db, tasks = shop
    weighted = tc.train(db, tasks["rating"], epochs=3, seed=1, **SMALL)
    assert "class_weights auto" in capfd.readouterr().out
    plain = tc.train(db, tasks["rating"], epochs=3, seed=1, unweighted_classes=True, **SMALL)
    out = capfd.readouterr().out
    assert "class_weights" not in out and "Best val:" in out
    assert plain.training_record["epochs"] != weighted.training_record["epochs"]
    # Only training reads it: a model loads as it was trained.
    with pytest.raises(TypeError):
        tc.load_model(db, tasks["rating"], "/nonexistent", unweighted_classes=True, **SMALL)


@pytest.mark.parametrize("task", ["amount", "churn"])
def test_label_statistics_are_those_the_weights_file_keeps(shop, tmp_path, capfd, task):
    db, tasks = shop
    normalised = dict(tasks[task], label_transform={"kind": "normalize"}) if task == "amount" else tasks[task]
    model = tc.train(db, normalised, epochs=1, **SMALL)
    model.save(str(tmp_path / "w.bin"))
    _, mean, std = struct.unpack_from("<Qff", (tmp_path / "w.bin").read_bytes())
    assert model.label_statistics() == (mean, std)
    assert (model.label_statistics() == (0.0, 1.0)) is (task == "churn")


def test_save_and_load_in_another_process_give_identical_predictions(shop, tmp_path, capfd):
    db, tasks = shop
    model = tc.train(db, tasks["amount"], epochs=3, **SMALL)
    path = tmp_path / "amount.bin"
    model.save(str(path))
    preds = model.predict_all()
    model.load(str(path))
    assert model.predict_all() == preds
    capfd.readouterr()

    script = textwrap.dedent(f"""
        import json, struct, sys
        sys.path[:0] = {json.dumps(sys.path)}
        import _tavik_core as tc, shop_db
        db, tasks = shop_db.make_shop(n_customers=150, seed=3)
        model = tc.load_model(db, tasks["amount"], {json.dumps(str(path))}, **{json.dumps(SMALL)})
        sys.stdout.write("PREDS " + struct.pack("<%df" % len(model.predict_all()), *model.predict_all()).hex() + "\\n")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    line = [text for text in run.stdout.splitlines() if text.startswith("PREDS ")][0]
    assert line[6:] == struct.pack(f"<{len(preds)}f", *preds).hex()
    # Loading trains nothing: the only printout is the tensor count.
    assert "Epoch" not in run.stdout and "Trainable tensors" in run.stdout


def test_failed_load_leaves_the_model_unchanged(shop, tmp_path, capfd):
    db, tasks = shop
    model = tc.train(db, tasks["churn"], epochs=1, **SMALL)
    preds = model.predict_all()
    good = tmp_path / "good.bin"
    model.save(str(good))
    data = good.read_bytes()
    cases = {
        "truncated.bin": (data[:-3], "load_weights: file truncated"),
        "count.bin": (struct.pack("<Q", 2) + data[8:], "load_weights: parameter count mismatch (2 vs "),
        "trailing.bin": (data + b"\0", "load_weights: unexpected data after the last parameter"),
    }
    for name, (content, message) in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(RuntimeError, match=re.escape(message)):
            model.load(str(tmp_path / name))
        assert model.predict_all() == preds
    with pytest.raises(RuntimeError, match="load_weights: cannot open "):
        model.load(str(tmp_path / "missing.bin"))
    with pytest.raises(RuntimeError, match="save_weights: cannot open "):
        model.save(str(tmp_path / "no" / "dir.bin"))
    with pytest.raises(RuntimeError, match=r"load_weights: parameter count mismatch"):
        tc.load_model(db, tasks["churn"], str(good), channels=8, gnn_layers=1, hidden=8)
    capfd.readouterr()


def test_inference_schema_is_copied_in_and_out(shop, capfd):
    db, tasks = shop
    schema = tc.InferenceSchema(
        [tc.InferenceField("customer_id", "entity_key", "int")], tc.InferenceOutput("probability")
    )
    model = tc.train(db, tasks["churn"], epochs=1, inference_schema=schema, **SMALL)
    schema.inputs[0].field = "changed"
    first, second = model.inference_schema, model.inference_schema
    assert first is not second and first.display() == second.display()
    first.inputs[0].required = False
    assert model.inference_schema.inputs[0].field == "customer_id"
    assert model.inference_schema.required_fields() == ["customer_id"]
    with pytest.raises(RuntimeError):
        tc.train(db, tasks["churn"], epochs=1, inference_schema="not a schema", **SMALL)
    capfd.readouterr()


def test_bad_arguments(shop, capfd):
    db, tasks = shop
    with pytest.raises(TypeError):
        tc.train(list(db.items()), tasks["churn"])
    with pytest.raises(TypeError):
        tc.train(db, tasks["churn"], channels=8.0)
    with pytest.raises(TypeError):
        tc.train(db, tasks["churn"], epochs=-1)
    with pytest.raises(KeyError):
        tc.train(db, {"target_table": "customers"})
    bad = dict(tasks["rating"], label_transform={"kind": "identity"})
    with pytest.raises(RuntimeError, match="target column 'rating'"):
        tc.train(db, bad, epochs=1, **SMALL)
    capfd.readouterr()


def test_skip_fk_detection_uses_only_declared_keys(shop, capfd):
    db, tasks = shop
    tc.train(db, tasks["churn"], epochs=0, skip_fk_detection=True, **SMALL)
    _, err = capfd.readouterr()
    assert "orders.storeId" not in err


def test_default_training_learns_the_churn_signal(capfd):
    import shop_db

    db, tasks = shop_db.make_shop(n_customers=1000)
    tc.train(db, tasks["churn"])
    out, _ = capfd.readouterr()
    test_block = out[out.index("\nTest:\n") :]
    auc = float(re.search(r"roc_auc           : (\d\.\d{4})", test_block).group(1))
    assert auc > 0.7  # a constant predictor scores 0.5


# ---- the mends: refused learning rates, overflowing label statistics, a loss that leaves the floats ----


@pytest.mark.parametrize("lr", [math.nan, math.inf, -math.inf, 0.0, -1e-3])
def test_learning_rate_must_be_finite_and_positive(shop, capfd, lr):
    db, tasks = shop
    with pytest.raises(ValueError, match=r"^Adam: lr must be a finite number above 0, got "):
        tc.train(db, tasks["churn"], lr=lr, epochs=1, **SMALL)
    # Refused before the weights file is even opened.
    with pytest.raises(ValueError, match=r"^Adam: lr must be a finite number above 0, got "):
        tc.load_model(db, tasks["churn"], "no such file.bin", lr=lr, **SMALL)
    assert "Epoch" not in capfd.readouterr().out


def with_amounts(db, change):
    """A copy of the shop database whose order amounts went through change()."""
    copy = dict(db)
    orders = dict(db["orders"])
    orders["columns"] = [
        dict(c, values=[None if v is None else change(v) for v in c["values"]]) if c["name"] == "amount" else c
        for c in orders["columns"]
    ]
    copy["orders"] = orders
    return copy


def test_normalize_refuses_labels_whose_statistics_overflow(shop, capfd):
    db, tasks = shop
    with pytest.raises(
        RuntimeError,
        match=r"^TaskSpec: cannot normalize target column 'amount': its training "
        r"labels overflow single-precision statistics",
    ):
        tc.train(with_amounts(db, lambda v: v * 1e20), tasks["amount"], epochs=1, **SMALL)
    assert "Epoch" not in capfd.readouterr().out
    # Below the limit the same labels train to finite predictions.
    model = tc.train(with_amounts(db, lambda v: v * 1e15), tasks["amount"], epochs=1, **SMALL)
    assert all(math.isfinite(p) for p in model.predict_all())
    capfd.readouterr()


def test_a_diverging_loss_stops_training_with_one_warning():
    # In a fresh process: the initial weights come from the process-wide generator, and whether the best
    # finite epoch's weights still overflow on some row depends on them.
    child = textwrap.dedent(f"""
        import math, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tavik_core as tc
        from conftest import SMALL, shop_db
        db, tasks = shop_db.make_shop(n_customers=150, seed=3)
        model = tc.train(db, tasks["amount"], lr=1e25, epochs=5, **SMALL)
        print("FINITE", all(math.isfinite(p) for p in model.predict_all()))
    """)
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True)
    warnings = [line for line in run.stderr.splitlines() if line.startswith("Warning: training stopped")]
    assert len(warnings) == 1 and warnings[0].endswith("; the weights of the best finite epoch are kept")
    assert "FINITE True" in run.stdout


def churn_users(n=60):
    """One table of users with a binary churned column and a signup time (for the temporal modes)."""
    ages = [float(18 + (i * 7) % 50) for i in range(n)]
    users = {
        "pkey_col": "user_id",
        "time_col": "signup",
        "columns": [
            {"name": "user_id", "type": "numerical", "values": [float(i) for i in range(n)]},
            {"name": "age", "type": "numerical", "values": ages},
            {"name": "plan", "type": "categorical", "values": ["abc"[i % 3] for i in range(n)]},
            {"name": "signup", "type": "timestamp", "values": [1_600_000_000 + i * 86400 for i in range(n)]},
            {"name": "churned", "type": "numerical", "values": [float(i % 3 == 0) for i in range(n)]},
        ],
    }
    task = {
        "target_table": "users",
        "target_column": "churned",
        "task_type": "binary_classification",
        "label_transform": {"kind": "threshold", "threshold": 0.5},
    }
    return {"users": users}, task


@pytest.mark.parametrize(
    "mode, overflows",
    [
        (dict(), True),
        (dict(split_strategy="temporal", time_col="signup"), True),
        # Its row-exact products sum each output in one order, which here reaches -inf before the head's ReLU.
        (dict(split_strategy="temporal", time_col="signup", time_consistent=True), False),
    ],
    ids=["random split", "temporal split", "time-consistent"],
)
def test_weights_with_non_finite_predictions_are_never_returned(mode, overflows, capfd):
    db, task = churn_users()
    options = dict(mode)
    task.update({k: options.pop(k) for k in ("split_strategy", "time_col") if k in options})
    # A rate of 1e30 keeps a finite first epoch as the best one; without SAGE layers (whose ReLU would
    # zero them) its overflowing projections reach the head, and 60 of 60 predictions would be NaN.
    if overflows:
        with pytest.raises(RuntimeError, match=r"^Trainer::fit: training diverged: .*lower learning rate"):
            tc.train(db, task, lr=1e30, batch_size=0, epochs=2, gnn_layers=0, **options)
        _, err = capfd.readouterr()
        assert "the weights of the best finite epoch are kept" in err
    else:
        returned = tc.train(db, task, lr=1e30, batch_size=0, epochs=2, gnn_layers=0, **options)
        assert all(math.isfinite(p) for p in returned.predict_all_outputs())
        capfd.readouterr()
    # A sane rate on the same data trains to finite predictions, and the check prints nothing.
    model = tc.train(db, task, lr=0.01, batch_size=0, epochs=2, gnn_layers=0, **options)
    out, err = capfd.readouterr()
    assert "diverged" not in out + err and err == ""
    assert len(model.predict_all()) == 60 and all(math.isfinite(p) for p in model.predict_all())


# ---- keyword-only training options ------------------------------------------------------------------------

OPTIONS = dict(exclude_keys=True, step_per_batch=True, batch_size=32, shuffle_seed=11, patience=3)


def test_options_are_keyword_only(shop, capfd):
    db, tasks = shop
    positional = [db, tasks["churn"], 8, 2, 8, 0.3, 0.01, 1, 0, None, False]
    with pytest.raises(TypeError):
        tc.train(*positional, True)
    with pytest.raises(TypeError):
        tc.load_model(db, tasks["churn"], "w.bin", 8, 2, 8, 0.3, 0.01, 0, None, False, True)
    with pytest.raises(TypeError):
        tc.load_model(db, tasks["churn"], "w.bin", step_per_batch=True)  # training-only option
    with pytest.raises(TypeError):
        tc.train(db, tasks["churn"], shuffle_seed=-1)
    capfd.readouterr()


def predictions_in_a_fresh_process(options):
    """Hex bits of predict_all after training the churn task in a new interpreter (the weight
    generator is per process, so only a fresh process starts from the same initial weights)."""
    script = textwrap.dedent(f"""
        import json, struct, sys
        sys.path[:0] = {json.dumps(sys.path)}
        import _tavik_core as tc, shop_db
        db, tasks = shop_db.make_shop(n_customers=150, seed=3)
        model = tc.train(db, tasks["churn"], epochs=4, **{dict(options, **SMALL)!r})
        preds = model.predict_all()
        sys.stdout.write("PREDS " + struct.pack("<%df" % len(preds), *preds).hex() + "\\n")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return [text for text in run.stdout.splitlines() if text.startswith("PREDS ")][0], run.stdout


def test_options_train_deterministically(capfd):
    first, out = predictions_in_a_fresh_process(OPTIONS)
    assert "  Optimizer steps per epoch: 4\n" in out and "  Training samples reshuffled every epoch, seed 11\n" in out
    assert predictions_in_a_fresh_process(OPTIONS)[0] == first
    assert predictions_in_a_fresh_process(dict(OPTIONS, shuffle_seed=12))[0] != first
    assert predictions_in_a_fresh_process({})[0] != first


def test_models_without_keys_reload_only_without_keys(shop, tmp_path, capfd):
    db, tasks = shop
    model = tc.train(db, tasks["churn"], epochs=2, **OPTIONS, **SMALL)
    preds = model.predict_all()
    path = tmp_path / "keys_out.bin"
    model.save(str(path))
    loaded = tc.load_model(db, tasks["churn"], str(path), exclude_keys=True, **SMALL)
    assert loaded.predict_all() == preds
    # The key columns change the projections' shapes: a model rebuilt with them refuses the file.
    with pytest.raises(RuntimeError, match="^load_weights: "):
        tc.load_model(db, tasks["churn"], str(path), **SMALL)
    capfd.readouterr()


def test_the_package_reports_divergence_as_a_value_error(capfd):
    import pandas as pd

    import tavik

    db, _ = churn_users()
    frame = pd.DataFrame({c["name"]: c["values"] for c in db["users"]["columns"]})
    model_db = tavik.from_pandas({"users": frame}, primary_keys={"users": "user_id"})
    with pytest.raises(ValueError, match=r"^train: training diverged: .*lower learning rate"):
        tavik.train(model_db, target="users.churned", threshold=0.5, lr=1e30, batch_size=0, epochs=2, gnn_layers=0)


def labelled(values, **task):
    db, base = churn_users(len(values))
    next(c for c in db["users"]["columns"] if c["name"] == "churned")["values"] = values
    return db, dict(base, **task)


@pytest.mark.parametrize(
    "values, task, message",
    [
        ([None] * 20, {}, r"target users\.churned has no label"),
        # Temporal, 14 / 3 / 3: the validation part (rows 14-16) holds class 0 only.
        (
            [float(i % 2) for i in range(14)] + [0.0] * 3 + [1.0, 0.0, 1.0],
            dict(split_strategy="temporal"),
            r"every sample of the validation part .* same class \(training: 14 samples \(0: 7, 1: 7\); "
            r"validation: 3 samples \(0: 3\); test: 3 samples \(0: 1, 1: 2\)\)",
        ),
        ([float(i % 2) for i in range(20)], dict(train_frac=0.5, val_frac=0.5), r"the test part .* no labelled sample"),
        (
            [float(i) for i in range(20)],
            dict(task_type="regression", label_transform={"kind": "identity"}, train_frac=0.9, val_frac=0.0),
            r"the validation part .* no labelled",
        ),
    ],
    ids=["no label", "one class", "empty test part", "empty regression part"],
)
def test_unlearnable_splits_are_refused_before_training(values, task, message, capfd):
    db, task = labelled(values, **task)
    with pytest.raises(ValueError, match=message):
        tc.train(db, task, epochs=1, require_labelled_parts=True, **SMALL)
    out, _ = capfd.readouterr()
    assert "Epoch" not in out
    if values[0] is not None:
        # Without the option the core trains as it always has.
        tc.train(db, task, epochs=1, **SMALL)
        capfd.readouterr()


@pytest.mark.parametrize(
    "loss, center",
    [("mae", lambda v: float(np.median(v))), (None, lambda v: float(np.mean(v)))],
    ids=["median", "mean"],
)
def test_a_regression_can_start_at_its_training_labels_center(loss, center, tmp_path, capfd):
    n = 41
    spend = [100.0 + (i * 37) % 23 for i in range(n)]
    db = {
        "users": {
            "pkey_col": "id",
            "columns": [
                {"name": "id", "type": "numerical", "values": [float(i) for i in range(n)]},
                {"name": "x", "type": "numerical", "values": [float(i % 5) for i in range(n)]},
                {"name": "spend", "type": "numerical", "values": spend},
            ],
        }
    }
    task = {
        "target_table": "users",
        "target_column": "spend",
        "task_type": "regression",
        "label_transform": {"kind": "identity"},
    }
    options = dict(epochs=0, regression_loss=loss, **SMALL)
    model = tc.train(db, task, start_at_label_center=True, **options)
    train_rows = model.training_record["split"]["train"]
    bias = next(t for t in model.tensors() if t["name"] == "head.fc2.bias")
    path = tmp_path / "w.bin"
    model.save(str(path))
    data = path.read_bytes()
    at = 16 + 8 * (model.tensors().index(bias) + 1) + 4 * bias["offset"]
    assert struct.unpack_from("<f", data, at)[0] == np.float32(center([spend[r] for r in train_rows]))
    # Off, the bias starts at 0 as ever.
    plain = tc.train(db, task, **options)
    plain.save(str(path))
    assert struct.unpack_from("<f", path.read_bytes(), at)[0] == 0.0
    capfd.readouterr()
