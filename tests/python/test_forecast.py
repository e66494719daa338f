"""Forecasting tasks: label windows and eligibility to the second, the split's gaps, leakage, save/load, bad input."""

import datetime
import re

import numpy as np
import pandas as pd
import pytest
import shop_db
from conftest import rewritten_after, shop_frames

import tavik
from tavik.tasks.forecast_rows import ENTITY_KEY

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
    # A window closed at its start: a time equal to t or to the window's end compares as the same time.
    closed_at_start = (
        "SELECT c.customer_id, (SELECT COUNT(*) FROM orders o WHERE o.customerId = c.customer_id "
        "AND o.ordered_at {} AND o.ordered_at {}) = 0 FROM customers c"
    )
    bound, wrapped = (
        tavik.forecast_table(db, label_sql=closed_at_start.format(*bounds), label_table="orders", **common)
        for bounds in ((">= :t", "< :horizon_end"), (">= datetime(:t)", "< datetime(:horizon_end)"))
    )
    pd.testing.assert_frame_equal(bound, wrapped)
    assert not bound["label"].equals(text["label"])  # the edges moved: the orders at midnights counted


def test_a_query_without_a_label_table_says_itself_who_has_a_label(tmp_path):
    tables, _ = shop_db.make_shop(n_customers=120, seed=4)
    path = tmp_path / "shop.sqlite"
    shop_db.write_sqlite(tables, path)
    db = tavik.from_sql(path)
    # Every customer signed up by t, whether or not it has ordered yet: will it order in the window?
    query = (
        "SELECT c.customer_id, (SELECT COUNT(*) FROM orders o WHERE o.customerId = c.customer_id "
        "AND o.ordered_at > :t AND o.ordered_at <= :horizon_end) > 0 FROM customers c WHERE c.signup_at <= :t"
    )
    common = dict(entity="customers", every="7D", horizon="7D")
    free = tavik.forecast_table(db, label_sql=query, **common)
    by_orders = tavik.forecast_table(db, label_sql=query, label_table="orders", active_within=None, **common)
    customers = pd.read_sql("SELECT customer_id, signup_at FROM customers", f"sqlite:///{path}")
    signup = pd.to_datetime(customers.set_index("customer_id")["signup_at"], utc=True)
    labelled = free[free["label"].notna()]
    key = labelled.columns[0]
    # The samples are the query's: every customer signed up by t, an order before it or not.
    for t, group in labelled.groupby("time"):
        assert set(group[key]) == set(signup.index[signup <= t])
    merged = labelled.merge(by_orders, on=[key, "time"], how="left", suffixes=("", "_by_orders"))
    assert merged["label_by_orders"].isna().any()  # customers without an order by t, whom orders= leaves out
    both = merged.dropna(subset=["label_by_orders"])
    assert (both["label"] == both["label_by_orders"]).all()
    # Its windows are complete up to the database's latest row (a review), later than the last order.
    latest = pd.Timestamp(
        pd.read_sql("SELECT MAX(reviewed_at) AS x FROM reviews", f"sqlite:///{path}")["x"][0], tz="UTC"
    )
    last_order = pd.Timestamp(
        pd.read_sql("SELECT MAX(ordered_at) AS x FROM orders", f"sqlite:///{path}")["x"][0], tz="UTC"
    )
    assert latest > last_order + pd.Timedelta("7D")
    assert free["time"].max() > last_order - pd.Timedelta("7D") >= by_orders["time"].max()
    with pytest.raises(ValueError, match="active_within= counts the rows of label_table= up to each time"):
        tavik.forecast_table(db, label_sql=query, active_within="90D", **common)
    with pytest.raises(ValueError, match="where= filters the rows of a label text"):
        tavik.forecast_table(db, label_sql=query, where="amount > 1", **common)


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


# With earlier labels as inputs, without them, and with them while windows overlap: each read from its window's end.
@pytest.mark.parametrize("every, options", [("30D", {}), ("10D", {}), ("10D", {"label_history": True})])
def test_predictions_as_of_t_ignore_every_later_row(every, options):
    frames, keys = shop_frames()
    db = tavik.from_pandas(frames, **keys)
    model = tavik.forecast(
        db, entity="customers", label="count(orders) == 0", every=every, horizon="30D", **SMALL, **options
    )
    history = every == "30D" or bool(options)
    assert model.options["label_history"] is history
    assert model.options.get("label_delay") == (30 * 86400 if history else None)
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


