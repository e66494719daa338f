"""The tavik package on real SQL databases (SQLite and a throwaway PostgreSQL server) and its command line."""

import glob
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

import tavik

SMALL = dict(channels=8, gnn_layers=2, hidden=8, epochs=2)
TAVIK = pathlib.Path(sys.executable).parent / "tavik"


def make_schema(engine):
    """customers, stores (composite key), orders (single and composite links, a time column)."""
    md = sa.MetaData()
    customers = sa.Table(
        "customers",
        md,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("segment", sa.String(20)),
        sa.Column("joined", sa.Date),
        sa.Column("churned", sa.Integer),
    )
    stores = sa.Table(
        "stores",
        md,
        sa.Column("region", sa.String(10), primary_key=True),
        sa.Column("store_no", sa.Integer, primary_key=True),
        sa.Column("area", sa.Float),
    )
    orders = sa.Table(
        "order items",
        md,  # a name that needs quoting
        sa.Column("order_id", sa.Integer, primary_key=True),
        sa.Column("customer_id", sa.Integer, sa.ForeignKey("customers.id")),
        sa.Column("region", sa.String(10)),
        sa.Column("store_no", sa.Integer),
        sa.Column("ordered_at", sa.DateTime),
        sa.Column("unit price", sa.Numeric(8, 2)),
        sa.ForeignKeyConstraint(["region", "store_no"], ["stores.region", "stores.store_no"]),
    )
    md.create_all(engine)
    rng = np.random.default_rng(5)
    with engine.begin() as connection:
        connection.execute(
            customers.insert(),
            [
                {
                    "id": i,
                    "segment": ["a", "b", "c"][i % 3],
                    "joined": pd.Timestamp("2022-01-01").date() + pd.Timedelta(days=i),
                    "churned": int(i % 3 == 0),
                }
                for i in range(40)
            ],
        )
        connection.execute(
            stores.insert(), [{"region": r, "store_no": n, "area": 10.0 * n} for r in ("n|s", "e") for n in range(3)]
        )
        connection.execute(
            orders.insert(),
            [
                {
                    "order_id": k,
                    "customer_id": int(rng.integers(40)),
                    "region": ["n|s", "e"][k % 2],
                    "store_no": k % 3,
                    "ordered_at": pd.Timestamp("2023-01-01") + pd.Timedelta(hours=k),
                    "unit price": round(float(k) / 7, 2),
                }
                for k in range(150)
            ],
        )


def check_reflected(db):
    orders = db.table("order items")
    assert orders.primary_key == "order_id"
    assert [(link.column, link.ref_table, link.origin) for link in orders.links] == [
        ("customer_id", "customers", "schema"),
        ("region+store_no", "stores", "schema"),
    ]
    assert db.table("stores").primary_key == "region+store_no"
    types = {name: c.type for name, c in orders.columns.items()}
    assert types["ordered_at"] == "timestamp" and types["unit price"] == "numerical"
    assert db.table("customers").columns["joined"].type == "timestamp"
    assert "order items__region+store_no__stores" in db.edge_types()
    model = tavik.train(db, target="customers.churned", **SMALL)
    assert list(model.predict().index) == list(range(40))


@pytest.fixture()
def sqlite_file(tmp_path):
    path = tmp_path / "shop.sqlite"
    engine = sa.create_engine(f"sqlite:///{path}")
    make_schema(engine)
    engine.dispose()
    return path


def test_sqlite_file_and_url_read_keys_links_and_types(sqlite_file):
    check_reflected(tavik.from_sql(sqlite_file))
    db = tavik.from_sql(f"sqlite:///{sqlite_file}", tables=["customers", "stores", "order items"])
    assert sorted(db.tables) == ["customers", "order items", "stores"]
    with pytest.raises(ValueError, match=r"unknown table 'order' in sqlite:///.*; tables: 'customers', 'order items'"):
        tavik.from_sql(sqlite_file, tables=["order"])
    with pytest.raises(ValueError, match="no SQLite or DuckDB file at"):
        tavik.from_sql(sqlite_file.parent / "missing.sqlite")


