"""Model.evaluate and `tavik evaluate`: the task's metrics, as training defines them, on the labelled task rows
of a database: the test rows alone give the test metrics, a grown database is scored as predict scores it, and a
forecast is judged at every task time whose window is complete."""

import json
import math
import pathlib

import numpy as np
import pandas as pd
import pytest
from class_tables import SMALL, database, frames, with_labels_only
from conftest import SMALL as FORECAST_SMALL
from conftest import shop_frames

import tavik
from tavik import model_file
from tavik.cli import main
from tavik.core_task import core_labels
from tavik.metrics import task_metrics

CASES = {
    "strings, binary": dict(target="users.tier"),
    "booleans, binary": dict(target="users.vip"),
    "strings, multiclass": dict(target="users.plan", task="multiclass"),
    "strings, multiclass, weighted": dict(target="users.plan", task="multiclass", unweighted_classes=False),
    "numbers, binary": dict(target="users.churned"),
    "numbers, threshold": dict(target="users.spend", threshold=40.0),
    "numbers, buckets": dict(target="users.spend", task="multiclass", buckets=[30.0, 60.0]),
    "regression": dict(target="users.spend", task="regression"),
    "normalised regression": dict(target="users.spend", task="regression", normalize=True, regression_loss="mse"),
}


def tied_pairs(model, db, keys):
    """The (positive, negative) pairs of the rows `keys` whose scores tie, and all such pairs: training's report
    counts a tied pair right or wrong by where its sort leaves them, evaluate counts half of it."""
    positive = model.predict_proba(db).loc[keys].iloc[:, 1].to_numpy()
    labels = np.ma.getdata(
        np.ma.asarray(model.on(db).database.tables["users"].columns[model.task["target_column"]].values)
    )
    is_positive = core_labels(model.task, labels[[model.row_of(k) for k in keys]]) > 0.5
    pairs = positive[is_positive][:, None] == positive[~is_positive][None, :]
    return int(pairs.sum()), pairs.size


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_test_rows_alone_give_the_test_metrics(case):
    # A time-consistent model gives a row the same bits wherever it stands in a product (a full-graph model's head
    # may not, which can swap two scores a bit apart), and without label history the other rows' labels are no
    # input: the test rows alone are scored exactly as training scored them.
    tables = frames()
    model = tavik.train(database(tables), **CASES[case], split="temporal", label_history=False, **SMALL)
    assert model.options["time_consistent"]
    column = CASES[case]["target"].split(".")[1]
    test_rows = database(with_labels_only(tables, column, model.split["test"]))
    metrics = model.evaluate(test_rows)
    assert metrics.pop("samples") == len(model.split["test"])
    expected = dict(model.metrics["test"])
    if "roc_auc" in expected:
        tied, pairs = tied_pairs(model, test_rows, model.split["test"])
        assert metrics.pop("roc_auc") == pytest.approx(expected.pop("roc_auc"), abs=0.5 * tied / pairs + 1e-6)
        if tied:
            del metrics["average_precision"], expected["average_precision"]
    assert metrics == pytest.approx(expected, rel=1e-4, abs=1e-6)
    assert model.score(test_rows) == model.evaluate(test_rows)["r2" if "regression" in case else "accuracy"]


F = np.float32


@pytest.mark.parametrize(
    "scores, labels, roc_auc, average_precision",
    [
        ([0.9, 0.8, 0.7, 0.1], [1, 0, 1, 0], 0.75, (1 + 2 / 3) / 2),
        ([0.5, 0.5, 0.5, 0.5], [1, 0, 1, 0], 0.5, 0.5),
        ([0.1, 0.5, 0.9, 0.5], [0, 1, 1, 0], 0.875, (1 + 2 / 3) / 2),
        ([np.nan, 0.9, 0.2], [1, 0, 0], 0.0, 1 / 3),
    ],
    ids=["distinct", "all tied", "a tied pair", "a NaN last"],
)
def test_ranking_metrics_count_a_tied_pair_half(scores, labels, roc_auc, average_precision):
    p, y = np.array(scores, dtype=F), np.array(labels, dtype=F)
    for order in (np.arange(len(p)), np.arange(len(p))[::-1]):  # whatever the order of the rows
        metrics = task_metrics("binary_classification", np.zeros((len(p), 1), F), p[order], y[order], None)
        assert metrics["roc_auc"] == pytest.approx(roc_auc) and metrics["average_precision"] == pytest.approx(
            average_precision
        )
        assert math.isnan(metrics["loss"])  # no weights, no loss


