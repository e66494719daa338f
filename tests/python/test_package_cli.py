"""The `tavik` command line: training flags override the recommended options as Python keywords do, a refused
flag is one line in the flag's terms, and scoring prints only what it wrote; help everywhere, --quiet, output paths
checked first and '-' for standard output, Ctrl-C, and errors that say what the user gave and why."""

import argparse
import contextlib
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest
import shop_db
from conftest import without_constant_warning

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


# ----- using the command line -------------------------------------------------------------------


def tavik_run(*args, **kwargs):
    return subprocess.run([TAVIK, *map(str, args)], capture_output=True, timeout=300, **kwargs)


def test_bare_tavik_prints_the_help():
    out = tavik_run(text=True)
    assert (out.returncode, out.stderr) == (2, "")
    assert out.stdout.startswith("usage: tavik ") and out.stdout == cli.parser().format_help()
    for command in ("inspect", "train", "predict", "info", "explain"):
        assert f"\n    {command} " in out.stdout


def parsers(parser, name="tavik"):
    yield name, parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for command, sub in action.choices.items():
                yield from parsers(sub, f"{name} {command}")


def test_every_argument_and_flag_has_help():
    missing = [
        f"{name}: {action.option_strings or action.dest}"
        for name, parser in parsers(cli.parser())
        for action in parser._actions
        if not action.help or action.help == argparse.SUPPRESS
    ]
    assert missing == []
    # Each command's help shows it, for the argument the issue named among others.
    assert (
        "a SQLite file, a SQLAlchemy URL" in cli.parser()._subparsers._group_actions[0].choices["train"].format_help()
    )


@pytest.mark.parametrize("where", ["after the command", "before the command"])
def test_quiet_prints_nothing_while_training(clean_file, tmp_path, where):
    model = tmp_path / "m.bin"
    train = ["train", clean_file, "--target", "users.churned", *SMALL, "--out", model]
    argv = [*train, "--quiet"] if where == "after the command" else ["-q", *train]
    out = tavik_run(*argv, text=True)
    # Warnings still show (these few rows train to a model no better than a constant).
    assert (out.returncode, out.stdout, without_constant_warning(out.stderr)) == (0, "", "")
    assert tavik.read_header(model)["task"]["target_column"] == "churned"
    loud = tavik_run(*train, text=True)
    assert " Epoch |" in loud.stdout and f"Saved {model}\n" in loud.stdout


@pytest.mark.parametrize(
    "command, out, line",
    [
        ("train", "{tmp}/no/such/m.bin", "--out '{tmp}/no/such/m.bin': no folder '{tmp}/no/such'"),
        ("train", "{tmp}", "--out '{tmp}' is a folder; give the path of a file"),
        ("predict", "{tmp}/none/p.csv", "--out '{tmp}/none/p.csv': no folder '{tmp}/none'"),
        ("explain", "{tmp}/none/e.png", "--out '{tmp}/none/e.png': no folder '{tmp}/none'"),
    ],
)
def test_an_output_path_is_checked_before_any_work(clean_file, tmp_path, command, out, line):
    model = tmp_path / "m.bin"
    if command == "train":
        argv = ["train", clean_file, "--target", "users.churned", "--epochs", "100000", *SMALL[2:]]
    else:
        argv = [command, clean_file, "--model", model, *(["--key", "3"] if command == "explain" else [])]
    started = time.monotonic()
    result = tavik_run(*argv, "--out", out.format(tmp=tmp_path), text=True)
    # Refused before the database is read: no description, no training (100000 epochs would take minutes).
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"tavik: error: {line.format(tmp=tmp_path)}\n"
    assert time.monotonic() - started < 60


@pytest.fixture(scope="module")
def clean_model(clean_file, tmp_path_factory):
    model = tmp_path_factory.mktemp("model") / "m.bin"
    assert cli.main(["train", str(clean_file), "--target", "users.churned", *SMALL, "--out", str(model), "-q"]) == 0
    return model


