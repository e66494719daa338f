"""The model file: a trained model saved whole, loaded unchanged on tomorrow's (grown) database, and refused
when damaged, tampered with or from a newer release."""

import contextlib
import hashlib
import json
import math
import re
import struct

import numpy as np
import pandas as pd
import pytest
import shop_db

import tavik
from tavik import model_file

SMALL = dict(channels=8, hidden=8, epochs=3)
DAY = pd.Timedelta(days=1)


def shop(n_users=60, n_orders=180, seed=0, plans=("free", "gold", "pro")):
    rng = np.random.default_rng(seed)
    users = pd.DataFrame(
        {
            "id": np.arange(n_users),
            "age": rng.integers(18, 80, n_users).astype(float),
            "plan": [plans[i % len(plans)] for i in range(n_users)],
            "joined": pd.Timestamp("2020-01-01") + DAY * rng.integers(0, 700, n_users),
            "churned": rng.integers(0, 2, n_users).astype(float),
        }
    )
    orders = pd.DataFrame(
        {
            "oid": np.arange(n_orders),
            "userId": rng.integers(0, n_users, n_orders),
            "amount": rng.gamma(2.0, 30.0, n_orders),
            "at": pd.Timestamp("2021-01-01") + DAY * rng.integers(0, 300, n_orders),
        }
    )
    return {"users": users, "orders": orders}


def load_db(frames):
    return tavik.from_pandas(frames, primary_keys={"users": "id", "orders": "oid"})


def grown(frames, new_users=10, new_orders=30, plan="gold"):
    """Tomorrow's database: new users, with orders of their own only, and far larger ages."""
    users, orders = frames["users"], frames["orders"]
    n = len(users)
    more_users = pd.DataFrame(
        {
            "id": np.arange(n, n + new_users),
            "age": np.full(new_users, 400.0),
            "plan": [plan] * new_users,
            "joined": [pd.Timestamp("2023-06-01")] * new_users,
            "churned": [np.nan] * new_users,
        }
    )
    more_orders = pd.DataFrame(
        {
            "oid": np.arange(len(orders), len(orders) + new_orders),
            "userId": n + np.arange(new_orders) % new_users,
            "amount": np.full(new_orders, 5000.0),
            "at": [pd.Timestamp("2023-06-02")] * new_orders,
        }
    )
    return {
        "users": pd.concat([users, more_users], ignore_index=True),
        "orders": pd.concat([orders, more_orders], ignore_index=True),
    }


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    frames = shop()
    model = tavik.train(load_db(frames), target="users.churned", **SMALL)
    path = tmp_path_factory.mktemp("m") / "m.tavik"
    assert model.save(path) == str(path)
    return frames, model, path


def test_loading_on_a_grown_database_keeps_every_old_prediction(saved):
    frames, model, path = saved
    before = model.predict()
    again = tavik.load(path, load_db(grown(frames)))
    after = again.predict()
    assert len(after) == len(before) + 10
    # No old user got a new order: their neighbourhoods and cells are as they were, so are their bits.
    assert after.loc[before.index].to_numpy().tobytes() == before.to_numpy().tobytes()
    assert np.isfinite(after.to_numpy()).all()


@pytest.mark.parametrize("plan", ["platinum", "zgold"])
def test_unseen_category_values_encode_as_unknown(saved, plan):
    """A new value, or a renamed one (same vocabulary size), is unknown to the model: an empty one-hot block,
    never a refusal and never a shifted column."""
    frames, model, path = saved
    changed = dict(frames)
    changed["users"] = frames["users"].assign(plan=frames["users"]["plan"].replace("gold", plan))
    again = tavik.load(path, load_db(changed))
    as_null = dict(frames)
    as_null["users"] = frames["users"].assign(plan=frames["users"]["plan"].replace("gold", None))
    assert again.predict().to_numpy().tobytes() == tavik.load(path, load_db(as_null)).predict().to_numpy().tobytes()


def test_type_decisions_are_those_of_training(saved):
    """`plan` was categorical; with 300 distinct values the rules would make it text, the model keeps it."""
    frames, model, path = saved
    many = grown(frames, new_users=300, new_orders=0)
    many["users"]["plan"] = many["users"]["plan"].where(
        many["users"].index < 60, [f"p{i}" for i in range(len(many["users"]))]
    )
    db = load_db(many)
    assert db.table("users").columns["plan"].type == "text"
    again = tavik.load(path, db)
    assert again.database.table("users").columns["plan"].type == "categorical"
    assert again.predict().iloc[:60].to_numpy().tobytes() == model.predict().to_numpy().tobytes()


