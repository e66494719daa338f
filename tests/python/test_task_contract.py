"""The contract every kind of task keeps (tavik.tasks): it trains and predicts (class probabilities of the same
rows too), evaluates its labelled rows, saves and loads bit for bit with its definition, predicts as of a time
without seeing a later row, and refuses what it does not take. Every
registered kind runs it, and so does a kind made the way a new one is made: toy_task.py, one file and its
registration."""

import dataclasses
import pathlib
from collections.abc import Callable

import numpy as np
import pandas as pd
import pytest
import toy_task
from conftest import SMALL, rewritten_after, shop_frames

import tavik
from tavik import model_file
from tavik.cli import main
from tavik.model import fit
from tavik.tasks import ColumnTask, ForecastTask, Task, kind_of_header, register_task, task_kind, task_kinds

OPTIONS = dict(SMALL, epochs=2)
T = pd.Timestamp("2023-09-01", tz="UTC")
LATER = T + pd.Timedelta("120D")


def customers_as_of(model, db, t):
    """The predictions of the customers who had signed up by t (a column of theirs is predicted per row)."""
    predictions = model.predict() if db is None else model.predict(db=db)
    signup = np.ma.asarray((db or model.database).tables["customers"].columns["signup_at"].values)
    by_t = ~np.ma.getmaskarray(signup) & (np.ma.getdata(signup) <= t.value // 10**9)
    return predictions[by_t]


def forecast_as_of(model, db, t):
    return model.predict(at=t) if db is None else model.predict(at=t, db=db)


@dataclasses.dataclass
class Case:
    arguments: dict
    as_of: Callable
    # What the kind refuses: (call on the trained model and its database, error, message).
    refusals: list


CASES = {
    "column": Case(
        dict(target="customers.churned", threshold=0.5, split="temporal"),
        customers_as_of,
        [
            (lambda m, db: m.predict(at=T), ValueError, "at= is for forecasts"),
            (lambda m, db: m.explain(3, at=T), ValueError, "at= and db= are for forecasts"),
            (lambda m, db: task_kind("column").define(db, {}, target="customers.nope"), ValueError, "no column"),
            (
                lambda m, db: task_kind("column").define(db, {}, target="customers.churned", horizon="30D"),
                TypeError,
                "a column task takes no argument 'horizon'",
            ),
            (
                lambda m, db: task_kind("column").define(db, {}, target="customers.churned", task="rank"),
                ValueError,
                "unknown task 'rank'",
            ),
        ],
    ),
    "forecast": Case(
        dict(entity="customers", label="count(orders) == 0", every="30D", horizon="30D"),
        forecast_as_of,
        [
            (lambda m, db: m.predict(keys=[3]), TypeError, "a forecast takes at= and db="),
            (lambda m, db: m.predict({"age": 3}), TypeError, "a forecast takes at= and db="),
            (lambda m, db: m.predict(at="someday"), ValueError, "at='someday' is not a time"),
            (lambda m, db: m.explain(-1, at=T), ValueError, "has no row with key -1"),
            (
                lambda m, db: task_kind("forecast").define(
                    db, {}, entity="nope", label="count(orders) == 0", horizon="30D", every="30D"
                ),
                ValueError,
                "unknown table",
            ),
            (
                lambda m, db: task_kind("forecast").define(
                    db,
                    {"label_delay": "1D"},
                    entity="customers",
                    label="count(orders) == 0",
                    horizon="30D",
                    every="30D",
                ),
                ValueError,
                "shorter delay",
            ),
        ],
    ),
    "above_median": Case(
        dict(target="customers.loyalty_points", split="temporal"),
        customers_as_of,
        [
            (lambda m, db: m.predict(at=T), ValueError, "takes no at= or inputs="),
            (
                lambda m, db: task_kind("above_median").define(db, {}, target="customers.country"),
                ValueError,
                "not a column of numbers",
            ),
        ],
    ),
}


def test_every_registered_kind_keeps_the_contract():
    assert task_kinds() == sorted(CASES)
    assert task_kind("above_median") is toy_task.AboveMedianTask


@pytest.fixture(scope="module", params=sorted(CASES))
def trained(request):
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)
    task, training_db = task_kind(request.param).define(db, OPTIONS, **CASES[request.param].arguments)
    return request.param, frames, keys, db, fit(task, training_db, OPTIONS, verbose=False)


def test_trains_and_predicts(trained):
    name, _, _, _, model = trained
    assert isinstance(model.task, task_kind(name)) and model.task.kind == name
    predictions = model.predict()
    assert isinstance(predictions, pd.Series) and len(predictions) > 20
    assert np.isfinite(predictions.to_numpy()).all()
    assert list(model.history.columns) == [
        "epoch",
        "train_loss",
        *(f"val_{n}" for n in model.task.metric_names()),
        "seconds",
    ]
    assert set(model.metrics["test"]) == set(model.task.metric_names())


