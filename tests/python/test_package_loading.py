"""Loading: links through unique columns, link values that match no key, exact integer keys, number ranges,
edge-type names, values the loaders could not read, ids that link nowhere, and time columns for
time-consistent training."""

import contextlib
import datetime
import re
import sqlite3

import numpy as np
import pandas as pd
import pytest
from conftest import without_constant_warning

import tavik


def core_values(db, table, column):
    """The cells of one column as the core reads them (masked entries are None)."""
    (values,) = [c["values"] for c in db.to_core()[table]["columns"] if c["name"] == column]
    return values.tolist()


def sqlite_db(path, *statements):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        for statement in statements:
            connection.execute(statement)
        connection.commit()
    return path


# ----- links to a unique column other than the primary key -----------------------------------------

USERS_BY_CODE = (
    "CREATE TABLE users(id INTEGER PRIMARY KEY, code INTEGER {unique}, age REAL)",
    "INSERT INTO users VALUES " + ", ".join(f"({k}, {100 + k}, {20 + k})" for k in range(1, 11)),
    "CREATE TABLE orders(oid INTEGER PRIMARY KEY, user_code INTEGER REFERENCES users(code), x REAL)",
    "INSERT INTO orders VALUES (1, 101, 1.0), (2, 110, 2.0), (3, 105, 3.0), (4, 999, 4.0), (5, NULL, 5.0)",
)


def test_a_schema_link_to_a_unique_column_reaches_the_row_it_matches(tmp_path):
    statements = (USERS_BY_CODE[0].format(unique="UNIQUE"),) + USERS_BY_CODE[1:]
    db = tavik.from_sql(sqlite_db(tmp_path / "u.sqlite", *statements))
    (link,) = db.links()
    assert (link.table, link.column, link.ref_table, link.through) == ("orders", "user_code", "users", ("code",))
    # 101 is user 1, 110 user 10, 105 user 5; 999 matches nobody.
    assert core_values(db, "orders", "user_code") == ["1", "10", "5", None, None]
    # 999 is a value that matches no key, not a null, though its link column holds a null.
    assert "orders.user_code -> users (schema, through users.code): 1 value matches no key, 1 null" in db.describe()
    assert db.link_notes() == [
        "1 non-null value of orders.user_code matches no key of 'users': those rows have no link"
    ]


def test_a_link_to_a_column_that_is_not_unique_is_refused(tmp_path):
    statements = (
        (USERS_BY_CODE[0].format(unique=""),) + USERS_BY_CODE[1:] + ("UPDATE users SET code = 101 WHERE id = 2",)
    )
    with pytest.raises(
        ValueError,
        match=r"orders\(user_code\) refers to users\(code\), which is not unique: "
        r"the value '101' is in several rows of 'users'",
    ):
        tavik.from_sql(sqlite_db(tmp_path / "u.sqlite", *statements))


@pytest.mark.parametrize(
    "codes, expected",
    [
        (["a", "b", "c"], ["2", "0", None, "2"]),
        (["a", "b", "a"], "which is not unique"),
    ],
)
def test_declared_links_through_unique_columns(codes, expected):
    users = pd.DataFrame({"id": [0, 1, 2], "code": codes, "age": [1.0, 2.0, 3.0]})
    orders = pd.DataFrame({"code": ["c", "a", "zz", "c"], "x": [1.0, 2.0, 3.0, 4.0]})

    def load():
        return tavik.from_pandas(
            {"users": users, "orders": orders},
            primary_keys={"users": "id"},
            foreign_keys=[("orders", "code", "users", "code")],
        )

    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            load()
    else:
        assert core_values(load(), "orders", "code") == expected


# ----- link values that match no key ------------------------------------------------------------------

STORES = pd.DataFrame({"store_id": np.arange(5), "area": np.arange(5.0) * 100})


def orders_of(store_ids):
    n = len(store_ids)
    return pd.DataFrame({"order_id": np.arange(n), "storeId": store_ids, "amount": np.arange(n, dtype=float)})


def found_ids(n):
    return [float(k % 5) for k in range(n)]