def test_a_column_that_no_longer_has_the_saved_type_is_named(saved):
    frames, _, path = saved
    changed = dict(frames)
    changed["users"] = frames["users"].assign(age=frames["users"]["age"].astype(str) + " years")
    with pytest.raises(ValueError, match=re.escape("table 'users', column 'age' is ")):
        tavik.load(path, load_db(changed))


def rewrite(data, header=None, weights=None, version=None):
    """A model file re-encoded with a changed header, weights or version, and a valid checksum."""
    old_header, old_weights = model_file.decode(data, "x")
    out = bytearray(
        model_file.encode(old_header if header is None else header, old_weights if weights is None else weights)
    )
    if version is not None:
        struct.pack_into("<I", out, 8, version)
    return bytes(out)


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: d[:-3], "is damaged or was modified"),
        (lambda d: d + b"abc", "is damaged or was modified"),
        (lambda d: d[:30], "is truncated"),
        (lambda d: d[:-40] + bytes([d[-40] ^ 1]) + d[-39:], "is damaged or was modified"),
        (lambda d: b"NOTAVIK!" + d[8:], "is not a tavik model file"),
        (lambda d: rewrite(d, version=3), "has format version 3, written by a newer tavik"),
        (
            lambda d: rewrite(d, header={k: v for k, v in model_file.decode(d, "x")[0].items() if k != "tensors"}),
            "lacks 'tensors' in its header",
        ),
        (lambda d: rewrite(d, weights=model_file.decode(d, "x")[1] + b"\0\0\0"), "bytes of weights where its header"),
        (
            lambda d: rewrite(d, header=dict(model_file.decode(d, "x")[0], weights_bytes=10**6)),
            "bytes of weights where its header says 1000000",
        ),
    ],
)
def test_damaged_tampered_and_future_files_are_refused(saved, tmp_path, damage, message):
    frames, _, path = saved
    bad = tmp_path / "bad.tavik"
    bad.write_bytes(damage(path.read_bytes()))
    with pytest.raises(ValueError, match=re.escape(message)):
        tavik.load(bad, load_db(frames))


def test_the_checksum_covers_the_header(saved, tmp_path):
    """Editing the task in the header (say, to another task type) is caught as tampering."""
    frames, _, path = saved
    data = path.read_bytes()
    edited = data.replace(b'"binary_classification"', b'"regression"           ')
    assert edited != data and len(edited) == len(data)
    (tmp_path / "t.tavik").write_bytes(edited)
    with pytest.raises(ValueError, match="checksum"):
        tavik.load(tmp_path / "t.tavik", load_db(frames))
    assert hashlib.sha256(data[44:]).digest() == data[12:44]


def test_the_header_describes_the_model(saved):
    _, model, path = saved
    header = tavik.read_header(path)
    assert (header["format"], header["version"]) == ("tavik-model", 2)
    assert header["task"] == model.task and header["options"] == model.options
    plan = next(c for c in header["encoder_state"]["columns"] if c["column"] == "plan")
    assert plan["vocabulary"] == ["free", "gold", "pro"]
    assert header["tensors"][-4]["name"] == "head.fc1.weight"


def test_statistics_come_from_the_training_data_not_the_database_loaded_on(saved):
    """A legacy (refitting) load on the grown database would move the old rows; the model file does not."""
    frames, model, path = saved
    state = tavik.read_header(path)["encoder_state"]
    age = next(c for c in state["columns"] if c["column"] == "age")
    assert age["mean"] == pytest.approx(frames["users"]["age"].mean(), rel=1e-6)


def test_predict_scores_another_database_and_chosen_keys(saved):
    frames, model, _ = saved
    before = model.predict()
    bigger = model.predict(db=load_db(grown(frames)))
    assert len(bigger) == 70 and bigger.iloc[:60].to_numpy().tobytes() == before.to_numpy().tobytes()
    chosen = model.predict(keys=[3, "5", 0.0])
    assert list(chosen.index) == [3, 5, 0]
    assert chosen.to_numpy().tobytes() == before.iloc[[3, 5, 0]].to_numpy().tobytes()
    with pytest.raises(ValueError, match="has no row with key 999"):
        model.predict(keys=[999])
    with pytest.raises(TypeError, match="keys must be a list"):
        model.predict(keys="3")


