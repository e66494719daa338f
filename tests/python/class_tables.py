"""Users with classes of every kind (strings, categories, booleans) beside numbers, and their orders: the
tables of test_package_classes.py and test_package_evaluate.py."""

import numpy as np
import pandas as pd

import tavik

SMALL = dict(channels=8, hidden=8, epochs=3, verbose=False)


def frames(n=240, seed=1):
    rng = np.random.default_rng(seed)
    spend = rng.gamma(2.0, 20.0, n)
    users = pd.DataFrame(
        {
            "id": np.arange(n) * 10,
            "age": rng.integers(18, 80, n).astype(float),
            "spend": spend,
            "churned": rng.integers(0, 2, n).astype(float),
            "plan": rng.choice(["free", "gold", "pro"], n),
            "tier": np.where(spend > 40, "high", "low"),
            "segment": pd.Categorical(rng.choice(["b", "a"], n)),
            "vip": spend > 50,
            "joined": pd.date_range("2021-01-01", periods=n, freq="D", tz="UTC"),
        }
    )
    orders = pd.DataFrame(
        {"oid": np.arange(3 * n), "userId": rng.integers(0, n, 3 * n) * 10, "amount": rng.gamma(2.0, 30.0, 3 * n)}
    )
    return {"users": users, "orders": orders}


def database(tables):
    return tavik.from_pandas(tables, primary_keys={"users": "id", "orders": "oid"}, time_columns={"users": "joined"})


def with_labels_only(tables, column, keys):
    """The tables with the labels of the users outside `keys` taken away."""
    users = tables["users"].copy()
    users[column] = users[column].astype(object)
    users.loc[~users["id"].isin(keys), column] = None
    return {**tables, "users": users}