@pytest.mark.parametrize("delay", [DAY, "1D"])
def test_a_label_delay_shorter_than_the_horizon_is_refused(delay):
    # An earlier row's label would count rows after a later row's time.
    with pytest.raises(ValueError, match="label_delay=86400: a forecast's label is known one horizon"):
        tavik.forecast(tiny(), **WINDOW, label="count(orders) > 0", label_history=True, label_delay=delay)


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
    assert (
        "forecast: customers: count(orders) == 0 over 30 days after each time, every 30 days, for the entities "
        "active within 365 days\n" in capsys.readouterr().out
    )
    for argv, fragment in [
        (["train", str(source), "--label", "median(orders.amount) > 1", *common, "--out", str(model)], "median"),
        (["train", str(source), "--label", "count(orders) == 0", *common[:2], "--out", str(model)], "horizon"),
        (["train", str(source), "--entity", "customers", "--target", "customers.churned", "--out", "x"], "either"),
        (["predict", str(source), "--model", str(model), "--at", "someday", "--out", str(out)], "--at='someday'"),
    ]:
        assert main(argv) in (1, 2)
        error = capsys.readouterr().err
        assert error.count("\n") == 1 and error.startswith("tavik: error:") and fragment in error


# ----- times far from 1970 --------------------------------------------------------------------
def far_db(year):
    """Six customers and 120 orders over the year `year`, every time a datetime64[s]."""
    base = np.datetime64(f"{year}-01-01", "s")
    day = np.timedelta64(1, "D")
    rng = np.random.default_rng(year)
    orders = pd.DataFrame(
        {
            "order_id": range(120),
            "customer_id": rng.integers(1, 7, 120),
            "ordered_at": base + rng.integers(0, 360, 120) * day,
            "amount": rng.random(120).round(2),
        }
    )
    customers = pd.DataFrame(
        {"customer_id": range(1, 7), "created_at": np.full(6, base - 10 * day), "segment": list("ababab")}
    )
    db = tavik.from_pandas(
        {"customers": customers, "orders": orders},
        primary_keys={"customers": "customer_id", "orders": "order_id"},
        foreign_keys=[("orders", "customer_id", "customers")],
    )
    return db, orders


def utc(text):
    return pd.Timestamp(np.datetime64(text, "s")).tz_localize("UTC")


@pytest.mark.parametrize("year", [1500, 2300])
def test_forecast_and_its_split_far_from_1970(year, tmp_path):
    db, orders = far_db(year)
    cuts = (f"{year}-07-01", f"{year}-09-01")
    common = dict(entity="customers", label="count(orders) > 1", horizon="30D", split_times=cuts)
    period = dict(every="15D", start=f"{year}-01-15", end=f"{year}-11-15")
    table = tavik.forecast_table(db, **common, **period)
    assert str(table["time"].dtype) == "datetime64[s, UTC]"
    assert table["time"].min() == utc(f"{year}-01-15") and table["time"].max() <= utc(f"{year}-11-15")
    # Every row by hand: eligible with an order in (t - 365 days, t], labelled from (t, t + 30 days].
    at = orders["ordered_at"].to_numpy()
    day = np.timedelta64(1, "D")
    times = np.unique(table["time"].dt.tz_localize(None).to_numpy())
    expected = {}
    for t in times:
        for c in range(1, 7):
            mine = at[orders["customer_id"].to_numpy() == c]
            if ((mine > t - 365 * day) & (mine <= t)).any():
                expected[(t, c)] = float(((mine > t) & (mine <= t + 30 * day)).sum() > 1)
    got = {(row.time.tz_localize(None).to_datetime64(), row.customer_id): row for row in table.itertuples()}
    assert set(got) == set(expected)
    labelled = {key: row.label for key, row in got.items() if not np.isnan(row.label)}
    assert len(labelled) > 30 and all(expected[key] == label for key, label in labelled.items())
    parts = {key: row.part for key, row in got.items()}
    assert {parts[key] for key in got if key[0] < np.datetime64(cuts[0])} == {"train"}
    assert {parts[key] for key in got if key[0] >= np.datetime64(cuts[1])} == {"test"}
    # times= in every form a user writes, far from 1970 too.
    given = [f"{year}-02-14", datetime.date(year, 3, 1), np.datetime64(f"{year}-03-16", "D"), utc(f"{year}-07-14")]
    at_times = tavik.forecast_table(db, **common, times=[*given, f"{year}-09-12", f"{year}-10-27"])
    dates = ("02-14", "03-01", "03-16", "07-14", "09-12", "10-27")
    assert sorted(set(at_times["time"])) == [utc(f"{year}-{date}") for date in dates]

    model = tavik.forecast(db, **common, **period, **SMALL)
    scores = model.predict(at=f"{year}-12-01")
    assert len(scores) == 6 and scores.attrs["at"] == utc(f"{year}-12-01")
    assert model.predict().attrs["at"] == pd.Timestamp(orders["ordered_at"].max()).tz_localize("UTC")
    later = model.predict(at=f"{year + 700}-01-01")  # nobody has ordered within a year of it
    assert len(later) == 0 and later.attrs["at"] == utc(f"{year + 700}-01-01")
    loaded = tavik.load(model.save(tmp_path / "far.bin"), db)
    pd.testing.assert_series_equal(loaded.predict(at=f"{year}-12-01"), scores, check_exact=True)


