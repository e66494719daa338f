"""Recommendation tasks: true pairs to the second, the split's gaps, metrics by hand, leakage, save/load,
serving, the command line and refusals."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import shop_db

import tavik
from tavik.recommend import ranking_metrics

BASE = pd.Timestamp("2024-01-01", tz="UTC")
DAY = pd.Timedelta(days=1)
SECOND = pd.Timedelta(seconds=1)
T0, T1, T2 = BASE, BASE + 30 * DAY, BASE + 60 * DAY
WINDOW = dict(entity="customers", items="products", through="orders", horizon="10D", times=[T0, T1, T2])
SHOP = dict(entity="customers", items="products", through="orders", horizon="30D", every="30D")
FAST = dict(epochs=3, verbose=False)


def tiny():
    """Orders exactly on, just after and one horizon after the task times (horizon 10 days), a customer
    created late, one only active long ago, and a table that links both sides but has no time."""
    customers = pd.DataFrame(
        {
            "customer_id": [1, 2, 3, 4],
            "created_at": [BASE - 100 * DAY, BASE - 100 * DAY, BASE + 5 * DAY, BASE - 100 * DAY],
        }
    )
    products = pd.DataFrame({"product_id": ["p1", "p2", "p3", "p4", "p5"], "kind": ["a", "a", "b", "b", "a"]})
    orders = [
        (1, "p1", BASE - 5 * DAY, 1),
        (1, "p2", T0, 1),  # exactly at T0: history at T0, not a true item
        (1, "p3", T0 + 10 * DAY, 1),  # exactly at T0 + horizon: a true item
        (1, "p4", T0 + 10 * DAY + SECOND, 1),  # one second later: not
        (2, "p1", T0 - 20 * DAY, 1),  # exactly 20 days before T0: outside a 20-day activity window
        (2, "p2", T0 + DAY, 1),
        (2, "p5", T1 + 2 * DAY, 3),
        (3, "p3", BASE + 14 * DAY, 1),
        (3, "p4", T1 + DAY, 1),
        (3, "p5", T1 + 3 * DAY, 5),
        (3, "p2", T1 + 20 * DAY, 1),
        (3, "p1", T2 + 4 * DAY, 2),
        (1, "p5", T2 + 9 * DAY, 2),
        (4, "p2", T2 + 20 * DAY, 1),  # the last row: the windows end before it
    ]
    frame = pd.DataFrame(orders, columns=["customer_id", "product_id", "ordered_at", "quantity"])
    frame.insert(0, "order_id", range(len(frame)))
    wishes = pd.DataFrame({"wish_id": [1], "customer_id": [1], "product_id": ["p2"]})
    return tavik.from_pandas(
        {"customers": customers, "products": products, "orders": frame, "wishes": wishes},
        primary_keys={"customers": "customer_id", "products": "product_id", "orders": "order_id", "wishes": "wish_id"},
        foreign_keys=[
            ("orders", "customer_id", "customers"),
            ("orders", "product_id", "products"),
            ("wishes", "customer_id", "customers"),
            ("wishes", "product_id", "products"),
        ],
        time_columns={"customers": "created_at", "orders": "ordered_at"},
    )


def pairs(table):
    return sorted((int(c), p, t.strftime("%m-%d"), part) for c, t, p, part in table.itertuples(index=False))


@pytest.mark.parametrize(
    ("where", "expected"),
    [
        # T0: customer 1 (active 5 days before) gets p3 at T0 + 10 days to the second, not p2 (at T0) nor p4 (a
        # second late); customer 2's order exactly 20 days before T0 is outside the activity window, and 3 does
        # not exist yet. T1: 3 only (2's last order is 29 days old, 1's has no item in the window). T2: 3 only.
        (
            None,
            [
                (1, "p3", "01-01", "train"),
                (3, "p4", "01-31", "val"),
                (3, "p5", "01-31", "val"),
                (3, "p1", "03-01", "test"),
            ],
        ),
        ("quantity < 3", [(1, "p3", "01-01", "train"), (3, "p4", "01-31", "val"), (3, "p1", "03-01", "test")]),
    ],
)
def test_true_pairs_to_the_second(where, expected):
    db = tiny()
    table = tavik.recommend_table(db, **WINDOW, active_within="20D", where=where, split_times=(T1, T2))
    assert list(table.columns) == ["customer_id", "time", "product_id", "part"]
    assert pairs(table) == sorted(expected)
    # Without an activity window, customer 2 counts at T0 and T1, and 1 at T2.
    wide = pairs(tavik.recommend_table(db, **WINDOW, active_within=None, split_times=(T1, T2)))
    assert {(2, "p2", "01-01", "train"), (2, "p5", "01-31", "val"), (1, "p5", "03-01", "test")} <= set(wide)


def test_split_leaves_a_horizon_before_each_part():
    tables, _ = shop_db.make_shop(n_customers=200, seed=3)
    frames, keys = shop_db.to_frames(tables)
    db = tavik.from_pandas(frames, **keys)
    table = tavik.recommend_table(db, **dict(SHOP, every="10D"))
    horizon = pd.Timedelta(days=30)
    times = {part: table.loc[table["part"] == part, "time"] for part in ("train", "val", "test")}
    assert all(len(t) for t in times.values())
    assert times["train"].max() + horizon <= times["val"].min()
    assert times["val"].max() + horizon <= times["test"].min()
    # Every task time whose window crosses a cut has no sample, the others all have one.
    grid = pd.date_range(table["time"].min(), times["test"].max(), freq="10D")
    missing = sorted(set(grid) - set(table["time"]))
    assert missing and all(t + horizon > times["val"].min() or t + horizon > times["test"].min() for t in missing)


def test_metrics_by_hand():
    # Sample 1: hits at ranks 1 and 3 of 3 true items; sample 2: a list of one miss, shorter than k.
    result = ranking_metrics([["a", "b", "c", "d"], ["x"]], [["a", "c", "e"], ["y"]], k=3)
    ap = (1 / 1 + 2 / 3) / 3
    ndcg = (1 + 1 / np.log2(4)) / (1 + 1 / np.log2(3) + 1 / np.log2(4))
    assert result == pytest.approx(
        {"map@3": ap / 2, "precision@3": (2 / 3) / 2, "recall@3": (2 / 3) / 2, "ndcg@3": ndcg / 2}, abs=1e-12
    )
    # Fewer true items than k: AP and NDCG divide by what a perfect list could reach.
    assert ranking_metrics([["b", "a"]], [["a"]], k=10)["map@10"] == pytest.approx(0.5)
    assert ranking_metrics([["a", "b"]], [["a"]], k=10)["ndcg@10"] == pytest.approx(1.0)


@pytest.fixture(scope="module")
def shop_frames():
    tables, _ = shop_db.make_shop(n_customers=300, seed=3)
    return shop_db.to_frames(tables)


@pytest.fixture(scope="module")
def trained(shop_frames):
    frames, keys = shop_frames
    db = tavik.from_pandas(frames, **keys)
    return tavik.recommend(db, **SHOP, **FAST), db


def test_metrics_are_those_of_the_lists_at_the_test_times(trained):
    model, db = trained
    assert list(model.history.columns) == [
        "epoch",
        "train_loss",
        "val_map@10",
        "val_precision@10",
        "val_recall@10",
        "val_ndcg@10",
        "seconds",
    ]
    kept = model.history.set_index("epoch").loc[model.best_epoch]
    assert kept["val_map@10"] == model.history["val_map@10"].max() == model.metrics["val"]["map@10"]
    truth = tavik.recommend_table(db, **SHOP)
    truth = truth[truth["part"] == "test"]
    ranked, relevant = [], []
    for t, rows in truth.groupby("time"):
        lists = model.predict(at=t)
        for customer, true in rows.groupby("customer_id")["product_id"]:
            ranked.append(lists.loc[lists["customer_id"] == customer, "product_id"].tolist())
            relevant.append(true.tolist())
    assert ranking_metrics(ranked, relevant, k=10) == pytest.approx(model.metrics["test"], abs=1e-12)


def later_rewritten(frames, t, seed=1):
    """Every row later than t changed: the orders after t (the true items' rows among them) get other
    customers, products, amounts and later times; later customers and reviews other columns."""
    rng = np.random.default_rng(seed)
    out = {name: frame.copy() for name, frame in frames.items()}
    orders = out["orders"]
    late = orders["ordered_at"] > t
    n = int(late.sum())
    orders.loc[late, "customerId"] = rng.choice(orders["customerId"].to_numpy(), n)
    orders.loc[late, "product_id"] = rng.choice(out["products"]["product_id"].to_numpy(), n)
    orders.loc[late, "amount"] = rng.uniform(1, 500, n)
    orders.loc[late, "quantity"] = rng.integers(1, 9, n).astype(float)
    orders.loc[late, "ordered_at"] = orders.loc[late, "ordered_at"] + pd.to_timedelta(rng.integers(1, 90, n), unit="D")
    customers = out["customers"]
    born = customers["signup_at"] > t
    customers.loc[born, "segment"] = "business"
    customers.loc[born, "age"] = 99.0
    reviews = out["reviews"]
    reviews.loc[reviews["reviewed_at"] > t, "rating"] = 1.0
    return out


def test_lists_as_of_t_ignore_every_later_row(trained, shop_frames):
    model, db = trained
    frames, keys = shop_frames
    t = pd.Timestamp(model.record["split_times"][1], unit="s", tz="UTC") + 7 * DAY
    before = model.predict(at=t)
    rewritten = tavik.from_pandas(later_rewritten(frames, t), **keys)
    after = model.predict(at=t, db=rewritten)
    pd.testing.assert_frame_equal(before, after, check_exact=True)
    # The same change from ten days earlier reaches rows the lists read, and they change.
    assert ((frames["orders"]["ordered_at"] > t - 10 * DAY) & (frames["orders"]["ordered_at"] <= t)).sum() > 3
    earlier = tavik.from_pandas(later_rewritten(frames, t - 10 * DAY), **keys)
    assert not before.equals(model.predict(at=t, db=earlier))


def test_save_load_and_serving_are_bit_identical(trained, shop_frames, tmp_path):
    model, db = trained
    frames, keys = shop_frames
    t = pd.Timestamp("2023-11-15", tz="UTC")
    lists = model.predict(at=t)
    path = model.save(tmp_path / "rec.tavik")
    loaded = tavik.load(path, db)
    pd.testing.assert_frame_equal(loaded.predict(at=t), lists, check_exact=True)
    assert loaded.metrics == model.metrics and loaded.best_epoch == model.best_epoch
    pd.testing.assert_frame_equal(loaded.history, model.history)
    # A grown database: new orders after t and a new customer leave the lists as of t as they were.
    grown_frames = {name: frame.copy() for name, frame in frames.items()}
    orders = grown_frames["orders"]
    extra = orders.tail(50).copy()
    extra["order_id"] = orders["order_id"].max() + 1 + np.arange(50)
    extra["ordered_at"] = orders["ordered_at"].max() + DAY
    customer = grown_frames["customers"].tail(1).copy()
    customer["customer_id"] = 10_000.0
    grown_frames["orders"] = pd.concat([orders, extra], ignore_index=True)
    grown_frames["customers"] = pd.concat([grown_frames["customers"], customer], ignore_index=True)
    grown = tavik.from_pandas(grown_frames, **keys)
    on_grown = tavik.load(path, grown)
    pd.testing.assert_frame_equal(on_grown.predict(at=t), lists, check_exact=True)
    latest = on_grown.predict()
    assert latest.attrs["at"] >= extra["ordered_at"].max() and len(latest)
    # One entity's list, cached or not, is its rows of the batch.
    for key in lists["customer_id"].unique()[:5]:
        alone = model.recommend(key, at=t)
        assert alone.equals(model.recommend(key, at=t, cache=False))
        rows = lists[lists["customer_id"] == key].drop(columns="customer_id").reset_index(drop=True)
        pd.testing.assert_frame_equal(alone, rows, check_exact=True)
    assert list(model.predict(at=t, k=3).groupby("customer_id").size().unique()) == [3]
    # An entity that has not linked within active_within (or does not exist yet) gets no list, alone or in the batch.
    idle = sorted(set(frames["customers"]["customer_id"]) - set(lists["customer_id"]))[0]
    with pytest.raises(ValueError, match="is not eligible"):
        model.recommend(idle, at=t)
    with pytest.raises(ValueError, match="has no row with key 'nobody'"):
        model.recommend("nobody", at=t)


def test_training_is_deterministic(shop_frames):
    frames, keys = shop_frames
    db = tavik.from_pandas(frames, **keys)
    first, second = (tavik.recommend(db, **SHOP, epochs=2, verbose=False) for _ in range(2))
    assert len(first.members) == 3
    for mine, theirs in zip(first.members, second.members, strict=True):
        assert all(np.array_equal(mine[name], theirs[name]) for name in ("w1", "b1", "w2", "b2"))
    assert first.metrics == second.metrics


def test_an_entity_table_that_is_also_the_item_table():
    teams = pd.DataFrame({"team_id": [1, 2, 3]})
    days = [BASE + i * 5 * DAY for i in range(20)]
    matches = pd.DataFrame(
        {
            "match_id": range(20),
            "home": [1, 2, 3, 1] * 5,
            "away": [2, 3, 1, 3] * 5,
            "date": days,
        }
    )
    db = tavik.from_pandas(
        {"teams": teams, "matches": matches},
        primary_keys={"teams": "team_id", "matches": "match_id"},
        foreign_keys=[("matches", "home", "teams"), ("matches", "away", "teams")],
        time_columns={"matches": "date"},
    )
    task = dict(entity="teams", items="teams", through="matches", horizon="5D", every="10D", end=BASE + 85 * DAY)
    with pytest.raises(ValueError, match="several ways.*via="):
        tavik.recommend_table(db, **task)
    table = tavik.recommend_table(db, **task, via="home")
    assert list(table.columns) == ["team_id", "time", "item_team_id", "part"]
    home_away = set(zip(matches["home"], matches["away"], strict=True))
    assert {(int(a), int(b)) for a, b in zip(table["team_id"], table["item_team_id"], strict=True)} <= home_away


def test_command_line_trains_and_writes_lists(tmp_path):
    tables, _ = shop_db.make_shop(n_customers=200, seed=3)
    source = tmp_path / "shop.sqlite"
    shop_db.write_sqlite(tables, source)
    model, out = tmp_path / "rec.tavik", tmp_path / "recs.csv"

    def tavik_command(*args):
        return subprocess.run(
            [sys.executable, "-m", "tavik", *map(str, args)],
            capture_output=True,
            text=True,
            env=os.environ,
            check=False,
        )

    trained = tavik_command(
        "train",
        source,
        "--entity",
        "customers",
        "--items",
        "products",
        "--through",
        "orders",
        "--horizon",
        "30D",
        "--every",
        "30D",
        "--epochs",
        "2",
        "--out",
        model,
    )
    assert trained.returncode == 0, trained.stderr
    written = tavik_command("predict", source, "--model", model, "--at", "2023-10-01", "--k", "5", "--out", out)
    assert written.returncode == 0, written.stderr
    lists = pd.read_csv(out)
    assert list(lists.columns) == ["customer_id", "rank", "product_id", "score", "time"]
    assert lists.groupby("customer_id")["rank"].max().eq(5).all()
    db = tavik.from_sql(str(source))
    expected = tavik.load(model, db).predict(at="2023-10-01", k=5)
    assert np.array_equal(lists["product_id"].to_numpy(), expected["product_id"].to_numpy())
    refused = tavik_command(
        "train",
        source,
        "--entity",
        "customers",
        "--items",
        "products",
        "--through",
        "orders",
        "--horizon",
        "30D",
        "--every",
        "30D",
        "--dropout",
        "0.1",
        "--out",
        model,
    )
    assert refused.returncode == 2 and "--dropout is not an option of a recommendation" in refused.stderr
    info = tavik_command("info", model)
    assert info.returncode == 0 and "customers -> products through orders" in info.stdout


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (dict(entity="shoppers"), "entity: unknown table 'shoppers'"),
        (dict(items="goods"), "items: unknown table 'goods'"),
        (dict(through="baskets"), "through: unknown table 'baskets'"),
        (dict(items="wishes"), "items: the link table 'orders' does not reach the table 'wishes'"),
        (dict(through="wishes"), "through: table 'wishes' has no time column"),
        (dict(k=0), "k must be a whole number of at least 1"),
        (dict(k=-3), "k must be a whole number of at least 1"),
        (dict(k="10"), "k must be a whole number of at least 1"),
        (dict(split_times=(T2 + DAY, T2 + 2 * DAY)), "the validation part has no sample"),
        (dict(where="quantity > 4"), "the training part has no sample"),
    ],
)
def test_refusals_before_training(change, message, capsys):
    task = {**WINDOW, "active_within": None, "split_times": (T1, T2), **change}
    with pytest.raises(ValueError, match=message):
        tavik.recommend(tiny(), **task, epochs=1)
    assert "epoch" not in capsys.readouterr().out
