"""Regression predictions held within the training labels' range (clamp_to_label_range): every prediction path
of the core, load_model's label_range, and the package's default and model file."""

import copy
import json
import pathlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

import _tavik_core
import tavik
from _tavik_core import InferenceField, InferenceOutput, InferenceSchema

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from shop_db import make_shop  # noqa: E402

OPTIONS = dict(channels=8, hidden=8, epochs=15, lr=0.01)
PACKAGE_OPTIONS = dict(channels=8, hidden=8, epochs=40, lr=0.02, patience=0)
SCHEMA = InferenceSchema([InferenceField("customerId", "entity_key", "int")], InferenceOutput("float"))


@pytest.fixture(scope="module")
def extrapolating_shop():
    return build_extrapolating_shop()


def build_extrapolating_shop():
    """The shop's order amounts, plus unlabelled orders of a quantity far beyond any labelled one: a model that
    extrapolates on quantity predicts amounts beyond the highest label for them."""
    db, tasks = make_shop(60)
    db = copy.deepcopy(db)
    columns = {c["name"]: c["values"] for c in db["orders"]["columns"]}
    for k in range(12):
        for values in columns.values():
            values.append(values[k])
        columns["order_id"][-1] = float(len(columns["order_id"]) - 1)
        columns["quantity"][-1] = 60.0
        columns["amount"][-1] = None
    return db, tasks["amount"]


