"""A small online shop as a Tavik tables dictionary, generated deterministically.

Five linked tables (customers, products, stores, orders, reviews) with numerical,
categorical, timestamp and text columns, some nulls, declared foreign keys and
keys that only their names and values reveal, and three tasks with a real signal:

- churn (binary): customers who order little, from cheap products, with poor
  reviews, or who signed up late, tend to churn;
- order amount (regression): price of the product times quantity, plus noise;
- review rating (multiclass, temporal split): driven by the product's hidden quality.
"""

import contextlib
import math
import pathlib
import random

DAY = 86_400
START = 1_672_531_200  # 2023-01-01 UTC

COUNTRIES = ["NO", "SE", "DK", "FI", "DE", "NL"]
SEGMENTS = ["consumer", "business", "student"]
CATEGORIES = ["books", "games", "garden", "kitchen", "toys", "audio"]
CHANNELS = ["web", "app", "store"]
REGIONS = ["north", "south", "east", "west"]
WORDS = ["fast", "slow", "great", "broken", "nice", "late", "cheap", "solid", "loud", "fine"]


def _sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x))


def make_shop(n_customers=1000, seed=7):
    """Returns (db_tables, tasks): the tables dictionary and a dict of task dictionaries.

    About 9.5 rows per customer in all (products, stores, orders, reviews included).
    """
    rng = random.Random(seed)
    n_products = max(10, n_customers // 5)
    n_stores = max(3, n_customers // 100)

    def pick(seq):
        return seq[int(rng.random() * len(seq))]

    def maybe_null(value, p):
        return None if rng.random() < p else value

    # Products: price and a hidden quality that drives ratings.
    product_ids = [f"P{i:05d}" for i in range(n_products)]
    quality = [rng.random() for _ in range(n_products)]
    price = [round(5.0 + 195.0 * rng.random() ** 2, 2) for _ in range(n_products)]
    category = [pick(CATEGORIES) for _ in range(n_products)]
    products = {
        "pkey_col": "product_id",
        "columns": [
            {"name": "product_id", "type": "categorical", "values": product_ids},
            {"name": "category", "type": "categorical", "values": category},
            {"name": "price", "type": "numerical", "values": price},
            {
                "name": "description",
                "type": "text",
                "values": [maybe_null(f"{pick(WORDS)} {category[i]} item", 0.1) for i in range(n_products)],
            },
        ],
    }

    stores = {
        "pkey_col": "store_id",
        "columns": [
            {"name": "store_id", "type": "numerical", "values": [float(s) for s in range(n_stores)]},
            {"name": "region", "type": "categorical", "values": [pick(REGIONS) for _ in range(n_stores)]},
            {
                "name": "floor_area",
                "type": "numerical",
                "values": [maybe_null(round(200 + 1800 * rng.random()), 0.2) for _ in range(n_stores)],
            },
        ],
    }

    # Customers: an activity level decides how much they order.
    activity = [rng.random() for _ in range(n_customers)]
    signup = [START + int(rng.random() * 365) * DAY for _ in range(n_customers)]
    segment = [pick(SEGMENTS) for _ in range(n_customers)]
    age = [maybe_null(float(18 + int(rng.random() * 60)), 0.1) for _ in range(n_customers)]

    orders_cols = {
        k: []
        for k in [
            "order_id",
            "customerId",
            "product_id",
            "storeId",
            "quantity",
            "amount",
            "ordered_at",
            "channel",
            "note",
        ]
    }
    reviews_cols = {k: [] for k in ["review_id", "order_id", "rating", "reviewed_at", "comment"]}
    spent = [0.0] * n_customers
    n_orders = [0] * n_customers
    rating_sum = [0.0] * n_customers
    n_ratings = [0] * n_customers
    for c in range(n_customers):
        for _ in range(int(1 + activity[c] * 11 * rng.random() + activity[c] * 4)):
            p = int(rng.random() * n_products)
            oid = len(orders_cols["order_id"])
            quantity = 1 + int(rng.random() * 4)
            t = signup[c] + int(rng.random() * 300) * DAY
            orders_cols["order_id"].append(float(oid))
            orders_cols["customerId"].append(float(c))
            orders_cols["product_id"].append(product_ids[p])
            orders_cols["storeId"].append(maybe_null(float(int(rng.random() * n_stores)), 0.3))
            orders_cols["quantity"].append(float(quantity))
            amount = price[p] * quantity * (0.9 + 0.2 * rng.random())
            orders_cols["amount"].append(round(amount, 2))
            orders_cols["ordered_at"].append(t)
            orders_cols["channel"].append(maybe_null(pick(CHANNELS), 0.05))
            orders_cols["note"].append(maybe_null(pick(WORDS), 0.7))
            spent[c] += amount
            n_orders[c] += 1
            if rng.random() < 0.5:
                score = 1.0 + 4.0 * quality[p] + (rng.random() - 0.5) * 1.5
                rating = float(min(5, max(1, round(score))))
                reviews_cols["review_id"].append(f"R{len(reviews_cols['review_id']):06d}")
                reviews_cols["order_id"].append(float(oid))
                reviews_cols["rating"].append(rating)
                reviews_cols["reviewed_at"].append(t + int(1 + rng.random() * 20) * DAY)
                reviews_cols["comment"].append(maybe_null(f"{pick(WORDS)} and {pick(WORDS)}", 0.4))
                rating_sum[c] += rating
                n_ratings[c] += 1

    churned = []
    for c in range(n_customers):
        mean_rating = rating_sum[c] / n_ratings[c] if n_ratings[c] else 3.0
        logit = (
            2.0
            - 0.55 * n_orders[c]
            + 0.9 * (3.0 - mean_rating)
            + 1.5 * (signup[c] - START) / (365 * DAY)
            - 0.002 * spent[c] / max(1, n_orders[c])
        )
        label = 1.0 if rng.random() < _sigmoid(logit) else 0.0
        churned.append(maybe_null(label, 0.03))

    loyalty = [maybe_null(float(int(1000 * activity[c] * (0.7 + 0.6 * rng.random()))), 0.1) for c in range(n_customers)]
    customers = {
        "pkey_col": "customer_id",
        "time_col": "signup_at",
        "columns": [
            {"name": "customer_id", "type": "numerical", "values": [float(c) for c in range(n_customers)]},
            {"name": "age", "type": "numerical", "values": age},
            {
                "name": "country",
                "type": "categorical",
                "values": [maybe_null(pick(COUNTRIES), 0.05) for _ in range(n_customers)],
            },
            {"name": "segment", "type": "categorical", "values": segment},
            {"name": "loyalty_points", "type": "numerical", "values": loyalty},
            {"name": "signup_at", "type": "timestamp", "values": signup},
            {
                "name": "bio",
                "type": "text",
                "values": [maybe_null(f"likes {pick(CATEGORIES)}", 0.5) for _ in range(n_customers)],
            },
            {"name": "churned", "type": "numerical", "values": churned},
        ],
    }
    orders = {
        "pkey_col": "order_id",
        "time_col": "ordered_at",
        # customerId and storeId are left for foreign-key detection to find.
        "foreign_keys": [("product_id", "products")],
        "columns": [
            {"name": "order_id", "type": "numerical", "values": orders_cols["order_id"]},
            {"name": "customerId", "type": "numerical", "values": orders_cols["customerId"]},
            # Text, not categorical: a reference is no feature, and a one-hot block of every
            # product per order would grow with the square of the database.
            {"name": "product_id", "type": "text", "values": orders_cols["product_id"]},
            {"name": "storeId", "type": "numerical", "values": orders_cols["storeId"]},
            {"name": "quantity", "type": "numerical", "values": orders_cols["quantity"]},
            {"name": "amount", "type": "numerical", "values": orders_cols["amount"]},
            {"name": "ordered_at", "type": "timestamp", "values": orders_cols["ordered_at"]},
            {"name": "channel", "type": "categorical", "values": orders_cols["channel"]},
            {"name": "note", "type": "text", "values": orders_cols["note"]},
        ],
    }
    reviews = {
        "pkey_col": "review_id",
        "foreign_keys": [("order_id", "orders")],
        "columns": [
            {"name": "review_id", "type": "categorical", "values": reviews_cols["review_id"]},
            {"name": "order_id", "type": "numerical", "values": reviews_cols["order_id"]},
            {"name": "rating", "type": "numerical", "values": reviews_cols["rating"]},
            {"name": "reviewed_at", "type": "timestamp", "values": reviews_cols["reviewed_at"]},
            {"name": "comment", "type": "text", "values": reviews_cols["comment"]},
        ],
    }
    db_tables = {"customers": customers, "products": products, "stores": stores, "orders": orders, "reviews": reviews}

    tasks = {
        "churn": {
            "target_table": "customers",
            "target_column": "churned",
            "task_type": "binary_classification",
            "label_transform": {"kind": "threshold", "threshold": 0.5},
            "split_strategy": "random",
        },
        "amount": {
            "target_table": "orders",
            "target_column": "amount",
            "task_type": "regression",
            "label_transform": {"kind": "normalize"},
            "split_strategy": "random",
        },
        "rating": {
            "target_table": "reviews",
            "target_column": "rating",
            "task_type": "multiclass_classification",
            "label_transform": {"kind": "buckets", "buckets": [2.5, 3.5]},
            "split_strategy": "temporal",
            "time_col": "reviewed_at",
        },
    }
    return db_tables, tasks


def count_rows(db_tables):
    return sum(len(t["columns"][0]["values"]) for t in db_tables.values())


if __name__ == "__main__":
    tables, _ = make_shop()
    for name, table in tables.items():
        print(f"{name:10s} {len(table['columns'][0]['values']):7d} rows")
    print(f"{'total':10s} {count_rows(tables):7d} rows")


def to_frames(db_tables):
    """The same database as pandas DataFrames plus the key arguments of tavik.from_pandas.

    Timestamps (seconds) become UTC datetimes; columns declared text stay text through types=.
    """
    import pandas as pd

    frames, primary_keys, foreign_keys, time_columns, types = {}, {}, [], {}, {}
    for name, table in db_tables.items():
        data = {}
        for column in table["columns"]:
            values = column["values"]
            if column["type"] == "timestamp":
                values = pd.to_datetime(pd.Series(values, dtype="Int64"), unit="s", utc=True)
            if column["type"] == "text":
                types.setdefault(name, {})[column["name"]] = "text"
            data[column["name"]] = values
        frames[name] = pd.DataFrame(data)
        if table.get("pkey_col"):
            primary_keys[name] = table["pkey_col"]
        if table.get("time_col"):
            time_columns[name] = table["time_col"]
        foreign_keys += [(name, column, target) for column, target in table.get("foreign_keys", [])]
    return frames, dict(primary_keys=primary_keys, foreign_keys=foreign_keys, time_columns=time_columns, types=types)


_SQL_TYPES = {"numerical": "REAL", "categorical": "TEXT", "text": "TEXT", "timestamp": "DATETIME"}


def write_sqlite(db_tables, path):
    """The same database as a SQLite file, with its primary keys, declared foreign keys and time
    columns in the schema (DATETIME columns hold ISO texts in UTC), for tavik.from_sql."""
    import datetime
    import sqlite3

    path = pathlib.Path(path)
    path.unlink(missing_ok=True)

    def cell(kind, value):
        if value is None or kind != "timestamp":
            return value
        return datetime.datetime.fromtimestamp(value, datetime.UTC).strftime("%Y-%m-%d %H:%M:%S")

    with contextlib.closing(sqlite3.connect(path)) as connection:
        for name, table in db_tables.items():
            columns = table["columns"]
            parts = [
                f'"{c["name"]}" {_SQL_TYPES[c["type"]]}'
                + (" PRIMARY KEY" if c["name"] == table.get("pkey_col") else "")
                for c in columns
            ]
            parts += [
                f'FOREIGN KEY ("{column}") REFERENCES "{ref}" ("{db_tables[ref]["pkey_col"]}")'
                for column, ref in table.get("foreign_keys", [])
            ]
            connection.execute(f'CREATE TABLE "{name}" ({", ".join(parts)})')
            rows = zip(*[[cell(c["type"], v) for v in c["values"]] for c in columns], strict=False)
            connection.executemany(f'INSERT INTO "{name}" VALUES ({", ".join("?" * len(columns))})', rows)
        connection.commit()
