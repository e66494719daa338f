"""Results as data: the epochs, the epoch kept, the metrics and the split a training run returns, and class
probabilities."""

import re

import numpy as np
import pandas as pd
import pytest

import _tavik_core
import tavik

SMALL = dict(channels=8, hidden=8, epochs=4)


def shop(n_users=80, seed=1):
    rng = np.random.default_rng(seed)
    users = pd.DataFrame(
        {
            "id": np.arange(n_users) * 10,
            "age": rng.integers(18, 80, n_users).astype(float),
            "plan": rng.choice(["free", "gold", "pro"], n_users),
            "spend": rng.gamma(2.0, 20.0, n_users),
            "churned": rng.integers(0, 2, n_users).astype(float),
        }
    )
    users.loc[3, "churned"] = np.nan  # an unlabelled row is in no part
    orders = pd.DataFrame(
        {"oid": np.arange(200), "userId": rng.integers(0, n_users, 200) * 10, "amount": rng.gamma(2.0, 30.0, 200)}
    )
    return tavik.from_pandas({"users": users, "orders": orders}, primary_keys={"users": "id", "orders": "oid"})


@pytest.fixture(scope="module")
def binary():
    return tavik.train(shop(), target="users.churned", verbose=False, **SMALL)


def test_history_best_epoch_and_metrics(binary):
    history = binary.history
    assert list(history.columns) == [
        "epoch",
        "train_loss",
        "val_loss",
        "val_average_precision",
        "val_roc_auc",
        "val_accuracy",
        "val_f1",
        "seconds",
    ]
    assert list(history["epoch"]) == list(range(1, len(history) + 1)) and 1 <= len(history) <= 4
    assert 0 <= binary.best_epoch <= len(history)
    if binary.best_epoch:
        kept = history.iloc[binary.best_epoch - 1]
        assert binary.metrics["val"]["average_precision"] == pytest.approx(kept["val_average_precision"])
    assert set(binary.metrics) == {"val", "test"} and set(binary.metrics["test"]) == {
        "loss",
        "average_precision",
        "roc_auc",
        "accuracy",
        "f1",
    }


def test_split_holds_every_labelled_row_once(binary):
    split = binary.split
    keys = [k for part in ("train", "val", "test") for k in split[part]]
    assert sorted(keys) == sorted(k for k in range(0, 800, 10) if k != 30)
    assert (len(split["train"]), len(split["val"]), len(split["test"])) == (55, 12, 12)  # 0.7 and 0.85 of 79


def test_probabilities(binary):
    proba = binary.predict_proba()
    assert list(proba.columns) == [0, 1] and proba.index.equals(binary.predict().index)
    assert np.allclose(proba.sum(axis=1), 1.0) and proba[1].equals(binary.predict().rename(1))
    multi = tavik.train(shop(), target="users.spend", task="multiclass", buckets=[20, 50], verbose=False, **SMALL)
    proba = multi.predict_proba()
    assert proba.shape == (80, 3) and np.allclose(proba.sum(axis=1), 1.0)
    assert (proba.to_numpy().argmax(axis=1) == multi.predict().to_numpy()).all()
    regression = tavik.train(shop(), target="users.spend", task="regression", verbose=False, **SMALL)
    with pytest.raises(ValueError, match="a regression predicts values"):
        regression.predict_proba()


def test_the_record_survives_save_and_load_without_the_split(binary, tmp_path):
    binary.save(tmp_path / "m.tavik")
    again = tavik.load(tmp_path / "m.tavik", shop())
    pd.testing.assert_frame_equal(again.history, binary.history)
    assert again.best_epoch == binary.best_epoch and again.metrics == binary.metrics
    with pytest.raises(ValueError, match="does not keep the rows of its split"):
        _ = again.split
    assert again.core.training_record is None


def test_the_core_outputs_are_the_pass_of_predict_all(binary):
    outputs = np.asarray(binary.core.predict_all_outputs(), dtype=np.float32)
    assert np.allclose(1.0 / (1.0 + np.exp(-outputs.astype(np.float64))), binary.core.predict_all(), atol=1e-6)
    record = binary.core.training_record
    assert set(record) == {"epochs", "best_epoch", "selection_metric", "best_val", "test", "split"}
    assert isinstance(_tavik_core.TrainedModel.training_record, property)


@pytest.mark.parametrize(
    "task, options, metric, higher_is_better",
    [
        (dict(target="users.churned"), {}, "roc_auc", True),
        (dict(target="users.churned"), {"selection_metric": "loss"}, "loss", False),
        (dict(target="users.spend", task="regression"), {}, "mae", False),
        (dict(target="users.spend", task="multiclass", buckets=[20, 50]), {}, "accuracy", True),
    ],
)
def test_the_epoch_kept_is_the_best_by_the_selection_metric(task, options, metric, higher_is_better):
    model = tavik.train(shop(), verbose=False, **task, **dict(SMALL, epochs=8, lr=0.01, patience=0), **options)
    assert model.record["selection_metric"] == metric
    values = model.history[f"val_{metric}"].to_numpy()
    best = values.argmax() if higher_is_better else values.argmin()  # the first of equal values
    assert model.best_epoch == best + 1


def test_a_selection_metric_of_another_task_type_is_refused_before_training(capfd):
    with pytest.raises(
        ValueError,
        match="selection_metric='mae' is not a validation metric of binary classification; "
        "accepted: 'average_precision', 'roc_auc', 'loss'",
    ):
        _tavik_core.train(
            shop().to_core(),
            {
                "target_table": "users",
                "target_column": "churned",
                "task_type": "binary_classification",
                "label_transform": {"kind": "threshold", "threshold": 0.5},
            },
            selection_metric="mae",
        )
    assert "Epoch" not in capfd.readouterr().out


def test_a_regression_trained_on_the_absolute_error_reports_it_as_its_loss():
    """A regression trains on the absolute error by default (regression_loss="mae"), and its training loss is
    the mean absolute error of the training predictions in the label's scale (identity labels); other names
    and other task types are refused before training."""
    model = tavik.train(shop(), target="users.spend", task="regression", verbose=False, **SMALL)
    assert model.options["regression_loss"] == "mae"
    squared = tavik.train(
        shop(), target="users.spend", task="regression", regression_loss="mse", verbose=False, **SMALL
    )
    # The two start from other draws (one generator per process), so only magnitudes compare: the squared
    # error of spends in the tens is far above their absolute error.
    assert model.history["train_loss"].iloc[0] < squared.history["train_loss"].iloc[0] / 5
    for options, message in [
        (dict(task="regression", regression_loss="huber"), "regression_loss must be None, 'mse' or 'mae'"),
        (dict(regression_loss="mae"), "regression_loss applies to regression tasks only"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            tavik.train(shop(), target="users.spend" if "task" in options else "users.churned", **options, **SMALL)
