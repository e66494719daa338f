"""Forecasting tasks: label windows and eligibility to the second, the split's gaps, leakage, save/load, bad input."""

import numpy as np
import pandas as pd
import pytest
import shop_db

import tavik
from tavik.forecast import ENTITY_KEY

SMALL = dict(channels=8, gnn_layers=2, hidden=8, epochs=2, verbose=False)
BASE = pd.Timestamp("2024-01-01", tz="UTC")
DAY = pd.Timedelta(days=1)
SECOND = pd.Timedelta(seconds=1)
T0, T1, T2 = BASE, BASE + 30 * DAY, BASE + 60 * DAY
WINDOW = dict(entity="customers", horizon="10D", times=[T0, T1, T2], split_times=(T1, T2))


def tiny():
    """Customers created at chosen times and orders placed exactly on, just after, and one horizon after
    the task times T0, T1, T2 (horizon 10 days); reviews two links from customers; products and notes,
    which no label can come from (not linked to customers / no time column)."""
    customers = pd.DataFrame(
        {
            "customer_id": [1, 2, 3, 4, 5],
            "created_at": [BASE - 100 * DAY, BASE - 100 * DAY, BASE + 5 * DAY, BASE - 400 * DAY, T1],
            "segment": ["a", "b", "a", "b", "a"],
        }
    )
    orders = [
        (1, BASE - 50 * DAY, 10.0, "web"),
        (1, T0, 20.0, "web"),  # exactly at T0: a feature at T0, not its label
        (1, T0 + 10 * DAY, 30.0, "web"),  # exactly at T0 + horizon: counted
        (1, T0 + 10 * DAY + SECOND, 40.0, "web"),  # one second later: not counted
        (2, BASE - 20 * DAY, 5.0, "web"),  # exactly 20 days before T0: outside a 20-day activity window
        (2, T1 + 5 * DAY, 50.0, "web"),
        (2, T1 + 6 * DAY, 150.0, "app"),
        (2, T2 + 10 * DAY, 60.0, "web"),
        (3, BASE + 6 * DAY, 8.0, "app"),
        (3, T1 + 10 * DAY, 7.0, "web"),
        (4, BASE - 380 * DAY, 9.0, "web"),
        (5, T1, 11.0, "web"),  # created and ordering exactly at T1
    ]
    frame = pd.DataFrame(orders, columns=["customer_id", "ordered_at", "amount", "channel"])
    frame.insert(0, "order_id", range(len(frame)))
    frame["product_id"] = ["p1", "p2"] * (len(frame) // 2)
    reviews = pd.DataFrame(
        {
            "review_id": [1, 2, 3, 4, 5, 6],
            "order_id": [0, 4, 1, 1, 5, 7],
            "rating": [3.0, 3.0, 2.0, 4.0, 4.0, 5.0],
            "reviewed_at": [BASE - 45 * DAY, BASE - 15 * DAY, T0 + 5 * DAY, T0 + 12 * DAY, T1 + 8 * DAY, T2 + 10 * DAY],
        }
    )
    products = pd.DataFrame({"product_id": ["p1", "p2"], "made_at": [BASE - 900 * DAY, BASE - 800 * DAY]})
    notes = pd.DataFrame({"note_id": [1], "customer_id": [1], "written_at": [BASE]})
    return tavik.from_pandas(
        {"customers": customers, "orders": frame, "reviews": reviews, "products": products, "notes": notes},
        primary_keys={
            "customers": "customer_id",
            "orders": "order_id",
            "reviews": "review_id",
            "products": "product_id",
            "notes": "note_id",
        },
        foreign_keys=[
            ("orders", "customer_id", "customers"),
            ("orders", "product_id", "products"),
            ("reviews", "order_id", "orders"),
            ("notes", "customer_id", "customers"),
        ],
        time_columns={"products": "made_at"},  # timed, so that a label over it fails on its link
        static_tables=["notes"],
    )


def labels(db, **kwargs):
    """{(time, customer): label} of the task table."""
    table = tavik.forecast_table(db, **{**WINDOW, **kwargs})
    return {(row.time, row.customer_id): row.label for row in table.itertuples()}


@pytest.mark.parametrize(
    ("label", "where", "active_within", "expected"),
    [
        # c1 at T0: the order at T0 is before the window, the one at T0 + 10 days in it, one second later not.
        # c3 is created after T0; c4's last order is more than 365 days before T0; c5 exists from T1 on, as its
        # order exactly at T1 makes it active (T1 + 10 days for c3 is counted too).
        (
            "count(orders)",
            None,
            "365D",
            {(T0, 1): 1, (T0, 2): 0, (T1, 1): 0, (T1, 2): 2, (T1, 3): 1, (T1, 5): 0}
            | {(T2, 1): 0, (T2, 2): 1, (T2, 3): 0, (T2, 5): 0},
        ),
        # active_within=None: any earlier row; c4 counts at every time.
        (
            "exists(orders)",
            None,
            None,
            {(T0, 1): 1, (T0, 2): 0, (T0, 4): 0, (T1, 1): 0, (T1, 2): 1, (T1, 3): 1, (T1, 4): 0, (T1, 5): 0}
            | {(T2, 1): 0, (T2, 2): 1, (T2, 3): 0, (T2, 4): 0, (T2, 5): 0},
        ),
        # A 30-day activity window is (t - 30 days, t]: c1's order exactly at T0 makes it active at T0, c5's
        # order exactly at T1 leaves it out at T2 = T1 + 30 days; c2 has no order in (T0, T1].
        (
            "count(orders) == 0",
            None,
            "30D",
            {(T0, 1): 0, (T0, 2): 1, (T1, 1): 1, (T1, 3): 0, (T1, 5): 1, (T2, 2): 0, (T2, 3): 1},
        ),
    ],
)
def test_window_and_eligibility(label, where, active_within, expected):
    assert labels(tiny(), label=label, where=where, active_within=active_within) == expected


@pytest.mark.parametrize(
    ("label", "where", "c2_at_t1"),
    [
        ("sum(orders.amount)", None, 200.0),
        ("mean(orders.amount)", None, 100.0),
        ("min(orders.amount)", None, 50.0),
        ("max(orders.amount)", None, 150.0),
        ("count(orders)", "channel == 'app'", 1.0),
        ("sum(orders.amount)", "amount > 100 and orders.channel != 'web'", 150.0),
        ("count(orders) != 0", None, 1.0),
    ],
)
def test_aggregates_and_filters(label, where, c2_at_t1):
    found = labels(tiny(), label=label, where=where)
    assert found[(T1, 2)] == c2_at_t1
    if label.startswith(("mean", "min", "max")):
        assert np.isnan(found[(T1, 1)])  # no order in the window: no label, so no sample


def test_two_links_away():
    # reviews -> orders -> customers: c1's order at T0 has reviews at T0 + 5 days (in the window) and
    # T0 + 12 days (outside it).
    found = labels(tiny(), label="mean(reviews.rating)")
    assert found[(T0, 1)] == 2.0 and found[(T1, 2)] == 4.0 and found[(T2, 2)] == 5.0
    assert np.isnan(found[(T0, 2)])


def test_function_and_sql_labels_match_the_text_form(tmp_path):
    tables, _ = shop_db.make_shop(n_customers=120, seed=4)
    path = tmp_path / "shop.sqlite"
    shop_db.write_sqlite(tables, path)
    db = tavik.from_sql(path)
    common = dict(entity="customers", every="30D", horizon="30D")
    text = tavik.forecast_table(db, label="count(orders) == 0", **common)

    def no_order(rows, keys):
        return rows.groupby(ENTITY_KEY).size().reindex(keys, fill_value=0).eq(0)

    function = tavik.forecast_table(db, label=no_order, label_table="orders", **common)
    sql = tavik.forecast_table(
        db,
        label_sql="SELECT c.customer_id, (SELECT COUNT(*) FROM orders o WHERE o.customerId = c.customer_id "
        "AND o.ordered_at > :t AND o.ordered_at <= :horizon_end) = 0 FROM customers c",
        label_table="orders",
        **common,
    )
    # Orders fall on midnights, as do the task times: many sit exactly on a window's edge.
    ordered_at = next(c["values"] for c in tables["orders"]["columns"] if c["name"] == "ordered_at")
    times = pd.to_datetime(pd.Series(ordered_at), unit="s", utc=True)
    assert times.isin(text["time"] + pd.Timedelta("30D")).any() and times.isin(text["time"]).any()
    assert text["label"].notna().sum() > 100 and 0 < text["label"].mean() < 1
    pd.testing.assert_frame_equal(function, text)
    pd.testing.assert_frame_equal(sql, text)


def test_split_leaves_a_horizon_before_each_part():
    db = tiny()
    table = tavik.forecast_table(
        db,
        entity="customers",
        label="count(orders) > 0",
        every="1D",
        start=BASE - 30 * DAY,
        end=T2,
        horizon="10D",
        split_times=(T1, T2 - 5 * DAY),
    )
    labelled = table[table["label"].notna()]
    first = {part: labelled.loc[labelled["part"] == part, "time"] for part in ("train", "val", "test")}
    assert first["train"].max() <= T1 - 10 * DAY < first["val"].min()
    assert first["val"].max() <= T2 - 15 * DAY and first["test"].min() == T2 - 5 * DAY
    # The rows of the gaps stay in the table (as history), without a label.
    gap = table[(table["time"] > T1 - 10 * DAY) & (table["time"] < T1)]
    assert len(gap) and gap["label"].isna().all()


def shop_frames():
    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    return shop_db.to_frames(tables)


KEYS = ("order_id", "customerId", "storeId", "product_id", "review_id", "customer_id")


def rewritten_after(frames, t):
    """Every row later than t changed (values and categories), and new orders after t."""
    out = {name: frame.copy() for name, frame in frames.items()}
    times = {"orders": "ordered_at", "reviews": "reviewed_at", "customers": "signup_at"}
    for name, column in times.items():
        later = out[name][column] > t
        for other in out[name].columns:
            kind = out[name][other].dtype.kind
            if other == column or other in KEYS:
                continue
            if kind == "f":
                out[name].loc[later, other] = out[name].loc[later, other].fillna(1.0) * 3.5 + 7
            elif kind == "O":
                out[name].loc[later, other] = "rewritten"
        out[name].loc[later, column] = out[name].loc[later, column] + pd.Timedelta("3D")
    orders = out["orders"]
    extra = orders.iloc[:40].copy()
    extra["order_id"] = orders["order_id"].max() + 1 + np.arange(40)
    extra["ordered_at"] = t + pd.Timedelta("1s") + pd.to_timedelta(np.arange(40), unit="D")
    out["orders"] = pd.concat([orders, extra], ignore_index=True)
    return out


@pytest.mark.parametrize("every", ["30D", "10D"])  # with and without earlier labels as inputs
def test_predictions_as_of_t_ignore_every_later_row(every):
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)
    model = tavik.forecast(db, entity="customers", label="count(orders) == 0", every=every, horizon="30D", **SMALL)
    assert model.options["label_history"] is (every == "30D")
    t = pd.Timestamp("2023-09-01", tz="UTC")
    changed = tavik.from_pandas(rewritten_after(frames, t), **keys)
    before, after = model.predict(at=t), model.predict(at=t, db=changed)
    assert len(before) > 50 and before.attrs["at"] == t
    pd.testing.assert_series_equal(before, after, check_exact=True)
    later = t + pd.Timedelta("60D")
    assert not model.predict(at=later).equals(model.predict(at=later, db=changed))


