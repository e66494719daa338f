"""Randomized calls through the `tavik` package: loaders, training options, model methods and the command line.

From fixed seeds, random tables (every dtype pandas, CSV, Parquet and SQLite can carry, odd values
included) are loaded with random key, link, type and time declarations; random option values train
tiny models; every model is driven through its methods with good and bad arguments; and the command
line gets random flags. Every call must return, or raise a ValueError, TypeError or OSError whose
message is one clear line; every model predicts finite values, the same after every call (failed or
not) and after a save/load round trip. TAVIK_FUZZ_ITERATIONS multiplies the number of rounds (default 1).
"""

import contextlib
import datetime
import decimal
import io
import math
import os
import random
import sqlite3

import numpy as np
import pandas as pd
import pytest

import _tavik_core
import tavik
from tavik import cli
from tavik._option_table import OPTIONS

# Rounds of each test: 8 by default (about half a minute in all), times TAVIK_FUZZ_ITERATIONS.
ROUNDS = 8 * max(1, int(os.environ.get("TAVIK_FUZZ_ITERATIONS", "1")))
ALLOWED = (ValueError, TypeError, OSError)
# Words that show an error escaped from the bindings or the C++ library rather than from a check.
LEAKS = ("incompatible function arguments", "std::", "stod", "Unable to cast", "Traceback", "pybind11")
# The small tables' parts may hold one class; these tests are about what the calls survive.
TINY = {"channels": 4, "gnn_layers": 1, "hidden": 4, "epochs": 1, "require_labelled_parts": False}


def check_message(text, what):
    assert text.strip(), f"{what}: empty message"
    assert "\n" not in text.strip(), f"{what}: message of several lines: {text!r}"
    for leak in LEAKS:
        assert leak not in text, f"{what}: message shows {leak!r}: {text!r}"


def attempt(what, fn, *args, **kwargs):
    """(result, None) or (None, error), after checking that a failure is a clear, allowed exception."""
    try:
        return fn(*args, **kwargs), None
    except ALLOWED as error:
        check_message(str(error), f"{what} -> {type(error).__name__}")
        return None, error
    except BaseException as error:  # noqa: BLE001 - any other exception is the fault this test looks for
        pytest.fail(f"{what} raised {type(error).__name__}: {error!r}")


# ----- random tables ---------------------------------------------------------------------------------

WORDS = ["", "a", "b", "caf\u00e9", "\u65e5\u672c", "x y", "\U0001f600", "1", "3.0", "NULL", "|", "\\"]


def _pick(rng, n, values, nulls=0.0):
    return [None if rng.random() < nulls else rng.choice(values) for _ in range(n)]


def random_column(rng, n):
    """A random column: (kind, values) with values anything a DataFrame column can hold."""
    kind = rng.choice(COLUMN_MAKERS)
    return kind.__name__, kind(rng, n)


def c_int(rng, n):
    return np.array([rng.randint(-5, 5) for _ in range(n)], dtype=np.int64)


def c_int_huge(rng, n):
    return np.array(_pick(rng, n, [2**63 - 1, -(2**63), 2**53 + 1, -(2**53) - 1, 0]), dtype=np.int64)


def c_uint_huge(rng, n):
    return np.array(_pick(rng, n, [2**64 - 1, 2**63, 1]), dtype=np.uint64)


def c_pyint_big(rng, n):
    return pd.Series(_pick(rng, n, [10**30, -(10**25), 2**64, 7], 0.2), dtype=object)


def c_float(rng, n):
    return np.array([rng.uniform(-10, 10) if rng.random() > 0.2 else math.nan for _ in range(n)])


def c_float_extreme(rng, n):
    return np.array(_pick(rng, n, [math.inf, -math.inf, math.nan, 1e308, -1e308, 5e-324, -0.0, 3.4e38, 1.0]))


def c_float32(rng, n):
    return np.array([rng.uniform(-1, 1) for _ in range(n)], dtype=np.float32)


def c_bool(rng, n):
    return np.array([rng.random() < 0.5 for _ in range(n)])


def c_nullable_int(rng, n):
    return pd.array(_pick(rng, n, [1, -3, 2**62], 0.3), dtype="Int64")


def c_nullable_uint(rng, n):
    return pd.array(_pick(rng, n, [1, 2**64 - 1], 0.3), dtype="UInt64")


def c_nullable_bool(rng, n):
    return pd.array(_pick(rng, n, [True, False], 0.3), dtype="boolean")


def c_nullable_float(rng, n):
    return pd.array(_pick(rng, n, [0.5, -2.0, 1e300], 0.3), dtype="Float64")


def c_string_dtype(rng, n):
    return pd.array(_pick(rng, n, WORDS, 0.2), dtype="string")


def c_str(rng, n):
    return pd.Series(_pick(rng, n, WORDS, 0.1), dtype=object)