def test_a_time_consistent_model_ignores_rows_later_than_each_row(tmp_path):
    """Orders are scored as of their own time: tomorrow's orders (later than every one of today's) change
    nothing of today's predictions, bit for bit."""
    frames = shop(n_orders=240)
    frames["orders"]["big"] = (frames["orders"]["amount"] > 60).astype(float)
    # Users timed by their joining, so that each is embedded at its own time: static, a user is embedded at
    # the time of every order that reaches it, in batches that the late orders enlarge, and a BLAS may round
    # a row of a larger batch otherwise (LinearRowsTest).
    times = {"users": "joined", "orders": "at"}
    db = tavik.from_pandas(frames, primary_keys={"users": "id", "orders": "oid"}, time_columns=times)
    model = tavik.train(db, target="orders.big", split="temporal", **SMALL)
    assert model.options["time_consistent"] is True
    model.save(tmp_path / "m.tavik")
    more = grown(frames, new_users=0, new_orders=0)
    late = frames["orders"].iloc[:50].assign(oid=np.arange(240, 290), at=pd.Timestamp("2024-01-01"), amount=9999.0)
    more["orders"] = pd.concat([frames["orders"], late], ignore_index=True)
    again = tavik.load(
        tmp_path / "m.tavik",
        tavik.from_pandas(more, primary_keys={"users": "id", "orders": "oid"}, time_columns=times),
    )
    assert again.predict().iloc[:240].to_numpy().tobytes() == model.predict().to_numpy().tobytes()


def test_statistics_of_a_temporal_split_see_only_the_training_period():
    """Orders of the validation and test periods (here with a plan and amounts of their own) leave no trace
    in the statistics; the core refuses the option without a temporal split."""
    frames = shop(n_orders=300)
    orders = frames["orders"].sort_values("at", kind="stable").reset_index(drop=True)
    orders["oid"] = np.arange(len(orders))
    orders["channel"] = ["web"] * 200 + ["phone"] * 100
    orders.loc[200:, "amount"] = 1e4
    orders["big"] = (orders["amount"] > 60).astype(float)
    db = tavik.from_pandas(
        {"users": frames["users"], "orders": orders},
        primary_keys={"users": "id", "orders": "oid"},
        time_columns={"orders": "at"},
    )
    # "big" follows the time here, so the test part holds one class: the statistics are the point.
    model = tavik.train(
        db, target="orders.big", split="temporal", train_frac=0.6, val_frac=0.2, require_labelled_parts=False, **SMALL
    )
    assert model.options["stats_from_training_period"] is True
    state = {c["column"]: c for c in model.encoder_state()["columns"] if c["table"] == "orders"}
    assert state["channel"]["vocabulary"] == ["web"]
    # The last training order: the split is cut on the time boundary nearest 60% of the orders.
    n_train = int(np.float32(np.float32(model.task["train_frac"]) * np.float32(300)))
    assert abs(n_train - 180) < 10
    cut = orders["at"].iloc[n_train - 1]
    assert state["amount"]["mean"] == pytest.approx(orders.loc[orders["at"] <= cut, "amount"].mean(), rel=1e-5)
    with pytest.raises(ValueError, match="stats_from_training_period needs a temporal split"):
        tavik.train(db, target="orders.big", stats_from_training_period=True, **SMALL)


