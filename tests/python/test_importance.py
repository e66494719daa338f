"""Permutation importance per column and per linked table: it finds the linked column that drives the label, is
seeded, scores the rows and the metric training reported, and refuses what it cannot do."""

import re

import numpy as np
import pandas as pd
import pytest
from conftest import invoices_db
from conftest import shop_frames as sample_shop_frames
from test_package import SMALL, shop_db

import tavik
from tavik.importance import labels_of


def test_importance_finds_the_linked_column_that_drives_the_label(invoices):
    db, model = invoices
    before = model.predict()
    result = model.importance(seed=3)
    assert list(result.columns) == ["table", "column", "importance", "std"]
    assert (result["importance"].diff().dropna() <= 0).all()
    by = result.set_index(["table", "column"])["importance"]
    columns, tables = by.drop(index="*", level="column"), by.xs("*", level="column")
    assert columns.idxmax() == ("lines", "amount") and tables.idxmax() == "lines"
    assert abs(by["invoices", "noise"]) <= 0.05 * by["lines", "amount"]
    assert set(tables.index) == {"invoices", "lines", "products"}
    # The metric unpermuted is the model's own validation metric, on its validation rows.
    assert result.attrs["metric"] == "roc_auc" and result.attrs["part"] == "val"
    assert result.attrs["rows"] == len(model.split["val"])
    assert result.attrs["baseline"] == pytest.approx(model.metrics["val"]["roc_auc"], abs=1e-5)
    # Seeded: the same seed gives the same result, another seed other permutations.
    assert model.importance(seed=3).equals(result)
    assert not model.importance(seed=4).equals(result)
    pd.testing.assert_series_equal(model.predict(), before)  # nothing the model holds was changed


def test_importance_on_another_database_and_every_labelled_row(invoices):
    db, model = invoices
    everything = model.importance(part="all", n_repeats=1)
    assert everything.attrs["part"] == "all" and everything.attrs["rows"] == 400
    again = model.importance(db=invoices_db(), n_repeats=1)  # the same data, read again: all its rows
    assert again.attrs["part"] == "all" and again.equals(everything)
    accuracy = model.importance(metric="accuracy", part="test", n_repeats=1)
    assert accuracy.attrs["metric"] == "accuracy" and accuracy.attrs["rows"] == len(model.split["test"])


@pytest.mark.parametrize(
    "target, task, metric",
    [
        ("users.churned", dict(task="binary"), "roc_auc"),
        ("users.age", dict(task="binary", threshold=50, inclusive=False), "roc_auc"),
        ("orders.amount", dict(task="regression"), "mae"),
        ("orders.amount", dict(task="regression", normalize=True), "mae"),
        ("orders.amount", dict(task="multiclass", buckets=[27, 33]), "accuracy"),
    ],
)
def test_the_baseline_is_the_metric_training_reported(target, task, metric):
    """The labels as the core trains on them (a threshold, buckets); a regression's error in the label's own units,
    where training reports a normalised label's in units of the training labels' deviation."""
    db = shop_db()
    model = tavik.train(db, target=target, verbose=False, **task, **SMALL)
    result = model.importance(n_repeats=1)
    reported = model.metrics["val"][metric]
    if task.get("normalize"):
        table, column = target.split(".")
        reported *= db.tables[table].columns[column].values[model.record["split"]["train"]].std()
    assert result.attrs["metric"] == metric
    assert result.attrs["baseline"] == pytest.approx(reported, abs=1e-4)
    assert set(result["table"]) == {"users", "orders"}


def test_a_loaded_model_scores_every_labelled_row(tmp_path):
    db = shop_db()
    model = tavik.train(db, target="users.churned", verbose=False, **SMALL)
    loaded = tavik.load(model.save(tmp_path / "m.bin"), db)
    result = loaded.importance(n_repeats=1)
    assert result.attrs["part"] == "all" and result.attrs["rows"] == 60
    assert result.equals(model.importance(part="all", n_repeats=1))


