"""Malformed and edge-case input through the whole Python surface: the named exception or success, never a crash.

A catalogue of single defects (each with the outcome its contract names) is replayed one by one and,
from a fixed seed, in random combinations plus random odd cell values; every model that comes out is
then driven through all its methods with good and bad arguments, and must score exactly as before
after every call, failed or not.
"""

import math
import random
import struct

import pytest

import _tavik_core as tc

NAMED = (KeyError, TypeError, IndexError, ValueError, RuntimeError)
TINY = {"channels": 4, "gnn_layers": 1, "hidden": 4, "epochs": 1}
DELETE = object()
BIG = 10**400  # an int no float or 64-bit integer holds

# Odd values that a column of each type accepts, and values that no column accepts.
ODD_CELLS = {
    "numerical": [None, float("nan"), float("inf"), -float("inf"), -0.0, 1e308, -1e308, 5e-324, 0, -1, True, 2**53 + 1],
    "timestamp": [None, 2**63 - 1, -(2**63), -1, 0, True],
    "categorical": [None, "", "x" * 10_000, "caf\u00e9", "\x00nul", b"\xff\xfe", bytearray(b"\x80")],
}
ODD_CELLS["text"] = ODD_CELLS["categorical"]
REFUSED_CELLS = [2**63, BIG, -BIG, "\ud800", 1.5, [], {}, (1, 2), object()]
ODD_VALUES = [v for values in ODD_CELLS.values() for v in values] + REFUSED_CELLS


def _sanitized():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# Under AddressSanitizer a failed operator new aborts the process instead of throwing std::bad_alloc,
# so the cases whose outcome is MemoryError are left out there.
SANITIZED = _sanitized()


class Expect:
    """The outcome a call may have: success, or one of the named exception types."""

    def __init__(self, may_succeed, errors):
        self.may_succeed = may_succeed
        self.errors = errors

    def __repr__(self):
        names = [e.__name__ for e in self.errors]
        return ("success" if self.may_succeed else "") + ("|" if self.may_succeed and names else "") + "|".join(names)


OK = Expect(True, ())


def fails(*errors):
    return Expect(False, errors)


def either(*errors):
    return Expect(True, errors)


ANY = either(*NAMED)


def attempt(fn, *args, expect=ANY, **kwargs):
    """Runs one call; returns (result, None) or (None, exception) after checking it against `expect`."""
    try:
        result = fn(*args, **kwargs)
    except Exception as error:
        assert isinstance(error, expect.errors), f"{type(error).__name__}: {error} (expected {expect})"
        return None, error
    assert expect.may_succeed, f"succeeded (expected {expect})"
    return result, None


# ---- the sample database and tasks ------------------------------------------------------------------


def column(name, kind, values):
    return {"name": name, "type": kind, "values": values}


def base_db(rng, n_users=14, n_orders=30):
    """users <- orders -> items: declared and detectable keys, every column type, a few nulls."""
    users = {
        "pkey_col": "user_id",
        "time_col": "joined",
        "columns": [
            column("user_id", "numerical", [float(i) for i in range(n_users)]),
            column(
                "age", "numerical", [None if rng.random() < 0.1 else float(rng.randint(18, 80)) for _ in range(n_users)]
            ),
            column("country", "categorical", [rng.choice(["NO", "SE", None]) for _ in range(n_users)]),
            column("joined", "timestamp", [1_600_000_000 + 86_400 * rng.randint(0, 900) for _ in range(n_users)]),
            column("bio", "text", [rng.choice(["a", "bb", None]) for _ in range(n_users)]),
            column("label", "numerical", [float(i % 2) for i in range(n_users)]),
        ],
    }
    items = {
        "pkey_col": "item_id",
        "columns": [
            column("item_id", "categorical", [f"I{i}" for i in range(5)]),
            column("price", "numerical", [float(rng.randint(1, 90)) for _ in range(5)]),
        ],
    }
    orders = {
        "pkey_col": "order_id",
        "foreign_keys": [("item_id", "items")],  # userId is left for detection
        "columns": [
            column("order_id", "numerical", [float(i) for i in range(n_orders)]),
            column("userId", "numerical", [float(rng.randrange(n_users)) for _ in range(n_orders)]),
            column("item_id", "categorical", [f"I{rng.randrange(5)}" for _ in range(n_orders)]),
            column("amount", "numerical", [round(rng.uniform(1, 100), 2) for _ in range(n_orders)]),
            column("at", "timestamp", [1_650_000_000 + 3_600 * rng.randint(0, 5_000) for _ in range(n_orders)]),
        ],
    }
    return {"users": users, "items": items, "orders": orders}


TASKS = {
    "binary": {
        "target_table": "users",
        "target_column": "label",
        "task_type": "binary_classification",
        "label_transform": {"kind": "threshold", "threshold": 0.5},
    },
    "regression": {
        "target_table": "orders",
        "target_column": "amount",
        "task_type": "regression",
        "label_transform": {"kind": "normalize"},
        "split_strategy": "random",
    },
    "multiclass": {
        "target_table": "users",
        "target_column": "age",
        "task_type": "multiclass_classification",
        "label_transform": {"kind": "buckets", "buckets": [30, 50]},
        "split_strategy": "temporal",
        "time_col": "joined",
    },
}


def make_schema():
    return tc.InferenceSchema(
        [
            tc.InferenceField("userId", "entity_key", "float", references="users"),
            tc.InferenceField("at", "temporal_key", "int", required=False),
            tc.InferenceField("channel", "context", "str", required=False),
            tc.InferenceField("other", "no such role", "str", required=False),
        ],
        tc.InferenceOutput("value"),
    )


class Case:
    def __init__(self, seed, task="binary"):
        rng = random.Random(seed)
        self.db = base_db(rng)
        self.task = {k: (dict(v) if isinstance(v, dict) else v) for k, v in TASKS[task].items()}
        self.kwargs = dict(TINY)

    def train(self, expect=ANY):
        return attempt(tc.train, self.db, self.task, expect=expect, **self.kwargs)


