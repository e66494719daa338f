"""Inference schema classes: defaults, listings, text forms and view semantics."""

import pytest

from _tavik_core import InferenceField, InferenceOutput, InferenceSchema


def make_schema():
    return InferenceSchema(
        [
            InferenceField("customer_id", "entity_key", "int", references="customers", description="the customer"),
            InferenceField("day", "temporal_key", "date", required=False),
            InferenceField("channel", "context", "str"),
            InferenceField("other", "Entity_Key", "str", False),
        ],
        InferenceOutput("probability"),
    )


def test_defaults_and_reprs():
    field = InferenceField("customer_id", "entity_key", "int")
    assert (field.required, field.references, field.description) == (True, "", "")
    assert repr(field) == "[entity_key] customer_id: int (required)"
    ref = InferenceField(field="x", role="r", type="t", required=False, references="tbl")
    assert repr(ref) == "[r] x: t -> tbl (optional)"
    output = InferenceOutput("probability")
    assert output.num_classes == 0 and output.description == ""
    assert repr(output) == "InferenceOutput(type=probability)"


def test_listings_follow_input_order_and_exact_roles():
    schema = make_schema()
    assert schema.required_fields() == ["customer_id", "channel"]
    assert [f.field for f in schema.entity_keys()] == ["customer_id"]
    assert [f.field for f in schema.temporal_keys()] == ["day"]
    assert [f.field for f in schema.context_fields()] == ["channel"]


def test_display_and_repr():
    schema = InferenceSchema(
        [InferenceField("customer_id", "entity_key", "int", references="customers", description="the customer")],
        InferenceOutput("probability"),
    )
    expected = (
        "InferenceSchema\n"
        "  Inputs:\n"
        "    [entity_key]  customer_id: int  ->  customers  (required)\n"
        "      the customer\n"
        "  Output:  probability\n"
    )
    assert schema.display() == expected
    assert repr(schema) == expected
    empty = InferenceSchema([], InferenceOutput("class", "the label", 3))
    assert empty.display() == "InferenceSchema\n  Inputs:\n  Output:  class  \u2014  the label\n"


def test_views_edit_the_schema_but_lists_are_copies():
    schema = make_schema()
    schema.inputs[0].required = False
    assert schema.required_fields() == ["channel"]
    schema.inputs.append(InferenceField("z", "context", "str"))
    assert len(schema.inputs) == 4
    copies = schema.entity_keys()
    copies[0].field = "changed"
    assert schema.inputs[0].field == "customer_id"
    schema.output.num_classes = 2
    assert schema.output.num_classes == 2


def test_views_survive_replacing_the_inputs():
    schema = make_schema()
    view = schema.inputs[1]
    schema.inputs = [InferenceField("a", "context", "str")] * 50
    assert view.field == "day"  # still readable, detached from the schema
    view.required = True
    assert schema.required_fields() == ["a"] * 50


def test_constructor_copies_its_arguments():
    field = InferenceField("a", "context", "str")
    schema = InferenceSchema((field,), InferenceOutput("p"))
    field.field = "b"
    assert schema.inputs[0].field == "a"


@pytest.mark.parametrize(
    "build",
    [
        lambda: InferenceField("a", 3, "t"),
        lambda: InferenceField("a", "r"),
        lambda: InferenceOutput("p", num_classes=-1),
        lambda: InferenceSchema(["not a field"], InferenceOutput("p")),
        lambda: InferenceSchema([], "p"),
    ],
)
def test_wrong_types_raise_type_error(build):
    with pytest.raises(TypeError):
        build()


def test_wrong_attribute_type_leaves_the_object_unchanged():
    schema = make_schema()
    with pytest.raises(TypeError):
        schema.inputs = [1, 2]
    with pytest.raises(TypeError):
        schema.inputs[0].required = "yes"
    assert len(schema.inputs) == 4 and schema.inputs[0].required is True