# ----- labels over empty windows ----------------------------------------------------------------
@pytest.mark.parametrize(
    ("label", "empty"),
    [
        ("count(orders)", 0.0),
        ("count(orders.amount) > 0", 0.0),
        ("exists(orders)", 0.0),
        ("sum(orders.amount)", 0.0),  # numpy sums no row as an integer 0
        ("sum(orders.amount) >= 0", 1.0),
        ("mean(orders.amount)", np.nan),
        ("min(orders.amount) < 3", np.nan),
        ("max(orders.amount)", np.nan),
    ],
)
def test_a_window_without_rows(label, empty):
    from tavik.tasks.forecast_label import aggregate_window, parse_label

    got = aggregate_window(parse_label(label), np.zeros(0, dtype=np.int64), np.zeros(0), 3)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.full(3, empty))


@pytest.mark.parametrize(
    ("label", "where", "message"),
    [
        # No order passes the filter: every window is empty.
        ("sum(orders.amount)", "amount > 1000", "every label is 0 (the label sum(orders.amount) does not vary"),
        ("count(orders)", "amount > 1000", "every label is 0 "),
        ("sum(orders.amount) > 0", "amount > 1000", "the training part has no positive label"),
        ("mean(orders.amount)", "amount > 1000", "every label is null (mean, min and max have none"),
        ("max(orders.amount)", "channel == 'phone'", "every label is null"),
    ],
)
def test_labels_of_windows_that_where_leaves_empty_are_refused(label, where, message):
    arguments = {**WINDOW, "label": label, "where": where}
    pattern = f"{re.escape(message)}.*; where={re.escape(repr(where))} keeps no row of 'orders'$"
    with pytest.raises(ValueError, match=pattern):
        tavik.forecast_table(tiny(), **arguments)
    with pytest.raises(ValueError, match=pattern):
        tavik.forecast(tiny(), **arguments, **SMALL)


def test_a_sum_whose_kept_rows_fall_outside_every_window_is_refused():
    # c4's order of 9.0 passes the filter, but it is a year before the first window.
    with pytest.raises(ValueError, match=r"every label is 0 .*; change the label, where=, the horizon or the period"):
        tavik.forecast_table(tiny(), **WINDOW, label="sum(orders.amount)", where="amount == 9")


# ----- a label table that reaches the entity in several ways --------------------------------------
def reviews_db():
    """Reviews reach customers by their reviewer, and through their order by its buyer or its seller.
    Three early reviews make every customer active along each way."""
    customers = pd.DataFrame({"customer_id": [1, 2, 3], "segment": ["a", "b", "a"]})
    orders = pd.DataFrame({"order_id": [1, 2, 3], "buyer_id": [1, 2, 3], "seller_id": [2, 3, 1]})
    reviews = pd.DataFrame(
        [
            (1, 1, 3, BASE - 5 * DAY, 2.0),
            (2, 2, 1, BASE - 5 * DAY, 2.0),
            (3, 3, 2, BASE - 5 * DAY, 2.0),
            (4, 1, 2, T0 + DAY, 5.0),
            (5, 2, 1, T0 + 2 * DAY, 1.0),
            (6, 3, 1, T1 + DAY, 3.0),
            (7, 1, 3, T2 + 10 * DAY, 4.0),
        ],
        columns=["review_id", "order_id", "reviewer_id", "reviewed_at", "stars"],
    )
    return tavik.from_pandas(
        {"customers": customers, "orders": orders, "reviews": reviews},
        primary_keys={"customers": "customer_id", "orders": "order_id", "reviews": "review_id"},
        foreign_keys=[
            ("orders", "buyer_id", "customers"),
            ("orders", "seller_id", "customers"),
            ("reviews", "order_id", "orders"),
            ("reviews", "reviewer_id", "customers"),
        ],
        static_tables=["orders"],
    )


VIA = dict(WINDOW, label="sum(reviews.stars)", active_within=None)