def test_importance_of_a_forecast():
    frames, keys = sample_shop_frames()
    db = tavik.from_pandas(frames, **keys)
    model = tavik.forecast(
        db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D", verbose=False, **SMALL
    )
    result = model.importance(n_repeats=1)
    # Entities alike in every input tie; the core ranks tied scores in its sort's order, the importance by their
    # mean rank, so the two differ by at most half the share of tied pairs of a positive and a negative.
    val = model.record["split"]["val"]
    scores, labels = np.asarray(model.predict_all())[val], labels_of(model.task, model.database)[val]
    tied = np.mean(scores[labels > 0.5][:, None] == scores[labels < 0.5][None, :])
    assert result.attrs["baseline"] == pytest.approx(model.metrics["val"]["roc_auc"], abs=tied / 2 + 1e-5)
    assert {"customers", "orders"} <= set(result["table"])
    task_table = model.target_table
    assert task_table not in set(result["table"])  # its columns are keys, times and the label
    on_db = model.importance(db=db, n_repeats=1)  # the task table made again on db
    assert on_db.attrs["part"] == "all" and on_db.attrs["rows"] > 0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda m: m.importance(n_repeats=0), ValueError, "n_repeats must be an integer of at least 1, got 0"),
        (lambda m: m.importance(seed=-1), ValueError, "seed must be an integer of at least 0, got -1"),
        (lambda m: m.importance(metric="mae"), ValueError, "metric='mae' is not a metric of this task; accepted: "),
        (lambda m: m.importance(part="dev"), ValueError, "part='dev' is not a part of the rows; accepted: 'all'"),
        (lambda m: m.importance(db=shop_db(), part="val"), ValueError, "with db= give part='all'"),
        (lambda m: m.importance(db="shop.sqlite"), ValueError, "db must be a tavik.Database, got str"),
        (lambda m: m.importance(plot=3), TypeError, "importance: plot must be True or a file path, got int"),
    ],
)
def test_bad_arguments_are_named(call, error, words):
    model = tavik.train(shop_db(), target="users.churned", verbose=False, **SMALL)
    with pytest.raises(error, match=re.escape(words)):
        call(model)


def test_a_loaded_model_has_no_split_to_score():
    model = tavik.train(shop_db(), target="users.churned", verbose=False, **SMALL)
    model.record = {k: v for k, v in model.record.items() if k != "split"}
    with pytest.raises(ValueError, match="part='val' needs the model's split, which a loaded model does not keep"):
        model.importance(part="val")


def test_the_chart_of_an_importance(invoices, tmp_path):
    db, model = invoices
    ranked = model.importance(n_repeats=2)
    chart = model.importance(n_repeats=2, plot=True)
    (axes,) = chart.axes
    labels = [t.get_text() for t in axes.get_yticklabels()][::-1]
    assert labels[:2] in (["lines (all columns)", "lines.amount"], ["lines.amount", "lines (all columns)"])
    assert [t.get_text() for t in axes.texts][::-1] == [f"{v:+.4g}" for v in ranked["importance"]]
    assert "drop of roc_auc from" in axes.get_title()
    path = tmp_path / "importance.png"
    assert model.importance(n_repeats=2, plot=path).equals(ranked) and path.read_bytes().startswith(b"\x89PNG")


def test_labels_as_the_core_trains_on_them():
    db = shop_db()
    ages = db.tables["users"].columns["age"].values
    task = {"target_table": "users", "target_column": "age"}
    cases = [
        ({"kind": "identity"}, ages.astype(float)),
        ({"kind": "threshold", "threshold": 50.0, "inclusive": True}, (ages >= 50).astype(float)),
        ({"kind": "threshold", "threshold": 50.0, "inclusive": False}, (ages > 50).astype(float)),
        ({"kind": "buckets", "buckets": [30.0, 50.0]}, np.digitize(ages, [30, 50]).astype(float)),
    ]
    for transform, expected in cases:
        assert labels_of(dict(task, label_transform=transform), db).tolist() == expected.tolist()