@pytest.mark.parametrize(
    "store_ids, declared, unmatched, nulls",
    [
        ([None] * 40, True, 0, 40),  # detection needs values to compare; a declared link takes them all null
        (found_ids(280) + [None] * 120, False, 0, 120),
        (found_ids(297) + [7.0, 8.0, 9.0] + [None] * 100, False, 3, 100),
        (found_ids(37) + [7.0, 8.0, 9.0], True, 3, 0),
    ],
)
def test_links_count_the_values_that_match_no_key_and_not_the_nulls(capfd, store_ids, declared, unmatched, nulls):
    db = tavik.from_pandas(
        {"stores": STORES, "orders": orders_of(store_ids)},
        primary_keys={"stores": "store_id", "orders": "order_id"},
        foreign_keys=[("orders", "storeId", "stores")] if declared else None,
    )
    (link,) = db.links()
    assert (link.unmatched, link.nulls) == (unmatched, nulls)
    note = f"{unmatched} non-null values of orders.storeId match no key of 'stores': those rows have no link"
    # Said when the database is loaded, and by describe().
    assert capfd.readouterr().err == (f"Note: {note}\n" if unmatched else "")
    text = db.describe()
    shown = f"{unmatched} values match no key" + (f", {nulls} null" if nulls else "")
    assert f"orders.storeId -> stores ({'declared' if declared else 'detected, coverage '}" in text
    assert f"): {shown}\n" in text
    assert (note in text) is bool(unmatched)


@pytest.mark.parametrize("unmatched", [0, 3])
def test_training_and_loading_note_only_values_that_match_no_key(tmp_path, capfd, unmatched):
    store_ids = found_ids(297) + [7.0, 8.0, 9.0][:unmatched] + [None] * 100
    db = tavik.from_pandas(
        {"stores": STORES, "orders": orders_of(store_ids)}, primary_keys={"stores": "store_id", "orders": "order_id"}
    )
    assert [link.column for link in db.links()] == ["storeId"]
    capfd.readouterr()
    model = tavik.train(db, target="orders.amount", task="regression", epochs=1, channels=4, hidden=4)
    model.save(tmp_path / "m.bin")
    tavik.load(tmp_path / "m.bin", db)
    core_note = f"  Note: {unmatched} unresolved FK values in orders.storeId\n"
    # The core's graph is built twice, to train and to load; its note leaves the 100 nulls out.
    assert without_constant_warning(capfd.readouterr().err) == (core_note * 2 if unmatched else "")


# ----- integer keys keep every digit -----------------------------------------------------------------

BIG = 2**62


@pytest.mark.parametrize(
    "make",
    [
        lambda v: np.array(v, dtype=np.int64),
        lambda v: np.array(v, dtype=np.uint64),
        lambda v: pd.array(v, dtype="Int64"),
        lambda v: pd.Series(v, dtype=object),
    ],
    ids=["int64", "uint64", "Int64", "object"],
)
def test_integer_keys_are_exact(make):
    users = pd.DataFrame({"id": make([BIG, BIG + 1]), "age": [1.0, 2.0]})
    orders = pd.DataFrame({"oid": make([1, 2, 3]), "userId": make([BIG + 1, BIG + 1, BIG + 1]), "x": [1.0, 2.0, 3.0]})
    # Declared: key 2^62 + 3 has no user and must not become user 2^62 + 4 or 2^62.
    bad = pd.DataFrame({"oid": make([1]), "user": make([BIG + 3]), "x": [1.0]})
    db = tavik.from_pandas(
        {"users": users, "orders": orders, "bad": bad},
        primary_keys={"users": "id", "orders": "oid", "bad": "oid"},
        foreign_keys=[("bad", "user", "users")],
    )
    assert core_values(db, "users", "id") == [str(BIG), str(BIG + 1)]
    assert core_values(db, "bad", "user") == [str(BIG + 3)]
    # Detected: every value is found, and its text is exact.
    assert [(link.table, link.column, link.coverage) for link in db.links()] == [
        ("bad", "user", None),
        ("orders", "userId", 1.0),
    ]
    assert core_values(db, "orders", "userId") == [str(BIG + 1)] * 3


