"""How a Database and a Model show themselves: a one-line repr, describe() as text that is returned and not printed,
and a small HTML table for a notebook, its names escaped."""

import html.parser

import numpy as np
import pandas as pd
import pytest
from conftest import SMALL, shop_frames

import tavik
from tavik.database import Description


class Cells(html.parser.HTMLParser):
    """The text of every cell of an HTML fragment, and a check that each tag opened is closed."""

    def __init__(self, text):
        super().__init__()
        self.open, self.cells, self.text = [], [], None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.open.append(tag)
        if tag in ("td", "th"):
            self.text = ""

    def handle_endtag(self, tag):
        assert self.open.pop() == tag
        if tag in ("td", "th") and self.text is not None:
            self.cells.append(self.text)
            self.text = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data


@pytest.fixture(scope="module")
def shop_db():
    frames, keys = shop_frames()
    return tavik.from_pandas(frames, **keys)


@pytest.fixture(scope="module")
def model(shop_db):
    return tavik.train(shop_db, target="customers.churned", epochs=2, verbose=False, **SMALL)


def test_a_model_shows_its_task_metrics_and_the_options_it_changed(model, tmp_path, capsys):
    val, test = model.metrics["val"]["roc_auc"], model.metrics["test"]["roc_auc"]
    # gnn_layers=2 was given, but is the default.
    line = repr(model)
    assert line == (
        f"<tavik.Model: binary classification of customers.churned; best epoch {model.best_epoch}: "
        f"val roc_auc {val:.4f}, test roc_auc {test:.4f}; options: channels=8, epochs=2, hidden=8>"
    )
    text = model.describe()
    assert capsys.readouterr() == ("", "")
    assert isinstance(text, Description) and repr(text) == str(text)
    lines = text.splitlines()
    assert lines[0] == "Model: binary classification of customers.churned"
    assert lines[1] == f"  training: 2 epochs, best epoch {model.best_epoch} (by validation roc_auc)"
    rows = {line.split()[0]: line.split()[1:] for line in lines[3:8]}
    assert list(rows) == ["loss", "average_precision", "roc_auc", "accuracy", "f1"]
    assert rows["roc_auc"] == [f"{val:.4f}", f"{test:.4f}"]
    assert "  options beyond the defaults: channels=8, epochs=2, hidden=8" in lines
    assert f"  weights: {len(model.core.tensors())} tensors, " in text
    assert f"  database: {model.database!r}" in lines
    # A saved model shows the same.
    loaded = tavik.load(model.save(tmp_path / "m.bin"), model.database)
    assert (repr(loaded), loaded.describe()) == (line, text)


def test_a_model_with_its_tasks_own_options_and_one_without_a_record(model):
    defaults = tavik.Model(model.core, model.database, model.task, model.task.options(model.database, {}))
    assert defaults.changed_options() == {}
    assert "  options beyond the defaults: the defaults" in defaults.describe().splitlines()
    bare = tavik.Model(model.core, model.database, model.task, model.options, record={})
    bare.record = None
    assert "  training: no record of its training" in bare.describe().splitlines()
    assert "best epoch" not in repr(bare) and "<td>no record of its training</td>" in bare._repr_html_()


def test_a_forecast_shows_its_definition_with_durations(shop_db):
    model = tavik.forecast(
        shop_db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D", epochs=1, verbose=False
    )
    assert repr(model).startswith(
        "<tavik.Model: binary classification forecast of customers: count(orders) == 0 over 30 days after each "
        "time, every 30 days, for the entities active within 365 days; best epoch "
    )
    # The horizon is the label delay the forecast takes by default: not an option given.
    assert "label_delay" not in repr(model) and model.changed_options() == {"epochs": 1}


def test_the_html_tables_hold_the_descriptions_with_names_escaped(model):
    cells = Cells(model._repr_html_()).cells
    assert cells[:4] == ["task", "binary classification of customers.churned", "training", cells[3]]
    assert cells[cells.index("roc_auc") + 1] == f"{model.metrics['val']['roc_auc']:.4f}"
    assert "options beyond the defaults" in cells and repr(model.database) in cells
    frames = {
        "users <&>": pd.DataFrame({"id": np.arange(4), "a<b": [1.0, 2.0, 3.0, 4.0]}),
        "orders": pd.DataFrame({"oid": np.arange(6), "user": [0, 1, 2, 3, 9, 1]}),
    }
    db = tavik.from_pandas(
        frames, primary_keys={"users <&>": "id", "orders": "oid"}, foreign_keys=[("orders", "user", "users <&>")]
    )
    table = Cells(db._repr_html_())
    assert table.cells[:6] == ["table", "rows", "columns", "primary key", "time column", "links to"]
    assert table.cells[6:] == [
        "orders",
        "6",
        "1 categorical, 1 text",  # the link to a table of 4 rows is a category too
        "oid",
        "",
        "user → users <&>",
        "users <&>",
        "4",
        "1 numerical, 1 text",
        "id",
        "",
        "",
    ]
    # A value matches no key: the note is counted, describe() says it.
    assert "1 note: see describe()" in db._repr_html_()
    assert repr(db) == "<tavik.Database from pandas: orders (6 rows), users <&> (4 rows); 1 link>"


def test_a_database_of_many_tables_names_the_first_ones_in_its_repr():
    frames = {f"t{i:02d}": pd.DataFrame({"x": [1.0, 2.0]}) for i in range(11)}
    shown = repr(tavik.from_pandas(frames))
    assert shown.startswith("<tavik.Database from pandas: t00 (2 rows), t01 (2 rows),")
    assert shown.endswith("t07 (2 rows) and 3 more; 0 links>")