def c_str_surrogate(rng, n):
    return pd.Series(_pick(rng, n, WORDS + ["\ud800", "a\udfffb"]), dtype=object)


def c_str_unique(rng, n):
    return pd.Series([f"name {i} {rng.random()}" for i in range(n)], dtype=object)


def c_category(rng, n):
    return pd.Categorical(_pick(rng, n, ["r", "g", "b"], 0.2))


def c_category_numbers(rng, n):
    return pd.Categorical(_pick(rng, n, [1, 2, 3]))


def c_dt_naive(rng, n):
    return pd.Series(pd.to_datetime([f"2020-01-{rng.randint(1, 28):02d} 10:00" for _ in range(n)]))


def c_dt_aware(rng, n):
    return pd.Series(pd.date_range("2021-03-01", periods=n, freq="h", tz=rng.choice(["UTC", "Europe/Paris"])))


def c_dt_nat(rng, n):
    return pd.Series(pd.to_datetime(_pick(rng, n, ["2020-01-01", "1970-01-01", "1900-02-03"], 0.4)))


def c_dt_far(rng, n):
    return np.array(_pick(rng, n, ["0001-01-01", "9999-12-31", "3000-06-01", "1500-01-01"]), dtype="datetime64[s]")


def c_dt_objects(rng, n):
    values = [
        datetime.datetime(1, 1, 1),
        datetime.datetime(9999, 12, 31, 23, 59),
        datetime.datetime(2020, 5, 5, tzinfo=datetime.UTC),
        datetime.date(2001, 2, 3),
    ]
    return pd.Series(_pick(rng, n, values, 0.2), dtype=object)


def c_dt_strings(rng, n):
    return pd.Series(_pick(rng, n, ["2020-01-01", "2020-13-45", "not a date", "2021-06-01T12:00:00Z"]), dtype=object)


def c_mixed(rng, n):
    return pd.Series(_pick(rng, n, [1, "a", 2.5, None, True, "3", b"x", 10**20]), dtype=object)


def c_mixed_numstr(rng, n):
    return pd.Series(_pick(rng, n, [1, "1", 2.0, "b"]), dtype=object)


def c_decimal(rng, n):
    return pd.Series(
        _pick(
            rng,
            n,
            [
                decimal.Decimal("1.5"),
                decimal.Decimal("NaN"),
                decimal.Decimal("1e400"),
                decimal.Decimal("-Infinity"),
                decimal.Decimal(3),
            ],
        ),
        dtype=object,
    )


def c_bytes(rng, n):
    return pd.Series(_pick(rng, n, [b"a", b"\xff\xfe", b""]), dtype=object)


def c_all_null(rng, n):
    return pd.Series([None] * n, dtype=rng.choice([object, "float64", "Int64", "string", "datetime64[ns]"]))


def c_timedelta(rng, n):
    return pd.to_timedelta([rng.randint(0, 100) for _ in range(n)], unit="s")


def c_complex(rng, n):
    return np.array([complex(rng.random(), 1) for _ in range(n)])


COLUMN_MAKERS = [
    c_int,
    c_int_huge,
    c_uint_huge,
    c_pyint_big,
    c_float,
    c_float_extreme,
    c_float32,
    c_bool,
    c_nullable_int,
    c_nullable_uint,
    c_nullable_bool,
    c_nullable_float,
    c_string_dtype,
    c_str,
    c_str_surrogate,
    c_str_unique,
    c_category,
    c_category_numbers,
    c_dt_naive,
    c_dt_aware,
    c_dt_nat,
    c_dt_far,
    c_dt_objects,
    c_dt_strings,
    c_mixed,
    c_mixed_numstr,
    c_decimal,
    c_bytes,
    c_all_null,
    c_timedelta,
    c_complex,
]
TYPES = ["numerical", "categorical", "timestamp", "text"]


def random_frames(rng, odd=0.5):
    """users (id, label, y), orders (oid, user_id -> users) and events (no key, user_id), each with random
    columns; odd < 1 leaves some tables of well-behaved columns only."""
    n_users = rng.randint(1, 12)
    ids = rng.choice(
        [
            list(range(n_users)),
            [f"u{i}" for i in range(n_users)],
            [10**18 + i for i in range(n_users)],
            [float(i) for i in range(n_users)],
        ]
    )
    if rng.random() < 0.1 and n_users > 1:
        ids[-1] = ids[0]  # a duplicated key
    users = pd.DataFrame(
        {"id": ids, "label": [i % 2 for i in range(n_users)], "y": [rng.uniform(-1, 1) for _ in range(n_users)]}
    )
    n_orders = rng.randint(1, 15)
    orders = pd.DataFrame({"oid": range(n_orders), "user_id": [rng.choice(ids) for _ in range(n_orders)]})
    n_events = rng.randint(1, 10)
    events = pd.DataFrame(
        {
            "user_id": [rng.choice(ids) for _ in range(n_events)],
            "at": pd.date_range("2022-01-01", periods=n_events, freq="D"),
        }
    )
    frames = {"users": users, "orders": orders, "events": events}
    kinds = {}
    for name, frame in frames.items():
        for i in range(rng.randint(0, 3)):
            if rng.random() < odd:
                kind, values = random_column(rng, len(frame))
            else:
                kind, values = "c_float", c_float(rng, len(frame))
            frame[f"c{i}"] = values
            kinds[(name, f"c{i}")] = kind
    return frames, kinds