def test_python_integers_of_any_size_are_keys_and_floats_keep_their_text():
    users = pd.DataFrame({"id": pd.Series([10**30, 10**30 + 1, 3], dtype=object), "x": [1.0, 2.0, 3.0]})
    orders = pd.DataFrame({"oid": [1.0, 2.0, 2.5], "userId": [3.0, 3.0, 3.0]})
    db = tavik.from_pandas({"users": users, "orders": orders}, primary_keys={"users": "id", "orders": "oid"})
    assert core_values(db, "users", "id") == [str(10**30), str(10**30 + 1), "3"]
    assert core_values(db, "orders", "oid") == ["1", "2", "2.5"]
    assert core_values(db, "orders", "userId") == ["3"] * 3


# ----- numbers the model can compute with -------------------------------------------------------------


@pytest.mark.parametrize(
    "value, shown",
    [
        (np.inf, "inf"),
        (-np.inf, "-inf"),
        (1e308, "1e+308"),
        (-3.5e38, "-3.5e+38"),
        (10**400, "(an integer of 401 digits)"),
    ],
    ids=["inf", "-inf", "1e308", "-3.5e38", "10**400"],
)
@pytest.mark.parametrize("where", ["feature", "target", "types"])
def test_numbers_beyond_single_precision_are_refused_naming_the_row(value, shown, where):
    values = [1.0, None, value, 2.0] if where != "types" else ["1", None, str(value), "2"]
    if where == "types" and isinstance(value, int):
        shown = "inf"  # parsed from text, it is a float
    if isinstance(value, int) and where != "types":
        values = pd.Series(values, dtype=object)
    column = "y" if where == "target" else "x"
    frame = pd.DataFrame({"id": [1, 2, 3, 4], column: values})
    types = {"t": {"x": "numerical"}} if where == "types" else None
    with pytest.raises(
        ValueError,
        match=re.escape(
            f"table 't', column '{column}', row 2: the value {shown} is not "
            "a finite number of magnitude at most 3.4028235e+38, the largest "
            "single-precision float"
        ),
    ):
        tavik.from_pandas({"t": frame}, primary_keys={"t": "id"}, types=types)
    # NaN is a null, and the largest single-precision float is still a number.
    top = float(np.finfo(np.float32).max)
    frame[column] = [np.nan, top, -top, 1.0] if where != "types" else [None, str(top), str(-top), "1"]
    db = tavik.from_pandas({"t": frame}, primary_keys={"t": "id"}, types=types)
    assert core_values(db, "t", column) == [None, top, -top, 1.0]


def test_files_and_sql_are_checked_too(tmp_path):
    (tmp_path / "t.csv").write_text("id,x\n1,2\n2," + "9" * 400 + "\n")
    with pytest.raises(ValueError, match=r"table 't', column 'x', row 1: the value \(an integer of 400 digits\)"):
        tavik.from_files(tmp_path)
    path = sqlite_db(
        tmp_path / "t.sqlite",
        "CREATE TABLE t(id INTEGER PRIMARY KEY, x REAL)",
        "INSERT INTO t VALUES (1, 1.0), (2, 1e308)",
    )
    with pytest.raises(ValueError, match=r"table 't', column 'x', row 1: the value 1e\+308 is not a finite"):
        tavik.from_sql(path)


# ----- edge-type names --------------------------------------------------------------------------------


def test_links_whose_edge_types_share_a_name_are_refused():
    d = pd.DataFrame({"c": [1, 2], "v": [1.0, 2.0]})
    a = pd.DataFrame({"b__c": [1, 2], "v": [1.0, 2.0]})
    a_b = pd.DataFrame({"c": [1, 2], "v": [1.0, 2.0]})
    # a__b.c is detected (named after d's key), so the clash only shows after detection.
    with pytest.raises(
        ValueError,
        match=re.escape(
            "links a.b__c -> d and a__b.c -> d both make the edge type 'a__b__c__d'; rename a table or column"
        ),
    ):
        tavik.from_pandas({"a": a, "a__b": a_b, "d": d}, primary_keys={"d": "c"}, foreign_keys=[("a", "b__c", "d")])
    # The reverse edge of x.c -> d is named d__rev_c__x, as is the forward edge of d.rev_c -> x.
    x = pd.DataFrame({"xid": [1, 2], "c": [1, 2]})
    d2 = pd.DataFrame({"c": [1, 2], "rev_c": [1, 2]})
    with pytest.raises(ValueError, match=re.escape("both make the edge type 'd__rev_c__x'")):
        tavik.from_pandas(
            {"x": x, "d": d2}, primary_keys={"d": "c", "x": "xid"}, foreign_keys=[("x", "c", "d"), ("d", "rev_c", "x")]
        )