def test_a_temporal_model_reads_later_values_within_what_training_saw(tmp_path, capfd):
    """A column that restates the row's time is held at its mean, and later values beyond the training range
    read as its bound: a database whose later amounts are a million scores as one where they are that bound."""
    frames = shop(n_orders=300)
    orders = frames["orders"].sort_values("at", kind="stable").reset_index(drop=True)
    orders["oid"] = np.arange(len(orders))
    orders["week"] = ((orders["at"] - orders["at"].min()).dt.days // 7).astype(float)
    orders["big"] = (orders["amount"] > 60).astype(float)

    def database(amounts):
        return tavik.from_pandas(
            {"users": frames["users"], "orders": orders.assign(amount=amounts)},
            primary_keys={"users": "id", "orders": "oid"},
            time_columns={"orders": "at"},
        )

    model = tavik.train(
        database(orders["amount"]), target="orders.big", split="temporal", train_frac=0.6, val_frac=0.2, **SMALL
    )
    assert model.options["clip_numeric_inputs"] is True and model.options["hold_time_proxies"] is True
    assert "  Held at their means, as they follow their rows' times: orders.week\n" in capfd.readouterr().out
    state = {c["column"]: c for c in model.encoder_state()["columns"] if c["table"] == "orders"}
    assert state["week"]["low"] == state["week"]["high"] == state["week"]["mean"]
    in_training = orders["oid"].isin(model.split["train"])
    assert state["amount"]["high"] == np.float32(orders.loc[in_training, "amount"].max())
    users = {c["column"]: c for c in model.encoder_state()["columns"] if c["table"] == "users"}
    assert (users["age"]["low"], users["age"]["high"]) == (frames["users"]["age"].min(), frames["users"]["age"].max())

    model.save(tmp_path / "m.tavik")
    later = ~in_training
    at_bound = tavik.load(tmp_path / "m.tavik", database(orders["amount"].mask(later, float(state["amount"]["high"]))))
    beyond = tavik.load(tmp_path / "m.tavik", database(orders["amount"].mask(later, 1e6)))
    assert beyond.predict().to_numpy().tobytes() == at_bound.predict().to_numpy().tobytes()


@pytest.mark.parametrize(
    "state, message",
    [
        ([], "encoder_state: expected a dict"),
        ({"cols": []}, "expected a list under 'columns'"),
        ({"columns": [1]}, "columns[0] must be a dict"),
        ({"columns": [{"table": "users", "column": "age", "type": "numerical", "mean": 1.0}]}, "lacks 'std'"),
        (
            {"columns": [{"table": "users", "column": "age", "type": "numerical", "mean": 1.0, "std": 0.0}]},
            "'std' is not a positive single-precision number",
        ),
        (
            {"columns": [{"table": "users", "column": "age", "type": "numerical", "mean": 0.1, "std": 1.0}]},
            "'mean' is not a single-precision number: 0.1",
        ),
        (
            {"columns": [{"table": "users", "column": "plan", "type": "categorical", "vocabulary": ["a", "a"]}]},
            "the vocabulary repeats 'a'",
        ),
        ({"columns": [{"table": "users", "column": "plan", "type": "words"}]}, "has unknown type 'words'"),
        (
            {"columns": [{"table": "users", "column": "age", "type": "numerical", "mean": 1.0, "std": 1.0, "low": 0}]},
            "lacks 'high'",
        ),
        (
            {
                "columns": [
                    {"table": "users", "column": "age", "type": "numerical", "mean": 1, "std": 1, "low": 2, "high": 1}
                ]
            },
            "'low' is above 'high'",
        ),
        ({"columns": []}, "table 'users', column 'age' was not a feature of the model's training data"),
    ],
)
def test_the_core_refuses_an_encoder_state_that_does_not_fit(saved, tmp_path, state, message):
    import _tavik_core

    frames, model, _ = saved
    model.core.save(str(tmp_path / "w.bin"))
    with pytest.raises(ValueError, match=re.escape(message)):
        _tavik_core.load_model(
            model.database.to_core(),
            dict(model.task),
            str(tmp_path / "w.bin"),
            skip_fk_detection=True,
            channels=8,
            hidden=8,
            encoder_state=state,
        )


def test_the_core_reloads_with_the_state_it_gave(saved, tmp_path):
    import _tavik_core

    _, model, _ = saved
    model.core.save(str(tmp_path / "w.bin"))
    again = _tavik_core.load_model(
        model.database.to_core(),
        dict(model.task),
        str(tmp_path / "w.bin"),
        skip_fk_detection=True,
        channels=8,
        hidden=8,
        encoder_state=model.encoder_state(),
    )
    assert again.predict_all() == model.core.predict_all()
    assert again.encoder_state() == model.encoder_state()


def test_command_line_scores_the_grown_database_with_the_saved_model(tmp_path, capsys):
    import sqlite3

    from tavik.cli import main

    frames = shop()
    path = tmp_path / "shop.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for name, frame in frames.items():
            frame.to_sql(name, connection, index=False)
        connection.commit()
    keys = ["--primary-key", "users=id", "--primary-key", "orders=oid"]
    assert (
        main(
            [
                "train",
                str(path),
                "--target",
                "users.churned",
                "--out",
                str(tmp_path / "m.tavik"),
                "--epochs",
                "2",
                "--channels",
                "8",
                "--hidden",
                "8",
                *keys,
            ]
        )
        == 0
    )
    assert main(["predict", str(path), "--model", str(tmp_path / "m.tavik"), "--out", str(tmp_path / "a.csv")]) == 0
    more = grown(frames)
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for name, frame in more.items():
            frame.iloc[len(frames[name]) :].to_sql(name, connection, index=False, if_exists="append")
        connection.commit()
    assert main(["predict", str(path), "--model", str(tmp_path / "m.tavik"), "--out", str(tmp_path / "b.csv")]) == 0
    before, after = pd.read_csv(tmp_path / "a.csv"), pd.read_csv(tmp_path / "b.csv")
    assert len(after) == len(before) + 10
    pd.testing.assert_frame_equal(after.iloc[: len(before)], before)

    capsys.readouterr()
    assert main(["info", str(tmp_path / "m.tavik")]) == 0
    out = capsys.readouterr().out
    assert "tavik-model version 2" in out and "task: binary_classification on users.churned" in out
    assert re.search(r"^preprocessing: frozen \(\d+ encoded columns\)$", out, re.M)
    assert "users: 5 columns, primary key id" in out
    assert main(["info", str(tmp_path / "a.csv")]) == 1
    assert "is not a tavik model file" in capsys.readouterr().err


def test_training_output_can_be_silenced_or_logged(capfd, caplog):
    import logging

    db = load_db(shop())
    tavik.train(db, target="users.churned", verbose=False, **SMALL)
    assert capfd.readouterr().out == ""
    with caplog.at_level(logging.INFO, logger="tavik"):
        tavik.train(db, target="users.churned", verbose="log", **SMALL)
    assert capfd.readouterr().out == ""
    lines = [r.getMessage() for r in caplog.records if r.name == "tavik"]
    assert any(line.startswith(" Epoch |") for line in lines) and "Test:" in lines
    assert all(line.strip() for line in lines)  # no blank records
    tavik.train(db, target="users.churned", **SMALL)
    printed = [line for line in capfd.readouterr().out.split("\n") if line.strip()]
    # Standard output's lines: a warning is logged beside them.
    logged = [r.getMessage() for r in caplog.records if r.name == "tavik" and r.levelname == "INFO"]
    # Each run draws its own weights, so the figures differ; the lines are the same lines.
    assert len(printed) == len(logged) and [p[:9] for p in printed] == [q[:9] for q in logged]
    with pytest.raises(ValueError, match="verbose must be True, False or 'log'"):
        tavik.train(db, target="users.churned", verbose=1, **SMALL)


def test_a_quiet_training_keeps_its_notes_to_itself(capfd):
    frames = {
        "users": pd.DataFrame({"user_id": range(40), "churned": [i % 2 for i in range(40)]}),
        "orders": pd.DataFrame({"order_id": range(80), "user_id": [i % 41 for i in range(80)], "x": range(80)}),
    }
    db = tavik.from_pandas(
        frames, primary_keys={"users": "user_id", "orders": "order_id"}, foreign_keys=[("orders", "user_id", "users")]
    )
    capfd.readouterr()
    tavik.train(db, target="users.churned", **SMALL)
    assert "Note: " in capfd.readouterr().err  # user 40 is no user
    tavik.train(db, target="users.churned", verbose=False, **SMALL)
    out, err = capfd.readouterr()
    assert out == "" and "Note:" not in err


def test_the_inference_schema_is_kept_in_the_model_file(tmp_path):
    import _tavik_core

    schema = _tavik_core.InferenceSchema(
        [_tavik_core.InferenceField("id", "entity_key", "int", description="the user")],
        _tavik_core.InferenceOutput("float", "churn probability"),
    )
    frames = shop()
    model = tavik.train(load_db(frames), target="users.churned", inference_schema=schema, **SMALL)
    model.save(tmp_path / "m.tavik")
    again = tavik.load(tmp_path / "m.tavik", load_db(frames))
    assert again.core.inference_schema.display() == schema.display()
    assert tavik.load(tmp_path / "m.tavik", load_db(frames)).predict().equals(model.predict())


# ----- every header field checked on load ------------------------------------------------------------


def reseal(data, edit):
    """The model file's bytes with its header changed by `edit` (a function of the header dict) and sealed
    again: the header re-encoded and the SHA-256 of everything after the checksum recomputed, as a writer
    of the format does. It is written here from the layout, not with the package's own encoder."""
    magic, version = data[:8], data[8:12]
    (length,) = struct.unpack_from("<Q", data, 44)
    header = json.loads(data[52 : 52 + length].decode("utf-8"))
    weights = data[52 + length :]
    edit(header)
    text = json.dumps(header, sort_keys=True, ensure_ascii=False).encode("utf-8")
    body = struct.pack("<Q", len(text)) + text + weights
    return magic + version + hashlib.sha256(body).digest() + body


DELETE = object()


def put(path, value):
    """An edit that sets (or, given DELETE, removes) the header field at a path such as 'training.epochs[0].val'."""
    keys = [int(k) if k.isdigit() else k for k in re.findall(r"[^.\[\]]+", path)]

    def edit(header):
        place = header
        for key in keys[:-1]:
            place = place[key]
        if value is DELETE:
            del place[keys[-1]]
        else:
            place[keys[-1]] = value

    return edit


def temporal_frames():
    frames = shop(n_orders=240)
    frames["orders"]["big"] = (frames["orders"]["amount"] > 60).astype(float)
    return frames


def temporal_db(frames):
    return tavik.from_pandas(frames, primary_keys={"users": "id", "orders": "oid"}, time_columns={"orders": "at"})


@pytest.fixture(scope="module")
def temporal(tmp_path_factory):
    """A time-consistent model: every switch a header could lose is on."""
    frames = temporal_frames()
    model = tavik.train(temporal_db(frames), target="orders.big", split="temporal", verbose=False, **SMALL)
    path = tmp_path_factory.mktemp("t") / "t.tavik"
    model.save(path)
    return frames, model, path


@pytest.fixture(scope="module")
def churn(tmp_path_factory):
    """A forecast, saved and scored at a time."""
    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    folder = tmp_path_factory.mktemp("f")
    shop_db.write_sqlite(tables, folder / "shop.sqlite")
    db = tavik.from_sql(folder / "shop.sqlite")
    model = tavik.forecast(
        db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D", verbose=False, **SMALL
    )
    model.save(folder / "churn.tavik")
    return db, model, folder / "churn.tavik"


def test_resealing_an_unchanged_header_gives_the_same_file(temporal, churn):
    """The helper writes the format exactly: unchanged, the bytes are the file's own, which loads bit-identically."""
    for db, model, path in ((temporal_db(temporal[0]), *temporal[1:]), churn):
        data = path.read_bytes()
        assert reseal(data, lambda header: None) == data
        again = tavik.load(path, db)
        if not model.task.takes_time:
            assert again.predict().to_numpy().tobytes() == model.predict().to_numpy().tobytes()
        else:
            expected = model.predict(at="2024-01-01").to_numpy().tobytes()
            assert again.predict(at="2024-01-01").to_numpy().tobytes() == expected


BAD_HEADERS = [
    # Options, each against the option table: a null switch would load as off and predict otherwise.
    ("options.relative_time", None, "header field 'options.relative_time' must be True or False, got None"),
    ("options.time_consistent", 1, "'options.time_consistent' must be True or False, got 1"),
    ("options.channels", "4", "header field 'options.channels' must be an integer, got '4'"),
    ("options.channels", True, "'options.channels' must be an integer, got True"),
    ("options.channels", 8.0, "'options.channels' must be an integer, got 8.0"),
    ("options.recent_neighbors", -1, "'options.recent_neighbors' must be an integer from 0 to 18446744073709551615"),
    ("options.dropout", 1.5, "'options.dropout' must be a probability in [0, 1), got 1.5"),
    ("options.lr", float("nan"), "'options.lr' must be a finite number within the 32-bit float range, got nan"),
    ("options.recent_days", False, "'options.recent_days' must be a number (int or float), got False"),
    ("options.recent_days", 10**400, "'options.recent_days' must be a finite number within the 32-bit float range"),
    ("options.selection_metric", 3, "'options.selection_metric' must be a name (str) or None, got 3"),
    ("options.selection_metric", "best", "'options.selection_metric' must be one of None, 'loss', "),
    ("options.frobnicate", 1, "header field 'options.frobnicate' is not a training option; accepted: "),
    (
        "options.time_consistent",
        False,
        "'options.label_history' is True, which needs 'options.time_consistent' to be True (it is False)",
    ),
    ("options", [], "header field 'options' must be a dict, got []"),
    # The task, the schema and the tensors.
    ("task.task_type", "binary", "'task.task_type' must be one of 'binary_classification', "),
    ("task.target_table", 5, "'task.target_table' must be a string, got 5"),
    ("task.train_frac", "0.6", "'task.train_frac' must be a number from 0 to 1, got '0.6'"),
    ("task.label_transform", DELETE, "header field 'task.label_transform' is missing"),
    ("task.colour", "red", "'task.colour' is not a task field"),
    ("schema", [], "header field 'schema' must be a dict, got []"),
    ("schema.users", 3, "'schema.users' must be a dict, got 3"),
    ("schema.users.columns.age.width", "0", "'schema.users.columns.age.width' must be an integer of at least 0"),
    ("schema.orders.links", "userId", "'schema.orders.links' must be a list, got 'userId'"),
    ("tensors", {}, "header field 'tensors' must be a list, got {}"),
    ("tensors[0].floats", "8", "'tensors[0].floats' must be an integer of at least 0, got '8'"),
    ("weights_bytes", "9", "'weights_bytes' must be an integer of at least 0, got '9'"),
    # The frozen preprocessing: without it the model would refit its encoders on the database loaded on.
    ("encoder_state", None, "header field 'encoder_state' must be a dict, got None"),
    ("encoder_state.columns", {}, "'encoder_state.columns' must be a list, got {}"),
    ("encoder_state.columns[0].table", DELETE, "'encoder_state.columns[0].table' is missing"),
    ("encoder_state.columns[0].type", "words", "'encoder_state.columns[0].type' must be one of 'numerical', "),
    ("label_range", [0.0], "'label_range' must be [low, high] (None for no bound), got [0.0]"),
    # The training record: absent is fine (see below), a partial one is not.
    ("training", [], "header field 'training' must be a dict, got []"),
    ("training.epochs", DELETE, "header field 'training.epochs' is missing"),
    ("training.epochs[0].val", DELETE, "'training.epochs[0].val' is missing"),
    ("training.epochs[0].val.roc_auc", "high", "'training.epochs[0].val.roc_auc' must be a finite number or None"),
    ("training.best_val.roc_auc", float("inf"), "'training.best_val.roc_auc' must be a finite number or None"),
    ("training.best_epoch", -1, "'training.best_epoch' must be an integer of at least 0, got -1"),
    ("training.test", DELETE, "header field 'training.test' is missing"),
    # What the command line opens the database with.
    ("loader", [], "header field 'loader' must be a dict, got []"),
    ("loader", {"primary_keys": {"users": 3}}, "'loader.primary_keys.users' must be a string, got 3"),
    ("loader", {"keys": {}}, "'loader.keys' is not a loader option"),
]


@pytest.mark.parametrize("field, value, message", BAD_HEADERS)
def test_a_malformed_header_field_is_one_error_naming_it(temporal, tmp_path, field, value, message):
    frames, _, path = temporal
    bad = tmp_path / "bad.tavik"
    bad.write_bytes(reseal(path.read_bytes(), put(field, value)))
    with pytest.raises(ValueError, match=re.escape(message)):
        tavik.load(bad, temporal_db(frames))


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("forecast.horizon", "30D", "'forecast.horizon' must be an integer of at least 1, got '30D'"),
        ("forecast.horizon", 2**70, "'forecast.horizon' must be a 64-bit integer, got 1180591620717411303424"),
        ("forecast.entity", None, "'forecast.entity' must be a string, got None"),
        ("forecast.every", None, "header field 'forecast.every' is missing, and so is 'forecast.times'"),
        ("forecast.times", ["2024-01-01"], "'forecast.times[0]' must be an integer, got '2024-01-01'"),
        ("forecast.task_type", "binary", "'forecast.task_type' must be one of"),
    ],
)
def test_a_malformed_forecast_definition_is_named(churn, tmp_path, field, value, message):
    db, _, path = churn
    bad = tmp_path / "bad.tavik"
    bad.write_bytes(reseal(path.read_bytes(), put(field, value)))
    with pytest.raises(ValueError, match=re.escape(message)):
        tavik.load(bad, db)


