"""Time-consistent message passing, label history and relative time, end to end: no leak from later rows
(through a shared driver too), refusals, save/load with the options, determinism."""

import copy
import json
import pathlib
import random
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import SMALL

import _tavik_core as tc

DAY = 86400
OPTIONS = dict(time_consistent=True, label_history=True, relative_time=True)


def racing(seed=0, n_drivers=10, n_races=30, per_race=6):
    """Drivers (no time) race in dated races; each result is a driver's entry. Every numerical feature
    multiset has a whole-number mean, so encoder statistics do not depend on the order of rows."""
    rng = random.Random(seed)
    skill = [rng.random() for _ in range(n_drivers)]
    drivers = {
        "pkey_col": "driver_id",
        "columns": [
            {"name": "driver_id", "type": "categorical", "values": [f"d{i}" for i in range(n_drivers)]},
            {"name": "team", "type": "categorical", "values": [rng.choice("abc") for _ in range(n_drivers)]},
            {"name": "born", "type": "timestamp", "values": [int(rng.random() * 3000) * DAY for _ in range(n_drivers)]},
        ],
    }
    races = {
        "pkey_col": "race_id",
        "time_col": "date",
        "columns": [
            {"name": "race_id", "type": "categorical", "values": []},
            {"name": "date", "type": "timestamp", "values": []},
        ],
    }
    cols = {k: [] for k in ["result_id", "driver_id", "race_id", "date", "grid", "top"]}
    grids = []
    for r in range(n_races):
        date = 15000 * DAY + r * 14 * DAY
        races["columns"][0]["values"].append(f"r{r}")
        races["columns"][1]["values"].append(date)
        for d in rng.sample(range(n_drivers), per_race):
            cols["result_id"].append(f"x{len(cols['result_id'])}")
            cols["driver_id"].append(f"d{d}")
            cols["race_id"].append(f"r{r}")
            cols["date"].append(date)
            grids.append(d)
            cols["top"].append(1.0 if skill[d] + 0.3 * rng.random() > 0.6 else 0.0)
    # Pairs g and 10 - g: the mean grid is exactly 5.
    half = [float(rng.randint(0, 10)) for _ in range(len(grids) // 2)]
    cols["grid"] = half + [10.0 - g for g in half]
    rng.shuffle(cols["grid"])
    results = {
        "pkey_col": "result_id",
        "foreign_keys": [("driver_id", "drivers"), ("race_id", "races")],
        "columns": [
            {"name": "result_id", "type": "categorical", "values": cols["result_id"]},
            {"name": "driver_id", "type": "text", "values": cols["driver_id"]},
            {"name": "race_id", "type": "text", "values": cols["race_id"]},
            {"name": "date", "type": "timestamp", "values": cols["date"]},
            {"name": "grid", "type": "numerical", "values": cols["grid"]},
            {"name": "top", "type": "numerical", "values": cols["top"]},
        ],
    }
    task = {
        "target_table": "results",
        "target_column": "top",
        "task_type": "binary_classification",
        "label_transform": {"kind": "threshold", "threshold": 0.5},
        "split_strategy": "temporal",
        "time_col": "date",
    }
    return {"drivers": drivers, "races": races, "results": results}, task


def column(table, name):
    return next(c for c in table["columns"] if c["name"] == name)


def rewrite_after(db, t, seed=5):
    """A copy in which every result later than t has its label, grid and driver shuffled among the later
    results, and the results at time t have their labels flipped."""
    db = copy.deepcopy(db)
    results = db["results"]
    dates = column(results, "date")["values"]
    later = [i for i, d in enumerate(dates) if d > t]
    rng = random.Random(seed)
    for name in ["top", "grid", "driver_id"]:
        values = column(results, name)["values"]
        picked = [values[i] for i in later]
        rng.shuffle(picked)
        for i, v in zip(later, picked, strict=False):
            values[i] = v
    top = column(results, "top")["values"]
    for i, d in enumerate(dates):
        if d == t:
            top[i] = 1.0 - top[i]
    return db


def bits(values):
    return [struct.pack("<f", v) for v in values]


@pytest.fixture(scope="module")
def race_db():
    return racing()


def scores_after_rewrite(race_db, tmp_path, options):
    db, task = race_db
    model = tc.train(db, task, epochs=3, skip_fk_detection=True, **SMALL, **options)
    path = str(tmp_path / "w.bin")
    model.save(path)
    dates = column(db["results"], "date")["values"]
    sample = len(dates) // 2
    t = dates[sample]
    changed = rewrite_after(db, t)
    reloaded = tc.load_model(changed, task, path, skip_fk_detection=True, **SMALL, **options)
    return dates, sample, t, model.predict_all(), reloaded.predict_all()


# Without encoded keys every timed table is plain numbers, so project_means takes each of them.
PROJECTED = dict(OPTIONS, exclude_keys=True, project_means=True)
# Neighbour counts and the mean of the three latest neighbours beside the mean of all.
HISTORY = dict(neighbor_counts=True, recent_neighbors=3)


@pytest.mark.parametrize(
    "options",
    [
        OPTIONS,
        dict(time_consistent=True),
        dict(time_consistent=True, relative_time=True),
        PROJECTED,
        dict(OPTIONS, **HISTORY),
        dict(PROJECTED, **HISTORY),
        dict(PROJECTED, **HISTORY, recent_days=30.0),
        dict(OPTIONS, label_history_values=True),
    ],
    ids=[
        "all",
        "alone",
        "relative",
        "projected",
        "history",
        "projected history",
        "projected history days",
        "label values",
    ],
)
def test_later_rows_and_own_label_leave_earlier_predictions_unchanged(race_db, tmp_path, capfd, options):
    dates, sample, t, before, after = scores_after_rewrite(race_db, tmp_path, options)
    earlier_or_same = [i for i, d in enumerate(dates) if d <= t]
    assert sample in earlier_or_same
    assert bits([before[i] for i in earlier_or_same]) == bits([after[i] for i in earlier_or_same])
    # The rewrite did reach the later rows.
    assert bits(before) != bits(after)


def test_the_full_graph_model_does_see_later_rows(race_db, tmp_path, capfd):
    """The check above can fail: without the option the same rewrite moves the sample's score."""
    dates, sample, t, before, after = scores_after_rewrite(race_db, tmp_path, {})
    assert before[sample] != after[sample]


def with_penalties(race_db, timed=True):
    """The races with a table of time penalties, one per result (and its driver), recorded at the result's race
    date: part of the result's own event, as an invoice's lines are of the invoice. Earlier ones reach a result
    through its driver. Without `timed` the table has no date (nor time column) of its own."""
    db, task = copy.deepcopy(race_db)
    results = db["results"]
    db["penalties"] = {
        "pkey_col": "penalty_id",
        "time_col": "date",
        "foreign_keys": [("result_id", "results"), ("driver_id", "drivers")],
        "columns": [
            {
                "name": "penalty_id",
                "type": "categorical",
                "values": [f"p{i}" for i in range(len(results["columns"][0]["values"]))],
            },
            {"name": "result_id", "type": "text", "values": list(column(results, "result_id")["values"])},
            {"name": "driver_id", "type": "text", "values": list(column(results, "driver_id")["values"])},
            {"name": "date", "type": "timestamp", "values": list(column(results, "date")["values"])},
            {"name": "seconds", "type": "numerical", "values": penalty_seconds(column(results, "top")["values"])},
        ],
    }
    if not timed:
        del db["penalties"]["time_col"]
        db["penalties"]["columns"] = [c for c in db["penalties"]["columns"] if c["name"] != "date"]
    return db, task


def penalty_seconds(top):
    """Seconds that give the outcome away, whole numbers of a whole-number mean (the last one makes it so): the
    encoder's statistics do not depend on the order of the rows, so a shuffle of them changes nothing else."""
    rng = random.Random(9)
    seconds = [10.0 * v + rng.randint(0, 4) for v in top[:-1]]
    seconds.append(float(-sum(seconds) % len(top)))
    return seconds


def rewrite_penalties(db, keep, seed=4):
    """A copy in which the penalties whose date (their result's) fails keep(date) have their seconds shuffled among
    them."""
    db = copy.deepcopy(db)
    dates = column(db["results"], "date")["values"]
    seconds = column(db["penalties"], "seconds")["values"]
    moved = [i for i, d in enumerate(dates) if not keep(d)]
    picked = [seconds[i] for i in moved]
    random.Random(seed).shuffle(picked)
    for i, v in zip(moved, picked, strict=True):
        seconds[i] = v
    return db


@pytest.mark.parametrize(
    ("strict", "rewritten", "unchanged"),
    [
        (True, "same time and later", True),
        (False, "same time and later", False),
        (True, "earlier", False),
    ],
)
def test_rows_of_a_task_rows_own_event_are_hidden_from_it_only_when_asked(
    race_db, tmp_path, capfd, strict, rewritten, unchanged
):
    db, task = with_penalties(race_db)
    options = dict(OPTIONS, **HISTORY, strict_linked_rows=strict)
    model = tc.train(db, task, epochs=2, skip_fk_detection=True, **SMALL, **options)
    path = str(tmp_path / "w.bin")
    model.save(path)
    dates = column(db["results"], "date")["values"]
    t = dates[len(dates) // 2]
    keep = (lambda d: d < t) if rewritten == "same time and later" else (lambda d: d >= t)
    changed = tc.load_model(rewrite_penalties(db, keep), task, path, skip_fk_detection=True, **SMALL, **options)
    at_t = [i for i, d in enumerate(dates) if d == t]
    before, after = model.predict_all(), changed.predict_all()
    assert (bits([before[i] for i in at_t]) == bits([after[i] for i in at_t])) is unchanged


@pytest.mark.parametrize("inherit", [True, False])
def test_a_table_without_a_time_column_takes_the_times_of_the_rows_it_links_to(race_db, tmp_path, capfd, inherit):
    """Penalties without a date reach a result through its driver: static, every one is visible at any time, the
    later ones too, unless they take their result's time."""
    db, task = with_penalties(race_db, timed=False)
    options = dict(OPTIONS, **HISTORY, strict_linked_rows=True, inherit_row_times=inherit)
    model = tc.train(db, task, epochs=2, skip_fk_detection=True, **SMALL, **options)
    path = str(tmp_path / "w.bin")
    model.save(path)
    dates = column(db["results"], "date")["values"]
    t = dates[len(dates) // 2]
    later = rewrite_penalties(db, lambda d: d <= t)
    changed = tc.load_model(later, task, path, skip_fk_detection=True, **SMALL, **options)
    before, after = model.predict_all(), changed.predict_all()
    earlier_or_same = [i for i, d in enumerate(dates) if d <= t]
    assert (bits([before[i] for i in earlier_or_same]) == bits([after[i] for i in earlier_or_same])) is inherit
    # Earlier penalties are read all the same.
    earlier = tc.load_model(
        rewrite_penalties(db, lambda d: d >= t), task, path, skip_fk_detection=True, **SMALL, **options
    )
    assert bits([before[i] for i in earlier_or_same]) != bits([earlier.predict_all()[i] for i in earlier_or_same])


def test_options_that_cannot_work_are_refused(race_db, capfd):
    db, task = race_db
    with pytest.raises(ValueError, match="label_history needs time_consistent"):
        tc.train(db, task, epochs=1, label_history=True, **SMALL)
    with pytest.raises(ValueError, match="relative_time needs time_consistent"):
        tc.train(db, task, epochs=1, relative_time=True, **SMALL)
    with pytest.raises(ValueError, match="label_history_values needs label_history"):
        tc.train(db, task, epochs=1, time_consistent=True, label_history_values=True, **SMALL)
    untimed = dict(task, split_strategy="random")
    del untimed["time_col"]
    with pytest.raises(ValueError, match="time_consistent needs a time column for the task table 'results'"):
        tc.train(db, untimed, epochs=1, time_consistent=True, **SMALL)
    with pytest.raises(ValueError, match="label_history needs time_consistent"):
        tc.load_model(db, task, "/nonexistent", label_history=True, **SMALL)
    with pytest.raises(ValueError, match="project_means needs time_consistent"):
        tc.train(db, task, epochs=1, project_means=True, **SMALL)
    with pytest.raises(ValueError, match="neighbor_counts needs time_consistent"):
        tc.train(db, task, epochs=1, neighbor_counts=True, **SMALL)
    with pytest.raises(ValueError, match="recent_neighbors needs time_consistent"):
        tc.train(db, task, epochs=1, recent_neighbors=2, **SMALL)
    with pytest.raises(ValueError, match="recent_days needs time_consistent"):
        tc.train(db, task, epochs=1, recent_days=7.0, **SMALL)
    for days in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="recent_days must be between 0 and"):
            tc.train(db, task, epochs=1, time_consistent=True, recent_days=days, **SMALL)
    with pytest.raises(TypeError):
        tc.train(db, task, 8, 2, 8, 0.3, 0.001, 1, 0, None, True, True)  # the options are keyword-only


def test_save_and_load_round_trip_with_the_options(race_db, tmp_path, capfd):
    db, task = race_db
    model = tc.train(db, task, epochs=2, skip_fk_detection=True, **SMALL, **OPTIONS)
    out = capfd.readouterr().out
    assert "  Time-consistent message passing, label history, relative time\n" in out
    path = str(tmp_path / "w.bin")
    model.save(path)
    loaded = tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **OPTIONS)
    assert bits(loaded.predict_all()) == bits(model.predict_all())
    # Label weights are extra tensors at the end: a model without them does not take the file.
    with pytest.raises(RuntimeError, match="parameter count mismatch"):
        tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, time_consistent=True)
    # The default model is another model over the same file layout.
    with pytest.raises(RuntimeError, match="parameter count mismatch"):
        tc.load_model(db, task, path, skip_fk_detection=True, **SMALL)

    # Count weights and recent-mean projections are further tensors at the end.
    model = tc.train(db, task, epochs=2, lr=0.01, skip_fk_detection=True, **SMALL, **OPTIONS, **HISTORY)
    assert ", neighbour counts, means of the 3 latest neighbours\n" in capfd.readouterr().out
    model.save(path)
    loaded = tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **OPTIONS, **HISTORY)
    assert bits(loaded.predict_all()) == bits(model.predict_all())
    with pytest.raises(RuntimeError, match="parameter count mismatch"):
        tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **OPTIONS)


