"""TrainedModel serving: entity references, schema requests, introspection and perturbed scoring."""

import pathlib
import re
import sys

import pytest

import _tavik_core
from _tavik_core import InferenceField, InferenceOutput, InferenceSchema, TrainedModel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from shop_db import make_shop  # noqa: E402

SMALL = dict(channels=8, hidden=8, epochs=2)
NONE_RESOLVED = "synthesize_prediction: none of the entity references could be resolved"
NO_SCHEMA = re.escape("No inference schema attached. Pass inference_schema= to train().")


def row_lookup_schema():
    return InferenceSchema(
        [
            InferenceField("customerId", "entity_key", "int"),
            InferenceField("ordered_at", "temporal_key", "timestamp", required=False),
            InferenceField("channel", "context", "str", required=False),
        ],
        InferenceOutput("float"),
    )


def entity_schema():
    return InferenceSchema(
        [
            InferenceField("customerId", "entity_key", "int", required=False),
            InferenceField("storeId", "entity_key", "int", required=False),
            InferenceField("quantity", "context", "float", required=False),
        ],
        InferenceOutput("float"),
    )


@pytest.fixture(scope="module")
def shop():
    return make_shop(60)


@pytest.fixture(scope="module")
def amount_model(shop):
    db, tasks = shop
    return _tavik_core.train(db, tasks["amount"], inference_schema=row_lookup_schema(), **SMALL)


@pytest.fixture(scope="module")
def entity_model(shop, amount_model, tmp_path_factory):
    db, tasks = shop
    path = str(tmp_path_factory.mktemp("weights") / "amount.bin")
    amount_model.save(path)
    return _tavik_core.load_model(db, tasks["amount"], path, channels=8, hidden=8, inference_schema=entity_schema())


@pytest.fixture(scope="module")
def churn_model(shop):
    db, tasks = shop
    return _tavik_core.train(db, tasks["churn"], **SMALL)


# ---- the class -------------------------------------------------------------------------------

DOCS = {
    "predict_all": "Score every row in the task table. Returns predictions in row order.",
    "predict_entity": None,
    "predict": None,
    "save": "Save weights to disk.",
    "load": "Load weights from disk.",
    "get_table_info": "Return column metadata for a table in the model's internal database.",
    "get_column_values": "Return all values for a column as a Python list.",
    "get_row": "Return all column values for a single row as a dict.",
    "predict_row_perturbed": "Run a forward pass with temporary feature overrides for one row, return prediction, "
    "then restore originals. Core primitive for LIME.",
    "encoder_state": "What the feature encoders learnt from the training data (statistics, vocabularies), as plain "
    "values that load_model(encoder_state=...) applies unchanged to another database.",
    "label_statistics": "(mean, std) of the labels that a normalised regression's outputs are scaled back with, as "
    "the weights file keeps them; (0.0, 1.0) for every other task.",
    "tensors": "The tensors of the weights file in its order, each a dict: name, shape ([rows, cols] of a matrix, a "
    "layer's weight out x in; [n] of a vector), offset (floats before it) and floats.",
    "encoder_widths": "{table: {column: width}}: the width of each encoded column's block of its table's raw "
    "features, in their order (the input width of the table's projection is their sum, at least 1). Columns that "
    "encode to no feature (keys, text, the target) are left out.",
    "predict_all_outputs": "The head's raw outputs of every row of the task table, row after row (output_dim "
    "values each: class logits, or the value before the label transform), from the same pass as predict_all.",
}


def test_members_are_registered_in_order_with_their_docstrings():
    names = [n for n in TrainedModel.__dict__ if not n.startswith("_")]
    assert names == list(DOCS) + ["training_record", "label_range", "inference_schema"]
    for name, doc in DOCS.items():
        signature, _, rest = getattr(TrainedModel, name).__doc__.partition("\n")
        assert signature.startswith(name + "(self: _tavik_core.TrainedModel")
        assert rest == ("" if doc is None else "\n" + doc + "\n"), name
    assert "entity_refs: dict[str, str]" in TrainedModel.predict_entity.__doc__
    assert "inputs: dict" in TrainedModel.predict.__doc__
    with pytest.raises(TypeError):
        TrainedModel()


# ---- predict_entity --------------------------------------------------------------------------