def bits(values):
    return struct.pack(f"{len(values)}d", *values)


# ---- the catalogue of single defects ------------------------------------------------------------------


def find_column(case, table, name):
    return next(c for c in case.db[table]["columns"] if c["name"] == name)


def table_key(table, key, value=DELETE):
    def apply(case):
        if value is DELETE:
            del case.db[table][key]
        else:
            case.db[table][key] = value

    return apply


def column_key(table, name, key, value=DELETE):
    def apply(case):
        if value is DELETE:
            del find_column(case, table, name)[key]
        else:
            find_column(case, table, name)[key] = value

    return apply


def cells(table, name, *values):
    """Replaces the first cells of a column."""

    def apply(case):
        find_column(case, table, name)["values"][: len(values)] = values

    return apply


def all_cells(table, name, value):
    def apply(case):
        target = find_column(case, table, name)
        target["values"] = [value] * len(target["values"])

    return apply


def task_key(key, value=DELETE, within=None):
    def apply(case):
        d = case.task if within is None else case.task[within]
        if value is DELETE:
            del d[key]
        else:
            d[key] = value

    return apply


def argument(name, value):
    def apply(case):
        case.kwargs[name] = value

    return apply


def add_table(name, description):
    def apply(case):
        case.db[name] = description

    return apply


def rename_table(old, new):
    def apply(case):
        case.db[new] = case.db.pop(old)

    return apply


def add_column(table, description):
    def apply(case):
        case.db[table]["columns"].append(description)

    return apply


def set_whole(attribute, convert):
    def apply(case):
        setattr(case, attribute, convert(getattr(case, attribute)))

    return apply


def empty_table(table):
    def apply(case):
        for c in case.db[table]["columns"]:
            c["values"] = []

    return apply


def shorten(table, name):
    def apply(case):
        find_column(case, table, name)["values"].pop()

    return apply


def with_task(task, *more):
    def apply(case):
        case.task = {k: (dict(v) if isinstance(v, dict) else v) for k, v in TASKS[task].items()}
        for step in more:
            step(case)

    return apply


class Meddler:
    """A number whose conversion first runs `effect` (emptying a container that the reader walks)."""

    def __init__(self, effect):
        self.effect = effect

    def __float__(self):
        self.effect()
        return 1.0

    def __index__(self):
        self.effect()
        return 1


def meddling_cell(table, name, index, effect_on):
    """Cell `index` of a column becomes a Meddler whose effect empties what effect_on(case) returns."""

    def apply(case):
        values = find_column(case, table, name)["values"]
        values[index] = Meddler(effect_on(case).clear)

    return apply


def meddling_task_number(key, effect_on, within=None):
    def apply(case):
        d = case.task if within is None else case.task[within]
        d[key] = Meddler(effect_on(case).clear)

    return apply


def meddling_bucket(case):
    with_task("multiclass")(case)
    buckets = [30, 50]
    buckets[0] = Meddler(buckets.clear)
    case.task["label_transform"]["buckets"] = buckets


def colliding_edge_keys(split_destination):
    """Two foreign keys whose edge types both join to the text a__b__c__X."""

    def keyed(n):
        return {"pkey_col": "k", "columns": [column("k", "numerical", [float(i) for i in range(n)])]}

    def apply(case):
        case.db["X"] = keyed(3)
        if split_destination:  # (a, b, c__X) and (a, b__c, X)
            case.db["c__X"] = keyed(2)
            case.db["a"] = {
                "foreign_keys": [("b", "c__X"), ("b__c", "X")],
                "columns": [column("b", "numerical", [0.0, 1.0]), column("b__c", "numerical", [1.0, 2.0])],
            }
        else:  # (a, b__c, X) and (a__b, c, X)
            case.db["a"] = {"foreign_keys": [("b__c", "X")], "columns": [column("b__c", "numerical", [0.0, 1.0])]}
            case.db["a__b"] = {"foreign_keys": [("c", "X")], "columns": [column("c", "numerical", [2.0])]}

    return apply


def numerical_time_column(*odd):
    """The multiclass task ordered by an added numerical time column that starts with `odd`."""

    def apply(case):
        with_task("multiclass", task_key("time_col", "t"))(case)
        times = list(odd) + [float(i) for i in range(14 - len(odd))]
        case.db["users"]["columns"].append(column("t", "numerical", times))

    return apply