def test_the_other_metrics_follow_training():
    # Logits of 0: each term log 2, a positive's weighted twice.
    binary = task_metrics(
        "binary_classification", np.zeros((4, 1), F), np.full(4, F(0.5)), F([1, 0, 0, 0]), {"pos_weight": 2.0}
    )
    assert binary["loss"] == pytest.approx(5 * math.log(2) / 4) and binary["accuracy"] == 0.25
    assert binary["f1"] == pytest.approx(2 / 5)  # every row predicted positive from 0.5 on
    logits = F([[2, 1, 0], [0, 3, 1], [1, 0, 0], [0, 1, 0]])
    multi = task_metrics(
        "multiclass_classification", logits, logits[:, 0], F([0, 1, 1, 1]), {"class_weights": [1, 1, 1]}
    )
    # The mean F1 counts the class no row holds nor is predicted as 0.
    assert multi["accuracy"] == 0.75 and multi["f1"] == pytest.approx((2 / 3 + 0.8 + 0) / 3)
    log_softmax = logits - np.log(np.exp(logits).sum(axis=1, keepdims=True))
    assert multi["loss"] == pytest.approx(-float(np.mean(log_softmax[np.arange(4), [0, 1, 1, 1]])), rel=1e-6)
    out, y = F([[1], [2], [3]]), F([1, 2, 5])
    regression = task_metrics("regression", out, out[:, 0], y, {}, absolute=True)
    assert regression == pytest.approx({"loss": 2 / 3, "rmse": math.sqrt(4 / 3), "mae": 2 / 3, "r2": 1 - 36 / 78})
    assert task_metrics("regression", out, out[:, 0], y, {})["loss"] == pytest.approx(4 / 3)


def half_ties_auc(scores, positive):
    """The share of (positive, negative) pairs ranked right, a tie counting half."""
    above = scores[positive][:, None] - scores[~positive][None, :]
    return float((above > 0).mean() + 0.5 * (above == 0).mean())


def grown(tables, rows=40, seed=7):
    """The tables with new users (some of them unlabelled) and their orders."""
    rng = np.random.default_rng(seed)
    users = tables["users"]
    extra = users.sample(rows, random_state=seed).assign(id=np.arange(rows) * 10 + 100_000)
    extra["spend"] = rng.gamma(2.0, 20.0, rows)
    extra["tier"] = extra["tier"].astype(object)
    extra.loc[extra.index[:5], "tier"] = None
    orders = tables["orders"]
    more = pd.DataFrame(
        {"oid": np.arange(rows * 3) + 100_000, "userId": np.repeat(extra["id"].to_numpy(), 3), "amount": 25.0}
    )
    return {"users": pd.concat([users, extra]), "orders": pd.concat([orders, more])}


def test_a_grown_database_is_scored_as_predict_scores_it():
    tables = frames()
    model = tavik.train(database(tables), target="users.tier", **SMALL)
    bigger = grown(tables)
    db = database(bigger)
    metrics = model.evaluate(db)
    labels = bigger["users"].set_index("id")["tier"]
    labelled = labels.notna()
    assert metrics["samples"] == int(labelled.sum()) == len(tables["users"]) + 35
    predictions = model.predict(db=db)[labelled]
    assert metrics["accuracy"] == pytest.approx(float((predictions == labels[labelled]).mean()), abs=1e-6)
    positive = model.predict_proba(db)["low"][labelled].to_numpy()
    assert metrics["roc_auc"] == pytest.approx(
        half_ties_auc(positive, (labels[labelled] == "low").to_numpy()), abs=1e-5
    )
    # The labels of the rows trained on count as any other: the model's own database holds fewer rows.
    assert model.evaluate()["samples"] == len(tables["users"])


def test_a_model_file_without_loss_weights_evaluates_all_but_its_loss(tmp_path):
    tables = frames(n=80)
    model = tavik.train(database(tables), target="users.plan", task="multiclass", **SMALL)
    header, weights = model_file.decode(pathlib.Path(model.save(tmp_path / "m.tavik")).read_bytes(), "x")
    assert len(header["training"]["loss_weights"]["class_weights"]) == 3
    del header["training"]["loss_weights"]  # as an earlier release wrote it
    (tmp_path / "old.tavik").write_bytes(model_file.encode(header, weights))
    old = tavik.load(tmp_path / "old.tavik", database(tables)).evaluate()
    assert math.isnan(old.pop("loss"))
    assert old == {k: v for k, v in model.evaluate().items() if k != "loss"}


@pytest.fixture(scope="module")
def forecast():
    tables, keys = shop_frames()
    window = dict(entity="customers", label="count(orders) == 0", every="30D", horizon="30D")
    db = tavik.from_pandas(tables, **keys)
    return tables, keys, tavik.forecast(db, **window, **FORECAST_SMALL, epochs=2, verbose=False)


def forecast_accuracy(model, tables, times, db=None):
    """The accuracy of predict(at=t) over the times, against the labels counted here, and its sample count."""
    orders = tables["orders"]
    right = total = 0
    for t in times:
        at = pd.Timestamp(t, unit="s", tz="UTC")
        predicted = model.predict(at=at) if db is None else model.predict(at=at, db=db)
        window = orders[(orders["ordered_at"] > at) & (orders["ordered_at"] <= at + pd.Timedelta("30D"))]
        label = ~predicted.index.isin(window["customerId"])
        right += int(((predicted.to_numpy() >= 0.5) == label).sum())
        total += len(predicted)
    return right / total, total