def test_label_values_read_the_target_and_come_back_with_the_weights(race_db, tmp_path, capfd):
    """Under label_history_values the history reads the target's value: results of 3 instead of 1 (the same
    label above the threshold 0.5) move the scores; without it they do not. The statistics that standardise
    the values are in the weights file, so a loaded model scores with the trained ones."""
    db, task = race_db
    tripled = copy.deepcopy(db)
    top = column(tripled["results"], "top")["values"]
    top[:] = [3.0 * v for v in top]
    path = str(tmp_path / "w.bin")
    for values in (False, True):
        options = dict(OPTIONS, label_history_values=values)
        model = tc.train(db, task, epochs=2, lr=0.01, skip_fk_detection=True, **SMALL, **options)
        model.save(path)
        loaded = tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **options)
        assert bits(loaded.predict_all()) == bits(model.predict_all())
        on_tripled = tc.load_model(tripled, task, path, skip_fk_detection=True, **SMALL, **options)
        assert (bits(on_tripled.predict_all()) != bits(model.predict_all())) == values


@pytest.mark.parametrize(
    "regression, options",
    [(False, dict(OPTIONS, label_history_values=True)), (True, OPTIONS)],
    ids=["label values", "normalised regression"],
)
def test_loaded_weights_read_the_history_with_their_label_statistics(race_db, tmp_path, capfd, regression, options):
    """Weights trained on tripled results come with other label statistics. Loaded into a model that has
    already read the history, the history is read again with them, as a freshly loaded model reads it."""
    db, task = race_db
    if regression:
        task = dict(task, task_type="regression", label_transform={"kind": "normalize"})
    tripled = copy.deepcopy(db)
    top = column(tripled["results"], "top")["values"]
    top[:] = [3.0 * v for v in top]
    path, other = str(tmp_path / "w.bin"), str(tmp_path / "other.bin")
    tc.train(db, task, epochs=2, lr=0.01, skip_fk_detection=True, **SMALL, **options).save(path)
    tc.train(tripled, task, epochs=2, lr=0.01, skip_fk_detection=True, **SMALL, **options).save(other)
    loaded = tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **options)
    loaded.predict_all()
    fresh = tc.load_model(db, task, other, skip_fk_detection=True, **SMALL, **options)
    loaded.load(other)
    assert bits(loaded.predict_all()) == bits(fresh.predict_all())


