"""The charts of explanations: a figure for plot=True, a file for a path, each bar's value on it, timestamps as dates,
the key as the data holds it, and the time a forecast's prediction is as of."""

import pickle
import re
import sys

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from conftest import shop_frames as sample_shop_frames
from matplotlib.figure import Figure
from test_package import SMALL, shop_db

import tavik
from tavik.charts import shown_key, shown_value

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def model():
    return tavik.train(shop_db(), target="users.churned", verbose=False, **SMALL)


def bars(figure):
    """The chart's labels and the values written on its bars, top first."""
    (axes,) = figure.axes
    labels = [t.get_text() for t in axes.get_yticklabels()][::-1]
    return labels, [t.get_text() for t in axes.texts][::-1]


def test_plot_true_returns_a_figure_with_values_dates_and_the_key(model):
    result = model.explain(7, n_samples=30, seed=1)
    figure = model.explain(7, n_samples=30, seed=1, plot=True)
    assert isinstance(figure, Figure)
    labels, values = bars(figure)
    assert values == [f"{w:+.4g}" for w in result["weight"]]
    joined = (pd.Timestamp("2021-01-01") + pd.Timedelta(days=7)).strftime("%Y-%m-%d")  # user 7 joined on day 7
    row = dict(zip(result["feature"], result["value"], strict=True))
    expected = {"age": f"age = {row['age']:.0f}", "plan": f"plan = {row['plan']}", "joined": f"joined = {joined}"}
    assert labels == [expected[f] for f in result["feature"]]
    title = figure.axes[0].get_title()
    assert title.startswith(f"users, id 7: prediction {result.attrs['prediction']:.4f}\n") and "as of" not in title
    # The key as the command line gives it (text) names the row as the number does.
    assert model.explain("7", n_samples=30, seed=1, plot=True).axes[0].get_title() == title


def test_plot_to_a_file_writes_a_png_and_returns_the_table(model, tmp_path):
    path = tmp_path / "why.png"
    result = model.explain(7, n_samples=30, seed=1, plot=path)
    assert isinstance(result, pd.DataFrame) and result.equals(model.explain(7, n_samples=30, seed=1))
    assert path.read_bytes().startswith(PNG)
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100


def test_a_chart_without_matplotlib_says_what_to_install(model, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    for plot in (True, "why.png"):
        with pytest.raises(
            ImportError, match=re.escape("explain: plot= draws with matplotlib, which is not installed")
        ):
            model.explain(7, n_samples=30, plot=plot)
    assert len(model.explain(7, n_samples=30)) == 3  # no chart asked for: no matplotlib needed


def test_a_figure_pickles_and_shows_itself_as_a_png(model):
    figure = model.explain(7, n_samples=30, plot=True)
    again = pickle.loads(pickle.dumps(figure))
    assert type(again) is type(figure) and again.axes[0].get_title() == figure.axes[0].get_title()
    assert figure._repr_png_().startswith(PNG)


def test_a_forecast_chart_says_as_of_when():
    frames, keys = sample_shop_frames()
    db = tavik.from_pandas(frames, **keys)
    model = tavik.forecast(
        db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D", verbose=False, **SMALL
    )
    key = model.predict(at="2024-01-01").index[3]  # a float key holding a whole number: named as one
    figure = model.explain(key, at="2024-01-01", n_samples=30, plot=True)
    title = figure.axes[0].get_title()
    assert title.startswith(f"customers, customer_id {int(key)}: prediction ") and " as of 2024-01-01\n" in title
    labels, _ = bars(figure)
    assert all(
        re.fullmatch(r"signup_at = \d{4}-\d{2}-\d{2}( \d{2}:\d{2}:\d{2})?", label)
        for label in labels
        if label.startswith("signup_at")
    )
    assert any(label.startswith("signup_at = ") for label in labels)


@pytest.mark.parametrize(
    "value, timestamp, shown",
    [
        (1767052800, True, "2025-12-30"),
        (1767052800 + 3661, True, "2025-12-30 01:01:01"),
        (np.int64(-86400), True, "1969-12-31"),
        (10**20, True, "100000000000000000000 s"),
        (1767052800, False, "1767052800"),
        (np.datetime64("2013-01-01T05:00"), False, "2013-01-01 05:00:00"),
        (pd.Timestamp("2024-01-01", tz="UTC"), False, "2024-01-01"),
        (pd.Timestamp("2024-01-01 02:00", tz="Europe/Oslo"), False, "2024-01-01 01:00:00"),
        (3.0, False, "3"),
        (np.float64(2.5), False, "2.5"),
        (1 / 3, False, "0.333333"),
        (None, True, "null"),
        ("FI", False, "FI"),
    ],
)
def test_values_as_a_chart_shows_them(value, timestamp, shown):
    assert shown_value(value, timestamp) == shown


def test_keys_as_a_chart_names_them():
    weather = pd.DataFrame(
        {
            "origin": ["JFK", "LGA"],
            "time_hour": pd.to_datetime(["2013-01-01 05:00", "2013-01-02 00:00"]),
            "temp": [1.0, 2.0],
        }
    )
    db = tavik.from_pandas(
        {"weather": weather, "plain": pd.DataFrame({"x": [1.0, 2.0]})},
        primary_keys={"weather": ("origin", "time_hour")},
    )
    assert shown_key(db.tables["weather"], 0) == "origin=JFK, time_hour=2013-01-01 05:00:00"
    assert shown_key(db.tables["weather"], 1) == "origin=LGA, time_hour=2013-01-02"
    assert shown_key(db.tables["plain"], 1) == "row 1"