def test_a_forecast_is_judged_at_every_time_whose_window_is_complete(forecast):
    tables, keys, model = forecast
    definition = model.task.definition
    times = definition.grid()
    metrics = model.evaluate()
    accuracy, samples = forecast_accuracy(model, tables, times)
    assert metrics["samples"] == samples and metrics["accuracy"] == pytest.approx(accuracy, abs=1e-6)
    one = model.evaluate(at=pd.Timestamp(times[3], unit="s", tz="UTC"))
    assert one["samples"] == len(model.predict(at=pd.Timestamp(times[3], unit="s", tz="UTC")))
    # Later orders complete the windows of the grid's next times: they count too.
    later = dict(tables)
    orders = tables["orders"]
    extra = orders.iloc[-200:].assign(
        order_id=orders["order_id"].max() + 1 + np.arange(200),
        ordered_at=orders["ordered_at"].iloc[-200:] + pd.Timedelta("75D"),
    )
    later["orders"] = pd.concat([orders, extra], ignore_index=True)
    db = tavik.from_pandas(later, **keys)
    last = int(later["orders"]["ordered_at"].max().timestamp())
    continued = list(range(definition.start, last - definition.horizon + 1, definition.every))
    assert len(continued) > len(times)
    grown_metrics = model.evaluate(db)
    accuracy, samples = forecast_accuracy(model, later, continued, db)
    assert grown_metrics["samples"] == samples and grown_metrics["accuracy"] == pytest.approx(accuracy, abs=1e-6)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: m.evaluate(at="2099-01-01"),
            r"the window after at='2099-01-01' ends after the last row of 'orders'",
        ),
        (lambda m: m.evaluate(at="someday"), "at='someday' is not a time"),
        (lambda m: m.evaluate(db=5), "evaluate: db must be a tavik.Database, got int"),
    ],
)
def test_a_forecast_refuses_a_window_that_is_not_complete(forecast, call, message):
    with pytest.raises(ValueError, match=message):
        call(forecast[2])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, t: m.evaluate(at="2022-01-01"), "evaluate: at= is for forecasts"),
        (lambda m, t: m.evaluate(db=5), "evaluate: db must be a tavik.Database, got int"),
        (lambda m, t: m.predict(db=5), "predict: db must be a tavik.Database, got int"),
        (
            lambda m, t: m.evaluate(database(with_labels_only(t, m.task["target_column"], []))),
            "evaluate: table 'users' has no row with a label in column 'tier' to score",
        ),
    ],
    ids=["a time", "not a database", "predict, not a database", "no label"],
)
@pytest.mark.parametrize("target", ["users.tier", "users.churned"])
def test_a_column_task_refuses_what_it_cannot_evaluate(call, message, target):
    tables = frames(n=60)
    model = tavik.train(database(tables), target=target, **SMALL)
    with pytest.raises(ValueError, match=message.replace("'tier'", f"'{target.split('.')[1]}'")):
        call(model, tables)


# ----- the command line -----------------------------------------------------------------------
@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("files")
    tables = frames(n=120)
    for name, frame in tables.items():
        frame.to_csv(path / f"{name}.csv", index=False)
    model_path = path.parent / "plan.tavik"
    keys = ["--primary-key", "users=id", "--primary-key", "orders=oid", "--time-column", "users=joined"]
    argv = ["train", str(path), "--target", "users.plan", "--task", "multiclass", "--out", str(model_path)]
    assert main([*argv, *keys, "--epochs", "2", "--channels", "8", "--hidden", "8"]) == 0
    return path, model_path


def test_the_command_line_prints_the_metrics_and_writes_them(folder, tmp_path, capsys):
    path, model_path = folder
    capsys.readouterr()
    out = tmp_path / "metrics.json"
    assert main(["evaluate", str(path), "--model", str(model_path), "--out", str(out)]) == 0
    lines = capsys.readouterr().out.splitlines()
    written = json.loads(out.read_text())
    assert list(written) == ["loss", "accuracy", "f1", "samples"] and written["samples"] == 120
    assert lines == [f"{k}: {v}" if k == "samples" else f"{k}: {v:.6f}" for k, v in written.items()] + [
        f"Wrote the metrics to {out}"
    ]
    db = tavik.from_files(path, primary_keys={"users": "id", "orders": "oid"}, time_columns={"users": "joined"})
    assert written == tavik.load(model_path, db).evaluate(db)


def test_the_command_line_refuses_a_time_for_a_column_and_an_unknown_class(folder, tmp_path, capsys):
    path, model_path = folder
    assert main(["evaluate", str(path), "--model", str(model_path), "--at", "2021-03-01"]) == 2
    assert "--at is for forecasts" in capsys.readouterr().err
    users = pd.read_csv(path / "users.csv")
    users.loc[:2, "plan"] = "platinum"
    (tmp_path / "files").mkdir()
    users.to_csv(tmp_path / "files" / "users.csv", index=False)
    (tmp_path / "files" / "orders.csv").write_bytes((path / "orders.csv").read_bytes())
    assert main(["evaluate", str(tmp_path / "files"), "--model", str(model_path)]) == 1
    assert "holds classes the model does not know: 'platinum' (3 rows)" in capsys.readouterr().err