def test_entity_key_texts_resolve_by_their_leading_number(amount_model):
    expected = amount_model.predict_entity({"customerId": "3"})
    for text in ["3.0", " 3", "3abc", "0.3e1", b"3", bytearray(b"3")]:
        assert amount_model.predict_entity({"customerId": text}) == expected
    assert amount_model.predict_entity({b"customerId": "3"}) == expected
    with pytest.raises(ValueError):
        amount_model.predict_entity({"customerId": "abc"})
    with pytest.raises(IndexError):
        amount_model.predict_entity({"customerId": "1e999"})


def test_entity_references_must_be_a_dict_of_strings(amount_model):
    import types

    for bad in [
        {"customerId": 3},
        {3: "3"},
        {"customerId": None},
        [("customerId", "3")],
        types.MappingProxyType({"customerId": "3"}),
        "customerId=3",
    ]:
        with pytest.raises(TypeError):
            amount_model.predict_entity(bad)
    with pytest.raises(TypeError):
        amount_model.predict_entity()


def test_unresolved_references_warn_on_stderr(amount_model, capfd):
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=f"^{NONE_RESOLVED}$"):
        amount_model.predict_entity({})
    assert capfd.readouterr() == ("", "")

    with pytest.raises(RuntimeError, match=f"^{NONE_RESOLVED}$"):
        amount_model.predict_entity({"quantity": "3"})
    assert capfd.readouterr().err == "  Warning: FK column 'quantity' not found in 'orders', skipping\n"

    one = amount_model.predict_entity({"customerId": "3"})
    capfd.readouterr()
    assert amount_model.predict_entity({"customerId": "3", "storeId": "999"}) == one
    assert capfd.readouterr().err == "  Warning: entity storeId=999 not found in 'stores'\n"

    # Product keys are categorical: they cannot be resolved by number.
    with pytest.raises(RuntimeError):
        amount_model.predict_entity({"product_id": "1"})


def test_entity_prediction_forms(amount_model, churn_model):
    before = amount_model.predict_all()
    both = amount_model.predict_entity({"customerId": "3", "storeId": "1"})
    assert isinstance(both, float)
    # The mean of two references differs from either alone.
    assert both != amount_model.predict_entity({"customerId": "3"})
    assert both != amount_model.predict_entity({"storeId": "1"})
    assert amount_model.predict_all() == before
    # churn's task table, customers, has no foreign keys.
    with pytest.raises(RuntimeError, match=f"^{NONE_RESOLVED}$"):
        churn_model.predict_entity({"customerId": "3"})


# ---- predict ---------------------------------------------------------------------------------


def test_predict_without_schema(churn_model):
    for inputs in [{}, {"anything": 1}, {3: object()}]:
        with pytest.raises(RuntimeError, match=f"^{NO_SCHEMA}$"):
            churn_model.predict(inputs)
    for bad in [None, [("a", "b")], "a"]:
        with pytest.raises(TypeError):
            churn_model.predict(bad)


def first_row(model, column, value):
    return model.get_column_values("orders", column).index(value)


def test_row_lookup_answers_the_first_matching_task_row(amount_model):
    all_predictions = amount_model.predict_all()
    row = first_row(amount_model, "customerId", 7.0)
    assert amount_model.predict({"customerId": 7}) == all_predictions[row]
    assert amount_model.predict({"customerId": "7.0", "channel": None}) == all_predictions[row]

    ordered_at = amount_model.get_column_values("orders", "ordered_at")
    later = [i for i, c in enumerate(amount_model.get_column_values("orders", "customerId")) if c == 7.0][-1]
    assert amount_model.predict({"customerId": 7.0, "ordered_at": ordered_at[later]}) == all_predictions[later]

    class Dict(dict):
        pass

    assert amount_model.predict(Dict(customerId=7)) == all_predictions[row]


def test_request_errors_in_order(amount_model):
    with pytest.raises(RuntimeError, match="^Trainer::predict: missing required field 'customerId'$"):
        amount_model.predict({"ordered_at": 0, "bogus": 1})
    with pytest.raises(RuntimeError, match="^Trainer::predict: unknown input field 'bogus'$"):
        amount_model.predict({"customerId": 7, "bogus": 1})
    message = (
        "Trainer::predict_row: no matching row found in 'orders' for the given inputs.\n"
        "Only rows present in the task table at training time can be looked up."
    )
    with pytest.raises(RuntimeError) as info:
        amount_model.predict({"customerId": 100000})
    assert str(info.value) == message
    with pytest.raises(RuntimeError):  # a key that is not a string: the cast error
        amount_model.predict({"customerId": 7, 5: 1})

    class Loud:
        def __str__(self):
            raise ZeroDivisionError("no text")

    with pytest.raises(ZeroDivisionError, match="no text"):
        amount_model.predict({"customerId": Loud()})