def test_save_load_predict_and_explain(tmp_path):
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)
    model = tavik.forecast(db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D", **SMALL)
    t = "2024-01-01"
    path = model.save(tmp_path / "churn.bin")
    assert tavik.read_header(path)["forecast"]["label"] == "count(orders) == 0"
    loaded = tavik.load(path, db)
    pd.testing.assert_series_equal(loaded.predict(at=t), model.predict(at=t), check_exact=True)
    pd.testing.assert_series_equal(loaded.predict(), model.predict(), check_exact=True)
    key = model.predict(at=t).index[3]
    why = loaded.explain(key, at=t, n_samples=30)
    assert why.attrs["prediction"] == pytest.approx(model.predict(at=t)[key], abs=1e-6)
    assert set(why["feature"]) <= {"age", "country", "segment", "loyalty_points", "churned", "signup_at"}


def test_function_label_model_is_not_saved(tmp_path):
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)

    def some_order(rows, keys):
        return rows.groupby(ENTITY_KEY).size().reindex(keys, fill_value=0).gt(0)

    model = tavik.forecast(
        db, entity="customers", label=some_order, label_table="orders", every="30D", horizon="30D", **SMALL
    )
    assert len(model.predict(at="2023-10-01")) > 0
    with pytest.raises(ValueError, match="Python function cannot be saved"):
        model.save(tmp_path / "m.bin")
    assert not (tmp_path / "m.bin").exists()


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (dict(entity="nobody"), "entity: unknown table 'nobody'"),
        (dict(label="count(nothing) > 0"), "unknown table 'nothing'"),
        (dict(label="sum(orders.nope) > 1"), "table 'orders' has no column 'nope'"),
        (dict(label="median(orders.amount) > 1"), "unknown aggregate 'median'"),
        (dict(label="sum(orders.channel) > 1"), "it needs numbers"),
        (dict(label="count(orders) >"), "is not of the form"),
        (dict(label="count(products) > 0"), "table 'products' is not linked to the entity table 'customers'"),
        (dict(label="count(notes) > 0"), "table 'notes' has no time column"),
        (dict(where="channel > 'web'"), "compares only with == or !="),
        (dict(where="nope == 1"), "has no column 'nope'"),
        (dict(horizon="0D"), "horizon='0D' must be a positive duration"),
        (dict(horizon="-3D"), "must be a positive duration"),
        (dict(horizon="soon"), "horizon='soon' is not a duration"),
        (dict(horizon=30), "horizon must be a duration"),
        (dict(times=None, every="0D", start=T0, end=T2), "every='0D' must be a positive duration"),
        (dict(times=[T0, T1]), "at least 3 are needed"),
        (dict(times=None, every="40D", start=T0, end=T2), "at least 3 are needed"),
        (dict(times=[T0, T1, T2 + DAY]), "its label would be incomplete"),
        (dict(active_within="0s"), "active_within='0s' must be a positive duration"),
        (dict(label="count(orders) >= 0"), "the training part has no negative label"),
        (dict(label="count(orders) < 0"), "the training part has no positive label"),
        (dict(name="orders"), "already has a table 'orders'"),
        (dict(label=None), "give label="),
        (dict(split_times=(T2, T1)), "must not be later than the second"),
    ],
)
def test_bad_input_is_refused_before_training(change, message):
    arguments = {**WINDOW, "label": "count(orders) > 0", **change}
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tavik.forecast(tiny(), **arguments, epochs=1)


