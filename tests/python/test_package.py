"""The tavik package on pandas data: column types, key texts, link detection, strictness, save/load, LIME."""

import numpy as np
import pandas as pd
import pytest

import tavik
from tavik.database import _name_matches

SMALL = dict(channels=8, gnn_layers=2, hidden=8, epochs=2)


def core_columns(db, table):
    """Column name -> (type, cells), the cells as the core reads them (masked entries are nulls)."""
    return {c["name"]: (c["type"], c["values"].tolist()) for c in db.to_core()[table]["columns"]}


def shop_frames(n_users=60, n_orders=240, seed=0):
    rng = np.random.default_rng(seed)
    users = pd.DataFrame(
        {
            "id": np.arange(n_users),
            "age": rng.integers(18, 80, n_users),
            "plan": rng.choice(["free", "pro"], n_users),
            "joined": pd.date_range("2021-01-01", periods=n_users, freq="D", tz="UTC"),
            "churned": rng.integers(0, 2, n_users),
        }
    )
    orders = pd.DataFrame(
        {
            "order_id": np.arange(n_orders) + 1000,
            "userId": rng.integers(0, n_users, n_orders).astype(float),  # float ids still link
            "amount": rng.normal(30, 5, n_orders),
            "channel": rng.choice(["web", "app", "phone"], n_orders),
        }
    )
    return {"users": users, "orders": orders}


def shop_db(frames=None, **kwargs):
    return tavik.from_pandas(frames or shop_frames(), primary_keys={"users": "id", "orders": "order_id"}, **kwargs)


