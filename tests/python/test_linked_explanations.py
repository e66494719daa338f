"""Explanations that reach the linked tables: LIME over the cells of the rows a prediction reads, by column or by
row, on invoices whose label is driven by their lines; and the rows a prediction reads."""

import re

import pandas as pd
import pytest
import shop_db as sample_shop
from conftest import TRAINED, invoices_db
from test_package import SMALL, shop_db

import tavik
from tavik.perturb import neighbourhood, rescore, with_values


def test_explain_attributes_to_the_linked_table(invoices):
    db, model = invoices
    own = model.explain(105, n_samples=60)
    assert set(own["feature"]) == {"billing_city", "issued_at", "noise"}  # the row's own columns, as before
    result = model.explain(105, linked=True, n_samples=60, seed=2)
    assert list(result.columns) == ["table", "key", "feature", "rows", "value", "weight"]
    assert (result.loc[0, "table"], result.loc[0, "feature"]) == ("lines", "amount")
    groups = {
        (t, f): (k, n) for t, f, k, n in zip(*(result[c] for c in ("table", "feature", "key", "rows")), strict=True)
    }
    assert groups == {
        ("invoices", "billing_city"): (105, 1),
        ("invoices", "issued_at"): (105, 1),
        ("invoices", "noise"): (105, 1),
        ("lines", "amount"): (None, 3),
        ("lines", "colour"): (None, 3),
        ("products", "weight_kg"): (None, len(set(db.tables["lines"].columns["product_id"].values[15:18]))),
    }
    assert result.attrs["prediction"] == pytest.approx(model.predict().loc[105], abs=1e-6)
    assert model.explain(105, linked=True, n_samples=60, seed=2).equals(result)


def test_a_row_without_columns_of_its_own_is_explained_by_its_links():
    model = tavik.train(invoices_db(own_columns=False), target="invoices.large", **TRAINED)
    with pytest.raises(ValueError, match="table 'invoices' has no feature columns to perturb; linked=True perturbs"):
        model.explain(105)
    result = model.explain(105, linked=True, n_samples=30)
    assert set(result["table"]) == {"lines", "products"}
    assert (result.loc[0, "table"], result.loc[0, "feature"]) == ("lines", "amount")


def test_explain_by_linked_row(invoices):
    db, model = invoices
    result = model.explain(105, linked="rows", n_samples=100)
    rows = result[result["feature"] == "*"]
    products = set(db.tables["lines"].columns["product_id"].values[15:18])
    assert sorted(rows.loc[rows["table"] == "lines", "key"]) == [15, 16, 17]  # invoice 105's lines
    assert set(rows.loc[rows["table"] == "products", "key"].astype(str)) == products
    share = rows.assign(size=rows["weight"].abs()).groupby("table")["size"].sum()
    assert share["lines"] > share["products"]


def test_the_chart_of_a_linked_explanation(invoices):
    db, model = invoices
    result = model.explain(105, linked=True, n_samples=60, seed=2)
    figure = model.explain(105, linked=True, n_samples=60, seed=2, plot=True)
    (axes,) = figure.axes
    labels = [t.get_text() for t in axes.get_yticklabels()][::-1]
    city = result.loc[result["feature"] == "billing_city", "value"].item()
    assert "lines.amount (3 linked rows)" in labels and f"billing_city = {city}" in labels
    assert any(re.fullmatch(r"issued_at = 2024-\d{2}-\d{2}", label) for label in labels)
    assert axes.get_title().startswith("invoices, invoice_id 105: prediction ")


@pytest.mark.parametrize(
    "linked, n_samples, words",
    [
        ("sideways", 200, "explain: linked='sideways' is not a way to group linked cells; accepted: 'columns', 'rows'"),
        (3, 200, "explain: linked=3 is not a way to group linked cells"),
        # The user's age, joined and plan, and the amount and channel of its orders: 5 groups of cells.
        (True, 4, "explain: n_samples must be an integer of at least 6 (the features plus one"),
    ],
)
def test_bad_linked_arguments_are_named(linked, n_samples, words):
    model = tavik.train(shop_db(), target="users.churned", verbose=False, **SMALL)
    with pytest.raises(ValueError, match=re.escape(words)):
        model.explain(7, linked=linked, n_samples=n_samples)