@pytest.fixture(scope="module")
def postgres_url():
    """A throwaway PostgreSQL cluster on a Unix socket in a temporary folder, run as an unprivileged user."""
    bindirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]))
    if not bindirs:
        pytest.fail("PostgreSQL is not installed (Debian package postgresql; make setup installs it)")
    bindir = pathlib.Path(bindirs[-1])
    root = pathlib.Path(tempfile.mkdtemp(prefix="tavik-pg-"))
    as_user = []
    if os.geteuid() == 0:  # the server refuses to run as root
        user = pwd.getpwnam("postgres")
        os.chown(root, user.pw_uid, user.pw_gid)
        as_user = ["runuser", "-u", "postgres", "--"]
    # The sanitizer runtime preloaded into the tests must not reach the server.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    data = root / "data"

    def run(*args):
        done = subprocess.run(as_user + [str(a) for a in args], capture_output=True, text=True, env=env, timeout=120)
        if done.returncode != 0:
            log = (root / "log").read_text() if (root / "log").exists() else ""
            pytest.fail(f"PostgreSQL: {args[0]} failed: {done.stderr or done.stdout}\n{log}")

    try:
        run(bindir / "initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
        run(bindir / "pg_ctl", "-D", data, "-l", root / "log", "-w", "-o", f"-k {root} -c listen_addresses=''", "start")
        try:
            run(bindir / "createdb", "-h", root, "-U", "postgres", "shop")
            yield f"postgresql://postgres:s3cret-pw@/shop?host={root}"
        finally:
            run(bindir / "pg_ctl", "-D", data, "-m", "immediate", "-w", "stop")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_postgresql_reads_keys_links_and_types_and_hides_the_password(postgres_url, capsys):
    engine = sa.create_engine(postgres_url)
    make_schema(engine)
    engine.dispose()
    db = tavik.from_sql(postgres_url)
    check_reflected(db)
    text = db.describe()
    assert "s3cret-pw" not in text + capsys.readouterr().out and "postgres:***@" in text
    with pytest.raises(ValueError) as caught:
        tavik.from_sql(postgres_url.replace("/shop?", "/nowhere?"))
    assert "s3cret-pw" not in str(caught.value) and "nowhere" in str(caught.value)


def test_postgresql_links_through_a_unique_column(postgres_url):
    engine = sa.create_engine(postgres_url)
    md = sa.MetaData()
    sa.Table(
        "members",
        md,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("code", sa.String(8), unique=True),
        sa.Column("age", sa.Float),
    )
    sa.Table(
        "visits",
        md,
        sa.Column("vid", sa.Integer, primary_key=True),
        sa.Column("member_code", sa.String(8), sa.ForeignKey("members.code")),
        sa.Column("minutes", sa.Float),
    )
    md.create_all(engine)
    with engine.begin() as connection:
        connection.execute(
            md.tables["members"].insert(), [{"id": k, "code": f"m{k}", "age": 20.0 + k} for k in range(5)]
        )
        connection.execute(
            md.tables["visits"].insert(),
            [{"vid": k, "member_code": f"m{4 - k % 5}", "minutes": 1.0 * k} for k in range(10)],
        )
    engine.dispose()
    db = tavik.from_sql(postgres_url, tables=["members", "visits"])
    (link,) = db.links()
    assert (link.column, link.ref_table, link.through) == ("member_code", "members", ("code",))
    values = next(c["values"] for c in db.to_core()["visits"]["columns"] if c["name"] == "member_code")
    assert values.tolist() == [str(4 - k % 5) for k in range(10)]


def tavik_cli(*args, cwd=None):
    return subprocess.run([str(TAVIK), *map(str, args)], capture_output=True, text=True, timeout=300, cwd=cwd)


def test_command_line_inspect_train_predict_explain(sqlite_file, tmp_path):
    out = tavik_cli("inspect", sqlite_file)
    assert out.returncode == 0 and "order items.region+store_no -> stores (schema)" in out.stdout
    out = tavik_cli(
        "train",
        sqlite_file,
        "--target",
        "customers.churned",
        "--task",
        "binary",
        "--epochs",
        2,
        "--channels",
        8,
        "--hidden",
        8,
        "--out",
        tmp_path / "m.bin",
    )
    assert out.returncode == 0, out.stderr
    assert tavik.read_header(tmp_path / "m.bin")["task"]["target_column"] == "churned"
    out = tavik_cli("predict", sqlite_file, "--model", tmp_path / "m.bin", "--out", tmp_path / "p.csv")
    assert out.returncode == 0, out.stderr
    predictions = pd.read_csv(tmp_path / "p.csv")
    assert list(predictions.columns) == ["id", "churned_prediction"] and len(predictions) == 40
    out = tavik_cli(
        "explain", sqlite_file, "--model", tmp_path / "m.bin", "--key", 4, "--samples", 20, "--out", tmp_path / "e.png"
    )
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "e.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "surrogate R^2" in out.stdout


def test_command_line_reads_a_folder_of_csv_and_parquet_files(tmp_path):
    rng = np.random.default_rng(2)
    folder = tmp_path / "db"
    folder.mkdir()
    pd.DataFrame({"id": range(30), "age": rng.integers(20, 60, 30), "churned": rng.integers(0, 2, 30)}).to_csv(
        folder / "users.csv", index=False
    )
    pd.DataFrame({"userId": rng.integers(0, 30, 90), "amount": rng.normal(size=90)}).to_parquet(
        folder / "orders.parquet"
    )
    model = tmp_path / "m.bin"
    out = tavik_cli(
        "train", folder, "--primary-key", "users=id", "--target", "users.churned", "--epochs", 1, "--out", model
    )
    assert out.returncode == 0, out.stderr
    assert "orders.userId -> users (detected, coverage 1.000)" in out.stdout
    out = tavik_cli("predict", folder, "--model", model, "--out", tmp_path / "p.csv")  # keys come from the manifest
    assert out.returncode == 0, out.stderr
    assert len(pd.read_csv(tmp_path / "p.csv")) == 30


@pytest.mark.parametrize(
    "args, message",
    [
        (["inspect", "/no/such/place"], "no such file or folder"),
        (["train", "{db}", "--target", "customers.churn", "--out", "{tmp}/m.bin"], "has no column 'churn'"),
        (["train", "{db}", "--target", "customers.churned", "--task", "regresion", "--out", "x"], "invalid choice"),
        (["predict", "{db}", "--model", "{tmp}/none.bin", "--out", "p.csv"], "no model file"),
        (["inspect", "postgresql://u:hunter2@127.0.0.1:9/x"], "postgresql://u:***@127.0.0.1:9/x"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_command_line_user_errors_are_one_line(sqlite_file, tmp_path, args, message):
    out = tavik_cli(*[a.format(db=sqlite_file, tmp=tmp_path) for a in args])
    assert out.returncode != 0
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tavik: error: ") and message in lines[0], out.stderr
    assert "hunter2" not in out.stderr + out.stdout
