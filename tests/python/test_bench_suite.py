"""The benchmark suite's own machinery: its window features against a row-by-row count, its visibility rules, and
the SQL its forecasts hand to label_sql (bench/bench_suite.py)."""

import contextlib
import importlib.util
import pathlib
import sqlite3
import sys

import numpy as np
import pandas as pd
import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_suite.py"
_spec = importlib.util.spec_from_file_location("bench_suite", BENCH)
assert _spec is not None and _spec.loader is not None
suite = importlib.util.module_from_spec(_spec)
sys.modules["bench_suite"] = suite  # its dataclasses look their module up
_spec.loader.exec_module(suite)

DAY = 86_400
T0 = pd.Timestamp("2024-01-01")


@pytest.fixture(scope="module")
def shop():
    """Customers (static), their orders (timed, some at equal times, some amounts null) and the orders' lines
    (at their order's time)."""
    rng = np.random.default_rng(3)
    n = 400
    days = np.sort(rng.integers(0, 400, n))
    days[10:14] = days[10]  # several orders at one time
    orders = pd.DataFrame(
        {
            "order_id": np.arange(n),
            "customer_id": rng.integers(1, 6, n).astype(float),
            "ordered_at": T0 + pd.to_timedelta(days, unit="D"),
            "amount": np.where(rng.random(n) < 0.1, np.nan, rng.uniform(1, 100, n).round(2)),
            "channel": rng.choice(["web", "app"], n),
        }
    )
    lines = pd.DataFrame({"line_id": np.arange(2 * n), "order_id": np.repeat(np.arange(n), 2)})
    lines["at"] = orders["ordered_at"].to_numpy()[lines["order_id"]]
    lines["qty"] = rng.integers(1, 9, len(lines)).astype(float)
    customers = pd.DataFrame({"customer_id": [1, 2, 3, 4, 5], "size": [1.0, 2.0, 3.0, 4.0, 5.0]})
    tables = {
        "customers": suite.TableMeta("customer_id", None, []),
        "orders": suite.TableMeta("order_id", "ordered_at", [("customer_id", "customers")]),
        "lines": suite.TableMeta("line_id", "at", [("order_id", "orders")]),
    }
    frames = {"customers": customers, "orders": orders, "lines": lines}
    return suite.Case("shop", frames, tables, [])


def stats(times, values, t, days, strict):
    """Count, sum, mean, min and max of the values of the rows visible at t within the window, one by one."""
    keep = [(tt < t if strict else tt <= t) and (days is None or tt > t - days * DAY) for tt in times.tolist()]
    chosen = values[np.array(keep, dtype=bool)] if len(values) else values
    present = chosen[~np.isnan(chosen)]
    if len(present) == 0:
        return len(chosen), 0.0, np.nan, np.nan, np.nan
    return len(chosen), present.sum(), present.mean(), present.min(), present.max()


def check_window(features, name, column, groups_times, groups_values, anchors, t, strict, kinds=4):
    for label, days in suite.WINDOWS:
        expected = np.array(
            [stats(groups_times(a), groups_values(a), tt, days, strict) for a, tt in zip(anchors, t, strict=True)]
        )
        np.testing.assert_allclose(features[f"{name}:count_{label}"], expected[:, 0], rtol=1e-6)
        for i, stat in enumerate(("sum", "mean", "min", "max")[:kinds], start=1):
            np.testing.assert_allclose(
                features[f"{name}.{column}:{stat}_{label}"], expected[:, i], rtol=1e-5, equal_nan=True
            )


def test_window_features_match_a_row_by_row_count(shop):
    """A forecast's entity sees its orders at or before t (an order at t included), and the lines of those
    orders through two links; every window and the last order's values agree with a direct count."""
    ctx = suite.Context(shop, shop.frames, "customers", None, set(), set())
    rng = np.random.default_rng(5)
    keys = rng.integers(1, 6, 60)
    orders = shop.frames["orders"]
    at = orders["ordered_at"].astype("datetime64[s]").astype(np.int64).to_numpy()
    # Half the times fall exactly on an order's time: the edge the visibility rule decides.
    t = np.where(rng.random(60) < 0.5, rng.choice(at, 60), at.min() + rng.integers(0, 420 * DAY, 60))
    rows = np.asarray(keys - 1)
    features = suite.window_features(ctx, rows, t).columns

    def own(key):
        return (orders["customer_id"] == key).to_numpy()

    check_window(
        features,
        "customer_id<orders",
        "amount",
        lambda k: at[own(k)],
        lambda k: orders["amount"].to_numpy()[own(k)],
        keys,
        t,
        strict=False,
    )
    # A small category counts as the count and share of each of its values.
    web = (orders["channel"] == "web").to_numpy(dtype=float)
    check_window(
        features,
        "customer_id<orders",
        "channel=web",
        lambda k: at[own(k)],
        lambda k: web[own(k)],
        keys,
        t,
        strict=False,
        kinds=2,
    )
    assert not any(name.startswith("customer_id<orders.channel=web:min") for name in features)
    lines = shop.frames["lines"]
    line_customer = orders["customer_id"].to_numpy()[lines["order_id"]]
    line_at = at[lines["order_id"]]
    check_window(
        features,
        "customer_id<orders<order_id<lines",
        "qty",
        lambda k: line_at[line_customer == k],
        lambda k: lines["qty"].to_numpy()[line_customer == k],
        keys,
        t,
        strict=False,
    )
    for i, (key, tt) in enumerate(zip(keys, t, strict=True)):
        visible = np.flatnonzero(own(key) & (at <= tt))
        last = visible[np.argmax(at[visible])] if len(visible) else None
        ages = features["customer_id<orders.ordered_at:last"][i]
        if last is None:
            assert np.isnan(features["customer_id<orders.amount:last"][i]) and np.isnan(ages)
        else:
            assert ages == pytest.approx((tt - at[visible].max()) / DAY)
    assert "size" in features  # the entity's own numbers


