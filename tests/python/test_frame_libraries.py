"""Data beyond pandas: Polars DataFrames and Arrow Tables where a pandas frame is taken, and DuckDB files through
from_sql (SQLAlchemy's DuckDB dialect, keys read from DuckDB's own catalog), each with the real library."""

import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tavik

TAVIK = pathlib.Path(sys.executable).parent / "tavik"


def shop_frames():
    """Users and their orders with every kind of column: keys, numbers with nulls, strings with nulls, categories,
    booleans, UTC datetimes."""
    rng = np.random.default_rng(5)
    n, m = 40, 120
    users = pd.DataFrame(
        {
            "id": np.arange(n),
            "age": rng.integers(18, 80, n).astype(float),
            "plan": pd.Categorical(rng.choice(["free", "pro", "team"], n)),
            "nick": [None if i % 7 == 0 else f"u{i % 5}" for i in range(n)],
            "vip": rng.integers(0, 2, n).astype(bool),
            "churned": rng.integers(0, 2, n),
        }
    )
    users.loc[3, "age"] = np.nan
    orders = pd.DataFrame(
        {
            "oid": np.arange(m),
            "userId": rng.integers(0, n, m),
            "amount": rng.gamma(2, 30, m),
            "placed": pd.Timestamp("2024-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 300, m), unit="D"),
        }
    )
    return {"users": users, "orders": orders}


KEYS = dict(primary_keys={"users": "id", "orders": "oid"})


def converted(library, frame):
    if library == "polars":
        polars = pytest.importorskip("polars")
        return polars.from_pandas(frame)
    pyarrow = pytest.importorskip("pyarrow")
    return pyarrow.Table.from_pandas(frame, preserve_index=False)


@pytest.mark.parametrize("library", ["polars", "arrow"])
def test_a_frame_of_another_library_gives_the_database_pandas_gives(library):
    frames = shop_frames()
    expected = tavik.from_pandas(frames, **KEYS)
    db = tavik.from_pandas({name: converted(library, frame) for name, frame in frames.items()}, **KEYS)
    assert db.fingerprint() == expected.fingerprint()
    assert db.describe() == expected.describe()
    # Mixed with pandas, and trained on: predictions indexed by the users' keys.
    mixed = tavik.from_pandas({"users": frames["users"], "orders": converted(library, frames["orders"])}, **KEYS)
    assert mixed.fingerprint() == expected.fingerprint()
    model = tavik.train(mixed, target="users.churned", epochs=1, channels=8, hidden=8, verbose=False)
    assert list(model.predict().index) == list(range(40))


def test_arrow_dates_and_polars_dates_are_timestamps():
    polars = pytest.importorskip("polars")
    pyarrow = pytest.importorskip("pyarrow")
    days = [pd.Timestamp("2024-03-01").date(), None, pd.Timestamp("2024-03-05").date()]
    seconds = [1709251200, None, 1709596800]
    for frame in (
        polars.DataFrame({"k": [1.0, 2.0, 3.0], "day": days}),
        pyarrow.table({"k": [1.0, 2.0, 3.0], "day": days}),
    ):
        column = tavik.from_pandas({"t": frame}).tables["t"].columns["day"]
        assert column.type == "timestamp"
        assert column.values.tolist() == seconds


def test_a_lazy_frame_or_another_object_is_refused_by_name():
    polars = pytest.importorskip("polars")
    with pytest.raises(ValueError, match=r"table 'users': a Polars LazyFrame is a query, not its rows; give"):
        tavik.from_pandas({"users": polars.DataFrame({"x": [1.0]}).lazy()})
    with pytest.raises(
        ValueError, match=r"table 'users': expected a pandas or Polars DataFrame or an Arrow Table, got"
    ):
        tavik.from_pandas({"users": [[1.0]]})


# ----- DuckDB -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def duckdb_file(tmp_path_factory):
    duckdb = pytest.importorskip("duckdb")
    pytest.importorskip("duckdb_engine")
    frames = shop_frames()
    path = tmp_path_factory.mktemp("duck") / "shop.duckdb"
    connection = duckdb.connect(str(path))
    try:
        connection.execute(
            "CREATE TABLE users(id INTEGER PRIMARY KEY, age DOUBLE, plan VARCHAR, nick VARCHAR, vip BOOLEAN, "
            "churned INTEGER, joined DATE, credit DECIMAL(10, 2))"
        )
        connection.execute(
            'CREATE TABLE "order lines"(oid INTEGER PRIMARY KEY, buyer INTEGER REFERENCES users(id), '
            "amount DOUBLE, placed TIMESTAMPTZ)"
        )
        users = frames["users"].assign(
            plan=frames["users"]["plan"].astype(str),
            joined=pd.Timestamp("2023-01-01") + pd.to_timedelta(np.arange(40), unit="D"),
            credit=np.round(np.arange(40) * 1.25, 2),
        )
        orders = frames["orders"].rename(columns={"userId": "buyer"})
        connection.register("users_frame", users)
        connection.register("orders_frame", orders)
        connection.execute("INSERT INTO users SELECT * FROM users_frame")
        connection.execute('INSERT INTO "order lines" SELECT * FROM orders_frame')
    finally:
        connection.close()
    return path


def test_a_duckdb_file_reads_its_keys_links_and_types(duckdb_file):
    for source in (f"duckdb:///{duckdb_file}", duckdb_file):  # a URL, or the file's path as for SQLite
        db = tavik.from_sql(source)
        assert db.source == f"duckdb:///{duckdb_file}"
        assert {name: t.primary_key for name, t in db.tables.items()} == {"order lines": "oid", "users": "id"}
        assert [(link.label(), link.origin) for link in db.links()] == [("order lines.buyer -> users", "schema")]
        users, orders = db.tables["users"], db.tables["order lines"]
        assert {c: users.columns[c].type for c in ("age", "credit", "joined", "plan", "vip")} == {
            "age": "numerical",
            "credit": "numerical",
            "joined": "timestamp",
            "plan": "categorical",
            "vip": "numerical",
        }
        assert orders.time_column == "placed"
        expected = (shop_frames()["orders"]["placed"] - pd.Timestamp(0, tz="UTC")) // pd.Timedelta("1s")
        assert orders.columns["placed"].values.tolist() == expected.tolist()
        assert users.columns["joined"].values[:2].tolist() == [1672531200, 1672617600]
        assert users.columns["credit"].values[:3].tolist() == [0.0, 1.25, 2.5]
        assert np.ma.getmaskarray(users.columns["age"].values)[3]
    # The file is read, never written: it opens read-write again at once.
    duckdb = pytest.importorskip("duckdb")
    duckdb.connect(str(duckdb_file)).close()


def test_a_missing_duckdb_file_is_refused_and_not_made(tmp_path):
    pytest.importorskip("duckdb_engine")
    missing = tmp_path / "missing.duckdb"
    with pytest.raises(ValueError, match=r"from_sql: no DuckDB file at '.*missing.duckdb'"):
        tavik.from_sql(f"duckdb:///{missing}")
    assert not missing.exists()


def test_the_command_line_trains_and_predicts_on_a_duckdb_file(duckdb_file, tmp_path):
    model, scores = tmp_path / "m.bin", tmp_path / "p.csv"

    def run(*args):
        out = subprocess.run([TAVIK, *map(str, args)], capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        return out

    assert "order lines.buyer -> users (schema)" in run("inspect", duckdb_file).stdout
    run("train", duckdb_file, "--target", "users.churned", "--epochs", 1, "--channels", 8, "--out", model, "-q")
    run("predict", duckdb_file, "--model", model, "--out", scores)
    assert len(pd.read_csv(scores)) == 40