# ----- values the loaders could not read ----------------------------------------------------------------


def test_dates_beyond_nanoseconds_keep_their_seconds():
    far = np.array(["5138-01-01T00:00:01", "1970-01-01"], dtype="datetime64[s]")
    later = pd.Series([datetime.datetime(2300, 1, 1), None], dtype=object)
    db = tavik.from_pandas({"t": pd.DataFrame({"far": far, "later": later})})
    assert core_values(db, "t", "far") == [far[0].astype(np.int64).item(), 0]
    assert core_values(db, "t", "later") == [int(datetime.datetime(2300, 1, 1, tzinfo=datetime.UTC).timestamp()), None]


@pytest.mark.parametrize(
    "frame, message",
    [
        # Object columns: pandas' own string type refuses such strings itself.
        (
            pd.DataFrame({"id": [1, 2], "s": pd.Series(["a", "b\ud800"], dtype=object)}),
            "table 't', column 's', row 1: the string 'b\\ud800' is not valid Unicode",
        ),
        (
            pd.DataFrame({"id": pd.Series(["x", "\ud800"], dtype=object), "s": [1, 2]}),
            "table 't', column 'id', row 1: the string",
        ),
        (
            pd.DataFrame([[1, 2], [2, 3]], columns=pd.Index(["id", "s\ud800"], dtype=object)),
            "table 't': column names must be non-empty strings",
        ),
    ],
)
def test_strings_that_are_not_unicode_are_refused(frame, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        tavik.from_pandas({"t": frame}, primary_keys={"t": "id"})


@pytest.mark.parametrize("values", [["not a date", "x"], ["2020-01-01", "01/02/2020"]])
def test_strings_that_are_not_dates_are_refused_in_one_line_without_a_warning(values, tmp_path):
    # Warnings are errors here: pandas' warning on strings of no known format must not come through.
    frame = pd.DataFrame({"id": [1, 2], "when": values})
    frame.to_csv(tmp_path / "t.csv", index=False)
    for load in (
        lambda: tavik.from_pandas({"t": frame}, types={"t": {"when": "timestamp"}}),
        lambda: tavik.from_files(tmp_path, time_columns={"t": "when"}),
    ):
        with pytest.raises(ValueError) as caught:
            load()
        assert str(caught.value).startswith("table 't', column 'when': values are not datetimes (")
        assert "\n" not in str(caught.value)


@pytest.mark.parametrize(
    "declared, value, message",
    [
        ("DATE", "'not a date'", "row 1: 'not a date' is not a date/time (the column is declared DATE)"),
        ("DATETIME", "''", "row 1: '' is not a date/time (the column is declared DATETIME)"),
        ("DATETIME", "3.5", "row 1: 3.5 is not a date/time (the column is declared DATETIME)"),
        ("NUMERIC", "'twelve'", "row 1: 'twelve' is not a number (the column is declared NUMERIC)"),
        ("DECIMAL(8, 2)", "x'0102'", "row 1: b'\\x01\\x02' is not a number (the column is declared DECIMAL)"),
    ],
)
def test_sql_values_that_do_not_fit_their_declared_type_are_named(tmp_path, declared, value, message):
    good = "'2020-01-01'" if declared.startswith("DATE") else "12"
    path = sqlite_db(
        tmp_path / "t.sqlite",
        f"CREATE TABLE t(id INTEGER PRIMARY KEY, v {declared})",
        f"INSERT INTO t VALUES (1, {good}), (2, {value}), (3, NULL)",
    )
    with pytest.raises(ValueError, match=re.escape(f"table 't', column 'v', {message}")):
        tavik.from_sql(path)


def test_sql_schema_links_to_missing_tables_or_columns_are_skipped_with_a_note(tmp_path):
    path = sqlite_db(
        tmp_path / "t.sqlite",
        "CREATE TABLE users(id INTEGER PRIMARY KEY, age REAL)",
        "CREATE TABLE orders(oid INTEGER PRIMARY KEY, ghost INTEGER REFERENCES ghosts(id), "
        "lost INTEGER REFERENCES users(nope), userId INTEGER REFERENCES users(id))",
        "INSERT INTO users VALUES (1, 30.0)",
        "INSERT INTO orders VALUES (1, 1, 1, 1)",
    )
    db = tavik.from_sql(path)
    assert [(link.column, link.ref_table, link.origin) for link in db.links()] == [("userId", "users", "schema")]
    text = db.describe()
    assert "schema foreign key orders(ghost) -> ghosts(id) skipped: there is no table 'ghosts'" in text
    assert "schema foreign key orders(lost) -> users(nope) skipped: table 'users' has no column 'nope'" in text


# ----- ids that link to no table ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, is_id",
    [
        *[(name, True) for name in ("id", "ID", "basket_id", "BASKET_ID", "manufacturer_id", "storeId")],
        *[(name, True) for name in ("customerID", "item2Id", "store_key", "order id", "id_store", "_id")],
        *[(name, False) for name in ("paid", "PAID", "valid", "idle", "width", "kid", "identity", "key", "grid")],
    ],
)
def test_which_names_say_a_column_is_an_id(name, is_id):
    from tavik._columns import names_an_id

    assert names_an_id(name) is is_id