CATALOGUE = [
    # the tables dictionary
    ("db_tables a list of pairs", set_whole("db", lambda db: list(db.items())), fails(TypeError)),
    ("db_tables a dict subclass", set_whole("db", lambda db: type("D", (dict,), {})(db)), OK),
    ("table name not a string", rename_table("items", 5), fails(RuntimeError)),
    ("table name as bytes", rename_table("items", b"items"), OK),
    ("table description an int", add_table("items", 5), fails(TypeError)),
    ("table description a string", add_table("items", "ab"), fails(TypeError, ValueError)),
    ("table description a list of pairs", lambda c: c.db.update(items=list(c.db["items"].items())), OK),
    ("columns missing", table_key("items", "columns"), fails(KeyError)),
    ("columns None", table_key("items", "columns", None), fails(TypeError)),
    ("columns a tuple", lambda c: c.db["items"].update(columns=tuple(c.db["items"]["columns"])), OK),
    ("extra table without columns", add_table("void", {"columns": []}), OK),
    (
        "extra table with a key but no columns",
        add_table("void", {"pkey_col": "id", "columns": []}),
        fails(RuntimeError),
    ),
    ("referenced table with zero rows", empty_table("items"), OK),
    ("target table with zero rows", empty_table("users"), OK),
    ("every table with zero rows", lambda c: [empty_table(t)(c) for t in list(c.db)], OK),
    ("pkey_col not a string", table_key("items", "pkey_col", 5), fails(RuntimeError)),
    ("pkey_col None", table_key("items", "pkey_col", None), OK),
    ("pkey_col names no column", table_key("items", "pkey_col", "nope"), fails(RuntimeError)),
    ("pkey_col names a timestamp column", table_key("users", "pkey_col", "joined"), OK),
    ("time_col not a string", table_key("users", "time_col", 2.5), fails(RuntimeError)),
    ("time_col names no column", table_key("orders", "time_col", "nope"), OK),
    ("foreign_keys None", table_key("orders", "foreign_keys", None), fails(TypeError)),
    ("foreign key entry of one item", table_key("orders", "foreign_keys", [("item_id",)]), fails(IndexError)),
    ("foreign key entry not iterable", table_key("orders", "foreign_keys", [7]), fails(TypeError)),
    ("foreign key entry of numbers", table_key("orders", "foreign_keys", [(1, 2)]), fails(RuntimeError)),
    ("foreign key entry a list with a third item", table_key("orders", "foreign_keys", [["item_id", "items", 3]]), OK),
    ("foreign key to an unknown table", table_key("orders", "foreign_keys", [("item_id", "nowhere")]), OK),
    ("foreign key on an unknown column", table_key("orders", "foreign_keys", [("nope", "items")]), fails(RuntimeError)),
    ("foreign key across types", table_key("orders", "foreign_keys", [("amount", "items")]), OK),
    ("foreign key onto its own table", table_key("users", "foreign_keys", [("user_id", "users")]), OK),
    ("foreign key onto its own table twice", table_key("orders", "foreign_keys", [("order_id", "orders")] * 2), OK),
    ("foreign key from a timestamp column", table_key("orders", "foreign_keys", [("at", "users")]), OK),
    ("column description an int", add_column("items", 3), fails(TypeError)),
    ("column name missing", column_key("items", "price", "name"), fails(KeyError)),
    ("column type missing", column_key("items", "price", "type"), fails(KeyError)),
    ("column values missing", column_key("items", "price", "values"), fails(KeyError)),
    ("column name not a string", column_key("items", "price", "name", 1.0), fails(RuntimeError)),
    ("column type None", column_key("items", "price", "type", None), fails(RuntimeError)),
    ("column values None", column_key("items", "price", "values", None), fails(TypeError)),
    (
        "column values a generator",
        lambda c: find_column(c, "items", "price").update(
            values=(v for v in find_column(c, "items", "price")["values"])
        ),
        OK,
    ),
    (
        "column type in other letter case, numbers",
        column_key("items", "price", "type", "Numerical"),
        fails(RuntimeError),
    ),
    ("column type in other letter case, strings", column_key("users", "country", "type", "CATEGORICAL"), OK),
    ("column one cell short", shorten("orders", "amount"), fails(RuntimeError)),
    ("column one cell long", lambda c: find_column(c, "items", "price")["values"].append(1.0), fails(RuntimeError)),
    ("numerical cell a string", cells("users", "age", "42"), fails(RuntimeError)),
    ("numerical cells NaN and infinities", cells("users", "age", math.nan, math.inf, -math.inf), OK),
    ("numerical cells huge and negative", cells("orders", "amount", 1e308, -1e308, -5.0, 5e-324), OK),
    ("numerical cells bool and big int", cells("items", "price", True, 2**80), OK),
    ("numerical cell beyond any float", cells("items", "price", BIG), fails(RuntimeError)),
    (
        "numerical cell emptying its own column",
        meddling_cell("orders", "amount", 3, lambda c: find_column(c, "orders", "amount")["values"]),
        fails(RuntimeError),
    ),
    (
        "timestamp cell emptying its own column",
        meddling_cell("users", "joined", 0, lambda c: find_column(c, "users", "joined")["values"]),
        fails(RuntimeError),
    ),
    ("numerical cell emptying the tables dictionary", meddling_cell("items", "price", 0, lambda c: c.db), OK),
    (
        "numerical cell emptying the column list",
        meddling_cell("orders", "amount", 0, lambda c: c.db["orders"]["columns"]),
        OK,
    ),
    (
        "threshold emptying the task dictionary",
        meddling_task_number("threshold", lambda c: c.task, within="label_transform"),
        OK,
    ),
    ("bucket emptying the bucket list", meddling_bucket, OK),
    ("timestamp cell a float", cells("users", "joined", 1.6e9), fails(RuntimeError)),
    ("timestamp cell beyond 64 bits", cells("users", "joined", 2**63), fails(RuntimeError)),
    ("timestamp cells at the 64-bit limits", cells("users", "joined", 2**63 - 1, -(2**63), -1, 0), OK),
    ("timestamp cell a bool", cells("orders", "at", True), OK),
    ("categorical cell a number", cells("users", "country", 3), fails(RuntimeError)),
    ("categorical cells as bytes", cells("users", "country", b"\xff\xfe", bytearray(b"\x80"), b""), OK),
    ("categorical cell a lone surrogate", cells("users", "country", "\ud800"), fails(RuntimeError)),
    ("text cells odd strings", cells("users", "bio", "\x00", "x" * 100_000, b"\xc3"), OK),
    ("key cells as bytes", cells("items", "item_id", b"\xffI0", "I1"), OK),
    ("all-null numerical column", all_cells("users", "age", None), OK),
    ("all-null categorical column", all_cells("users", "country", None), OK),
    ("all-null timestamp column", all_cells("orders", "at", None), OK),
    ("all-null label column", all_cells("users", "label", None), OK),
    ("all-null key column", all_cells("users", "user_id", None), OK),
    ("all-NaN key column", all_cells("users", "user_id", math.nan), OK),
    ("duplicate key values", all_cells("items", "item_id", "I0"), OK),
    ("unresolved foreign-key values", all_cells("orders", "item_id", "nowhere"), OK),
    ("duplicate column names", add_column("users", column("age", "categorical", ["x"] * 14)), OK),
    ("duplicate key column name", add_column("items", column("item_id", "numerical", [1.0] * 5)), OK),
    ("edge keys that collide, one destination", colliding_edge_keys(split_destination=False), fails(RuntimeError)),
    ("edge keys that collide, two destinations", colliding_edge_keys(split_destination=True), fails(RuntimeError)),
    # the task dictionary
    ("task_dict a list", set_whole("task", lambda t: list(t.items())), fails(TypeError)),
    ("target_table missing", task_key("target_table"), fails(KeyError)),
    ("target_column missing", task_key("target_column"), fails(KeyError)),
    ("task_type missing", task_key("task_type"), fails(KeyError)),
    ("label_transform missing", task_key("label_transform"), fails(KeyError)),
    ("target_table not a string", task_key("target_table", 1), fails(RuntimeError)),
    ("target_table unknown", task_key("target_table", "nowhere"), fails(RuntimeError)),
    ("target_column unknown", task_key("target_column", "nope"), fails(RuntimeError)),
    ("target column categorical", task_key("target_column", "country"), fails(RuntimeError)),
    ("target column the key", task_key("target_column", "user_id"), OK),
    ("task_type None", task_key("task_type", None), fails(RuntimeError)),
    ("task_type unknown", task_key("task_type", "Regression"), OK),
    ("label_transform None", task_key("label_transform", None), fails(TypeError)),
    ("label_transform a number", task_key("label_transform", 4), fails(TypeError)),
    ("label_transform pairs", task_key("label_transform", [("kind", "threshold"), ("threshold", 0.5)]), OK),
    ("kind missing", task_key("kind", within="label_transform"), fails(KeyError)),
    ("kind unknown", task_key("kind", "Threshold", within="label_transform"), OK),
    ("threshold missing", task_key("threshold", within="label_transform"), fails(KeyError)),
    ("threshold a string", task_key("threshold", "0.5", within="label_transform"), fails(RuntimeError)),
    ("threshold NaN", task_key("threshold", math.nan, within="label_transform"), OK),
    ("threshold beyond any float", task_key("threshold", BIG, within="label_transform"), fails(RuntimeError)),
    ("inclusive a string", task_key("inclusive", "no", within="label_transform"), fails(RuntimeError)),
    ("inclusive None", task_key("inclusive", None, within="label_transform"), OK),
    ("buckets missing", with_task("multiclass", task_key("buckets", within="label_transform")), fails(KeyError)),
    (
        "buckets a string",
        with_task("multiclass", task_key("buckets", "30", within="label_transform")),
        fails(RuntimeError),
    ),
    (
        "buckets with a string",
        with_task("multiclass", task_key("buckets", [30, "50"], within="label_transform")),
        fails(RuntimeError),
    ),
    (
        "buckets a set",
        with_task("multiclass", task_key("buckets", {30, 50}, within="label_transform")),
        fails(RuntimeError),
    ),
    ("buckets empty", with_task("multiclass", task_key("buckets", [], within="label_transform")), OK),
    (
        "buckets descending and NaN",
        with_task("multiclass", task_key("buckets", [50, math.nan, 30, -math.inf], within="label_transform")),
        OK,
    ),
    ("buckets many", with_task("multiclass", task_key("buckets", list(range(3000)), within="label_transform")), OK),
    (
        "multiclass with a threshold",
        with_task("multiclass", task_key("label_transform", {"kind": "threshold", "threshold": 40})),
        fails(RuntimeError),
    ),
    (
        "multiclass with raw labels",
        with_task("multiclass", task_key("label_transform", {"kind": "identity"})),
        fails(RuntimeError),
    ),
    (
        "temporal split without time column",
        with_task("regression", task_key("split_strategy", "temporal")),
        fails(RuntimeError),
    ),
    ("temporal split on an unknown column", with_task("multiclass", task_key("time_col", "nope")), fails(RuntimeError)),
    (
        "temporal split on a categorical column",
        with_task("multiclass", task_key("time_col", "country")),
        fails(RuntimeError),
    ),
    ("temporal split on an empty name", with_task("multiclass", task_key("time_col", "")), fails(RuntimeError)),
    ("temporal split on the table's own column", with_task("multiclass", task_key("time_col", None)), OK),
    ("temporal split on extreme numbers", numerical_time_column(-(2.0**63), 2.0**63 - 1024, -0.5, None), OK),
    ("temporal split on NaN", numerical_time_column(math.nan), fails(RuntimeError)),
    ("temporal split on numbers beyond 64 bits", numerical_time_column(1.0, 2.0**63), fails(RuntimeError)),
    ("time_col not a string", with_task("multiclass", task_key("time_col", 3)), fails(RuntimeError)),
    ("train_frac a string", task_key("train_frac", "0.5"), fails(RuntimeError)),
    ("train_frac None", task_key("train_frac", None), OK),
    ("fractions odd", lambda c: c.task.update(train_frac=math.nan, val_frac=-3), OK),
    ("fractions huge", lambda c: c.task.update(train_frac=1e30, val_frac=math.inf), OK),
    ("fractions summing above one", lambda c: c.task.update(train_frac=0.9, val_frac=0.9), OK),
    ("normalized training part empty", with_task("regression", task_key("train_frac", 0.0)), OK),
    ("normalized training part too long", with_task("regression", task_key("train_frac", 5.0)), OK),
    (
        "normalized labels beyond single-precision statistics",
        with_task(
            "regression",
            lambda c: find_column(c, "orders", "amount").update(
                values=[1e25 for _ in find_column(c, "orders", "amount")["values"]]
            ),
        ),
        fails(RuntimeError),
    ),
    (
        "entity_refs a list",
        lambda c: c.task.update(inference_mode="entity_synthesis", entity_refs=[("a", "b")]),
        fails(RuntimeError),
    ),
    (
        "entity_refs with numbers",
        lambda c: c.task.update(inference_mode="entity_synthesis", entity_refs={"a": 1}),
        fails(RuntimeError),
    ),
    ("entity_refs ignored without the mode", lambda c: c.task.update(entity_refs=5), OK),
    ("inference_agg a number", task_key("inference_agg", 1), fails(RuntimeError)),
    ("unknown keys", lambda c: c.task.update({"what": object(), 5: None}), OK),
    # the other arguments
    ("channels negative", argument("channels", -1), fails(TypeError)),
    ("channels a float", argument("channels", 4.0), fails(TypeError)),
    ("channels beyond 64 bits", argument("channels", 2**64), fails(TypeError)),
    ("channels zero", argument("channels", 0), OK),
    ("hidden zero", argument("hidden", 0), OK),
    ("no graph layers", argument("gnn_layers", 0), OK),
    ("channels past the matrix limit", argument("channels", 2**31), fails(RuntimeError)),
    ("hidden past the matrix limit", argument("hidden", 2**40), fails(RuntimeError)),
    ("channels absurd", argument("channels", 10**6), fails(MemoryError)),
    ("layers absurd", argument("gnn_layers", 10**15), fails(MemoryError, ValueError)),
    ("dropout NaN", argument("dropout", math.nan), fails(ValueError)),
    ("dropout one", argument("dropout", 1.0), fails(ValueError)),
    ("dropout negative", argument("dropout", -0.1), fails(ValueError)),
    ("dropout a string", argument("dropout", "0.1"), fails(TypeError)),
    ("lr NaN", argument("lr", math.nan), fails(ValueError)),
    ("lr infinite", argument("lr", math.inf), fails(ValueError)),
    ("lr zero", argument("lr", 0.0), fails(ValueError)),
    ("lr negative", argument("lr", -1.0), fails(ValueError)),
    ("lr huge", argument("lr", 1e30), OK),
    ("epochs zero", argument("epochs", 0), OK),
    ("batch of one", argument("batch_size", 1), OK),
    ("batch larger than anything", argument("batch_size", 2**64 - 1), OK),
    ("inference_schema not a schema", argument("inference_schema", "schema"), fails(RuntimeError)),
    ("inference_schema given", argument("inference_schema", make_schema()), OK),
    ("skip_fk_detection None", argument("skip_fk_detection", None), OK),
    ("skip_fk_detection a string", argument("skip_fk_detection", "yes"), fails(TypeError)),
    ("unknown argument", argument("layers", 2), fails(TypeError)),
    ("keys excluded", argument("exclude_keys", True), OK),
    ("a step per batch of one", lambda c: c.kwargs.update(step_per_batch=True, batch_size=1), OK),
    ("shuffle seed largest", argument("shuffle_seed", 2**64 - 1), OK),
    ("shuffle seed negative", argument("shuffle_seed", -1), fails(TypeError)),
    ("shuffle seed a float", argument("shuffle_seed", 1.0), fails(TypeError)),
    ("patience one", argument("patience", 1), OK),
    ("patience negative", argument("patience", -1), fails(TypeError)),
]