@pytest.mark.parametrize("history", [False, True], ids=["plain", "history"])
def test_training_is_deterministic(tmp_path, history):
    """Same inputs, same bits: each run in a fresh process, since the weight generator is per process."""
    child = textwrap.dedent(f"""
        import struct, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tavik_core as tc
        from test_temporal import HISTORY, OPTIONS, SMALL, racing
        db, task = racing()
        extra = HISTORY if {history!r} else {{}}
        model = tc.train(db, task, epochs=3, batch_size=40, skip_fk_detection=True, **SMALL, **OPTIONS, **extra)
        model.save(sys.argv[1])
        print("PREDICTIONS", struct.pack("<%df" % len(model.predict_all()), *model.predict_all()).hex())
    """)
    runs = []
    for k in range(2):
        path = tmp_path / f"w{k}.bin"
        out = subprocess.run(
            [sys.executable, "-c", child, str(path)], capture_output=True, text=True, check=True
        ).stdout
        runs.append((out[out.index("PREDICTIONS") :], path.read_bytes()))
    assert runs[0] == runs[1]


def test_projected_means_score_as_the_means_of_projections(race_db, tmp_path, capfd):
    """The same weights give the same scores but for float rounding, with key columns as features or not."""
    db, task = race_db
    for options in [dict(OPTIONS, exclude_keys=True), OPTIONS, dict(OPTIONS, exclude_keys=True, **HISTORY)]:
        model = tc.train(db, task, epochs=3, lr=0.01, skip_fk_detection=True, **SMALL, **options)
        path = str(tmp_path / "w.bin")
        model.save(path)
        projected = tc.load_model(db, task, path, skip_fk_detection=True, **SMALL, **options, project_means=True)
        assert max(abs(a - b) for a, b in zip(projected.predict_all(), model.predict_all(), strict=False)) < 1e-6
    tc.train(db, task, epochs=1, skip_fk_detection=True, **SMALL, **PROJECTED)
    assert (
        "  Time-consistent message passing, label history, relative time, first-layer means projected from input rows\n"
    ) in capfd.readouterr().out