@pytest.mark.parametrize("record", [DELETE, None])
def test_a_model_without_its_training_record_loads_and_says_it_has_none(temporal, tmp_path, record):
    frames, model, path = temporal
    bare = tmp_path / "bare.tavik"
    bare.write_bytes(reseal(path.read_bytes(), put("training", record)))
    again = tavik.load(bare, temporal_db(frames))
    assert again.predict().to_numpy().tobytes() == model.predict().to_numpy().tobytes()
    for what in ("history", "metrics", "best_epoch"):
        with pytest.raises(ValueError, match=f"^{what}: this model holds no record of its training$"):
            getattr(again, what)


def test_a_hand_written_split_in_the_record_is_not_taken(temporal, tmp_path):
    """The split's rows index the database trained on; a loaded model keeps none, even from an edited file."""
    frames, _, path = temporal
    edited = tmp_path / "split.tavik"
    edited.write_bytes(reseal(path.read_bytes(), put("training.split", {"train": [10**6], "val": [], "test": []})))
    with pytest.raises(ValueError, match="a loaded model does not keep the rows of its split"):
        _ = tavik.load(edited, temporal_db(frames)).split


def test_loading_and_scoring_do_not_print_the_tensor_count(temporal, churn, capfd):
    """The core reports its tensors when it builds a model: news for a training run, not for each load."""
    import _tavik_core
    from tavik.options import load_options

    frames, model, path = temporal
    db = temporal_db(frames)
    capfd.readouterr()
    loaded = tavik.load(path, db)
    loaded.predict(db=db)
    model.predict(db=db)
    churn_db, forecast, churn_path = churn
    forecast.predict(at="2024-01-01")
    tavik.load(churn_path, churn_db).predict(at="2024-01-01", db=churn_db)
    assert capfd.readouterr().out == ""
    # The core's own load and the package's training still report it.
    model.core.save(str(path.with_suffix(".bin")))
    given = {k: v for k, v in model.options.items() if k in load_options()}
    _tavik_core.load_model(db.to_core(), dict(model.task), str(path.with_suffix(".bin")), **given)
    assert "  Trainable tensors: " in capfd.readouterr().out
    tavik.train(db, target="orders.big", split="temporal", **SMALL)
    assert "  Trainable tensors: " in capfd.readouterr().out