def test_request_values_are_their_str_texts(entity_model):
    class Text(str):
        def __str__(self):
            return "4"

    expected = entity_model.predict_entity({"customerId": "4"})
    assert entity_model.predict({"customerId": 4}) == expected
    assert entity_model.predict({"customerId": Text("nonsense")}) == expected
    # Later keys win when two convert to the same text.
    assert entity_model.predict({"customerId": "nonsense", b"customerId": 4}) == expected


def test_schemas_without_temporal_keys_synthesise(entity_model, capfd):
    assert entity_model.predict({"customerId": 4, "storeId": 1}) == entity_model.predict_entity(
        {"customerId": "4", "storeId": "1"}
    )
    # Context fields are not references.
    assert entity_model.predict({"customerId": 4, "quantity": 3}) == entity_model.predict_entity({"customerId": "4"})
    with pytest.raises(RuntimeError, match=f"^{NONE_RESOLVED}$"):
        entity_model.predict({"quantity": 3})
    # None reaches the key conversion as the text "None", which holds no number.
    with pytest.raises(ValueError):
        entity_model.predict({"customerId": None})
    capfd.readouterr()
    entity_model.predict({"customerId": 4, "storeId": "nan"})
    assert capfd.readouterr().err == "  Warning: entity storeId=nan not found in 'stores'\n"
    assert entity_model.inference_schema.entity_keys()[0].field == "customerId"


# ---- introspection ---------------------------------------------------------------------------


def test_table_info(amount_model, shop):
    info = amount_model.get_table_info("customers")
    assert list(info) == ["columns", "num_rows", "pkey_col"]
    assert info["columns"] == [{"name": c["name"], "type": c["type"]} for c in shop[0]["customers"]["columns"]]
    assert [list(c) for c in info["columns"]][0] == ["name", "type"]
    assert info["num_rows"] == 60 and info["pkey_col"] == "customer_id"
    with pytest.raises(RuntimeError, match="^Database: table 'nope' not found$"):
        amount_model.get_table_info("nope")


def test_column_values_and_rows(amount_model, shop):
    customers = shop[0]["customers"]
    for column in customers["columns"]:
        values = amount_model.get_column_values("customers", column["name"])
        assert values == column["values"]
        kinds = {"numerical": float, "categorical": str, "text": str, "timestamp": int}
        assert all(v is None or type(v) is kinds[column["type"]] for v in values)
    assert None in amount_model.get_column_values("customers", "age")
    assert None in amount_model.get_column_values("customers", "bio")

    row = amount_model.get_row("customers", 59)
    assert list(row) == [c["name"] for c in customers["columns"]]
    assert row == {c["name"]: c["values"][59] for c in customers["columns"]}
    with pytest.raises(IndexError, match="^Row index 60 >= table size 60$"):
        amount_model.get_row("customers", 60)
    with pytest.raises(TypeError):
        amount_model.get_row("customers", -1)
    with pytest.raises(TypeError):
        amount_model.get_row("customers", 1.0)
    with pytest.raises(RuntimeError, match="^Table 'customers': column 'nope' not found$"):
        amount_model.get_column_values("customers", "nope")


# ---- predict_row_perturbed -------------------------------------------------------------------


def snapshot(model, table, row):
    return model.get_row(table, row), model.predict_all()


def test_perturbed_prediction_restores_the_row(amount_model):
    row = 5
    before = snapshot(amount_model, "orders", row)
    assert amount_model.predict_row_perturbed("orders", row, {}) == before[1][row]
    assert amount_model.predict_row_perturbed("orders", row, {"no_such_column": 1}) == before[1][row]

    changed = amount_model.predict_row_perturbed("orders", row, {"quantity": 400.0, "channel": "kiosk"})
    assert isinstance(changed, float) and changed != before[1][row]
    assert amount_model.predict_row_perturbed("orders", row, {"quantity": None}) != before[1][row]
    assert (
        amount_model.predict_row_perturbed("orders", row, {"ordered_at": 1_800_000_000, "note": b"x"}) != before[1][row]
    )
    assert snapshot(amount_model, "orders", row) == before