def test_projected_means_train_as_the_means_of_projections():
    """Gradients reach the projections through the mean rows: training follows the plain path but for float
    rounding. Each run in a fresh process, so that all start from the same weights."""
    child = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tavik_core as tc
        from test_temporal import OPTIONS, SMALL, racing
        db, task = racing()
        history = dict(neighbor_counts=True, recent_neighbors=3) if sys.argv[3] == "history" else {{}}
        model = tc.train(db, task, epochs=int(sys.argv[1]), batch_size=40, lr=0.01, skip_fk_detection=True,
                         **SMALL, **OPTIONS, **history, exclude_keys=True, project_means=sys.argv[2] == "on")
        print("PREDICTIONS", json.dumps(model.predict_all()))
    """)

    def scores(epochs, project, history=""):
        out = subprocess.run(
            [sys.executable, "-c", child, str(epochs), project, history], capture_output=True, text=True, check=True
        ).stdout
        return json.loads(out[out.index("PREDICTIONS") + 11 :])

    untrained, plain, projected = scores(0, "off"), scores(3, "off"), scores(3, "on")
    assert max(abs(a - b) for a, b in zip(untrained, plain, strict=False)) > 0.1  # training did move the scores
    assert max(abs(a - b) for a, b in zip(plain, projected, strict=False)) < 1e-5
    # The same through the recent means, whose weights start at zero and only move by training.
    plain, projected = scores(3, "off", "history"), scores(3, "on", "history")
    assert max(abs(a - b) for a, b in zip(plain, projected, strict=False)) < 1e-5
    assert max(abs(a - b) for a, b in zip(plain, scores(3, "off"), strict=False)) > 1e-4


def test_entity_synthesis_is_refused_on_a_time_consistent_model(race_db, capfd):
    db, task = race_db
    model = tc.train(db, task, epochs=1, skip_fk_detection=True, **SMALL, time_consistent=True)
    with pytest.raises(ValueError, match="scores existing rows only"):
        model.predict_entity({"driver_id": "d1"})


def test_wide_categorical_columns_are_read_by_hot_position(tmp_path, capfd):
    """A column of a few hundred categories reaches the projection as hot positions, also on the
    time-consistent path: every slot must read its own row's block, the same on every run."""
    db, task = racing(n_races=50)
    results = db["results"]["columns"]
    results.append(
        {"name": "car", "type": "categorical", "values": [f"c{i}" for i in range(len(results[0]["values"]))]}
    )
    options = dict(time_consistent=True, label_history=True, relative_time=True, batch_size=64, shuffle_seed=0)
    model = tc.train(db, task, epochs=2, **SMALL, **options)
    first = model.predict_all()
    assert len(first) == 300 and all(0.0 < p < 1.0 for p in first)
    model.save(str(tmp_path / "wide.bin"))
    loaded = tc.load_model(
        db, task, str(tmp_path / "wide.bin"), **SMALL, time_consistent=True, label_history=True, relative_time=True
    )
    assert bits(loaded.predict_all()) == bits(first)
    # Results keep the mean of their projections under project_means: their wide column would make each
    # mean row as wide as its vocabulary.
    projected = tc.load_model(
        db,
        task,
        str(tmp_path / "wide.bin"),
        **SMALL,
        time_consistent=True,
        label_history=True,
        relative_time=True,
        project_means=True,
    )
    assert max(abs(a - b) for a, b in zip(projected.predict_all(), first, strict=False)) < 1e-6
    capfd.readouterr()