def trained_kind(kind, tmp_path_factory):
    """A saved model of one kind, the database it loads on, and its file."""
    frames = temporal_frames()
    if kind == "regression":
        db, call = load_db(frames), dict(target="orders.amount", task="regression")
    elif kind == "multiclass":
        db, call = load_db(frames), dict(target="orders.amount", task="multiclass", buckets=[40.0, 80.0])
    else:  # time-consistent, without any of its own weights
        db = temporal_db(frames)
        call = dict(target="orders.big", split="temporal", label_history=False, neighbor_counts=False)
        call.update(recent_neighbors=0, label_history_values=False)
    model = tavik.train(db, verbose=False, **call, **SMALL)
    path = tmp_path_factory.mktemp(kind) / "m.tavik"
    model.save(path)
    return db, model, path


KINDS = ["full graph", "regression", "multiclass", "time-consistent", "label history", "forecast"]


@pytest.fixture(scope="module", params=KINDS)
def each_kind(request, tmp_path_factory):
    """Every kind of model, saved: the database it loads on, the model and its file."""
    if request.param == "full graph":
        frames, model, path = request.getfixturevalue("saved")
        return load_db(frames), model, path
    if request.param == "label history":  # with neighbour counts and the latest neighbours' means
        frames, model, path = request.getfixturevalue("temporal")
        return temporal_db(frames), model, path
    if request.param == "forecast":
        return request.getfixturevalue("churn")
    return trained_kind(request.param, tmp_path_factory)