def test_evaluates_and_gives_the_probabilities_of_the_rows_it_predicts(trained):
    _, _, _, _, model = trained
    metrics = model.evaluate()
    assert list(metrics) == [*model.task.metric_names(), "samples"] and metrics["samples"] > 20
    assert all(np.isfinite(value) for value in metrics.values())
    predictions, proba = model.predict(), model.predict_proba()
    assert proba.index.equals(predictions.index) and proba.attrs == predictions.attrs
    assert list(proba.columns) == list(model.classes_) == [0, 1]
    assert (proba[1].to_numpy() == predictions.to_numpy()).all()


def test_saves_and_loads_bit_for_bit(trained, tmp_path, capsys):
    name, _, _, db, model = trained
    path = model.save(tmp_path / f"{name}.bin")
    header = tavik.read_header(path)
    kind = type(model.task)
    assert kind_of_header(header, "x") is kind
    assert (kind.header_section in header) == (kind.header_section is not None)
    loaded = tavik.load(path, db)
    assert type(loaded.task) is kind and dict(loaded.task) == dict(model.task) == header["task"]
    assert loaded.task.to_header() == model.task.to_header()
    pd.testing.assert_series_equal(loaded.predict(), model.predict(), check_exact=True)
    again = loaded.save(tmp_path / "again.bin")
    weights = [model_file.decode(pathlib.Path(p).read_bytes(), "x")[1] for p in (path, again)]
    assert weights[0] == weights[1]
    capsys.readouterr()
    assert main(["info", str(path)]) == 0
    shown = capsys.readouterr().out
    assert all(line in shown for line in kind.describe_header(header))


def test_predicts_as_of_a_time_without_the_later_rows(trained):
    name, frames, keys, db, model = trained
    changed = tavik.from_pandas(rewritten_after(frames, T), **keys)
    as_of = CASES[name].as_of
    before, after = as_of(model, None, T), as_of(model, changed, T)
    assert len(before) > 20
    pd.testing.assert_series_equal(before, after, check_exact=True)
    # The rewrite does reach what is predicted as of a later time.
    assert not as_of(model, None, LATER).equals(as_of(model, changed, LATER))


def test_refuses_what_it_does_not_take(trained, tmp_path):
    name, _, _, db, model = trained
    for call, error, message in CASES[name].refusals:
        with pytest.raises(error, match=message):
            call(model, db)
    lacking = tavik.Database({k: v for k, v in db.tables.items() if k != "reviews"}, db.source)
    path = model.save(tmp_path / "m.bin")
    with pytest.raises(ValueError, match="load: the database does not fit the model: table 'reviews' is missing"):
        tavik.load(path, lacking)
    section = type(model.task).header_section
    if section is not None:
        header, weights = model_file.decode(pathlib.Path(path).read_bytes(), "x")
        pathlib.Path(path).write_bytes(model_file.encode({**header, section: 5}, weights))
        with pytest.raises(ValueError, match=f"header field '{section}' must be a dict, got 5"):
            tavik.load(path, db)


# ----- the registry -------------------------------------------------------------------------------
def kind_named(name, section=None, base=Task):
    return type(f"Kind_{name}", (base,), {"kind": name, "header_section": section})


@pytest.mark.parametrize(
    "kind, error, message",
    [
        (kind_named("column", "elsewhere", ColumnTask), ValueError, "the kind 'column' is registered already"),
        (kind_named("plain"), ValueError, "keeps its definition in no section of the model file, as ColumnTask"),
        (kind_named("other", "forecast"), ValueError, "in section 'forecast' of the model file, as ForecastTask"),
        (kind_named("", "x"), TypeError, "names no kind"),
        (dict, TypeError, "expected a subclass of Task"),
    ],
    ids=["a kind's name", "a second without section", "a section", "no name", "no task"],
)
def test_registering_a_kind_that_clashes_is_refused(kind, error, message):
    with pytest.raises(error, match=message):
        register_task(kind)
    assert task_kinds() == sorted(CASES)
    assert task_kind("column") is ColumnTask and task_kind("forecast") is ForecastTask


def test_a_kind_is_found_by_name_and_by_its_section():
    with pytest.raises(ValueError, match="unknown kind of task 'rank'; accepted: 'above_median', 'column', 'forecast'"):
        task_kind("rank")
    assert kind_of_header({"task": {}}, "x") is ColumnTask
    assert kind_of_header({"forecast": None}, "x") is ColumnTask
    assert kind_of_header({"above_median": {"median": 1.0}}, "x") is toy_task.AboveMedianTask
    with pytest.raises(ValueError, match=r"load: m.bin holds the definitions of several kinds of task"):
        kind_of_header({"forecast": {}, "above_median": {}}, "m.bin")