def as_of_schema():
    return tc.InferenceSchema(
        [
            tc.InferenceField("driver_id", "entity_key", "str"),
            tc.InferenceField("date", "temporal_key", "date", required=False),
        ],
        tc.InferenceOutput("top"),
    )


@pytest.fixture(scope="module")
def numbered_db(race_db):
    """The racing database with numbers for driver and race keys: entity references resolve only those."""
    db, task = copy.deepcopy(race_db)
    for table, name in [
        ("drivers", "driver_id"),
        ("results", "driver_id"),
        ("races", "race_id"),
        ("results", "race_id"),
    ]:
        key = column(db[table], name)
        key["type"] = "numerical"
        key["values"] = [float(v[1:]) for v in key["values"]]
    return db, task


@pytest.fixture(scope="module")
def served(numbered_db, tmp_path_factory):
    """A time-consistent model with a schema, its weights file, and the times the serving tests ask at."""
    db, task = numbered_db
    model = tc.train(db, task, epochs=2, skip_fk_detection=True, inference_schema=as_of_schema(), **SMALL, **OPTIONS)
    path = str(tmp_path_factory.mktemp("served") / "w.bin")
    model.save(path)
    dates = column(db["results"], "date")["values"]
    drivers = column(db["results"], "driver_id")["values"]
    first = drivers.index(0.0)
    early, late = 15000 * DAY + 10 * 14 * DAY + 7 * DAY, 15000 * DAY + 20 * 14 * DAY + 7 * DAY  # between races
    assert dates[first] < early < late and late not in dates
    return model, path, first, early, late