def test_the_header_lists_the_cores_tensors_for_every_kind_of_model(each_kind):
    _, model, path = each_kind
    header = tavik.read_header(path)
    weights = path.read_bytes()[-header["weights_bytes"] :]
    assert [(t["name"], t["shape"], t["floats"]) for t in header["tensors"]] == [
        (t["name"], t["shape"], t["floats"]) for t in model.core.tensors()
    ]
    assert 16 + sum(8 + 4 * t["floats"] for t in header["tensors"]) == header["weights_bytes"]
    for t in header["tensors"]:
        assert math.prod(t["shape"]) == t["floats"], t["name"]
        # Each offset is where the tensor's floats start: its float count stands just before them.
        assert struct.unpack_from("<Q", weights, t["offset"] - 8) == (t["floats"],), t["name"]
    by_name = {t["name"]: t for t in header["tensors"]}
    assert len(by_name) == len(header["tensors"])
    channels, hidden = model.options["channels"], model.options["hidden"]
    multiclass = model.task["task_type"] == "multiclass_classification"
    outputs = len(model.task["label_transform"]["buckets"]) + 1 if multiclass else 1
    assert by_name["head.fc1.weight"]["shape"] == [hidden, channels]
    assert by_name["head.fc2.weight"]["shape"] == [outputs, hidden]
    assert by_name["head.fc2.bias"]["shape"] == [outputs]
    # A table's projection reads its encoded columns' blocks side by side.
    widths = model.core.encoder_widths()
    assert sorted(widths) == sorted(model.database.tables)
    for table, columns in widths.items():
        assert by_name[f"encoder.projection.{table}.weight"]["shape"] == [channels, max(1, sum(columns.values()))]
    own = [t["name"] for t in header["tensors"] if t["name"].startswith("temporal.")]
    assert bool(own) == bool(model.options.get("label_history") or model.options.get("neighbor_counts"))