def test_neighbourhood_follows_links_both_ways_up_to_the_reach():
    frames = {
        "customers": pd.DataFrame({"customer_id": [1, 2, 3]}),
        "orders": pd.DataFrame({"order_id": [10, 11, 12, 13], "customer_id": [1, 1, 2, None]}),
        "items": pd.DataFrame({"item_id": [100, 101], "order_id": [10, 12]}),
    }
    db = tavik.from_pandas(frames, primary_keys={"customers": "customer_id", "orders": "order_id", "items": "item_id"})
    reached = {hops: {t: r.tolist() for t, r in neighbourhood(db, "customers", 0, hops).items()} for hops in range(4)}
    assert reached[0] == {"customers": [0]}
    assert reached[1] == {"customers": [0], "orders": [0, 1]}
    assert reached[2] == reached[3] == {"customers": [0], "orders": [0, 1], "items": [0]}
    from_item = {t: r.tolist() for t, r in neighbourhood(db, "items", 1, 3).items()}
    assert from_item == {"items": [1], "orders": [2], "customers": [1]}


def test_a_copy_with_values_leaves_the_database_as_it_was():
    db = shop_db()
    ages = db.tables["users"].columns["age"].values
    copy = with_values(db, {("users", "age"): ages[::-1].copy()})
    assert copy.tables["users"].columns["age"].values.tolist() == ages[::-1].tolist()
    assert db.tables["users"].columns["age"].values is ages
    assert copy.tables["orders"] is db.tables["orders"]  # untouched tables are shared


def test_a_time_consistent_explanation_leaves_out_the_rows_later_than_its_row(shop):
    tables, tasks = shop
    frames, keys = sample_shop.to_frames(tables)
    db = tavik.from_pandas(frames, **keys)
    # Three links reach from a review through its order's store to orders placed after it.
    model = tavik.train(db, task=tasks["rating"], verbose=False, **dict(SMALL, gnn_layers=3))
    when = db.tables["reviews"].columns["reviewed_at"].values[0]
    orders = neighbourhood(db, "reviews", 0, 3)["orders"]
    later = orders[db.tables["orders"].columns["ordered_at"].values[orders] > when]
    assert 0 < len(later) < len(orders)
    # What makes leaving them out right: the prediction does not read them.
    amounts = db.tables["orders"].columns["amount"].values.copy()
    amounts[later] = 1e6
    assert rescore(model, with_values(db, {("orders", "amount"): amounts}))[0] == model.predict_all()[0]
    result = model.explain(model.predict().index[0], linked=True, n_samples=30)
    counts = dict(zip(result["table"] + "." + result["feature"], result["rows"], strict=True))
    assert counts["orders.amount"] == len(orders) - len(later)


@pytest.mark.parametrize("timed_lines", [True, False], ids=["timed lines", "lines without a time column"])
@pytest.mark.parametrize("strict", [True, False], ids=["default", "strict_linked_rows=False"])
def test_a_time_consistent_row_does_not_read_its_own_events_rows_unless_told(capsys, strict, timed_lines):
    db = invoices_db(timed_lines=timed_lines)
    options = {} if strict else {"strict_linked_rows": False}
    model = tavik.train(db, target="invoices.large", split="temporal", **dict(TRAINED, verbose=True), **options)
    out = capsys.readouterr().out
    note = "Rows of lines at a invoices row's own time are its own event's: it reads only earlier ones"
    assert (note in out) is strict
    inherited = "Rows of lines (no time column) take the latest time of the rows they link to"
    assert (inherited in out) is not timed_lines
    result = model.explain(105, linked=True, n_samples=30)
    assert ("lines" in set(result["table"])) is not strict
    amounts = db.tables["lines"].columns["amount"].values.copy()
    amounts[15:18] = 1e6  # invoice 105's lines
    moved = rescore(model, with_values(db, {("lines", "amount"): amounts}))[5] != model.predict_all()[5]
    assert moved is not strict