def test_column_types_nulls_and_time_zones():
    n = 8
    frame = pd.DataFrame(
        {
            "id": np.arange(n),
            "i": np.arange(n, dtype=np.int32),
            "f": [1.5, np.nan, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
            "b": [True, False] * 4,
            "nullable": pd.array([1, None, 3, 4, 5, 6, 7, 8], dtype="Int64"),
            "aware": pd.date_range("2020-01-01 01:00", periods=n, freq="h", tz="Europe/Berlin"),
            "naive": pd.to_datetime(
                ["2020-01-01", None, "2020-01-03", "2020-01-04", "2020-01-05", "2020-01-06", "2020-01-07", "2020-01-08"]
            ),
            "cat": pd.Categorical(["x", "y", None, "x", "y", "x", "y", "x"]),
            "label": [f"name {k}" for k in range(n)],  # every value distinct: text
            "obj": ["a", None, "b", "a", pd.NA, "b", "a", np.nan],
        }
    )
    db = tavik.from_pandas({"t": frame}, primary_keys={"t": "id"})
    cols = core_columns(db, "t")
    assert {k: v[0] for k, v in cols.items()} == {
        "id": "text",
        "i": "numerical",
        "f": "numerical",
        "b": "numerical",
        "nullable": "numerical",
        "aware": "timestamp",
        "naive": "timestamp",
        "cat": "categorical",
        "label": "text",
        "obj": "categorical",
    }
    assert cols["f"][1][:3] == [1.5, None, 2.0]
    assert cols["b"][1][:2] == [1.0, 0.0]
    assert cols["nullable"][1][:2] == [1.0, None]
    assert cols["aware"][1][0] == 1577836800  # 01:00 in Berlin is midnight UTC
    assert cols["naive"][1][:2] == [1577836800, None]
    assert cols["cat"][1][:3] == ["x", "y", None]
    assert cols["obj"][1] == ["a", None, "b", "a", None, "b", "a", None]
    assert cols["id"][1][:3] == ["0", "1", "2"]
    # types= overrides the choice
    db = tavik.from_pandas({"t": frame}, types={"t": {"i": "categorical", "label": "categorical"}})
    cols = core_columns(db, "t")
    assert cols["i"] == ("categorical", [str(k) for k in range(n)])
    assert cols["label"][0] == "categorical"


def test_keys_are_canonical_text_and_composite_keys_escape_their_separator():
    frames = shop_frames()
    db = shop_db(frames)
    users, orders = core_columns(db, "users"), core_columns(db, "orders")
    # The link to the 60 users is a category too (a small table's row), its values the same key texts.
    assert (users["id"][0], orders["userId"][0]) == ("text", "categorical")
    assert orders["userId"][1][:5] == [str(int(v)) for v in frames["orders"]["userId"][:5]]  # 3.0 -> "3"
    assert db.to_core()["orders"]["foreign_keys"] == [("userId", "users")]
    assert db.edge_types() == ["orders__userId__users", "users__rev_userId__orders"]

    slots = pd.DataFrame({"a": ["x|y", "x", "p\\"], "b": ["z", "y|z", "q"], "size": [1.0, 2.0, 3.0]})
    uses = pd.DataFrame({"a": ["x", "x|y", "p\\", None], "b": ["y|z", "z", "q", "z"], "n": [1, 2, 3, 4]})
    db = tavik.from_pandas(
        {"slots": slots, "uses": uses}, primary_keys={"slots": ("a", "b")}, foreign_keys=[("uses", ("a", "b"), "slots")]
    )
    keys = core_columns(db, "slots")["a+b"][1]
    assert len(set(keys)) == 3  # ("x|y", "z") and ("x", "y|z") stay apart
    refs = core_columns(db, "uses")["a+b"][1]
    assert refs[:3] == [keys[1], keys[0], keys[2]] and refs[3] is None
    assert db.to_core()["uses"]["foreign_keys"] == [("a+b", "slots")]
    # The parts stay ordinary columns with their own values.
    assert core_columns(db, "uses")["a"][1] == ["x", "x|y", "p\\", None]


@pytest.mark.parametrize(
    "column, table, pk, expected",
    [
        ("userId", "users", "id", True),
        ("USERID", "users", "id", True),
        ("id", "users", "id", True),
        ("user_id", "users", "id", False),
        ("StatuId", "Status", "code", True),
        ("StatusId", "Status", "code", False),
        ("usersid", "USERS", "key", True),
        ("USERId", "USERS", "key", False),
    ],
)
def test_link_name_rule(column, table, pk, expected):
    assert _name_matches(column, table, pk) is expected


@pytest.mark.parametrize("found, detected", [(100, True), (99, True), (98, False)])
def test_link_detection_needs_99_percent_coverage(found, detected):
    users = pd.DataFrame({"id": np.arange(1, 101), "x": np.ones(100)})
    values = [float(v) for v in range(1, found + 1)] + [500.0 + k for k in range(100 - found)] + [None] * 20
    orders = pd.DataFrame({"userId": values, "user_id": values, "y": np.ones(120)})
    db = tavik.from_pandas({"users": users, "orders": orders}, primary_keys={"users": "id"})
    links = [(link.table, link.column, link.ref_table) for link in db.links()]
    assert links == ([("orders", "userId", "users")] if detected else [])
    # Linked or not, an id is never a number: unlinked, its values barely repeat, so it is left out; linked to
    # the 100 users, it is a category too.
    assert core_columns(db, "orders")["userId"][0] == ("categorical" if detected else "text")
    assert db.table("orders").columns["userId"].reason.startswith("detected link" if detected else "an id that")
    assert core_columns(db, "orders")["user_id"][0] == "text"  # no link by its name, an id by it all the same


def test_describe_shows_types_reasons_keys_links_and_edges(capsys):
    text = shop_db().describe()
    # Returned, not printed as well (a notebook cell would show it twice), and echoed as the text itself.
    assert capsys.readouterr().out == "" and repr(text) == str(text)
    for line in [
        "users (60 rows)",
        "  primary key: id",
        "orders.userId -> users (detected, coverage 1.000)",
        "  orders__userId__users",
        "  users__rev_userId__orders",
    ]:
        assert line in text
    assert any(line.split()[:2] == ["plan", "categorical"] for line in text.splitlines())


def bad_frames(**changes):
    frames = shop_frames(n_users=10, n_orders=20)
    for name, frame in changes.items():
        frames[name] = frame
    return frames


@pytest.mark.parametrize(
    "frames, kwargs, message",
    [
        (None, dict(primary_keys={"user": "id"}), "primary_keys: unknown table 'user'"),
        (None, dict(primary_keys={"users": "uid"}), "table 'users' has no column 'uid'"),
        (None, dict(foreign_keys=[("orders", "userId", "clients")]), "refers to unknown table 'clients'"),
        (None, dict(foreign_keys=[("orders", "userId", "orders")], primary_keys={}), "has no primary key"),
        (None, dict(time_columns={"users": "when"}), "table 'users' has no column 'when'"),
        (None, dict(types={"users": {"age": "CATEGORICAL"}}), "unknown column type 'CATEGORICAL'"),
        (None, dict(types={"users": {"id": "numerical"}}), "table 'users', column 'id': a key column is always text"),
        ({"users": pd.DataFrame({"id": [1, 1, 2], "x": [1, 2, 3]})}, {}, "table 'users', column 'id': duplicated"),
        ({"users": pd.DataFrame({"id": [1, None, 2], "x": [1, 2, 3]})}, {}, "table 'users', column 'id': the primary"),
        ({"orders": pd.DataFrame({"z": np.array([1 + 2j, 3j])})}, {}, "table 'orders', column 'z': unsupported"),
        ({"orders": pd.DataFrame({"z": [[1, 2], [3]]})}, {}, "table 'orders', column 'z': unsupported values: mixed"),
        ({"orders": pd.DataFrame({"z": [b"ab", b"c"]})}, {}, "table 'orders', column 'z': unsupported values: bytes"),
        ({"orders": pd.DataFrame({"z": pd.Series([1.0, 2.0])}).iloc[:0]}, {}, "table 'orders' is empty"),
    ],
)
def test_bad_input_raises_one_clear_error(frames, kwargs, message):
    keys = dict(primary_keys={"users": "id"})
    keys.update(kwargs)
    with pytest.raises(ValueError, match=None) as caught:
        tavik.from_pandas(bad_frames(**(frames or {})), **keys)
    assert message in str(caught.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(target="users.churned", task="regresion"), "unknown task 'regresion'; accepted: 'binary'"),
        (dict(target="users.churnd"), "table 'users' has no column 'churnd'"),
        (dict(target="user.churned"), "unknown table 'user'; tables: 'orders', 'users'"),
        (dict(target="users.plan", task="regression"), "holds classes (strings, 2 distinct values); a regression"),
        (
            dict(target="orders.channel"),
            "holds 3 classes, and a binary task predicts one of two: 'app', 'phone', 'web'",
        ),
        (
            dict(
                task={
                    "target_table": "users",
                    "target_column": "plan",
                    "task_type": "binary_classification",
                    "label_transform": {"kind": "identity"},
                }
            ),
            "is categorical; the target must be numbers or booleans; a task dict's target is the core's",
        ),
        (dict(target="users.age"), "values other than 0 and 1"),
        (dict(target="users.churned", epoch=3), "unknown training option 'epoch'; accepted: 'batch_size'"),
        (dict(target="users.churned", split="temporl"), "unknown split_strategy 'temporl'"),
        (dict(target="users.churned", split="temporal"), "a temporal split needs a time column"),
        (
            dict(
                task={
                    "target_table": "users",
                    "target_column": "churned",
                    "task_type": "regresion",
                    "label_transform": {"kind": "normalize"},
                }
            ),
            "unknown task_type 'regresion'",
        ),
        (
            dict(
                task={
                    "target_table": "users",
                    "target_column": "churned",
                    "task_type": "regression",
                    "label_transform": {"kind": "normalise"},
                }
            ),
            "unknown label_transform kind 'normalise'",
        ),
        (
            dict(
                task={
                    "target_table": "users",
                    "target_column": "churned",
                    "task_type": "regression",
                    "label_transform": {"kind": "normalize"},
                    "inference_agg": "Mean",
                }
            ),
            "unknown inference_agg",
        ),
    ],
)
def test_training_refuses_what_the_core_would_read_leniently(call, message):
    # users' only timestamp column would be its time column: static, it has none.
    with pytest.raises(ValueError) as caught:
        tavik.train(shop_db(static_tables=["users"]), **call)
    assert message in str(caught.value)