def test_out_dash_writes_to_standard_output_and_the_text_to_standard_error(clean_file, clean_model, tmp_path):
    written = tmp_path / "p.csv"
    assert tavik_run("predict", clean_file, "--model", clean_model, "--out", written).returncode == 0
    out = tavik_run("predict", clean_file, "--model", clean_model, "--out", "-")
    assert out.returncode == 0 and out.stdout == written.read_bytes()
    assert out.stderr.decode() == "Wrote 60 predictions to standard output\n"
    # A model file and a chart are bytes: standard output holds them alone, the progress table goes to stderr.
    out = tavik_run("train", clean_file, "--target", "users.churned", *SMALL, "--out", "-")
    assert out.returncode == 0 and " Epoch |" in out.stderr.decode()
    (tmp_path / "piped.bin").write_bytes(out.stdout)
    assert tavik.read_header(tmp_path / "piped.bin")["task"]["target_column"] == "churned"
    out = tavik_run("explain", clean_file, "--model", clean_model, "--key", 3, "--samples", 20, "--out", "-")
    assert out.returncode == 0 and out.stdout[:8] == b"\x89PNG\r\n\x1a\n"
    assert "chart written to standard output" in out.stderr.decode()


def test_a_reader_that_leaves_early_ends_the_command_quietly(clean_file, clean_model):
    with subprocess.Popen(
        [TAVIK, "predict", clean_file, "--model", clean_model, "--out", "-"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as process:
        assert process.stdout.readline() == b"id,churned_prediction\n"
        process.stdout.close()  # as `| head -1` does
        stderr = process.stderr.read()
        assert process.wait(timeout=300) in (0, 1)
    assert b"Traceback" not in stderr and b"Broken pipe" not in stderr and b"BrokenPipeError" not in stderr


def test_ctrl_c_during_training_is_one_line_and_exit_status_130(clean_file, tmp_path):
    # No early stopping: the run must still be training when the signal comes.
    argv = ["train", clean_file, "--target", "users.churned", "--epochs", "100000", "--patience", "0", *SMALL[2:]]
    argv += ["--out", tmp_path / "m"]
    with subprocess.Popen(
        [TAVIK, *map(str, argv)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    ) as process:
        for line in process.stdout:
            if line.startswith("    1  | "):  # training is under way
                break
        process.send_signal(signal.SIGINT)
        process.stdout.read()
        stderr = process.stderr.read()
        assert process.wait(timeout=300) == 130
    assert stderr == "tavik: interrupted\n"
    assert not (tmp_path / "m").exists()


def test_predict_at_a_time_without_entities_says_why(shop_file, tmp_path):
    model, scores = tmp_path / "churn.bin", tmp_path / "p.csv"
    assert cli.main(["train", str(shop_file), *flag_argv(True), *SMALL, "--out", str(model), "-q"]) == 0
    out = tavik_run("predict", shop_file, "--model", model, "--at", "2030-01-01", "--out", scores, text=True)
    # The times of every timed table (orders and reviews).
    db = tavik.from_sql(shop_file)
    times = np.concatenate([t.columns[t.time_column].values for t in db.tables.values() if t.time_column])
    first, last = (pd.Timestamp(int(t), unit="s", tz="UTC").isoformat() for t in (times.min(), times.max()))
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == (
        f"tavik: error: --at 2030-01-01: no entity of 'customers' to predict for: the data's times run from "
        f"{first} to {last} (--at is after them); an entity counts at --at with a row in the 365 days up to it\n"
    )
    assert not scores.exists()


def test_a_database_lacking_a_table_the_model_was_trained_with_is_named(tmp_path):
    rng = np.random.default_rng(1)
    trained, other = tmp_path / "trained", tmp_path / "other"
    for folder in (trained, other):
        folder.mkdir()
        pd.DataFrame({"id": range(40), "age": rng.integers(18, 80, 40), "churned": rng.integers(0, 2, 40)}).to_csv(
            folder / "users.csv", index=False
        )
    pd.DataFrame({"eid": range(5), "hired": pd.date_range("2020-01-01", periods=5)}).to_csv(
        trained / "Employee.csv", index=False
    )
    model = tmp_path / "m.bin"
    argv = ["train", trained, "--primary-key", "users=id", "--static-table", "Employee", "--target", "users.churned"]
    assert tavik_run(*argv, *SMALL, "--out", model).returncode == 0
    out = tavik_run("predict", other, "--model", model, "--out", tmp_path / "p.csv", text=True)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == (
        f"tavik: error: '{other}' has no table 'Employee', which the model '{model}' was trained with "
        "(--static-table Employee at training); tables: 'users'\n"
    )