def old_tensor_names(header):
    """The tensor list as releases that guessed it from sizes wrote it: projections by index, the graph layers
    by index, and the last four taken for the head, which in a time-consistent model are its own weights."""
    tensors, n_tables = header["tensors"], len(header["schema"])
    for i, t in enumerate(tensors):
        if i < 2 * n_tables:
            t["name"] = f"encoder.projection[{i // 2}].{'weight' if i % 2 == 0 else 'bias'}"
        elif i >= len(tensors) - 4:
            t["name"] = "head." + ("fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias")[i - len(tensors) + 4]
        else:
            t["name"] = f"gnn[{i - 2 * n_tables}]"
        t["shape"] = [t["floats"]]


def test_a_file_with_the_old_guessed_tensor_names_still_loads(temporal, tmp_path):
    """The names are for people reading the header; the weights load by their order and sizes."""
    frames, model, path = temporal
    old = tmp_path / "old.tavik"
    old.write_bytes(reseal(path.read_bytes(), old_tensor_names))
    header = tavik.read_header(old)
    fc1 = model.options["hidden"] * model.options["channels"]
    assert header["tensors"][-4]["name"] == "head.fc1.weight" and header["tensors"][-4]["floats"] != fc1
    again = tavik.load(old, temporal_db(frames))
    assert again.predict().to_numpy().tobytes() == model.predict().to_numpy().tobytes()
    # Saved again, it lists the core's names.
    again.save(tmp_path / "new.tavik")
    assert tavik.read_header(tmp_path / "new.tavik")["tensors"] == tavik.read_header(path)["tensors"]


def test_a_header_whose_sizes_differ_from_its_weights_is_refused(temporal, tmp_path):
    frames, _, path = temporal
    edited = tmp_path / "sizes.tavik"
    edited.write_bytes(reseal(path.read_bytes(), put("tensors[0].floats", 3)))
    with pytest.raises(ValueError, match="do not match its header"):
        tavik.load(edited, temporal_db(frames))
