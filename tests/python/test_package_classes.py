"""Classification on a column of classes (strings, categories, booleans): the sorted classes are the labels the
core learns as indices, kept in the model file; predict() gives the classes, predict_proba() a column per class;
a class the training period never saw is unknown to the model. A column of numbers predicts as before."""

import pathlib

import numpy as np
import pandas as pd
import pytest
from class_tables import SMALL, database, frames, with_labels_only

import _tavik_core
import tavik
from tavik import model_file

CLASS_CASES = {
    "strings, binary": ("tier", "binary", ["high", "low"]),
    "categories, binary": ("segment", "binary", ["a", "b"]),
    "booleans, binary": ("vip", "binary", [False, True]),
    "strings, multiclass": ("plan", "multiclass", ["free", "gold", "pro"]),
    "booleans, multiclass": ("vip", "multiclass", [False, True]),
}


@pytest.fixture(scope="module", params=sorted(CLASS_CASES))
def trained(request):
    column, task, classes = CLASS_CASES[request.param]
    tables = frames()
    model = tavik.train(database(tables), target=f"users.{column}", task=task, **SMALL)
    return column, classes, tables, model


def test_predicts_the_classes_with_a_probability_each(trained):
    column, classes, tables, model = trained
    assert list(model.classes_) == classes
    assert model.classes_.dtype == (bool if isinstance(classes[0], bool) else object)
    predictions, proba = model.predict(), model.predict_proba()
    assert predictions.index.equals(model.index()) and proba.index.equals(predictions.index)
    # Of the classes' own dtype, as pandas gives it (booleans, or its strings).
    assert set(predictions) <= set(classes) and predictions.dtype == pd.Series(classes).dtype
    assert list(proba.columns) == classes and np.allclose(proba.sum(axis=1), 1.0)
    if len(classes) == 2:
        # The positive class is the second, from a probability of 0.5 on.
        expected = np.where(proba[classes[1]] >= 0.5, classes[1], classes[0])
    else:
        expected = model.classes_[proba.to_numpy().argmax(axis=1)]
    assert (predictions.to_numpy() == expected).all()
    # The core learns each class as its index: a binary task's labels as they are, a multiclass task's by buckets.
    transform = model.task["label_transform"]
    binary = model.task["task_type"] == "binary_classification"
    assert transform == (
        {"kind": "identity"} if binary else {"kind": "buckets", "buckets": [1.0, 2.0][: len(classes) - 1]}
    )
    indices = np.ma.asarray(model.database.tables["users"].columns[column].values)
    assert list(model.classes_[np.ma.getdata(indices).astype(int)]) == list(tables["users"][column])


def test_the_classes_survive_save_and_load_bit_for_bit(trained, tmp_path):
    column, classes, tables, model = trained
    path = model.save(tmp_path / "m.tavik")
    header = tavik.read_header(path)
    assert header["classes"] == {"kind": "boolean" if isinstance(classes[0], bool) else "string", "values": classes}
    loaded = tavik.load(path, database(tables))
    assert list(loaded.classes_) == classes
    pd.testing.assert_series_equal(loaded.predict(), model.predict(), check_exact=True)
    pd.testing.assert_frame_equal(loaded.predict_proba(), model.predict_proba(), check_exact=True)
    again = tavik.read_header(loaded.save(tmp_path / "again.tavik"))
    assert again["classes"] == header["classes"] and again["task"] == header["task"]
    weights = [model_file.decode(pathlib.Path(p).read_bytes(), "x")[1] for p in (path, tmp_path / "again.tavik")]
    assert weights[0] == weights[1]


def test_a_column_of_numbers_predicts_as_before():
    db = database(frames())
    binary = tavik.train(db, target="users.churned", **SMALL)
    assert list(binary.classes_) == [0, 1] and binary.task.target_classes is None
    predictions = binary.predict()
    assert predictions.dtype == np.float64 and predictions.between(0, 1).all()
    assert (binary.predict_proba()[1].to_numpy() == predictions.to_numpy()).all()
    buckets = tavik.train(db, target="users.spend", task="multiclass", buckets=[30, 60], **SMALL)
    assert list(buckets.classes_) == [0, 1, 2] and set(buckets.predict()) <= {0.0, 1.0, 2.0}
    assert list(buckets.predict_proba().columns) == [0, 1, 2]
    regression = tavik.train(db, target="users.spend", task="regression", **SMALL)
    assert not hasattr(regression, "classes_")
    with pytest.raises(ValueError, match="a regression predicts values, not classes"):
        regression.predict_proba()


def test_predict_proba_scores_the_rows_predict_gives():
    tables = frames()
    model = tavik.train(database(tables), target="users.plan", task="multiclass", **SMALL)
    grown = {**tables, "users": pd.concat([tables["users"], tables["users"].iloc[:5].assign(id=np.arange(5) + 5000)])}
    on = database(grown)
    keys = [5000, 10, 5003]
    proba = model.predict_proba(on, keys=keys)
    assert list(proba.index) == keys
    pd.testing.assert_frame_equal(proba, model.predict_proba(on).loc[keys], check_exact=True)
    assert list(model.predict(db=on, keys=keys)) == list(model.classes_[proba.to_numpy().argmax(axis=1)])
    with pytest.raises(ValueError, match="at= is for forecasts"):
        model.predict_proba(at="2022-01-01")
    # The model on that database reads its column of classes as their indices, once.
    pd.testing.assert_series_equal(model.on(on).predict(), model.predict(db=on), check_exact=True)
    pd.testing.assert_series_equal(model.on(model.database).predict(), model.predict(), check_exact=True)