@pytest.fixture
def quiet(capfd, tmp_path, monkeypatch):
    """Works in a scratch directory; drop() throws away what the native code printed so far."""
    monkeypatch.chdir(tmp_path)

    def drop():
        capfd.readouterr()

    return drop


@pytest.mark.parametrize("name, mutate, expect", CATALOGUE, ids=[entry[0] for entry in CATALOGUE])
def test_single_defect_has_its_named_outcome(name, mutate, expect, quiet, tmp_path):
    if SANITIZED and MemoryError in expect.errors:
        pytest.skip("the sanitizer aborts where the allocation would fail")
    case = Case(seed=1)
    mutate(case)
    model, _ = case.train(expect=expect)
    if model is not None:
        assert all(isinstance(p, float) for p in model.predict_all())
        drive(model, case, random.Random(name), tmp_path, quiet, rounds=10)


def test_model_does_not_depend_on_the_dictionaries_after_the_call(quiet):
    case = Case(seed=2)
    model, _ = case.train(expect=OK)
    before = bits(model.predict_all())
    for table in case.db.values():
        for c in table["columns"]:
            c["values"].clear()
    case.db.clear()
    case.task.clear()
    assert bits(model.predict_all()) == before


# ---- driving a trained model through every method -----------------------------------------------------


def weights_files(model, tmp_path):
    """The model's own weights plus damaged and foreign variants, by name."""
    good = tmp_path / "good.bin"
    model.save(str(good))
    data = good.read_bytes()
    files = {"good": good}
    variants = {
        "empty": b"",
        "truncated": data[: len(data) // 2],
        "header only": data[:16],
        "extra byte": data + b"\0",
        "huge count": struct.pack("<Q", 2**63) + data[8:],
        "huge size": data[:16] + struct.pack("<Q", 2**62) + data[24:],
        "noise": bytes(random.Random(len(data)).getrandbits(8) for _ in range(len(data))),
    }
    for name, content in variants.items():
        path = tmp_path / (name.replace(" ", "_") + ".bin")
        path.write_bytes(content)
        files[name] = path
    return files


def model_calls(model, case, rng, tmp_path):
    """(label, callable, expectation) for the methods this model offers, good and bad arguments alike."""
    files = weights_files(model, tmp_path)
    calls = [
        ("predict_all", model.predict_all, OK),
        ("save", lambda: model.save(str(tmp_path / "again.bin")), OK),
        ("save into a missing directory", lambda: model.save(str(tmp_path / "no" / "w.bin")), fails(RuntimeError)),
        ("save onto a directory", lambda: model.save(str(tmp_path)), fails(RuntimeError)),
        ("save to a number", lambda: model.save(5), fails(TypeError)),
        ("save to a surrogate", lambda: model.save("\ud800"), fails(TypeError)),
        ("load a missing file", lambda: model.load(str(tmp_path / "missing.bin")), fails(RuntimeError)),
        ("load a directory", lambda: model.load(str(tmp_path)), fails(RuntimeError)),
        ("load None", lambda: model.load(None), fails(TypeError)),
        ("load its own weights", lambda: model.load(str(files["good"])), OK),
        ("inference_schema", lambda: model.inference_schema, OK),
        ("no constructor", lambda: tc.TrainedModel(), fails(TypeError)),
    ]
    for name, path in files.items():
        if name != "good":
            calls.append((f"load {name}", lambda p=path: model.load(str(p)), fails(RuntimeError)))

    tables = [t for t in case.db if isinstance(t, str)] + ["no such table"]
    rows = {}
    if hasattr(model, "get_table_info"):
        for t in tables[:-1]:
            info, _ = attempt(model.get_table_info, t, expect=either(RuntimeError))
            if info is not None:
                rows[t] = (
                    info["num_rows"],
                    [c["name"] for c in info["columns"]],
                    [c["name"] for c in info["columns"] if c["type"] == "numerical"],
                )
        calls += [
            ("get_table_info unknown", lambda: model.get_table_info("no such table"), fails(RuntimeError)),
            ("get_table_info a number", lambda: model.get_table_info(3), fails(TypeError)),
        ]
    for t, (n, names, numerical) in rows.items():
        for name in names[:3] + ["no such column"]:
            known = name != "no such column"
            calls.append(
                (
                    f"get_column_values {t}.{name}",
                    lambda t=t, c=name: model.get_column_values(t, c),
                    either(ValueError) if known else fails(RuntimeError),
                )
            )
        for i, expect in [
            (0, either(ValueError)),
            (n - 1, either(ValueError)),
            (n, fails(IndexError)),
            (2**63, fails(IndexError)),
            (-1, fails(TypeError)),
            (2**64, fails(TypeError)),
            (0.0, fails(TypeError)),
            ("0", fails(TypeError)),
        ]:
            if n == 0 and expect.may_succeed:
                expect = fails(IndexError, TypeError)
            calls.append((f"get_row {t}[{i!r}]", lambda t=t, i=i: model.get_row(t, i), expect))
        if hasattr(model, "predict_row_perturbed"):
            for _ in range(6):
                i = rng.choice([0, max(n - 1, 0), n, 2**63, -1])
                overrides = rng.choice(
                    [
                        {},
                        {"no such column": 1.0},
                        {rng.choice(names or ["x"]): rng.choice(ODD_VALUES)},
                        {rng.choice(names or ["x"]): None, 5: 1.0},
                        [("x", 1.0)],
                        "x",
                    ]
                )
                if numerical and rng.random() < 0.3:  # the conversion empties the dictionary being walked
                    overrides = {rng.choice(names): rng.choice(ODD_VALUES), rng.choice(numerical): 0.0}
                    overrides[rng.choice(numerical)] = Meddler(overrides.clear)
                if i == -1 or not isinstance(overrides, dict):
                    expect = fails(TypeError)
                elif i >= n:
                    expect = fails(IndexError)
                else:
                    expect = either(RuntimeError)
                calls.append(
                    (
                        f"predict_row_perturbed {t}[{i}] {overrides!r}",
                        lambda t=t, i=i, o=overrides, n=n: perturb(model, t, i, o, n),
                        expect,
                    )
                )
    if hasattr(model, "get_row"):
        calls += [("get_row unknown table", lambda: model.get_row("no such table", 0), fails(RuntimeError))]
    if hasattr(model, "predict_row_perturbed"):
        calls += [
            (
                "predict_row_perturbed unknown table",
                lambda: model.predict_row_perturbed("no such table", 0, {}),
                fails(RuntimeError),
            )
        ]

    if hasattr(model, "predict_entity"):
        calls += [
            ("predict_entity empty", lambda: model.predict_entity({}), fails(RuntimeError)),
            ("predict_entity not a dict", lambda: model.predict_entity([("userId", "1")]), fails(TypeError)),
            ("predict_entity a number value", lambda: model.predict_entity({"userId": 1}), fails(TypeError)),
            ("predict_entity unknown column", lambda: model.predict_entity({"nope": "1"}), fails(RuntimeError)),
        ]
        for value in ["0", " 3", "3abc", "abc", "1e999", "nan", "-inf", "99999", "", b"\xff".decode("latin-1")]:
            for key in ["userId", "item_id", "user_id"]:
                calls.append(
                    (
                        f"predict_entity {key}={value!r}",
                        lambda k=key, v=value: model.predict_entity({k: v}),
                        either(RuntimeError, ValueError, IndexError),
                    )
                )
    if hasattr(model, "predict"):
        has_schema = model.inference_schema is not None
        request_expect = either(RuntimeError, ValueError, IndexError) if has_schema else fails(RuntimeError)
        calls += [
            ("predict not a dict", lambda: model.predict([("userId", 1)]), fails(TypeError)),
            ("predict empty", lambda: model.predict({}), fails(RuntimeError)),
            ("predict a key not a string", lambda: model.predict({5: 1}), fails(RuntimeError)),
        ]
        for request in [
            {"userId": 3},
            {"userId": "3", "at": 1_650_000_000},
            {"userId": None, "channel": "web"},
            {"userId": 1.5, "other": [1]},
            {"userId": math.nan},
            {"userId": 1, "unknown": 1},
            {"at": "2024-01-15"},
            {"userId": "x" * 10_000},
            {"userId": TextMeddler()},
        ]:
            calls.append((f"predict {request!r}", lambda r=request: predict_meddled(model, dict(r)), request_expect))
    return calls


class TextMeddler:
    """A request value whose text form empties the request that holds it."""

    def __init__(self):
        self.request = None

    def __str__(self):
        if self.request is not None:
            self.request.clear()
        return "1"


def predict_meddled(model, request):
    for value in request.values():
        if isinstance(value, TextMeddler):
            value.request = request
    return model.predict(request)


def perturb(model, table, i, overrides, n):
    """predict_row_perturbed, checking that the row reads the same afterwards, whatever the outcome."""

    def row():
        try:
            return repr(model.get_row(table, i))
        except ValueError:  # a cell that is not UTF-8
            return None

    before = row() if isinstance(i, int) and 0 <= i < n else None
    try:
        return model.predict_row_perturbed(table, i, overrides)
    finally:
        if before is not None:
            assert row() == before, f"row {i} of {table} changed"


def drive(model, case, rng, tmp_path, drop, rounds=None):
    """Runs the model's calls (all of them, or `rounds` random ones); scores must never change."""
    before = bits(model.predict_all())
    calls = model_calls(model, case, rng, tmp_path)
    chosen = calls if rounds is None else [rng.choice(calls) for _ in range(rounds)]
    for label, call, expect in chosen:
        try:
            attempt(call, expect=expect)
        except AssertionError as failure:
            raise AssertionError(f"{label}: {failure}") from None
        assert bits(model.predict_all()) == before, f"{label} changed the model's scores"
        drop()


def outcome(call):
    """The bits of a call's result, or the type and text of what it raised."""
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - every outcome is compared
        return type(error).__name__, str(error)
    return "ok", bits(result if isinstance(result, list) else [result])


def serving_call(model, case, rng, rows):
    """A random prediction call, as (label, function of a model)."""
    kind = rng.choice(["all", "perturbed", "perturbed", "perturbed", "entity", "predict"])
    if kind == "all" or not rows:
        return "predict_all", lambda m: m.predict_all()
    if kind == "entity":
        refs = {rng.choice(["userId", "item_id"]): rng.choice(["0", "3", "7.0", "I1", "99"])}
        return f"predict_entity {refs!r}", lambda m: m.predict_entity(refs)
    if kind == "predict":
        request = rng.choice(
            [
                {"userId": rng.randrange(16)},
                {"userId": rng.randrange(16), "at": 1_650_000_000 + 3_600 * rng.randrange(5_000)},
            ]
        )
        return f"predict {request!r}", lambda m: m.predict(request)
    table = rng.choice(list(rows))
    n, columns = rows[table]
    i = rng.randrange(max(n, 1))
    overrides = {}
    for name, kind in rng.sample(columns, min(len(columns), rng.randint(0, 3))):
        overrides[name] = rng.choice(
            {
                "numerical": [None, 0.0, -3.5, 1e6, math.nan, float(rng.randrange(100))],
                "categorical": [None, "NO", "SE", "I0", "never seen"],
                "timestamp": [None, 0, 1_700_000_000, 1_650_000_000 + 3_600 * rng.randrange(5_000)],
                "text": [None, "a", "zz"],
            }.get(kind, [None])
        )
    return (f"predict_row_perturbed {table}[{i}] {overrides!r}", lambda m: m.predict_row_perturbed(table, i, overrides))


def interleave_with_fresh_models(model, case, rng, tmp_path, drop, rounds=10):
    """Serving calls in random order on one model, each compared with a model loaded anew from the same
    weights that never served a call before: a stale or half-updated cache shows as a difference."""
    weights = tmp_path / "interleave.bin"
    model.save(str(weights))
    kwargs = {k: v for k, v in case.kwargs.items() if k != "epochs"}

    def fresh():
        loaded, _ = attempt(tc.load_model, case.db, case.task, str(weights), expect=ANY, **kwargs)
        drop()
        return loaded

    reference = fresh()
    if reference is None or bits(reference.predict_all()) != bits(model.predict_all()):
        return  # the dictionaries no longer describe the model's database
    rows = {}
    for t in case.db:
        try:
            info = model.get_table_info(t)
        except (RuntimeError, TypeError):
            continue
        rows[t] = (info["num_rows"], [(c["name"], c["type"]) for c in info["columns"]])
    before = bits(model.predict_all())
    for _ in range(rounds):
        label, call = serving_call(model, case, rng, rows)
        if rng.random() < 0.2:
            model.load(str(weights))  # same weights: the cache goes, the scores stay
        got = outcome(lambda call=call: call(model))
        want = outcome(lambda call=call: call(fresh()))
        drop()
        assert got == want, f"{label}: {got} after earlier calls, {want} from a fresh model"
    assert bits(model.predict_all()) == before


@pytest.mark.parametrize("task", list(TASKS))
def test_every_model_method_keeps_the_model_intact(task, quiet, tmp_path):
    case = Case(seed=3, task=task)
    case.kwargs["inference_schema"] = make_schema()
    model, _ = case.train(expect=OK)
    drive(model, case, random.Random(4), tmp_path, quiet)


def test_load_model_accepts_its_weights_and_refuses_everything_else(quiet, tmp_path):
    case = Case(seed=5, task="regression")
    model, _ = case.train(expect=OK)
    files = weights_files(model, tmp_path)
    good = str(files["good"])

    loaded, _ = attempt(
        tc.load_model, case.db, case.task, good, expect=OK, **{k: v for k, v in TINY.items() if k != "epochs"}
    )
    assert bits(loaded.predict_all()) == bits(model.predict_all())

    arch = {"channels": 4, "gnn_layers": 1, "hidden": 4}
    refused = [
        ({"channels": 5}, good),
        ({"gnn_layers": 2}, good),
        ({"hidden": 3}, good),
        ({"skip_fk_detection": True}, good),
        ({}, str(tmp_path / "missing.bin")),
    ] + [({}, str(path)) for name, path in files.items() if name != "good"]
    for change, path in refused:
        attempt(tc.load_model, case.db, case.task, path, expect=fails(RuntimeError), **{**arch, **change})
        quiet()
    for change, expect in [
        ({"epochs": 1}, fails(TypeError)),
        ({"weights_path": 5}, fails(TypeError)),
        ({"batch_size": -1}, fails(TypeError)),
        ({"dropout": 1.5}, fails(ValueError)),
        ({"inference_schema": 1}, fails(RuntimeError)),
        ({"channels": 10**6}, fails(MemoryError)),
    ]:
        if SANITIZED and MemoryError in expect.errors:
            continue  # the sanitizer aborts where the allocation would fail
        kwargs = {**arch, "weights_path": good, **change}
        attempt(tc.load_model, case.db, case.task, expect=expect, **kwargs)
        quiet()


# ---- the schema classes --------------------------------------------------------------------------------

STRINGS = ["", "entity_key", "temporal_key", "context", "Entity_Key", b"raw", b"\xff\xfe", "\ud800", "\x00", None, 3]


def string_ok(value):
    return isinstance(value, bytes) or (isinstance(value, str) and value != "\ud800")


def decodable(value):
    return isinstance(value, str) or value == b"raw"


def test_schema_classes_with_random_arguments():
    rng = random.Random(6)
    for _ in range(400):
        texts = [rng.choice(STRINGS) for _ in range(5)]
        required = rng.choice([True, False, None, 0, 2, 1.5, "yes", [], object()])
        valid = all(string_ok(t) for t in texts) and (required is None or isinstance(required, (bool, int, float)))
        field, _ = attempt(
            tc.InferenceField,
            texts[0],
            texts[1],
            texts[2],
            required,
            texts[3],
            texts[4],
            expect=OK if valid else fails(TypeError),
        )
        num_classes = rng.choice([0, 3, 2**64 - 1, 2**64, -1, 1.5, "2"])
        valid_output = (
            string_ok(texts[0]) and string_ok(texts[1]) and isinstance(num_classes, int) and 0 <= num_classes < 2**64
        )
        output, _ = attempt(
            tc.InferenceOutput, texts[0], texts[1], num_classes, expect=OK if valid_output else fails(TypeError)
        )
        inputs = [field] * rng.randint(0, 3) if field is not None else [rng.choice(["f", 1, None])]
        schema_ok = field is not None and output is not None
        schema, _ = attempt(tc.InferenceSchema, inputs, output, expect=OK if schema_ok else fails(TypeError))
        if schema is None:
            continue
        # Bytes that are not UTF-8 are stored as given and only refused on the way back out.
        for method in (
            schema.display,
            schema.required_fields,
            schema.entity_keys,
            schema.temporal_keys,
            schema.context_fields,
            lambda s=schema: repr(s),
            lambda s=schema: [repr(f) for f in s.inputs],
            lambda s=schema: s.output.type,
            lambda s=schema: [f.role for f in s.inputs],
        ):
            attempt(method, expect=either(UnicodeDecodeError))
        attribute = rng.choice(["field", "role", "type", "required", "references", "description"])
        value = rng.choice(STRINGS + [True])
        before = [repr(f) for f in schema.inputs] if all(decodable(t) for t in texts[:4]) else None
        if schema.inputs:
            _, error = attempt(setattr, schema.inputs[0], attribute, value, expect=either(TypeError))
            if error is not None and before is not None:
                assert [repr(f) for f in schema.inputs] == before
        attempt(setattr, schema, "inputs", rng.choice([[], [1], "abc", None, (field,)]), expect=either(TypeError))
        attempt(setattr, schema.output, "num_classes", rng.choice([-1, 1, 2**64]), expect=either(TypeError))


def test_schema_of_a_model_is_a_copy(quiet):
    case = Case(seed=7)
    case.kwargs["inference_schema"] = make_schema()
    model, _ = case.train(expect=OK)
    first = model.inference_schema
    first.inputs[0].field = "changed"
    first.inputs = []
    assert model.inference_schema.inputs[0].field == "userId"
    with pytest.raises(AttributeError):
        model.inference_schema = None


def setter(name, value):
    return lambda obj: setattr(obj, name, value)


UNINITIALISED_USES = [
    (tc.InferenceField, lambda f: f.field),
    (tc.InferenceField, repr),
    (tc.InferenceField, setter("required", True)),
    (tc.InferenceOutput, lambda o: o.num_classes),
    (tc.InferenceOutput, repr),
    (tc.InferenceSchema, lambda s: s.display()),
    (tc.InferenceSchema, lambda s: s.inputs),
    (tc.InferenceSchema, lambda s: tc.InferenceSchema.required_fields(s)),
    (tc.InferenceSchema, repr),
    (tc.InferenceSchema, setter("output", tc.InferenceOutput("p"))),
    (tc.TrainedModel, lambda m: m.predict_all()),
    (tc.TrainedModel, lambda m: m.inference_schema),
    (tc.TrainedModel, lambda m: m.save("w.bin")),
    (tc.TrainedModel, lambda m: m.load("w.bin")),
]


@pytest.mark.parametrize("cls, use", UNINITIALISED_USES)
def test_objects_made_without_init_are_refused(cls, use, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    obj = cls.__new__(cls)  # skips __init__: there is no C++ value behind it
    with pytest.raises(TypeError, match="without its __init__"):
        use(obj)
    if cls is tc.InferenceField:
        obj.__init__("a", "context", "str")
        assert repr(obj) == "[context] a: str (required)"


# ---- random combinations ---------------------------------------------------------------------------


def odd_cell(case, rng):
    """Puts one odd value into a random cell, mostly one its column accepts."""
    table = rng.choice([t for t in case.db.values() if isinstance(t, dict) and isinstance(t.get("columns"), list)])
    target = rng.choice(table["columns"])
    if isinstance(target, dict) and isinstance(target.get("values"), list) and target["values"]:
        pool = ODD_CELLS.get(target.get("type"), REFUSED_CELLS) if rng.random() < 0.8 else ODD_VALUES
        target["values"][rng.randrange(len(target["values"]))] = rng.choice(pool)


HARMLESS = [entry for entry in CATALOGUE if entry[2] is OK]


@pytest.mark.parametrize("seed", range(16))
def test_random_combinations(seed, quiet, tmp_path):
    rng = random.Random(1000 + seed)
    trained = 0
    for _ in range(25):
        case = Case(seed=rng.randrange(10**6), task=rng.choice(list(TASKS)))
        for _ in range(rng.randint(1, 3)):
            # Mostly defects that train on their own, so that many combinations reach the model calls.
            name, mutate, _ = rng.choice(HARMLESS if rng.random() < 0.7 else CATALOGUE)
            if name in ("channels absurd", "layers absurd"):
                continue  # their MemoryError is covered alone
            try:
                mutate(case)
            except (LookupError, TypeError, AttributeError, StopIteration):
                pass  # an earlier defect removed what this one edits
        for _ in range(rng.randint(0, 3)):
            try:
                odd_cell(case, rng)
            except (LookupError, TypeError, AttributeError, IndexError):
                pass
        model, _ = case.train(expect=ANY)
        quiet()
        if model is not None:
            trained += 1
            drive(model, case, rng, tmp_path, quiet, rounds=12)
            interleave_with_fresh_models(model, case, rng, tmp_path, quiet)
    assert trained > 0