def reload(numbered_db, path, db):
    _, task = numbered_db
    return tc.load_model(db, task, path, skip_fk_detection=True, inference_schema=as_of_schema(), **SMALL, **OPTIONS)


def test_a_request_time_sees_the_rows_before_it_and_none_after(numbered_db, served, capfd):
    model, path, first, early, late = served
    db, _ = numbered_db
    dates = column(db["results"], "date")["values"]
    own = model.predict_all()[first]
    # The row's own time is a plain lookup; another time scores the entity's first row as of that time.
    assert model.predict({"driver_id": "0", "date": dates[first]}) == own
    at_late = model.predict({"driver_id": "0", "date": late})
    at_early = model.predict({"driver_id": "0", "date": str(early)})
    # The weights come from the process's shared generator, so how far two of these differ depends on the
    # tests run before; the time must change the prediction for at least one of the requests.
    assert len({own, at_early, at_late}) >= 2
    # The same request through the perturbed-row entry point, with nothing perturbed.
    assert bits([model.predict_row_perturbed("results", first, {}, as_of=late)]) == bits([at_late])
    assert bits([model.predict_row_perturbed("results", first, {}, as_of=dates[first])]) == bits([own])

    # Rewriting everything after the request time leaves the answer as it was, bit for bit...
    after_late = reload(numbered_db, path, rewrite_after(db, late))
    assert bits([after_late.predict({"driver_id": "0", "date": late})]) == bits([at_late])
    assert bits([after_late.predict_entity({"driver_id": "0"}, as_of=late)]) == bits(
        [model.predict_entity({"driver_id": "0"}, as_of=late)]
    )
    # ...while rewriting the rows between the two times reaches the later request only.
    after_early = reload(numbered_db, path, rewrite_after(db, early))
    assert bits([after_early.predict({"driver_id": "0", "date": early})]) == bits([at_early])
    assert after_early.predict({"driver_id": "0", "date": late}) != at_late
    assert after_early.predict_entity({"driver_id": "0"}, as_of=late) != model.predict_entity(
        {"driver_id": "0"}, as_of=late
    )