def baskets(**kwargs):
    n = 300
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(
        {
            "basket_id": np.arange(n),
            "store_id": rng.integers(0, 5, n),  # the stores' key: a link
            "manufacturer_id": rng.integers(0, 20, n).astype(float),
            "coupon_id": rng.permutation(n) % 180,  # 180 values over 300 rows
            "terminal_id": np.arange(n) + 7000,
            "paid": rng.normal(10, 2, n),
            "seq_id": np.arange(n, dtype=float),
        }
    )
    return tavik.from_pandas(
        {"stores": STORES, "baskets": frame}, primary_keys={"stores": "store_id", "baskets": "basket_id"}, **kwargs
    )


def test_an_id_that_links_to_no_table_is_a_category_or_left_out_never_a_number():
    db = baskets()
    columns = db.table("baskets").columns
    unlinked = "an id that links to no table: "
    assert {name: (c.type, c.reason) for name, c in columns.items() if name not in ("basket_id", "store_id")} == {
        "manufacturer_id": ("categorical", unlinked + "read as a category (20 distinct values)"),
        "coupon_id": ("text", unlinked + "left out, its values barely repeat (180 distinct of 300)"),
        "terminal_id": ("text", unlinked + "left out, more than 200 distinct values (too many to one-hot)"),
        "seq_id": ("text", unlinked + "left out, more than 200 distinct values (too many to one-hot)"),
        "paid": ("numerical", "numbers (float64)"),
    }
    assert [(link.column, link.ref_table) for link in db.links()] == [("store_id", "stores")]
    # Categories by key text: 3.0 is "3".
    assert sorted(set(columns["manufacturer_id"].values.tolist()))[:3] == ["0", "1", "10"]
    assert "  manufacturer_id  categorical  an id that links to no table: read as a category" in db.describe()
    # types= and a declared time column keep their numbers.
    db = baskets(types={"baskets": {"manufacturer_id": "numerical"}}, time_columns={"baskets": "seq_id"})
    assert {name: db.table("baskets").columns[name].type for name in ("manufacturer_id", "seq_id")} == {
        "manufacturer_id": "numerical",
        "seq_id": "numerical",
    }
    assert db.table("baskets").time_column == "seq_id"


# ----- time columns -----------------------------------------------------------------------------------


def timed_frames():
    day = pd.date_range("2020-01-01", periods=4, freq="D")
    return {
        "ps": pd.DataFrame({"pid": [1, 2, 3, 4], "season_start": day, "label": [0, 1, 0, 1]}),
        "line": pd.DataFrame({"pid": [1, 2, 3, 4], "season_end": day + pd.Timedelta(days=90)}),
        "games": pd.DataFrame({"pid": [1, 2, 3, 4], "start": day, "end": day + pd.Timedelta(hours=2)}),
        "other": pd.DataFrame({"oid": [1, 2], "a": day[:2], "b": day[:2]}),  # linked to nothing
    }


def load_timed(**kwargs):
    return tavik.from_pandas(timed_frames(), primary_keys={"ps": "pid"}, **kwargs)