def random_declarations(rng, frames):
    """Keyword arguments of a loader: mostly sensible, sometimes wrong."""
    columns = [(t, c) for t, f in frames.items() for c in f.columns]
    kw = {}
    pk = {"users": "id"}
    if rng.random() < 0.7:
        pk["orders"] = "oid"
    if rng.random() < 0.15:
        pk = rng.choice(
            [
                {"nope": "id"},
                {"users": "nope"},
                {"users": ()},
                {"users": 3},
                {"users": ("id", "y")},
                {"events": ["user_id", "at"]},
                dict([rng.choice(columns)]),
            ]
        )
    kw["primary_keys"] = pk
    if rng.random() < 0.6:
        fks = [("orders", "user_id", "users")]
        if rng.random() < 0.5:
            fks.append(("events", "user_id", "users"))
        if rng.random() < 0.2:
            fks.append(
                rng.choice(
                    [
                        ("orders", "user_id"),
                        ("orders", "user_id", "nope"),
                        ("orders", "nope", "users"),
                        ("events", "user_id", "orders"),
                        ("orders", "user_id", "users", "y"),
                        ("orders", ("user_id", "oid"), "users"),
                        "users.id",
                        (1, 2, 3),
                        ("users", "id", "users"),
                        ("orders", "user_id", "users", "label"),
                    ]
                )
            )
        kw["foreign_keys"] = fks
    if rng.random() < 0.4:
        table, column = rng.choice(columns + [("users", "nope"), ("nope", "x")])
        kw["time_columns"] = {table: column}
    if rng.random() < 0.4:
        kw["types"] = {
            t: {c: rng.choice(TYPES + ["bogus", None])}
            for t, c in (rng.choice(columns) for _ in range(rng.randint(1, 3)))
        }
    if rng.random() < 0.3:
        kw["static_tables"] = rng.choice([["events"], ["orders", "users"], "events", ["nope"], [], [3]])
    return kw


def check_database(db, what):
    """What every loaded database must hold: a description, and numbers the core's single precision holds."""
    assert isinstance(db, tavik.Database)
    attempt(f"{what}: describe", db.describe, file=io.StringIO())
    for name, table in db.to_core().items():
        for column in table["columns"]:
            values = column["values"]
            if column["type"] == "numerical":
                data = np.ma.compressed(np.ma.asarray(values, dtype=np.float64))
                assert np.all(np.abs(data) <= np.finfo(np.float32).max), f"{what}: {name}.{column['name']}"
            elif column["type"] in ("categorical", "text"):
                for v in np.asarray(values, dtype=object).tolist():
                    assert v is None or isinstance(v, str), f"{what}: {name}.{column['name']} holds {v!r}"
                    if v is not None:
                        v.encode("utf-8")


def predictions(model, what=""):
    values = model.predict()
    assert len(values) == model.database.tables[model.target_table].rows
    assert np.all(np.isfinite(values.to_numpy())), f"{what}: non-finite predictions {values.to_numpy()}"
    return values.to_numpy().copy()


def try_training(rng, db, what, **extra):
    target, task = rng.choice([("users.label", "binary"), ("users.y", "regression"), ("users.label", "binary")])
    model, _ = attempt(f"{what}: train {target}", tavik.train, db, target, task, **{**TINY, **extra})
    if model is not None:
        predictions(model, what)
    return model


# ----- loaders ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_from_pandas_with_random_tables_and_declarations(seed):
    rng = random.Random(seed)
    for i in range(15 * ROUNDS):
        frames, kinds = random_frames(rng, odd=0.35)
        kw = random_declarations(rng, frames)
        what = f"seed {seed} round {i}: from_pandas {sorted(kinds.items())} {kw}"
        db, _ = attempt(what, tavik.from_pandas, frames, **kw)
        if db is not None:
            check_database(db, what)
            if rng.random() < 0.5:
                try_training(rng, db, what)


def _write(frames, folder, fmt):
    """Write the tables as files; False when the format cannot hold them (the writer is not under test)."""
    os.makedirs(folder, exist_ok=True)
    try:
        for name, frame in frames.items():
            if fmt == "parquet":
                frame.to_parquet(os.path.join(folder, f"{name}.parquet"))
            else:
                frame.to_csv(os.path.join(folder, f"{name}.{fmt}"), index=False)
    except Exception:  # noqa: BLE001 - pyarrow and the CSV writer refuse some of the odd columns
        return False
    return True