@pytest.mark.parametrize(
    "options",
    [OPTIONS, dict(OPTIONS, project_means=True, neighbor_counts=True, recent_neighbors=2)],
    ids=["history", "means-counts-recent"],
)
def test_a_changed_cell_scores_as_a_fresh_model_over_the_changed_database(race_db, tmp_path, options, capfd):
    """The serving cache answers a changed cell by re-embedding the one row asked for: bit for bit what a
    model loaded on a database with that cell changed gives, at the row's own time and at a later one."""
    db, task = race_db
    model = tc.train(db, task, epochs=1, skip_fk_detection=True, **SMALL, **options)
    path = str(tmp_path / "w.bin")
    model.save(path)
    state = model.encoder_state()
    before = model.predict_all()
    results = db["results"]
    dates = column(results, "date")["values"]
    late = max(dates) + DAY
    drivers = column(results, "driver_id")["values"]
    # A result of the busiest driver, late in the season: many earlier rows read the changed ones.
    row = max(i for i, d in enumerate(drivers) if d == max(set(drivers), key=drivers.count))
    changes = [
        ("results", row, "grid", 9.5),  # the scored row itself
        ("results", row - 7, "grid", -3.0),  # an earlier result, read through a driver or a race
        ("drivers", 3, "team", "z"),  # an unseen category of a static table
        ("drivers", 4, "born", 14000 * DAY),  # a timestamp: its age as of each time
        ("results", row, "date", dates[row] - 3 * DAY),  # moves the row in time: re-scored afresh
        ("results", row - 7, "top", 1.0 - column(results, "top")["values"][row - 7]),  # an earlier label
    ]
    for table, index, name, value in changes:
        changed_db = copy.deepcopy(db)
        column(changed_db[table], name)["values"][index] = value
        fresh = tc.load_model(changed_db, task, path, skip_fk_detection=True, encoder_state=state, **SMALL, **options)
        for as_of in (None, late):
            served = model.predict_row_perturbed(table, index, {name: value}, as_of=as_of)
            expected = (
                fresh.predict_all()[index]
                if as_of is None
                else fresh.predict_row_perturbed("results", index, {}, as_of=as_of)
            )
            assert bits([served]) == bits([expected]), (table, index, name, as_of)
    # The cells and the cached scores are as they were.
    assert bits(model.predict_all()) == bits(before)
    assert model.predict_row_perturbed("results", row, {}) == before[row]
    # Other weights: the cache follows them.
    other = str(tmp_path / "other.bin")
    tc.train(db, task, epochs=2, skip_fk_detection=True, **SMALL, **options).save(other)
    model.load(other)
    reloaded = tc.load_model(db, task, other, skip_fk_detection=True, encoder_state=state, **SMALL, **options)
    assert bits(model.predict_all()) == bits(reloaded.predict_all()) != bits(before)
    capfd.readouterr()


def test_requests_at_another_time_read_cached_rows_as_they_would_compute_them(numbered_db, served, capfd):
    """The serving cache keeps every row's outputs at its own time below the top; a request as of another
    time reads them instead of recomputing what lies below them, with the same bits."""
    _, path, _, early, late = served
    db, _ = numbered_db
    requests = [(driver, t) for driver in "0123" for t in (early, late, late + 400 * DAY)]

    def answers(model):
        entities = [model.predict_entity({"driver_id": d}, as_of=t) for d, t in requests]
        return entities + [model.predict({"driver_id": d, "date": t}) for d, t in requests]

    computed = answers(reload(numbered_db, path, db))
    cached = reload(numbered_db, path, db)
    cached.predict_all()
    assert bits(answers(cached)) == bits(computed)
    capfd.readouterr()