def test_entity_samples_see_their_own_table_strictly_earlier(shop):
    """An order sees its customer's earlier orders, not those at its own time (nor itself), and none of the lines
    of its own time (its own event's), as Tavik's defaults see them."""
    samples = suite.Samples(
        suite.key_text(shop.frames["orders"]["order_id"]),
        shop.frames["orders"]["ordered_at"].astype("datetime64[s]").astype(np.int64).to_numpy(),
        shop.frames["orders"]["amount"].to_numpy(),
        np.full(len(shop.frames["orders"]), "train", dtype=object),
    )
    task = {"table": "orders", "key": "order_id", "label_columns": ["amount"]}
    frames = suite.entity_frames(shop, task, samples)
    assert "amount" not in frames["orders"].columns
    np.testing.assert_array_equal(frames["orders"][suite.LABEL], shop.frames["orders"]["amount"])
    assert frames["lines"] is shop.frames["lines"] and frames["customers"] is shop.frames["customers"]

    own_event = suite.linking_tables(shop, "orders")
    assert own_event == {"lines"}
    ctx = suite.Context(shop, frames, "orders", "orders", own_event, {"ordered_at", suite.LABEL})
    rows = np.arange(len(samples.key))
    features = suite.window_features(ctx, rows, samples.t).columns
    customer = shop.frames["orders"]["customer_id"].to_numpy()
    label = frames["orders"][suite.LABEL].to_numpy()
    check_window(
        features,
        "customer_id>customers<customer_id<orders",
        suite.LABEL,
        lambda c: samples.t[customer == c],
        lambda c: label[customer == c],
        customer,
        samples.t,
        strict=True,
    )
    # The order's own lines are at its time: none is visible to it.

    assert not [c for c in features if c.startswith("order_id<lines")]  # every one would be empty
    assert "amount" not in " ".join(features) and suite.LABEL not in features
    assert isinstance(features["channel"].dtype, pd.CategoricalDtype)


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (pd.Series([3, 4]), ["3", "4"]),
        (pd.Series([3.0, np.nan, 2.5]), ["3", None, "2.5"]),
        (pd.Series(["3", None, "a"], dtype=object), ["3", None, "a"]),
        (pd.Series([3.0, "x"], dtype=object), ["3", "x"]),
    ],
)
def test_key_text_reads_one_key_alike_in_every_type(values, expected):
    assert suite.key_text(values).tolist() == expected


def test_label_sql_compares_bound_datetimes_as_the_tables_texts():
    """label_sql binds datetimes, which SQLite receives as texts with microseconds: a row at exactly t or at
    exactly the window's end must fall on the same side as with the task's own text parameters."""
    import sqlalchemy

    rows = "(1, '2024-01-01 00:00:00', 10), (1, '2024-01-02 00:00:00', 20)"
    sql = (
        "SELECT k AS key, SUM(v) AS label FROM e WHERE at >= :t AND at < :horizon_end "
        "AND at > datetime(:t, '-1 days') GROUP BY k"
    )
    assert suite.bound_sql(sql).count("datetime(:t)") == 2 and "datetime(:horizon_end)" in suite.bound_sql(sql)
    assert suite.bound_sql("SELECT :tx, :t2") == "SELECT :tx, :t2"
    engine = sqlalchemy.create_engine("sqlite://")
    with engine.begin() as connection:
        connection.execute(sqlalchemy.text("CREATE TABLE e (k INTEGER, at DATETIME, v INTEGER)"))
        connection.execute(sqlalchemy.text(f"INSERT INTO e VALUES {rows}"))

    def run(query):
        bound = sqlalchemy.text(query).bindparams(
            sqlalchemy.bindparam("t", pd.Timestamp("2024-01-01").to_pydatetime(), type_=sqlalchemy.DateTime()),
            sqlalchemy.bindparam(
                "horizon_end", pd.Timestamp("2024-01-02").to_pydatetime(), type_=sqlalchemy.DateTime()
            ),
        )
        with engine.connect() as connection:
            return connection.execute(bound).fetchall()

    with contextlib.closing(sqlite3.connect(":memory:")) as con:
        con.execute("CREATE TABLE e (k INTEGER, at DATETIME, v INTEGER)")
        con.execute(f"INSERT INTO e VALUES {rows}")
        texts = con.execute(sql, {"t": "2024-01-01 00:00:00", "horizon_end": "2024-01-02 00:00:00"}).fetchall()
    assert texts == [(1, 10)]  # the row at t, not the one at the window's end
    assert run(suite.bound_sql(sql)) == texts
    assert run(sql) != texts  # the reason for the wrapping
    engine.dispose()


@pytest.mark.parametrize(
    ("t", "part"),
    [
        ("2024-01-01", "train"),
        ("2024-01-22", "train"),  # its window ends at the validation time
        ("2024-01-23", None),  # its window crosses it
        ("2024-02-01", "val"),
        ("2024-02-19", "val"),
        ("2024-02-25", None),
        ("2024-03-01", "test"),
    ],
)
def test_forecast_parts_leave_out_windows_that_cross_a_cut(t, part):
    task = {"kind": "forecast", "horizon": "10D", "split": {"val_time": "2024-02-01", "test_time": "2024-03-01"}}
    assert suite.part_of(task, int(pd.Timestamp(t).timestamp())) == part