def test_predictions_are_indexed_by_the_key_and_reload_from_any_table_order(tmp_path):
    frames = shop_frames()
    model = tavik.train(shop_db(frames), target="users.churned", task="binary", **SMALL)
    predicted = model.predict()
    assert list(predicted.index) == list(frames["users"]["id"]) and predicted.index.name == "id"
    assert predicted.between(0, 1).all()
    model.save(tmp_path / "m.bin")
    manifest = tavik.read_header(tmp_path / "m.bin")
    assert manifest["table_order"] == ["orders", "users"]
    assert manifest["tensors"][-4]["name"] == "head.fc1.weight" and manifest["tensors"][-4]["shape"] == [8, 8]
    projections = {
        t["name"]: t["shape"]
        for t in manifest["tensors"]
        if t["name"].startswith("encoder") and t["name"].endswith("weight")
    }
    assert projections == {  # amount+channel+the 60 users as categories; age+plan+joined
        "encoder.projection.orders.weight": [8, 64],
        "encoder.projection.users.weight": [8, 8],
    }
    assert (
        sum(t["floats"] for t in manifest["tensors"]) * 4 + 16 + 8 * len(manifest["tensors"])
        == manifest["weights_bytes"]
    )

    shuffled = {name: frame[list(reversed(frame.columns))] for name, frame in reversed(list(frames.items()))}
    again = tavik.load(tmp_path / "m.bin", shop_db(shuffled))
    pd.testing.assert_series_equal(again.predict(), predicted)
    # The core's own methods stay reachable.
    assert again.get_table_info("users")["num_rows"] == 60


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda f: f["users"].drop(columns="plan"), "table 'users' lacks column 'plan'"),
        (lambda f: f["users"].assign(age=f["users"]["age"].astype(str) + " years"), "column 'age' is "),
    ],
)
def test_loading_refuses_a_database_that_does_not_fit(tmp_path, change, message):
    frames = shop_frames()
    tavik.train(shop_db(frames), target="users.churned", **SMALL).save(tmp_path / "m.bin")
    frames["users"] = change(frames)
    with pytest.raises(ValueError) as caught:
        tavik.load(tmp_path / "m.bin", shop_db(frames))
    assert "does not fit the model" in str(caught.value) and message in str(caught.value)