@pytest.mark.parametrize(
    ("via", "expected"),
    [
        # (c1, c2, c3) at T0, T1 and T2.
        ("reviewer_id", [(1, 5, 0), (3, 0, 0), (0, 0, 4)]),
        (["order_id", "buyer_id"], [(5, 1, 0), (0, 0, 3), (4, 0, 0)]),
        (["order_id", "orders.seller_id"], [(0, 5, 1), (3, 0, 0), (0, 4, 0)]),
        (["reviews.order_id", "seller_id"], [(0, 5, 1), (3, 0, 0), (0, 4, 0)]),
    ],
)
def test_via_names_the_way_to_the_entity(via, expected):
    table = tavik.forecast_table(reviews_db(), **VIA, via=via)
    got = {(row.time, row.customer_id): row.label for row in table.itertuples()}
    assert got == {
        (t, c + 1): float(value) for t, row in zip((T0, T1, T2), expected, strict=True) for c, value in enumerate(row)
    }


WAYS = (
    "via='reviewer_id' (reviews.reviewer_id -> customers); "
    "via=['order_id', 'buyer_id'] (reviews.order_id -> orders then orders.buyer_id -> customers); "
    "via=['order_id', 'seller_id'] (reviews.order_id -> orders then orders.seller_id -> customers)"
)


@pytest.mark.parametrize(
    ("via", "message"),
    [
        (None, f"label: table 'reviews' reaches 'customers' in several ways: {WAYS}; name one with via=..."),
        (
            "order_id",
            "via='order_id': table 'reviews' reaches 'customers' in several ways through it: via=['order_id', ",
        ),
        (
            "stars",
            "via='stars': no way from table 'reviews' to 'customers' starts with 'stars'; "
            f"the ways to 'customers': {WAYS}",
        ),
        ("nope", f"via='nope': table 'reviews' has no column 'nope'; the ways to 'customers': {WAYS}"),
        (
            ["order_id", "reviewer_id"],
            "no way from table 'reviews' to 'customers' starts with ['order_id', 'reviewer_id']",
        ),
        (["order_id", "buyer_id", "x"], "via must name the label table's column that links it to the entity"),
        (3, "via must name"),
        ([], "via must name"),
    ],
)
def test_an_ambiguous_or_wrong_way_is_refused(via, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        tavik.forecast_table(reviews_db(), **VIA, via=via)


def test_via_is_saved_with_the_model(tmp_path):
    from tavik.tasks.forecast_rows import Forecast

    db = reviews_db()
    model = tavik.forecast(db, **VIA, via=["order_id", "seller_id"], **SMALL)
    path = model.save(tmp_path / "sellers.bin")
    assert tavik.read_header(path)["forecast"]["via"] == ["order_id", "seller_id"]
    loaded = tavik.load(path, db)
    assert loaded.task.definition.via == ("order_id", "seller_id")
    pd.testing.assert_series_equal(loaded.predict(at=T2), model.predict(at=T2), check_exact=True)
    # A definition saved before via= existed reads as one without it.
    saved = {key: value for key, value in model.task.definition.to_dict().items() if key != "via"}
    assert Forecast.from_dict(saved, "old.bin").via is None
    with pytest.raises(ValueError, match="old.bin has an unreadable forecast definition"):
        Forecast.from_dict({**saved, "via": "seller_id"}, "old.bin")


def test_command_line_via(tmp_path, capsys):
    from tavik.cli import main

    folder = tmp_path / "db"
    folder.mkdir()
    db_frames = {
        "customers": pd.DataFrame({"customer_id": [1, 2, 3], "segment": ["a", "b", "a"]}),
        "orders": pd.DataFrame({"order_id": [1, 2, 3], "buyer_id": [1, 2, 3], "seller_id": [2, 3, 1]}),
    }
    for name, frame in db_frames.items():
        frame.to_csv(folder / f"{name}.csv", index=False)
    rows = [(k, 1 + k % 3, BASE + k * DAY, float(k % 5)) for k in range(120)]
    pd.DataFrame(rows, columns=["review_id", "order_id", "reviewed_at", "stars"]).to_csv(
        folder / "reviews.csv", index=False
    )
    args = ["train", str(folder), "--entity", "customers", "--label", "sum(reviews.stars)", "--horizon", "10D"]
    args += ["--every", "10D", "--epochs", "1", "--channels", "4", "--hidden", "4", "--out", str(tmp_path / "m.bin")]
    args += ["--primary-key", "customers=customer_id", "--primary-key", "orders=order_id"]
    args += ["--primary-key", "reviews=review_id", "--static-table", "orders"]
    args += ["--foreign-key", "orders.buyer_id=customers", "--foreign-key", "orders.seller_id=customers"]
    args += ["--foreign-key", "reviews.order_id=orders", "--time-column", "reviews=reviewed_at"]
    assert main(args) == 1
    assert "name one with via=" in capsys.readouterr().err
    assert main([*args, "--via", "order_id,seller_id"]) == 0
    assert tavik.read_header(tmp_path / "m.bin")["forecast"]["via"] == ["order_id", "seller_id"]