@pytest.fixture(scope="module")
def held_and_free(extrapolating_shop, tmp_path_factory):
    """A model trained with clamp_to_label_range, and its weights loaded with and without the range."""
    db, task = extrapolating_shop
    path = str(tmp_path_factory.mktemp("weights") / "amount.bin")
    # Trained in a fresh process: the weights' generator is per process, so the model (and whether it
    # extrapolates) does not depend on which tests ran before.
    child = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tavik_core
        from test_label_range import OPTIONS, SCHEMA, build_extrapolating_shop
        db, task = build_extrapolating_shop()
        model = _tavik_core.train(db, task, inference_schema=SCHEMA, clamp_to_label_range=True, **OPTIONS)
        model.save(sys.argv[1])
        record = dict(label_range=model.label_range, train=model.training_record["split"]["train"],
                      predictions=model.predict_all())
        print("RECORD" + json.dumps(record))
    """)
    out = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True, check=True).stdout
    record = json.loads(out[out.index("RECORD") + 6 :])
    trained = types.SimpleNamespace(
        label_range=tuple(record["label_range"]),
        training_record={"split": {"train": record["train"]}},
        predict_all=lambda: record["predictions"],
    )
    sizes = dict(channels=8, hidden=8, inference_schema=SCHEMA)
    held = _tavik_core.load_model(db, task, path, clamp_to_label_range=True, label_range=trained.label_range, **sizes)
    free = _tavik_core.load_model(db, task, path, **sizes)
    return trained, held, free, path


def test_the_range_is_that_of_the_training_labels(extrapolating_shop, held_and_free):
    db, _ = extrapolating_shop
    trained, held, free, _ = held_and_free
    amounts = next(c["values"] for c in db["orders"]["columns"] if c["name"] == "amount")
    train_rows = trained.training_record["split"]["train"]
    labels = np.float32([amounts[r] for r in train_rows])
    assert trained.label_range == (float(labels.min()), float(labels.max()))
    assert held.label_range == trained.label_range and free.label_range is None


def test_every_prediction_path_is_held_within_the_range(held_and_free):
    trained, held, free, _ = held_and_free
    low, high = trained.label_range
    assert held.predict_all_outputs() == free.predict_all_outputs()  # the raw outputs are not held
    free_all = np.array(free.predict_all(), dtype=np.float32)
    assert ((free_all < low) | (free_all > high)).any()  # the fixture extrapolates beyond the labels
    held_all = np.array(held.predict_all(), dtype=np.float32)
    assert np.array_equal(held_all, np.clip(free_all, np.float32(low), np.float32(high)))
    assert held.predict_all() == trained.predict_all()

    def clip(value):
        return min(max(value, low), high)

    last = len(held_all) - 1  # an order of quantity 60
    for call in (
        lambda m: m.predict_row_perturbed("orders", last, {"quantity": 80.0}),
        lambda m: m.predict_row_perturbed("customers", 3, {"age": 99.0}),
        lambda m: m.predict_entity({"customerId": "3"}),
        lambda m: m.predict({"customerId": 7}),
    ):
        assert call(held) == clip(call(free))


@pytest.mark.parametrize(
    "given, message",
    [
        (dict(clamp_to_label_range=True), r"clamp_to_label_range=True needs label_range=\(low, high\)"),
        (dict(label_range=(1.0, 2.0)), "label_range is given but clamp_to_label_range is False"),
        (dict(clamp_to_label_range=True, label_range=(2.0, 1.0)), r"label_range=\(2, 1\) must be two numbers"),
        (dict(clamp_to_label_range=True, label_range=(float("nan"), 1.0)), "must be two numbers"),
    ],
)
def test_load_model_takes_the_range_with_the_switch_only(extrapolating_shop, held_and_free, given, message):
    db, task = extrapolating_shop
    with pytest.raises(ValueError, match=message):
        _tavik_core.load_model(db, task, held_and_free[3], channels=8, hidden=8, **given)


def test_only_a_regression_is_held(extrapolating_shop):
    db, _ = extrapolating_shop
    _, tasks = make_shop(60)
    with pytest.raises(ValueError, match="clamp_to_label_range=True applies to regression tasks only"):
        _tavik_core.train(db, tasks["churn"], clamp_to_label_range=True, epochs=1, channels=4, hidden=4)


def orders_frames(seed=0):
    """Order amounts of ten per item, and unlabelled orders of far more items than any labelled one."""
    rng = np.random.default_rng(seed)
    quantity = np.concatenate([rng.integers(1, 6, 150), np.full(10, 60)]).astype(float)
    amount = 10.0 * quantity + rng.normal(0.0, 1.0, len(quantity))
    amount[150:] = np.nan
    orders = pd.DataFrame(
        {"order_id": np.arange(160), "userId": rng.integers(0, 30, 160), "quantity": quantity, "amount": amount}
    )
    users = pd.DataFrame({"id": np.arange(30), "age": rng.integers(18, 80, 30).astype(float)})
    return tavik.from_pandas({"users": users, "orders": orders}, primary_keys={"users": "id", "orders": "order_id"})


def package_model_in_fresh_process(path, **options):
    """tavik.train on orders_frames() in a fresh process, saved to path: the weights' generator is per process,
    so whether the model extrapolates does not depend on the tests before it."""
    child = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import tavik
        from test_label_range import PACKAGE_OPTIONS, orders_frames
        model = tavik.train(orders_frames(), target="orders.amount", task="regression", normalize=True,
                            verbose=False, **PACKAGE_OPTIONS, **json.loads(sys.argv[2]))
        model.save(sys.argv[1])
    """)
    subprocess.run([sys.executable, "-c", child, str(path), json.dumps(options)], capture_output=True, check=True)
    return tavik.load(path, orders_frames())


def test_the_package_holds_a_regression_by_default_and_keeps_the_range_in_its_file(tmp_path):
    db = orders_frames()
    model = package_model_in_fresh_process(tmp_path / "amount.tavik")
    assert model.options["clamp_to_label_range"] is True and model.options["selection_metric"] == "mae"
    low, high = model.core.label_range
    predictions = model.predict()
    assert predictions.between(low, high).all() and predictions.isin([low, high]).any()
    assert tavik.read_header(tmp_path / "amount.tavik")["label_range"] == [low, high]
    loaded = tavik.load(tmp_path / "amount.tavik", db)
    assert loaded.core.label_range == (low, high)
    assert loaded.predict().equals(predictions)

    free = package_model_in_fresh_process(tmp_path / "free.tavik", clamp_to_label_range=False)
    assert free.core.label_range is None and not free.predict().between(low, high).all()
    assert tavik.read_header(tmp_path / "free.tavik")["label_range"] is None