def test_entities_are_seen_as_of_the_requested_time(served, capfd):
    model, _, _, early, late = served
    one = model.predict_entity({"driver_id": "1"}, as_of=late)
    assert 0.0 < one < 1.0
    assert model.predict_entity({"driver_id": "1"}, as_of=early) != one
    # Two references: the head of the mean of both embeddings, whatever the order of the dict.
    both = model.predict_entity({"driver_id": "1", "race_id": "3"}, as_of=late)
    assert both == model.predict_entity({"race_id": "3", "driver_id": "1"}, as_of=late) or both == pytest.approx(
        model.predict_entity({"race_id": "3", "driver_id": "1"}, as_of=late), abs=1e-6
    )
    assert both != one


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda m: m.predict({"driver_id": "0", "date": "next week"}),
            ValueError,
            "temporal key 'date' = 'next week' is not a time",
        ),
        (lambda m: m.predict_entity({"driver_id": "0"}, as_of=2**63 - 1), ValueError, "is not a time"),
        (lambda m: m.predict_row_perturbed("results", 0, {}, as_of=2**63 - 1), ValueError, "is not a time"),
        (lambda m: m.predict_entity({"driver_id": "0"}, as_of="2015-01-01"), TypeError, "as_of"),
        (lambda m: m.predict_entity({"driver_id": "0"}, 15000 * DAY), TypeError, "incompatible function arguments"),
        (lambda m: m.predict_entity({"driver_id": "0"}), ValueError, "as of a given time"),
        (lambda m: m.predict({"driver_id": "99", "date": "2015-01-01"}), RuntimeError, "no matching row"),
    ],
)
def test_bad_request_times_are_refused(served, call, error, message, capfd):
    model = served[0]
    before = model.predict_all()
    with pytest.raises(error, match=message):
        call(model)
    assert bits(model.predict_all()) == bits(before)


def test_a_requested_time_needs_a_time_consistent_model(numbered_db, capfd):
    db, task = numbered_db
    model = tc.train(db, task, epochs=1, skip_fk_detection=True, **SMALL)
    for call in (
        lambda: model.predict_entity({"driver_id": "0"}, as_of=15000 * DAY),
        lambda: model.predict_row_perturbed("results", 0, {}, as_of=15000 * DAY),
    ):
        with pytest.raises(ValueError, match="as_of needs a time-consistent model"):
            call()


@pytest.mark.parametrize("options", [OPTIONS, dict(PROJECTED, **HISTORY)], ids=["history", "projected recent"])
def test_labels_are_read_only_once_known(race_db, tmp_path, capfd, options):
    """A result's outcome is known label_delay after its race: rewriting only the outcomes not yet known by T
    leaves every score as of T or earlier bit-identical, where without the delay those scores read them."""
    db, task = race_db
    dates = column(db["results"], "date")["values"]
    t = sorted(set(dates))[len(set(dates)) // 2]
    delay = 20 * DAY  # races are 14 days apart: the previous race's outcomes are still unknown at the next
    rewritten = copy.deepcopy(db)
    top = column(rewritten["results"], "top")["values"]
    unknown = [i for i, d in enumerate(dates) if t - delay < d <= t]
    assert len({dates[i] for i in unknown}) == 2
    for i in unknown:
        top[i] = 1.0 - top[i]
    earlier_or_same = [i for i, d in enumerate(dates) if d <= t]

    path = str(tmp_path / "w.bin")

    def scores(options, on=rewritten):
        model = tc.train(db, task, epochs=2, **SMALL, **options)
        model.save(path)
        reloaded = tc.load_model(on, task, path, **SMALL, **options)
        capfd.readouterr()
        return [model.predict_all()[i] for i in earlier_or_same], [reloaded.predict_all()[i] for i in earlier_or_same]

    before, after = scores(dict(options, label_delay=delay))
    assert bits(before) == bits(after)
    plain, read = scores(options)
    assert bits(plain) != bits(read)
    # A delay shorter than the gap between races hides nothing, and the labels are summed as without it.
    short = tc.load_model(db, task, path, **SMALL, **options, label_delay=DAY).predict_all()
    assert bits([short[i] for i in earlier_or_same]) == bits(plain)


def test_a_label_delay_needs_label_history():
    db, task = racing(n_races=4)
    with pytest.raises(ValueError, match="label_delay needs label_history=True"):
        tc.train(db, task, epochs=1, time_consistent=True, label_delay=DAY)