def test_task_shorthands_build_the_core_task():
    db = shop_db()
    model = tavik.train(db, target="orders.amount", task="regression", normalize=True, **SMALL)
    assert model.task["label_transform"] == {"kind": "normalize"}
    assert len(model.predict()) == 240 and model.predict().index.name == "order_id"
    model = tavik.train(db, target="orders.amount", task="multiclass", buckets=[25, 35], **SMALL)
    assert set(model.predict().unique()) <= {0.0, 1.0, 2.0}
    model = tavik.train(db, target="users.age", threshold=50, inclusive=False, **SMALL)
    assert model.task["label_transform"] == {"kind": "threshold", "threshold": 50.0, "inclusive": False}


def test_explain_returns_weights_r2_and_a_png(tmp_path):
    import matplotlib.image

    model = tavik.train(shop_db(), target="users.churned", **SMALL)
    before = model.predict()
    result = model.explain(7, n_samples=30, seed=1, plot=tmp_path / "why.png")
    assert sorted(result["feature"]) == ["age", "joined", "plan"]
    weights = result["weight"].abs().to_numpy()
    assert (weights[:-1] >= weights[1:]).all()
    assert result.attrs["prediction"] == pytest.approx(before.loc[7], abs=1e-6)
    assert result.attrs["r2"] <= 1.0
    image = matplotlib.image.imread(tmp_path / "why.png")
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100
    pd.testing.assert_series_equal(model.predict(), before)  # every perturbation was undone
    assert model.explain(7, n_samples=30, seed=1).equals(result)
    with pytest.raises(ValueError, match="has no row with key 999"):
        model.explain(999)
    with pytest.raises(ValueError, match="'nope' is not a feature of table 'users'"):
        model.explain(7, features=["nope"])


def test_recommended_options_follow_the_task_and_survive_a_reload(tmp_path):
    from tavik.core_task import build_task

    db = shop_db()
    random = build_task(db, "users.churned", "binary")
    temporal = build_task(db, "users.churned", "binary", split="temporal", time_column="joined")
    binary = dict(tavik.DEFAULT_OPTIONS, selection_metric="roc_auc")
    assert tavik.recommended_options(db, random) == dict(binary, step_per_batch=True)
    assert tavik.recommended_options(db, temporal) == dict(
        binary,
        time_consistent=True,
        label_history=True,
        label_history_values=True,
        relative_time=True,
        project_means=True,
        stats_from_training_period=True,
        neighbor_counts=True,
        recent_neighbors=8,
        clip_numeric_inputs=True,
        hold_time_proxies=True,
        strict_linked_rows=True,
        inherit_row_times=True,
    )
    # A regression's history reads its labels, which are the values already.
    regression = tavik.recommended_options(db, dict(temporal, task_type="regression"))
    assert "label_history_values" not in regression and regression["label_history"] is True
    big = shop_db(shop_frames(n_users=40000, n_orders=10))
    assert tavik.recommended_options(big, build_task(big, "users.churned", "binary"))["batch_size"] == 1250

    model = tavik.train(db, target="users.churned", split="temporal", time_column="joined", **SMALL)
    assert model.options["time_consistent"] and model.options["label_history"]
    model.save(tmp_path / "t.bin")
    pd.testing.assert_series_equal(tavik.load(tmp_path / "t.bin", shop_db()).predict(), model.predict())
    # Turning the time-consistent path off drops the options that exist only on it.
    plain = tavik.train(
        db, target="users.churned", split="temporal", time_column="joined", time_consistent=False, **SMALL
    )
    assert "label_history" not in plain.options and plain.options["time_consistent"] is False
    # ... and those that need one of them in turn.
    assert "label_history_values" not in plain.options
    no_history = tavik.train(
        db, target="users.churned", split="temporal", time_column="joined", label_history=False, **SMALL
    )
    assert "label_history_values" not in no_history.options and no_history.options["time_consistent"] is True