@pytest.mark.parametrize("fmt", ["csv", "csv.gz", "parquet"])
def test_from_files_with_random_tables(fmt, tmp_path):
    rng = random.Random({"csv": 41, "csv.gz": 43, "parquet": 47}[fmt])
    for i in range(10 * ROUNDS):
        frames, kinds = random_frames(rng)
        folder = tmp_path / f"r{i}"
        if not _write(frames, folder, fmt):
            continue
        if rng.random() < 0.1:
            (folder / f"junk.{fmt}").write_bytes(rng.choice([b"", b"\x00\xff\xfe garbage", b"a,b\n1\n1,2,3\n"]))
        kw = random_declarations(rng, frames)
        what = f"{fmt} round {i}: from_files {sorted(kinds.items())} {kw}"
        db, _ = attempt(what, tavik.from_files, folder, **kw)
        if db is not None:
            check_database(db, what)
            if rng.random() < 0.5:
                try_training(rng, db, what)
    for bad in (tmp_path / "missing", tmp_path / "r0" / "users.csv", "", 3, None):
        attempt(f"from_files({bad!r})", tavik.from_files, bad)


SQL_TYPES = [
    "INTEGER",
    "REAL",
    "TEXT",
    "DATE",
    "TIMESTAMP",
    "DATETIME",
    "BLOB",
    "NUMERIC",
    "BOOLEAN",
    "VARCHAR(3)",
    "DECIMAL(5,2)",
    "",
    "WHATEVER",
]
SQL_VALUES = [
    None,
    0,
    1,
    -7,
    2**63 - 1,
    -(2**63),
    2**53 + 1,
    1.5,
    1e308,
    -0.0,
    math.inf,
    math.nan,
    "",
    "a",
    "caf\u00e9",
    "2020-01-02",
    "2020-01-02 03:04:05",
    "2020-13-45",
    "0001-01-01",
    "9999-12-31 23:59:59",
    b"\x00\xff",
    "1e400",
    "12abc",
]


SQL_GOOD = {
    "REAL": 2.5,
    "TEXT": "a",
    "DATE": "2020-01-02",
    "TIMESTAMP": "2020-01-02 03:04:05",
    "DATETIME": "2021-06-01T12:00:00",
    "BLOB": None,
    "VARCHAR(3)": "abc",
    "DECIMAL(5,2)": 1.25,
}


def random_sqlite(rng, path):
    """users(id pk, label, ...) and orders(oid pk, user_id references users or something else, ...)."""
    n = rng.randint(1, 8)
    extra = [(f"c{i}", rng.choice(SQL_TYPES)) for i in range(rng.randint(0, 3))]
    reference = rng.choice(
        [
            "REFERENCES users(id)",
            "REFERENCES users",
            "REFERENCES users(id)",
            "",
            "REFERENCES nope(id)",
            "REFERENCES users(nope)",
            "REFERENCES users(label)",
        ]
    )
    statements = [
        f"CREATE TABLE users(id {rng.choice(['INTEGER', 'TEXT', ''])} PRIMARY KEY, label INTEGER"
        + "".join(f", {c} {t}" for c, t in extra)
        + ")",
        f"CREATE TABLE orders(oid INTEGER PRIMARY KEY, user_id INTEGER {reference}"
        + "".join(f", {c} {t}" for c, t in extra)
        + ")",
    ]
    rows = []
    odd = rng.choice([0.0, 0.0, 0.05, 0.2])  # the share of odd values in this file
    for table, count in (("users", n), ("orders", rng.randint(0, 10))):
        for k in range(count):
            key = k if rng.random() >= odd / 4 else rng.choice(SQL_VALUES)
            second = k % 2 if table == "users" else rng.randint(0, n)
            values = [key, second] + [
                rng.choice(SQL_VALUES) if rng.random() < odd else SQL_GOOD.get(t, 1) for _, t in extra
            ]
            rows.append((f"INSERT INTO {table} VALUES ({', '.join('?' * len(values))})", values))
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for statement in statements:
            connection.execute(statement)
        for statement, values in rows:
            with contextlib.suppress(sqlite3.IntegrityError):
                connection.execute(statement, values)
        connection.commit()
    return extra