def test_a_table_with_one_timestamp_column_takes_it_as_its_time_column():
    db = load_timed()
    # ps: line and games link to it and it links to none, so it is static (see the players below).
    assert {name: t.time_column for name, t in db.tables.items()} == {
        "ps": None,
        "line": "season_end",
        "games": None,
        "other": None,
    }
    assert (
        "  time column: season_end (its only timestamp column; static_tables= to keep the table static)"
        in db.describe()
    )
    db = load_timed(static_tables=["line"], time_columns={"games": "end"})
    assert (db.table("line").time_column, db.table("games").time_column) == (None, "end")
    assert db.table("games").time_reason == ""


def test_time_consistent_training_needs_a_time_column_on_each_linked_table_with_timestamps():
    with pytest.raises(
        ValueError,
        match=re.escape(
            "table 'games' has the timestamp columns end, start and no time column (time_columns={'games': 'end'} "
            "or --time-column games=end; static_tables=['games'] or --static-table games to keep it static)"
        ),
    ):
        load_timed().check_time_columns("ps")
    load_timed(static_tables=["games"]).check_time_columns("ps")
    load_timed(time_columns={"games": "start"}).check_time_columns("ps")
    load_timed().check_time_columns("other")  # games is not linked to it


def test_time_consistent_training_refuses_an_untimed_table_before_any_step(capfd):
    frames = timed_frames()
    frames["games"]["pid"] = frames["ps"]["pid"]
    db = tavik.from_pandas(frames, primary_keys={"ps": "pid"}, foreign_keys=[("games", "pid", "ps")])
    with pytest.raises(ValueError, match="table 'games' has the timestamp columns end, start"):
        tavik.train(db, target="ps.label", split="temporal", time_column="season_start", epochs=1)
    assert "Epoch" not in capfd.readouterr().out
    # Full-graph training sees every row anyway; the rule is about time-consistent passing.
    tavik.train(
        db,
        target="ps.label",
        split="temporal",
        time_column="season_start",
        time_consistent=False,
        require_labelled_parts=False,
        epochs=1,
    )


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(static_tables=["lines"]), "static_tables: unknown table 'lines'"),
        (dict(static_tables="line"), "static_tables: expected a list of table names"),
        (dict(static_tables=["line"], time_columns={"line": "season_end"}), "a table is either timed or static"),
    ],
)
def test_static_tables_are_checked(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        load_timed(**kwargs)


def test_sqlite_date_columns_give_time_columns(tmp_path):
    path = sqlite_db(
        tmp_path / "t.sqlite",
        "CREATE TABLE t(id INTEGER PRIMARY KEY, at DATETIME, x REAL)",
        "INSERT INTO t VALUES (1, '2020-01-01 10:00:00', 1.0), (2, '2020-01-02 10:00:00', 2.0)",
    )
    assert tavik.from_sql(path).table("t").time_column == "at"
    assert tavik.from_sql(path, static_tables=["t"]).table("t").time_column is None


def test_a_table_timed_by_its_only_timestamp_no_longer_leaks_the_outcome(capfd):
    """Each row of `line` holds its season's outcome and is dated at the season's end: a time-consistent
    model that saw it would be perfect."""
    rng = np.random.default_rng(0)
    n = 400
    start = pd.date_range("2000-01-01", periods=n, freq="D")
    label = rng.integers(0, 2, n)
    frames = {
        "ps": pd.DataFrame({"pid": np.arange(n), "season_start": start, "label": label}),
        "line": pd.DataFrame(
            {
                "lid": np.arange(n) + 10_000,
                "pid": np.arange(n),
                "outcome": label.astype(float),
                "season_end": start + pd.Timedelta(days=200),
            }
        ),
    }

    def test_auc(options=None, **kwargs):
        db = tavik.from_pandas(frames, primary_keys={"ps": "pid", "line": "lid"}, **kwargs)
        tavik.train(db, target="ps.label", split="temporal", time_column="season_start", epochs=10, **(options or {}))
        out = capfd.readouterr().out
        return float(re.search(r"Test:.*?roc_auc\s*: ([0-9.]+)", out, re.DOTALL).group(1))

    # The leak, kept on purpose: a static table whose rows are seen at any time.
    assert test_auc({"inherit_row_times": False}, static_tables=["line"]) > 0.95
    assert test_auc() < 0.7
    # A table kept static that links to timed rows still exists only from their times on.
    assert test_auc(static_tables=["line"]) < 0.7


def players_and_matches(birth_only=True, **kwargs):
    played = pd.date_range("2020-01-01", periods=6, freq="7D", tz="UTC")
    players = pd.DataFrame(
        {
            "player_id": [1, 2, 3],
            "birth": pd.to_datetime(["1990-05-01", "1994-02-11", "1998-09-30"], utc=True),
            "height": [1.80, 1.75, 1.90],
        }
    )
    if not birth_only:
        players["debut"] = played[:3]
    frames = {
        "players": players,
        "matches": pd.DataFrame(
            {
                "match_id": np.arange(10, 16),
                "player_id": [1, 2, 3, 1, 2, 3],
                "played": played,
                "won": [1, 0, 1, 0, 1, 1],
            }
        ),
        "goals": pd.DataFrame({"goal_id": np.arange(4), "match_id": [10, 11, 13, 15], "at": played[[0, 1, 3, 5]]}),
    }
    keys = {"players": "player_id", "matches": "match_id", "goals": "goal_id"}
    return tavik.from_pandas(frames, primary_keys=keys, **kwargs)


@pytest.mark.parametrize("birth_only", [True, False])
def test_a_table_that_only_others_link_to_is_static_unless_its_time_column_is_declared(birth_only):
    db = players_and_matches(birth_only)
    # matches is linked to as well, but links to players itself: static, its later rows would reach a
    # sample through the player.
    assert {name: (t.time_column, t.static) for name, t in db.tables.items()} == {
        "players": (None, True),
        "matches": ("played", False),
        "goals": ("at", False),
    }
    assert (
        "  static: no time column (other tables link to it and it links to none, so it is read as static: each "
        "row is seen as of the sample's time, with what links to it up to then; time_columns={'players': 'birth'} "
        "or --time-column players=birth to time it)\n"
    ) in db.describe()
    assert "time_col" not in db.to_core()["players"]
    db.check_time_columns("goals")  # static: not refused, with one timestamp column or two

    timed = players_and_matches(birth_only, time_columns={"players": "birth"})
    assert (timed.table("players").time_column, timed.table("players").static) == ("birth", False)
    assert timed.to_core()["players"]["time_col"] == "birth"
    assert "  time column: birth\n" in timed.describe()
    kept = players_and_matches(birth_only, static_tables=["players"])
    assert "  static: no time column (static_tables=)" in kept.describe()


def genres_and_tracks(n_genres):
    """Tracks whose length follows their genre, which is only a name: the genre's row tells the genres apart."""
    rng = np.random.default_rng(4)
    genre = rng.integers(0, 8, 400)
    frames = {
        "genres": pd.DataFrame({"genre_id": np.arange(n_genres), "name": [f"g{i}" for i in range(n_genres)]}),
        "tracks": pd.DataFrame({"track_id": np.arange(400), "genre_id": genre, "minutes": 2.0 + genre}),
    }
    return tavik.from_pandas(
        frames,
        primary_keys={"genres": "genre_id", "tracks": "track_id"},
        foreign_keys=[("tracks", "genre_id", "genres")],
    )


def test_a_link_to_a_small_table_is_also_a_category_and_stays_one_when_the_table_grows(tmp_path):
    small = genres_and_tracks(8)
    column = small.tables["tracks"].columns["genre_id"]
    assert column.type == "categorical" and "also read as a category, one per row of 'genres'" in column.reason
    assert genres_and_tracks(300).tables["tracks"].columns["genre_id"].type == "text"
    model = tavik.train(small, target="tracks.minutes", task="regression", epochs=60, lr=0.01, verbose=False)
    # Names are text, so only the link tells the genres apart: the lengths are learnt from it.
    assert model.metrics["test"]["mae"] < 1.0
    model.save(tmp_path / "m.tavik")
    grown = tavik.load(tmp_path / "m.tavik", genres_and_tracks(300))
    assert grown.database.tables["tracks"].columns["genre_id"].type == "categorical"
    pd.testing.assert_series_equal(grown.predict(), model.predict())