def test_label_history_with_overlapping_windows_is_refused():
    # An earlier row's label would count rows after a later row's time.
    times = [T0, T0 + 5 * DAY, T1]
    with pytest.raises(ValueError, match="label_history=True: the task times are"):
        tavik.forecast(tiny(), **{**WINDOW, "times": times}, label="count(orders) > 0", label_history=True)


def test_command_line(tmp_path, capsys):
    from tavik.cli import main

    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    source = tmp_path / "shop.sqlite"
    shop_db.write_sqlite(tables, source)
    model, out = tmp_path / "churn.bin", tmp_path / "predictions.csv"
    common = ["--entity", "customers", "--every", "30D", "--horizon", "30D", "--epochs", "2", "--channels", "8"]
    assert main(["train", str(source), "--label", "count(orders) == 0", *common, "--out", str(model)]) == 0
    assert main(["predict", str(source), "--model", str(model), "--at", "2024-01-01", "--out", str(out)]) == 0
    written = pd.read_csv(out)
    assert list(written.columns) == ["customer_id", "time", "prediction"]
    expected = tavik.load(model, tavik.from_sql(source)).predict(at="2024-01-01")
    assert len(written) == len(expected) > 0
    np.testing.assert_allclose(written["prediction"], expected.to_numpy(), rtol=1e-6)
    assert (written["time"] == "2024-01-01 00:00:00+00:00").all()
    capsys.readouterr()
    assert main(["info", str(model)]) == 0
    assert "forecast: customers: count(orders) == 0 over 2592000 s" in capsys.readouterr().out
    for argv, fragment in [
        (["train", str(source), "--label", "median(orders.amount) > 1", *common, "--out", str(model)], "median"),
        (["train", str(source), "--label", "count(orders) == 0", *common[:2], "--out", str(model)], "horizon"),
        (["train", str(source), "--entity", "customers", "--target", "customers.churned", "--out", "x"], "either"),
        (["predict", str(source), "--model", str(model), "--at", "someday", "--out", str(out)], "--at='someday'"),
    ]:
        assert main(argv) in (1, 2)
        error = capsys.readouterr().err
        assert error.count("\n") == 1 and error.startswith("tavik: error:") and fragment in error