@pytest.mark.parametrize("seed", range(2))
def test_from_sql_on_random_sqlite_files(seed, tmp_path):
    rng = random.Random(100 + seed)
    for i in range(15 * ROUNDS):
        path = tmp_path / f"r{i}.sqlite"
        extra = random_sqlite(rng, path)
        kw = {}
        if rng.random() < 0.3:
            kw["tables"] = rng.choice([["users"], ["orders"], ["nope"], [], ["users", "orders"]])
        if rng.random() < 0.3:
            kw["time_columns"] = {"orders": rng.choice([c for c, _ in extra] + ["oid", "nope"])}
        if rng.random() < 0.3:
            kw["types"] = {"users": {rng.choice([c for c, _ in extra] + ["label", "id"]): rng.choice(TYPES + ["x"])}}
        if rng.random() < 0.2:
            kw["static_tables"] = rng.choice([["orders"], ["nope"], "orders"])
        if rng.random() < 0.2:
            kw["foreign_keys"] = [
                rng.choice([("orders", "user_id", "users"), ("orders", "oid", "users"), ("orders", "user_id", "nope")])
            ]
        what = f"seed {seed} round {i}: from_sql {extra} {kw}"
        db, _ = attempt(what, tavik.from_sql, path, **kw)
        if db is not None:
            check_database(db, what)
            if "users" in db.tables and rng.random() < 0.5:
                attempt(f"{what}: train", tavik.train, db, "users.label", "binary", **TINY)
    for bad in (
        tmp_path / "missing.sqlite",
        tmp_path,
        "sqlite:///" + str(tmp_path / "missing.sqlite"),
        "nodriver://x",
        "",
        3,
        None,
        b"bytes.sqlite",
    ):
        attempt(f"from_sql({bad!r})", tavik.from_sql, bad)
    garbage = tmp_path / "garbage.sqlite"
    garbage.write_bytes(b"SQLite format 3\x00" + bytes(range(256)) * 8)
    attempt("from_sql(garbage file)", tavik.from_sql, garbage)


# ----- training options ------------------------------------------------------------------------------

# Valid values kept cheap (no wide or long training), and values of every wrong kind.
VALID = {
    "int": [0, 1, 2, np.int64(1), np.uint8(2)],
    "int|None": [None, 0, 2**64 - 1, np.int32(5)],
    # Some of the names fit only some task types.
    "str|None": [None, "loss", "roc_auc", "mae", "accuracy"],
    "bool": [True, False],
    "float": [0.0, 7.0, 0.5, np.float32(30.0), 3],
    "dropout": [0.0, 0.5, 0.999999, np.float32(0.1), 0],
    # A huge learning rate (3e38 is accepted) can drive the weights to infinity and the predictions with
    # them, a divergence that training does not report; kept out of here.
    "lr": [0.01, 1e-30, np.float32(0.1), 1],
}
SMALL_INT = {
    "channels": [1, 2, 4],
    "hidden": [1, 3],
    "gnn_layers": [0, 1, 2],
    "epochs": [0, 1, 2],
    "batch_size": [0, 1, 3, 2**64 - 1],
    "patience": [0, 1, 2**64 - 1],
}
INVALID = [
    -1,
    2**64,
    -(2**70),
    1.5,
    math.nan,
    math.inf,
    -math.inf,
    "1",
    "",
    None,
    True,
    np.bool_(True),
    [1],
    {},
    1e39,
    -1e-3,
    1.0,
    np.float64(2.0),
    complex(1, 0),
    object(),
    b"1",
    decimal.Decimal("0.1"),
]


def random_options(rng):
    options = {}
    for option in OPTIONS:
        if rng.random() < 0.35:
            pool = SMALL_INT.get(option.name) or VALID.get(option.name) or VALID[option.type]
            options[option.name] = rng.choice(pool) if rng.random() < 0.9 else rng.choice(INVALID)
            if option.requires and options[option.name] is True and rng.random() < 0.8:
                options[option.requires] = True
    if rng.random() < 0.1:
        options[rng.choice(["epoch", "Channels", "seed", ""])] = 1
    return options


@pytest.fixture(scope="module")
def small_frames():
    rng = random.Random(7)
    users = pd.DataFrame(
        {
            "id": range(24),
            "label": [i % 2 for i in range(24)],
            "y": [rng.random() for _ in range(24)],
            "age": [rng.randint(18, 80) for _ in range(24)],
            "joined": pd.date_range("2020-01-01", periods=24, freq="7D"),
            "colour": [rng.choice("rgb") for _ in range(24)],
        }
    )
    orders = pd.DataFrame(
        {
            "oid": range(50),
            "user_id": [rng.randrange(24) for _ in range(50)],
            "amount": [rng.uniform(1, 100) for _ in range(50)],
            "at": pd.date_range("2020-02-01", periods=50, freq="3D"),
        }
    )
    return {"users": users, "orders": orders}


SMALL_KEYS = {"primary_keys": {"users": "id", "orders": "oid"}, "foreign_keys": [("orders", "user_id", "users")]}


@pytest.fixture(scope="module")
def small_db(small_frames):
    return tavik.from_pandas(small_frames, **SMALL_KEYS)