@pytest.mark.parametrize(
    "overrides, error",
    [
        ({"quantity": 400.0, "ordered_at": 1.5}, RuntimeError),  # a float is never truncated
        ({"quantity": 400.0, "channel": 3}, RuntimeError),
        ({"quantity": 400.0, "amount": "12"}, RuntimeError),
        ({"quantity": 400.0, 7: 1.0}, RuntimeError),
        ({"quantity": 400.0, "ordered_at": 2**80}, RuntimeError),
    ],
)
def test_failed_perturbations_leave_the_model_unchanged(amount_model, overrides, error):
    before = snapshot(amount_model, "orders", 5)
    with pytest.raises(error):
        amount_model.predict_row_perturbed("orders", 5, overrides)
    assert snapshot(amount_model, "orders", 5) == before


def test_perturbation_argument_errors(amount_model):
    with pytest.raises(IndexError, match=r"^Row index 273 out of range\.$"):
        amount_model.predict_row_perturbed("orders", 273, {"quantity": 1.0})
    with pytest.raises(RuntimeError, match="^Database: table 'nope' not found$"):
        amount_model.predict_row_perturbed("nope", 0, {})
    for args in [("orders", -1, {}), ("orders", 0, [("quantity", 1.0)]), ("orders", 0.5, {})]:
        with pytest.raises(TypeError):
            amount_model.predict_row_perturbed(*args)


def test_other_tables_report_the_task_row_of_the_same_index(churn_model):
    assert churn_model.get_table_info("orders")["num_rows"] > 60
    assert churn_model.predict_row_perturbed("orders", 100, {"quantity": 3.0}) == 0.0
    predictions = churn_model.predict_all()
    assert churn_model.predict_row_perturbed("orders", 10, {}) == predictions[10]
    assert 0.0 < predictions[10] < 1.0


def test_python_code_run_by_a_conversion_cannot_break_the_call(amount_model):
    before = snapshot(amount_model, "orders", 5)
    seen = {}
    overrides = {}

    class Sneaky:
        def __float__(self):
            # Re-enters the model mid-call and edits the dictionary being walked.
            seen["row"] = amount_model.get_row("orders", 5)["quantity"]
            seen["nested"] = amount_model.predict_row_perturbed("orders", 5, {"quantity": 1.0, "amount": 2.0})
            overrides.clear()
            return 9.0

    overrides.update({"quantity": 400.0, "amount": Sneaky(), "channel": "web"})
    amount_model.predict_row_perturbed("orders", 5, overrides)
    assert seen["row"] == 400.0
    assert isinstance(seen["nested"], float)
    assert snapshot(amount_model, "orders", 5) == before

    inputs = {}

    class Shrinking:
        def __str__(self):
            inputs.clear()
            return "7"

    inputs.update({"customerId": Shrinking(), "channel": "web"})
    amount_model.predict(inputs)


def test_rows_of_a_table_with_a_wide_categorical_column_keep_the_full_pass_bits(capfd):
    """Categories beyond a few hundred are projected from hot positions; the perturbed row still
    scores as the whole pass does."""
    import random
    import struct

    rng = random.Random(5)
    n = 400
    db = {
        "items": {
            "pkey_col": "id",
            "columns": [
                {"name": "id", "type": "numerical", "values": list(range(n))},
                {"name": "weight", "type": "numerical", "values": [rng.uniform(0, 9) for _ in range(n)]},
                {"name": "sku", "type": "categorical", "values": [f"s{i}" for i in range(n)]},
                {"name": "price", "type": "numerical", "values": [rng.uniform(0, 9) for _ in range(n)]},
                {"name": "sold", "type": "numerical", "values": [rng.randint(0, 1) for _ in range(n)]},
            ],
        }
    }
    task = {
        "target_table": "items",
        "target_column": "sold",
        "task_type": "binary_classification",
        "label_transform": {"kind": "threshold", "threshold": 0.5},
    }
    model = _tavik_core.train(db, task, epochs=2, channels=8, gnn_layers=1, hidden=8)
    full = model.predict_all()
    as_bits = lambda x: struct.pack("<f", x)  # noqa: E731
    for row in range(0, n, 7):
        assert as_bits(model.predict_row_perturbed("items", row, {})) == as_bits(full[row])
        changed = model.predict_row_perturbed("items", row, {"sku": "s3", "price": 4.0})
        assert 0.0 < changed < 1.0
    assert model.predict_all() == full
    capfd.readouterr()
