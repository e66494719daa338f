"""The `tavik` command line: training flags override the recommended options as Python keywords do, a refused
flag is one line in the flag's terms, and scoring prints only what it wrote."""

import contextlib
import pathlib
import re
import sqlite3
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import shop_db

import tavik
from tavik import cli

TAVIK = pathlib.Path(sys.executable).parent / "tavik"
SMALL = ["--epochs", "1", "--channels", "8", "--hidden", "8"]
WINDOW = dict(entity="customers", label="count(orders) == 0", every="30D", horizon="30D")


@pytest.fixture(scope="module")
def shop_file(tmp_path_factory):
    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    path = tmp_path_factory.mktemp("shop") / "shop.sqlite"
    shop_db.write_sqlite(tables, path)
    return path


@pytest.fixture(scope="module")
def clean_file(tmp_path_factory):
    """Users and their orders, every link resolved: the core has no note to print while it trains."""
    rng = np.random.default_rng(0)
    users = pd.DataFrame({"id": range(60), "age": rng.integers(18, 80, 60), "churned": rng.integers(0, 2, 60)})
    orders = pd.DataFrame({"oid": range(180), "user_id": rng.integers(0, 60, 180), "amount": rng.gamma(2, 30, 180)})
    path = tmp_path_factory.mktemp("clean") / "clean.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute("CREATE TABLE users(id INTEGER PRIMARY KEY, age INTEGER, churned INTEGER)")
        connection.execute(
            "CREATE TABLE orders(oid INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id), amount REAL)"
        )
        users.to_sql("users", connection, if_exists="append", index=False)
        orders.to_sql("orders", connection, if_exists="append", index=False)
        connection.commit()
    return path


def flag_argv(forecast):
    if forecast:
        return ["--entity", WINDOW["entity"], "--label", WINDOW["label"], "--every", "30D", "--horizon", "30D"]
    return ["--target", "customers.churned", "--split", "temporal"]


@pytest.mark.parametrize("forecast", [False, True], ids=["temporal split", "forecast"])
@pytest.mark.parametrize(
    "flags, keywords",
    [
        (["--recent-days", "30"], {"recent_days": 30.0}),
        (["--recent-neighbors", "4"], {"recent_neighbors": 4}),
        (["--neighbor-counts"], {"neighbor_counts": True}),
        # A switch turned off takes the defaults that need it along, as the keyword does.
        (["--no-label-history"], {"label_history": False}),
    ],
)
def test_a_flag_overrides_the_recommended_options(shop_file, tmp_path, capsys, forecast, flags, keywords):
    out = tmp_path / "m.tavik"
    assert cli.main(["train", str(shop_file), *flag_argv(forecast), *SMALL, *flags, "--out", str(out)]) == 0, (
        capsys.readouterr().err
    )
    options = tavik.read_header(out)["options"]
    small = dict(epochs=1, channels=8, hidden=8, verbose=False)
    db = tavik.from_sql(shop_file)
    if forecast:
        expected = tavik.forecast(db, **WINDOW, **small, **keywords).options
    else:
        expected = tavik.train(db, target="customers.churned", split="temporal", **small, **keywords).options
    assert options == expected
    assert options.items() >= keywords.items()
    assert options["time_consistent"] is True and options["relative_time"] is True and options["lr"] == 0.001
    assert ("label_history_values" in options) is (keywords.get("label_history") is not False)


def test_scoring_prints_only_what_it_wrote(shop_file, tmp_path, capfd):
    model, scores = tmp_path / "churn.tavik", tmp_path / "p.csv"
    argv = ["train", str(shop_file), *flag_argv(True), *SMALL, "--out", str(model)]
    assert cli.main(argv) == 0
    assert "  Trainable tensors: " in capfd.readouterr().out
    assert cli.main(["predict", str(shop_file), "--model", str(model), "--at", "2024-01-01", "--out", str(scores)]) == 0
    assert capfd.readouterr().out == f"Wrote {len(pd.read_csv(scores))} predictions to {scores}\n"


@pytest.mark.parametrize(
    "flags, line",
    [
        # Refused by the core once the task is known, said with the flag.
        (
            ["--selection-metric", "mae"],
            "--selection-metric mae is not a validation metric of binary classification; "
            "accepted: 'average_precision', 'roc_auc', 'loss'",
        ),
        (["--regression-loss", "huber"], "--regression-loss must be None, 'mse' or 'mae', got 'huber'"),
        # Refused before the database is read.
        (["--channels", "0"], "--channels 0: expected an integer from 1 to 2147483647"),
        (["--lr", "0"], "--lr 0.0: expected a number above 0"),
        (
            ["--label-history", "--no-time-consistent"],
            "--label-history needs --time-consistent, not --no-time-consistent",
        ),
        # Without a time column there is no time-consistent default to read the latest neighbours.
        (["--recent-days", "30"], "--recent-days 30.0 needs --time-consistent, but --time-consistent is off"),
    ],
)
def test_a_refused_flag_is_one_line_in_the_flags_terms(clean_file, tmp_path, flags, line):
    argv = ["train", clean_file, "--target", "users.churned", *SMALL, *flags, "--out", tmp_path / "m.tavik"]
    out = subprocess.run([TAVIK, *map(str, argv)], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stderr.splitlines()) == (2, [f"tavik: error: {line}"])
    assert not (tmp_path / "m.tavik").exists()


@pytest.mark.parametrize(
    "error, line",
    [
        (ValueError("Trainer: bad"), "Trainer: bad"),
        (RuntimeError("load_weights: parameter count mismatch"), "load_weights: parameter count mismatch"),
        (TypeError("expected a dict"), "expected a dict"),
        # Not a user's mistake but a fault of the package: its type says what its message does not.
        (KeyError("epochs"), "KeyError: 'epochs'"),
    ],
)
def test_an_error_line_names_no_type_for_bad_input(error, line):
    assert cli.one_line(error) == line


@pytest.mark.parametrize(
    "message, flags, named",
    [
        (
            "training option recent_days=30.0 needs time_consistent=True, but time_consistent is False",
            "--recent-days 30.0 needs --time-consistent, but --time-consistent is off",
            {"recent_days", "time_consistent"},
        ),
        (
            "label_history=True: the task times are 5 s apart",
            "--label-history: the task times are 5 s apart",
            {"label_history"},
        ),
        (
            "selection_metric=None and shuffle_seed=3",
            "no --selection-metric and --shuffle-seed 3",
            {"selection_metric", "shuffle_seed"},
        ),
        ("regression_loss='not one'", "--regression-loss 'not one'", {"regression_loss"}),
        # A column named as an option, and an option's name as a plain word, stay as they are.
        (
            "table 'users' has no column 'batch_size' for epochs",
            "table 'users' has no column 'batch_size' for epochs",
            set(),
        ),
    ],
)
def test_messages_are_put_in_the_flags_terms(message, flags, named):
    assert cli.in_flag_terms(message) == (flags, named)
    assert not re.search(r"\w_\w+=", flags)