def test_training_with_random_option_values(small_db):
    rng = random.Random(11)
    for i in range(60 * ROUNDS):
        options = {**TINY, **random_options(rng)}
        target, kind = pick(
            rng,
            (
                [
                    ("users.label", "binary"),
                    ("users.y", "regression"),
                    ("orders.amount", "regression"),
                    ("users.y", "multiclass"),
                ],
                [
                    ("users.colour", "binary"),
                    ("users.nope", "binary"),
                    ("nope.label", "binary"),
                    ("users.label", "bogus"),
                ],
            ),
            0.85,
        )
        labels = {"binary": {"threshold": 0.5}, "regression": {"normalize": True}, "multiclass": {"buckets": [0.5]}}
        task = pick(
            rng,
            (
                [
                    {},
                    {},
                    {"split": "temporal"},
                    {"split": "temporal", "time_column": "joined"},
                    {"train_frac": 0.5},
                    labels.get(kind, {}),
                ],
                [
                    {"train_frac": rng.choice([2.0, -1])},
                    {"split": "bogus"},
                    {"threshold": math.nan},
                    {"buckets": [0.5, 0.1]},
                    {"normalize": True, "buckets": [1]},
                ],
            ),
            0.85,
        )
        if kind == "multiclass":
            task.setdefault("buckets", [0.5])
        what = f"round {i}: train({target!r}, {kind!r}, {task}, {options})"
        model, _ = attempt(what, tavik.train, small_db, target, kind, **task, **options)
        if model is not None:
            predictions(model, what)


# ----- model methods ---------------------------------------------------------------------------------

# Good arguments first in each pool, then bad ones; `pick` takes a good one three times in four.
KEYS = (
    [0, 1, 3, 23, "3", "3.0", 3.0, np.int64(5)],
    [24, -1, 2**64, 3.5, "x", None, (1,), (1, 2), [1], True, math.nan, b"3", "\ud800"],
)
TABLES = (["users", "orders"], ["nope", "", None, 3])
ROWS = ([0, 1, 23, np.int64(2)], [49, 50, -1, 2**63, 1.0, "1", None, True])
OVERRIDES = (
    [0, 1.5, -1e30, None, "r", "g", "", np.float32(2.0), np.int64(3), 1577836800, True],
    [1e39, math.inf, math.nan, "\ud800", 2**63, 2**70, -(2**63), b"x", [1]],
)
AS_OF = ([None, None, None, None, 0, 1577836800, -1, 2**63 - 1, -(2**63)], [2**63, -(2**63) - 1, 1.5, "2020", True])
COLUMNS = {
    "users": (["age", "colour", "joined", "y"], ["label", "id", "amount", "nope", 3]),
    "orders": (["amount", "at"], ["user_id", "oid", "age", "nope", 3]),
}
FIELDS = (["user_id", "at"], ["age", "nope", 3])


def pick(rng, pools, good_share=0.75):
    good, bad = pools
    return rng.choice(good if rng.random() < good_share else bad)


def _random_call(rng, model, tmp_path, i):
    """One random method call: (description, function, args, kwargs)."""
    choice = rng.randrange(11)
    if choice == 0:
        inputs = {pick(rng, FIELDS): rng.choice([pick(rng, KEYS), pick(rng, AS_OF)]) for _ in range(rng.randint(0, 3))}
        return "predict(inputs)", model.predict, (rng.choice([inputs, inputs, inputs, [], "x", 3]),), {}
    if choice == 1:
        refs = {pick(rng, (["user_id"], ["oid", "nope", 3]), 0.85): pick(rng, KEYS) for _ in range(rng.randint(1, 2))}
        return (
            "predict_entity",
            model.predict_entity,
            (rng.choice([refs, refs, refs, {}, [], None]),),
            {"as_of": pick(rng, AS_OF)},
        )
    if choice in (2, 3):
        table = pick(rng, TABLES, 0.9)
        columns = COLUMNS.get(table, COLUMNS["users"])
        overrides = {pick(rng, columns, 0.9): pick(rng, OVERRIDES, 0.9) for _ in range(rng.randint(0, 3))}
        return (
            "predict_row_perturbed",
            model.predict_row_perturbed,
            (table, pick(rng, ROWS, 0.9), rng.choice([overrides] * 6 + [None, [1]])),
            {"as_of": pick(rng, AS_OF)},
        )
    if choice == 4:
        return "get_row", model.get_row, (pick(rng, TABLES), pick(rng, ROWS)), {}
    if choice == 5:
        return "get_table_info", model.get_table_info, (pick(rng, TABLES),), {}
    if choice == 6:
        table = pick(rng, TABLES)
        column = pick(rng, COLUMNS.get(table, COLUMNS["users"]))
        return "get_column_values", model.get_column_values, (table, column), {}
    if choice == 7:
        plot = pick(
            rng, ([None, None, None, tmp_path / f"e{i}.png"], [tmp_path / "no" / "e.png", tmp_path / "e.xyz", 3])
        )
        features = pick(rng, ([None, None, ["age"], ["colour", "y"]], [["nope"], [], "age"]), 0.9)
        return (
            "explain",
            model.explain,
            (pick(rng, KEYS, 0.9),),
            {
                "n_samples": pick(rng, ([4, 8], [0, -1, 2.5, True]), 0.9),
                "seed": pick(rng, ([0, 1, 2**70], [-1, 1.5]), 0.9),
                "features": features,
                "plot": plot,
            },
        )
    if choice == 8:
        return "row_of", model.row_of, (pick(rng, KEYS),), {}
    if choice == 9:
        path = rng.choice([tmp_path / "no" / "m.bin", tmp_path, "", tmp_path / "\udcff.bin", 3, None])
        return "save (bad path)", model.save, (path,), {}
    return "describe", model.describe, (), {}