@pytest.mark.parametrize("target, task, kind", [("users.plan", "multiclass", str), ("users.vip", "binary", bool)])
def test_a_request_of_the_inference_schema_predicts_a_class(target, task, kind):
    schema = _tavik_core.InferenceSchema(
        [_tavik_core.InferenceField("joined", "temporal_key", "timestamp")], _tavik_core.InferenceOutput("class")
    )
    tables = frames(n=80)
    model = tavik.train(database(tables), target=target, task=task, inference_schema=schema, **SMALL)
    predicted = model.predict({"joined": int(tables["users"]["joined"].iloc[17].timestamp())})
    assert type(predicted) is kind and predicted == model.predict().iloc[17]


@pytest.mark.parametrize(
    "call, message",
    [
        (
            dict(target="users.plan"),
            "column 'plan' holds 3 classes, and a binary task predicts one of two: 'free', 'gold', 'pro'; "
            "give task='multiclass'",
        ),
        (dict(target="users.plan", task="regression"), "holds classes (strings, 3 distinct values); a regression"),
        (dict(target="users.tier", threshold=0.5), "which are the labels: it takes no threshold="),
        (dict(target="users.vip", task="multiclass", buckets=[0.5]), "holds classes (booleans as 0/1), which are"),
        (dict(target="users.one"), "column 'one' holds one class only ('x'); a classification needs two"),
    ],
    ids=["binary on three", "regression", "threshold", "buckets", "one class"],
)
def test_a_task_the_classes_do_not_fit_is_refused(call, message):
    tables = frames(n=40)
    tables["users"]["one"] = "x"
    with pytest.raises(ValueError) as caught:
        tavik.train(database(tables), **call, **SMALL)
    assert message in str(caught.value)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    tables = frames(n=80)
    path = tavik.train(database(tables), target="users.plan", task="multiclass", **SMALL).save(
        tmp_path_factory.mktemp("classes") / "m.tavik"
    )
    return tables, path


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda h: h["classes"].update(kind="colour"), "header field 'classes.kind' must be one of 'string'"),
        (lambda h: h["classes"].update(values=["pro", "free", "gold"]), "'classes.values' must be two classes or more"),
        (lambda h: h["classes"].update(values=[1, 2, 3]), "'classes.values[0]' must be a string, got 1"),
        (lambda h: h["classes"].update(values=["a", "b"]), "'classes' holds 2 classes, which a multiclass"),
        (lambda h: h.update(classes=5), "header field 'classes' must be a dict, got 5"),
        (lambda h: h["training"]["loss_weights"].update(class_weights="x"), "loss_weights.class_weights' must be"),
    ],
    ids=["kind", "unsorted", "not strings", "a class short", "not a dict", "loss weights"],
)
def test_a_header_whose_classes_are_malformed_is_refused(saved, tmp_path, change, message):
    tables, path = saved
    header, weights = model_file.decode(pathlib.Path(path).read_bytes(), "x")
    change(header)
    edited = tmp_path / "edited.tavik"
    edited.write_bytes(model_file.encode(header, weights))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace("[", r"\[")):
        tavik.load(edited, database(tables))


def test_a_database_without_the_column_of_classes_is_refused_naming_it(saved):
    tables, path = saved
    lacking = {**tables, "users": tables["users"].drop(columns="plan")}
    with pytest.raises(ValueError, match="the database does not fit the model: table 'users' lacks column 'plan'"):
        tavik.load(path, database(lacking))
    numbers = {**tables, "users": tables["users"].assign(plan=1.0)}
    with pytest.raises(
        ValueError, match=r"column 'plan' is numerical \(numbers \(float64\)\); the model's classes are"
    ):
        tavik.load(path, database(numbers))


def test_a_class_the_training_period_never_saw_is_unknown_to_the_model(capsys):
    tables = frames()
    users = tables["users"]
    late = users.index >= 225
    users.loc[late, "plan"] = np.resize(["platinum", "gold", "free"], int(late.sum()))
    platinum = users["plan"] == "platinum"
    db = database(tables)
    model = tavik.train(db, target="users.plan", task="multiclass", split="temporal", **{**SMALL, "verbose": True})
    count = int(platinum.sum())
    note = "Classes of 'plan' first seen after the training period, unknown to the model: their rows are left "
    assert f"{note}unlabelled: 'platinum' ({count} rows)" in capsys.readouterr().out
    assert list(model.classes_) == ["free", "gold", "pro"]
    # Its rows have no label where the model holds them, and are scored as any other.
    assert model.evaluate()["samples"] == len(users) - count
    assert set(model.predict()[users.loc[platinum, "id"]]) <= {"free", "gold", "pro"}
    with pytest.raises(ValueError, match=rf"holds classes the model does not know: 'platinum' \({count} rows\); its"):
        model.evaluate(db)
    kept = with_labels_only(tables, "plan", users.loc[~platinum, "id"])
    assert model.evaluate(database(kept)) == model.evaluate()