SCHEMA = _tavik_core.InferenceSchema(
    [
        _tavik_core.InferenceField("user_id", "entity_key", "str"),
        _tavik_core.InferenceField("at", "temporal_key", "timestamp"),
    ],
    _tavik_core.InferenceOutput("float"),
)


def _round_trip(model, db, path, what):
    manifest, _ = attempt(f"{what}: save", model.save, path)
    assert manifest is not None, f"{what}: save to {path} failed"
    loaded, _ = attempt(f"{what}: load", tavik.load, path, db)
    assert loaded is not None, f"{what}: load of {path} failed"
    np.testing.assert_array_equal(predictions(loaded), predictions(model), err_msg=f"{what}: save + load")
    return loaded


def test_model_methods_with_random_arguments(small_db, tmp_path):
    rng = random.Random(23)
    setups = [
        ({}, "users.label", "binary"),
        ({"split": "temporal", "time_column": "joined"}, "users.label", "binary"),  # users is static: name it
        ({"normalize": True}, "users.y", "regression"),
        ({"buckets": [0.3, 0.6]}, "users.y", "multiclass"),
        ({"time_consistent": False}, "orders.amount", "regression"),
        ({"inference_schema": SCHEMA}, "orders.amount", "regression"),
    ]
    for m in range(ROUNDS):
        for s, (task, target, kind) in enumerate(setups):
            what = f"model {m}.{s} {target} {kind} {task}"
            model, _ = attempt(what, tavik.train, small_db, target, kind, **TINY, **task)
            assert model is not None, what
            before = predictions(model)
            for i in range(25):
                name, fn, args, kwargs = _random_call(rng, model, tmp_path, i)
                result, _ = attempt(f"{what}: {name}{args} {kwargs}", fn, *args, **kwargs)
                if isinstance(result, float):
                    assert math.isfinite(result), f"{what}: {name}{args} {kwargs} gave {result}"
                np.testing.assert_array_equal(predictions(model), before, err_msg=f"{what}: after {name}{args}")
            loaded = _round_trip(model, small_db, tmp_path / f"m{m}_{s}.bin", what)
            _round_trip(loaded, small_db, tmp_path / f"m{m}_{s}.bin", what + " (saved again over the first)")
            for bad in (tmp_path / "missing.bin", tmp_path, tmp_path / f"m{m}_{s}.bin.json", "", 3):
                attempt(f"load({bad!r})", tavik.load, bad, small_db)
            attempt("load(non-database)", tavik.load, tmp_path / f"m{m}_{s}.bin", {"users": 1})


def test_load_of_damaged_model_files(small_db, tmp_path):
    rng = random.Random(29)
    model = tavik.train(small_db, "users.label", "binary", **TINY)
    path = tmp_path / "m.bin"
    model.save(path)
    data = path.read_bytes()
    expected = model.predict()
    for i in range(20 * ROUNDS):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        cut = rng.choice([len(damaged), len(damaged), rng.randrange(len(damaged) + 1)])
        target = tmp_path / f"d{i}.bin"
        target.write_bytes(bytes(damaged[:cut]))
        loaded, _ = attempt(f"load of damaged file {i} (cut at {cut})", tavik.load, target, small_db)
        if loaded is not None:  # only a file whose bytes all survived passes the checksum
            assert bytes(damaged[:cut]) == data
            assert loaded.predict().equals(expected)


# ----- the command line ------------------------------------------------------------------------------


def run_cli(argv):
    """Exit status, stdout and stderr of one command line."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as exit_:  # --version
            status = exit_.code
        except BaseException as error:  # noqa: BLE001 - the command line must report every failure itself
            pytest.fail(f"tavik {argv} raised {type(error).__name__}: {error!r}")
    return status, out.getvalue(), err.getvalue()


def _random_flags(rng, tmp_path, source, model_path):
    command = rng.choice(["inspect", "train", "train", "predict", "explain", "bogus"])
    argv = [command, source]
    if command == "train":
        argv += [
            "--target",
            rng.choice(["users.label", "users.label", "users.y", "users.nope", "nope"]),
            "--out",
            rng.choice([model_path, str(tmp_path / "no" / "m.bin"), str(tmp_path)]),
        ]
        argv += ["--channels", "4", "--hidden", "4", "--gnn-layers", "1", "--epochs", "1"]
        for option in OPTIONS:
            if rng.random() < 0.15:
                flag = "--" + option.name.replace("_", "-")
                if option.type == "bool":
                    argv.append(rng.choice([flag, "--no-" + flag[2:], flag + "=1"]))
                elif option.type == "str|None":
                    argv += [flag, rng.choice(["loss", "mae", "roc_auc", "x", ""])]
                else:
                    argv += [flag, rng.choice(["0", "1", "-1", "0.5", "nan", "inf", "1e40", "x", "", str(2**64)])]
        if rng.random() < 0.3:
            argv += rng.choice(
                [
                    ["--task", "regression"],
                    ["--task", "bogus"],
                    ["--threshold", "0.5"],
                    ["--buckets", "0.5,x"],
                    ["--split", "temporal"],
                    ["--split-time-column", "joined"],
                    ["--normalize"],
                    ["--exclusive"],
                ]
            )
    elif command in ("predict", "explain"):
        argv += [
            "--model",
            rng.choice([model_path, model_path, str(tmp_path / "missing.bin"), source]),
            "--out",
            rng.choice([str(tmp_path / "p.csv"), str(tmp_path / "e.png"), str(tmp_path / "no" / "x")]),
        ]
        if command == "explain":
            argv += [
                "--key",
                rng.choice(["3", "3.0", "99", "", "a,b", "\u00e9"]),
                "--samples",
                rng.choice(["4", "0", "-1", "x"]),
                "--seed",
                rng.choice(["0", "-1"]),
            ]
    if rng.random() < 0.3:
        argv += rng.choice(
            [
                ["--primary-key", "users=id"],
                ["--primary-key", "users"],
                ["--foreign-key", "x"],
                ["--foreign-key", "orders.user_id=users"],
                ["--time-column", "users=joined"],
                ["--time-column", "users=nope"],
                ["--static-table", "orders"],
                ["--static-table", "nope"],
                ["--bogus"],
                ["--debug"],
            ]
        )
    if rng.random() < 0.05:
        argv = rng.choice([[], ["--version"], ["train"], [source], ["inspect", source, "extra"]])
    return argv


def test_command_line_with_random_flags(small_frames, tmp_path):
    rng = random.Random(31)
    folder = tmp_path / "files"
    folder.mkdir()
    sqlite_path = str(tmp_path / "db.sqlite")
    with contextlib.closing(sqlite3.connect(sqlite_path)) as connection:
        connection.execute(
            "CREATE TABLE users(id INTEGER PRIMARY KEY, label INTEGER, y REAL, age INTEGER, "
            "joined TIMESTAMP, colour TEXT)"
        )
        connection.execute(
            "CREATE TABLE orders(oid INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id), "
            "amount REAL, at TIMESTAMP)"
        )
        for name, frame in small_frames.items():
            frame.to_csv(folder / f"{name}.csv", index=False)
            frame.astype({c: str for c in ("joined", "at") if c in frame}).to_sql(
                name, connection, if_exists="append", index=False
            )
    sources = [str(folder), sqlite_path, str(tmp_path / "missing"), "nodriver://x"]
    model_path = str(tmp_path / "m.bin")
    for source in sources[:2]:
        status, _, err = run_cli(
            [
                "train",
                source,
                "--target",
                "users.label",
                "--out",
                model_path,
                "--epochs",
                "1",
                "--channels",
                "4",
                "--hidden",
                "4",
                "--no-require-labelled-parts",
            ]
        )
        assert status == 0, err
    for _ in range(40 * ROUNDS):
        argv = _random_flags(rng, tmp_path, rng.choice(sources), model_path)
        status, out, err = run_cli(argv)
        if "--debug" in argv:
            continue  # a failure prints its traceback too
        if not argv:  # bare tavik: the help, with the status of a command line that names no command
            assert (status, out, err) == (2, cli.parser().format_help(), "")
            continue
        assert status in (0, 1, 2), f"tavik {argv}: exit status {status}"
        if status:
            # A training warning may come before the failure (a save that follows); the failure is one line.
            lines = [line for line in err.splitlines() if not line.startswith("Warning: ")]
            assert len(lines) == 1, f"tavik {argv}: exit status {status} with stderr {err!r}"
            assert lines[0].startswith("tavik: error: "), f"tavik {argv}: {err!r}"
            check_message(lines[0], f"tavik {argv}")
