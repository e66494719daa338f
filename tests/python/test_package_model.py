"""The package's model side: option checking, checked calls into the core, entity references by key,
atomic saving, the explanation's surrogate, and the command line."""

import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from conftest import without_constant_warning

import _tavik_core
import tavik
from tavik import cli
from tavik._option_table import OPTIONS
from tavik.baseline import no_better_than_constant
from tavik.explain import fit_surrogate
from tavik.options import check_options

SMALL = {"channels": 8, "gnn_layers": 2, "hidden": 8, "epochs": 1}
WHEN0 = 1_600_000_000


def frames(n_users=40, n_orders=120, seed=0, user_ids=None):
    rng = np.random.default_rng(seed)
    ids = list(range(n_users)) if user_ids is None else list(user_ids)
    users = pd.DataFrame(
        {
            "id": ids,
            "age": rng.integers(18, 80, n_users),
            "plan": rng.choice(["free", "pro"], n_users),
            "joined": pd.date_range("2021-01-01", periods=n_users, freq="D", tz="UTC"),
            "churned": rng.integers(0, 2, n_users),
        }
    )
    orders = pd.DataFrame(
        {
            "order_id": np.arange(n_orders) + 1000,
            "userId": [ids[k] for k in rng.integers(0, n_users, n_orders)],
            "amount": rng.normal(30, 5, n_orders),
            "when": pd.to_datetime(WHEN0 + 3600 * np.arange(n_orders), unit="s", utc=True),
        }
    )
    if user_ids is None:
        orders["userId"] = orders["userId"].astype(float)  # float ids still link to integer keys
    return {"users": users, "orders": orders}


def database(data=None):
    return tavik.from_pandas(data or frames(), primary_keys={"users": "id", "orders": "order_id"})


@pytest.fixture(scope="module")
def users_model():
    return tavik.train(database(), target="users.churned", **SMALL)


# The entity tests tell entities apart by their predictions: a barely trained regression held within its
# labels' range would give several of them the same bound.
UNHELD = dict(SMALL, clamp_to_label_range=False)


@pytest.fixture(scope="module")
def orders_model():
    return tavik.train(database(), target="orders.amount", task="regression", **UNHELD)


# ----- options ----------------------------------------------------------------------------------


def test_option_table_lists_the_core_training_options_with_their_defaults():
    import re

    def signature(function):
        line = function.__doc__.splitlines()[0]
        found = re.findall(r"(\w+): [^=,]+= ([^,)]+)", line)
        return [
            (name, value, "*," in line.split(f" {name}:")[0])
            for name, value in found
            if name not in ("inference_schema", "skip_fk_detection", "encoder_state", "progress")
        ]

    train = signature(_tavik_core.train)
    assert [o.name for o in OPTIONS] == [name for name, _, _ in train]
    for option, (name, value, keyword_only) in zip(OPTIONS, train, strict=False):
        assert option.keyword_only == keyword_only, name
        if option.type == "float":
            assert np.float32(option.default) == np.float32(float(value)), name
        elif value in ("False", "True", "None"):
            assert option.default is {"False": False, "True": True, "None": None}[value], name
        else:
            assert option.default == int(value), name
    assert [o.name for o in OPTIONS if o.load] == [name for name, _, _ in signature(_tavik_core.load_model)]


@pytest.mark.parametrize(
    "options, error, words",
    [
        ({"time_consistent": None}, TypeError, "time_consistent=None: expected True or False"),
        ({"exclude_keys": 0}, TypeError, "exclude_keys=0"),
        ({"label_history": 2}, TypeError, "label_history=2"),
        ({"step_per_batch": 1}, TypeError, "step_per_batch=1"),
        ({"shuffle_seed": True}, TypeError, "shuffle_seed=True: expected an integer or None"),
        ({"channels": True}, TypeError, "channels=True: expected an integer"),
        ({"epochs": 2.0}, TypeError, "epochs=2.0"),
        ({"selection_metric": 3}, TypeError, "selection_metric=3: expected a name (str) or None"),
        ({"lr": "0.1"}, TypeError, "lr='0.1': expected a number"),
        ({"epochs": -1}, ValueError, "epochs=-1: expected an integer from 0 to 18446744073709551615"),
        ({"channels": 0}, ValueError, "channels=0: expected an integer from 1"),
        ({"hidden": 0}, ValueError, "hidden=0"),
        ({"channels": 2**31}, ValueError, "channels=2147483648: expected an integer from 1 to 2147483647"),
        ({"hidden": 2**40}, ValueError, "hidden=1099511627776: expected an integer from 1 to 2147483647"),
        ({"shuffle_seed": 2**64}, ValueError, "shuffle_seed=18446744073709551616"),
        ({"patience": -2}, ValueError, "patience=-2"),
        ({"dropout": 1.0}, ValueError, "dropout=1.0: expected a probability in [0, 1)"),
        ({"dropout": math.nan}, ValueError, "dropout=nan: expected a finite number"),
        ({"lr": 0}, ValueError, "lr=0: expected a number above 0"),
        ({"lr": 1e-50}, ValueError, "lr=1e-50"),  # 0 in single precision
        ({"lr": 1e39}, ValueError, "lr=1e+39: expected a finite number within the 32-bit float range"),
        (
            {"label_history": True, "time_consistent": False},
            ValueError,
            "label_history=True needs time_consistent=True, but time_consistent is False",
        ),
        ({"project_means": True}, ValueError, "project_means=True needs time_consistent=True"),
        ({"epoch": 3}, ValueError, "unknown training option 'epoch'"),
    ],
)
def test_training_options_of_the_wrong_kind_or_range_are_refused(options, error, words):
    with pytest.raises(error) as caught:
        tavik.train(database(), target="users.churned", **options)
    assert words in str(caught.value)


def test_accepted_options_keep_their_values():
    given = {
        "shuffle_seed": 2**64 - 1,
        "gnn_layers": 0,
        "epochs": np.int64(3),
        "dropout": 0,
        "lr": np.float32(0.5),
        "batch_size": 0,
        "time_consistent": True,
        "label_history": True,
    }
    checked = check_options(given)
    assert checked == dict(given, epochs=3, dropout=0.0, lr=0.5)
    assert type(checked["epochs"]) is int and type(checked["dropout"]) is float
    assert check_options({"shuffle_seed": None}) == {"shuffle_seed": None}
    # A recommended switch goes with the requirement the caller turns off; a given one is refused.
    defaults = {"time_consistent": True, "label_history": True, "lr": 0.001}
    assert check_options({"time_consistent": False}, defaults) == {"time_consistent": False, "lr": 0.001}


# ----- entity references ------------------------------------------------------------------------
# These call the core's predict_entity(..., match_text=True), which matches text keys as text.


@pytest.mark.parametrize("value", [3, 3.0, "3", np.int64(3), np.float64(3.0), " 3", "3.0"])
def test_predict_entity_takes_a_key_as_the_user_gives_it(orders_model, value):
    expected = orders_model.core.predict_entity({"userId": "3"}, match_text=True)
    assert orders_model.predict_entity({"userId": value}) == expected
    assert orders_model.predict_entity({"userId": value}) != orders_model.predict_entity({"userId": 4})


def test_predict_entity_on_text_and_composite_keys():
    data = frames(user_ids=[f"u{k}" for k in range(40)])
    model = tavik.train(database(data), target="orders.amount", task="regression", **UNHELD)
    assert model.predict_entity({"userId": "u3"}) == model.core.predict_entity({"userId": "u3"}, match_text=True)
    assert model.predict_entity({"userId": "u3"}) != model.predict_entity({"userId": "u4"})

    slots = pd.DataFrame({"a": ["x|y", "x", "p"], "b": [1, 2, 3], "size": [1.0, 2.0, 3.0]})
    uses = pd.DataFrame({"a": ["x", "x|y", "p", "x"] * 5, "b": [2, 1, 3, 2] * 5, "n": np.arange(20.0)})
    db = tavik.from_pandas(
        {"slots": slots, "uses": uses}, primary_keys={"slots": ("a", "b")}, foreign_keys=[("uses", ("a", "b"), "slots")]
    )
    model = tavik.train(db, target="uses.n", task="regression", **SMALL)
    key_text = db.tables["slots"].columns["a+b"].values[0]
    expected = model.core.predict_entity({"a+b": key_text}, match_text=True)
    assert model.predict_entity({"a+b": ("x|y", 1)}) == model.predict_entity({"a+b": ("x|y", "1")}) == expected
    with pytest.raises(ValueError, match=r"key of table 'slots' has 2 parts \(a, b\), got 'x\|y'"):
        model.predict_entity({"a+b": "x|y"})


@pytest.mark.parametrize(
    "refs, words",
    [
        ({}, "give at least one reference as {link column: key}; link columns of table 'orders': 'userId'"),
        ({"customerId": 3}, "table 'orders' has no link column 'customerId'; link columns: 'userId'"),
        ({"userId": 999}, "table 'users' has no row with key 999 (referred to by column 'userId')"),
        ({"userId": "u3"}, "table 'users' has no row with key 'u3'"),
        ({"userId": 3.5}, "table 'users' has no row with key 3.5"),
        ([("userId", 3)], "give at least one reference"),
    ],
)
def test_predict_entity_refuses_what_it_cannot_resolve_before_the_core_runs(orders_model, capfd, refs, words):
    with pytest.raises(ValueError) as caught:
        orders_model.predict_entity(refs)
    assert words in str(caught.value)
    assert capfd.readouterr() == ("", "")  # no warning of the core


def test_an_inference_schema_passes_through_train(capfd):
    schema = _tavik_core.InferenceSchema(
        [
            _tavik_core.InferenceField("userId", "entity_key", "str"),
            _tavik_core.InferenceField("when", "temporal_key", "timestamp"),
        ],
        _tavik_core.InferenceOutput("float"),
    )
    model = tavik.train(database(), target="orders.amount", task="regression", inference_schema=schema, **SMALL)
    assert model.core.inference_schema.display() == schema.display()
    row = 17
    user = model.database.tables["orders"].columns["userId"].values[row]
    assert model.predict({"userId": user, "when": WHEN0 + 3600 * row}) == model.predict().iloc[row]
    # A request the schema refuses, or one that matches no row, is a user error of one line.
    with pytest.raises(ValueError, match=r"^predict: Trainer::predict: unknown input field 'bogus'$"):
        model.predict({"userId": user, "when": WHEN0, "bogus": 1})
    with pytest.raises(
        ValueError,
        match=r"^predict: Trainer::predict_row: no matching row found in 'orders' "
        r"for the given inputs\. Only rows",
    ):
        model.predict({"userId": "no such user", "when": WHEN0})
    with pytest.raises(TypeError, match="inference_schema must be a _tavik_core.InferenceSchema or None, got dict"):
        tavik.train(database(), target="orders.amount", task="regression", inference_schema={}, **SMALL)


# ----- perturbed prediction and the other checked methods ---------------------------------------


@pytest.mark.parametrize(
    "table, row, overrides, error, words",
    [
        (
            "users",
            0,
            {"agee": 1},
            ValueError,
            ("table 'users' has no column 'agee' that can be overridden; columns: 'age', 'joined', 'plan'"),
        ),
        ("users", 0, {"id": "5"}, ValueError, "no column 'id' that can be overridden"),
        (
            "orders",
            0,
            {"userId": "5"},
            ValueError,
            "no column 'userId' that can be overridden; columns: 'amount', 'when'",
        ),
        ("users", 0, {"churned": 1.0}, ValueError, "no column 'churned' that can be overridden"),
        ("users", -1, {}, ValueError, "row -1 is out of range; table 'users' has 40 rows"),
        ("users", 40, {}, ValueError, "row 40 is out of range; table 'users' has 40 rows"),
        ("users", 1.0, {}, TypeError, "row must be an integer"),
        ("users", 2, {"age": math.nan}, ValueError, "table 'users', column 'age', row 2: nan is not a finite number"),
        ("users", 2, {"age": -math.inf}, ValueError, "column 'age', row 2: -inf is not a finite"),
        ("users", 2, {"age": 3.5e38}, ValueError, "column 'age', row 2: 3.5e+38 is not a finite number within"),
        ("users", 2, {"age": "old"}, ValueError, "table 'users', column 'age', row 2: 'old' is not a number"),
        ("users", 2, {"plan": 3}, ValueError, "column 'plan', row 2: 3 is not a string"),
        ("users", 2, {"joined": 1.5}, ValueError, "column 'joined', row 2: 1.5 is not an integer number of seconds"),
        ("users", 2, {"joined": 2**63}, ValueError, "beyond the 64-bit time range"),
        ("nope", 0, {}, ValueError, "unknown table 'nope'; tables: 'orders', 'users'"),
        ("users", 0, [("age", 1)], TypeError, "overrides must be a dict"),
    ],
)
def test_predict_row_perturbed_refuses_bad_overrides(users_model, table, row, overrides, error, words):
    before = users_model.predict()
    with pytest.raises(error) as caught:
        users_model.predict_row_perturbed(table, row, overrides)
    assert words in str(caught.value)
    pd.testing.assert_series_equal(users_model.predict(), before)


@pytest.mark.parametrize(
    "table, row, overrides",
    [
        ("users", 3, {}),
        ("users", 3, {"age": 50}),
        ("users", 3, {"age": np.float64(61.5), "plan": "pro"}),
        ("users", 3, {"joined": WHEN0}),
        ("users", 3, {"age": None, "plan": None}),
        ("users", 3, {"age": True}),
        ("orders", 5, {"amount": -3.0e38}),
    ],
)
def test_valid_overrides_give_the_core_result_bit_for_bit(users_model, table, row, overrides):
    ours = users_model.predict_row_perturbed(table, row, overrides)
    assert ours == users_model.core.predict_row_perturbed(table, row, overrides)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda m: m.get_table_info("nope"), ValueError, "get_table_info: unknown table 'nope'; tables: 'orders'"),
        (lambda m: m.get_row("users", -1), ValueError, "get_row: row -1 is out of range; table 'users' has 40 rows"),
        (lambda m: m.get_row("users", "1"), TypeError, "get_row: row must be an integer, got '1'"),
        (lambda m: m.get_column_values("users", "nope"), ValueError, "table 'users' has no column 'nope'"),
        (lambda m: m.predict_entity({}), ValueError, "link columns of table 'users': none"),
        (lambda m: m.explain(7, seed=-1), ValueError, "seed must be an integer of at least 0, got -1"),
        (lambda m: m.explain(7, features="age"), TypeError, "features must be a list of column names, got 'age'"),
        (lambda m: m.explain(7, plot="x.xyz"), ValueError, "plot='x.xyz': unknown chart format 'xyz'; supported: "),
        (lambda m: m.explain(7, plot="/no/such/folder/x.png"), FileNotFoundError, "no folder '/no/such/folder'"),
        (lambda m: m.explain(7, n_samples=3), ValueError, "n_samples must be an integer of at least 4"),
        (lambda m: m.save("no/such/m.bin"), FileNotFoundError, "no folder"),
        (lambda m: m.predict({"age": 3}), ValueError, "predict: this model has no inference schema"),
        (lambda m: m.predict({3: 1}), TypeError, "predict: input field names must be strings, got 3"),
        (
            lambda m: m.predict({"age": "a\ud800"}),
            ValueError,
            "predict: input field 'age': the string 'a\\ud800' is not valid",
        ),
        (
            lambda m: m.predict_row_perturbed("users", 0, {}, as_of=2**63),
            ValueError,
            "predict_row_perturbed: as_of=9223372036854775808 is beyond the 64-bit time range",
        ),
        (
            lambda m: m.predict_row_perturbed("users", 0, {}, as_of=-(2**63) - 1),
            ValueError,
            "beyond the 64-bit time range",
        ),
    ],
)
def test_model_methods_name_what_is_wrong(users_model, call, error, words):
    with pytest.raises(error) as caught:
        call(users_model)
    assert words in str(caught.value)
    if "supported" in words:
        assert "'png'" in str(caught.value) and "'svg'" in str(caught.value)


def test_explain_takes_a_list_of_features(users_model):
    result = users_model.explain(7, n_samples=12, features=["plan", "age"])
    assert sorted(result["feature"]) == ["age", "plan"] and result.attrs["r2"] <= 1.0


class FailingCore:
    """Writes part of a weights file, then fails, as a full disk would."""

    def __init__(self, core):
        self.core = core

    def save(self, path):
        with open(path, "wb") as f:
            f.write(b"\0" * 7)
        raise RuntimeError(f"Failed to write {path}")


@pytest.mark.parametrize("failing", ["weights", "manifest"])
def test_a_failed_save_leaves_the_previous_file_untouched(users_model, tmp_path, monkeypatch, failing):
    users_model.save(tmp_path / "m.bin")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if failing == "weights":
        monkeypatch.setattr(users_model, "core", FailingCore(users_model.core))
        expected = (OSError, f"save: cannot write '{tmp_path / 'm.bin'}'")
    else:

        def broken(*args, **kwargs):
            raise MemoryError("no room for the manifest")

        monkeypatch.setattr(tavik.persistence, "build_manifest", broken)  # after the weights are written
        expected = (MemoryError, "no room")
    with pytest.raises(expected[0], match=expected[1]):
        users_model.save(tmp_path / "m.bin")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_saved_manifest_has_checked_options(users_model, tmp_path):
    users_model.save(tmp_path / "m.bin")
    options = tavik.read_header(tmp_path / "m.bin")["options"]
    assert all(tavik.options.check_value(name, value) == value for name, value in options.items())
    assert tavik.load(tmp_path / "m.bin", database()).predict().equals(users_model.predict())


# ----- the explanation's surrogate --------------------------------------------------------------


def test_surrogate_recovers_a_linear_model_and_copes_with_a_constant_column():
    rng = np.random.default_rng(0)
    z = rng.integers(0, 2, size=(200, 4)).astype(float)
    y = 0.5 + z @ np.array([0.2, -0.1, 0.0, 0.05])
    coef, r2 = fit_surrogate(z, y, rng.uniform(0.2, 1.0, 200))
    assert coef == pytest.approx([0.5, 0.2, -0.1, 0.0, 0.05], abs=2e-3) and r2 > 0.999
    z[:, 2] = 1.0  # a feature that was never replaced: singular without the ridge term
    coef, _ = fit_surrogate(z, y, np.ones(200))
    assert np.isfinite(coef).all() and abs(coef[3]) < 1e-12
    assert coef[0] + coef[3] == pytest.approx(0.5, abs=2e-3)  # the intercept is not shrunk
    # Exactly as many samples as unknowns: the unregularised fit interpolates (R² = 1); the ridge does not.
    z, y = rng.integers(0, 2, size=(5, 4)).astype(float), rng.normal(size=5)
    assert fit_surrogate(z, y, np.ones(5))[1] < 1.0


# ----- the command line -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("db")
    for name, frame in frames().items():
        frame.to_csv(path / f"{name}.csv", index=False)
    return path


def run_cli(capsys, *args):
    code = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


TRAIN = [
    "train",
    "{db}",
    "--primary-key",
    "users=id",
    "--target",
    "users.churned",
    "--channels",
    "8",
    "--hidden",
    "8",
    "--epochs",
    "1",
    "--out",
    "{tmp}/m.bin",
]


@pytest.mark.parametrize(
    "args, code, words",
    [
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        ([*TRAIN, "--epochs", "many"], 2, "argument --epochs: invalid int value: 'many'"),
        ([*TRAIN, "--time-consistent", "yes"], 2, "unrecognized arguments: yes"),
        ([*TRAIN, "--primary-key", "users"], 2, "--primary-key expects TABLE=COLUMN, got 'users'"),
        ([*TRAIN, "--epochs", "-1"], 2, "tavik: error: --epochs -1: expected an integer from 0"),
        ([*TRAIN, "--lr", "0"], 2, "tavik: error: --lr 0.0: expected a number above 0"),
        ([*TRAIN, "--label-history", "--no-time-consistent"], 2, "--label-history needs --time-consistent"),
        (["inspect", "/no/such/place"], 1, "no such file or folder: '/no/such/place'"),
        (["predict", "{db}", "--model", "{tmp}/none.bin", "--out", "p.csv"], 1, "no model file"),
        ([*TRAIN[:-1], "{tmp}/no/such/m.bin"], 1, "no folder"),
        ([*TRAIN, "--target", "users.age"], 1, "holds values other than 0 and 1"),
    ],
)
def test_command_line_errors_are_one_short_line_with_their_exit_status(capsys, folder, tmp_path, args, code, words):
    result = run_cli(capsys, *[a.format(db=folder, tmp=tmp_path) for a in args])
    assert result[0] == code
    # A model trained on these few rows may be no better than a constant, which training warns of first.
    lines = without_constant_warning(result[2]).strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tavik: error: ") and words in lines[0], result[2]
    assert len(lines[0]) <= cli.MAX_MESSAGE + len("tavik: error: ")


def test_command_line_reports_a_database_that_does_not_fit(capsys, folder, tmp_path):
    args = [a.format(db=folder, tmp=tmp_path) for a in TRAIN]
    assert run_cli(capsys, *args)[0] == 0
    other = tmp_path / "other"
    other.mkdir()
    data = frames()
    data["users"] = data["users"].drop(columns="plan")
    for name, frame in data.items():
        frame.to_csv(other / f"{name}.csv", index=False)
    code, _, err = run_cli(capsys, "predict", other, "--model", tmp_path / "m.bin", "--out", tmp_path / "p.csv")
    assert code == 1 and err.count("\n") == 1 and "table 'users' lacks column 'plan'" in err


def test_long_messages_are_cut_and_debug_shows_the_traceback(capsys):
    line = cli.one_line(RuntimeError("x" * 6000 + "\n" + "y"))
    assert len(line) <= cli.MAX_MESSAGE and line.endswith("(--debug shows all)") and "\n" not in line
    for args in (["--debug", "inspect", "/no/such"], ["inspect", "/no/such", "--debug"]):
        code, _, err = run_cli(capsys, *args)
        assert code == 1 and "Traceback (most recent call last)" in err
        assert err.strip().splitlines()[-1] == "tavik: error: no such file or folder: '/no/such'"


def test_command_line_has_a_flag_for_every_training_option(capsys, folder, tmp_path):
    args = cli.parser().parse_args(
        [
            "train",
            "s",
            "--target",
            "a.b",
            "--out",
            "o",
            "--no-time-consistent",
            "--exclude-keys",
            "--shuffle-seed",
            "5",
            "--dropout",
            "0.25",
            "--patience",
            "2",
        ]
    )
    assert (args.time_consistent, args.exclude_keys, args.shuffle_seed, args.dropout, args.patience) == (
        False,
        True,
        5,
        0.25,
        2,
    )
    assert all(
        getattr(args, o.name) is None
        for o in OPTIONS
        if o.name not in ("time_consistent", "exclude_keys", "shuffle_seed", "dropout", "patience")
    )
    train = [a.format(db=folder, tmp=tmp_path) for a in TRAIN]
    assert run_cli(capsys, *train, "--no-step-per-batch", "--shuffle-seed", "3", "--exclude-keys")[0] == 0
    options = tavik.read_header(tmp_path / "m.bin")["options"]
    assert (options["step_per_batch"], options["shuffle_seed"], options["exclude_keys"]) == (False, 3, True)


def test_python_dash_m_and_version(capsys):
    with pytest.raises(SystemExit) as caught:
        cli.main(["--version"])
    assert caught.value.code == 0 and capsys.readouterr().out.strip() == f"tavik {cli.version()}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-m", "tavik", "--version"], capture_output=True, text=True, env=env, check=False, timeout=120
    )
    assert out.returncode == 0 and out.stdout.strip() == f"tavik {cli.version()}"
    out = subprocess.run(
        [sys.executable, "-m", "tavik", "train"], capture_output=True, text=True, env=env, check=False, timeout=120
    )
    assert out.returncode == 2 and out.stderr.startswith("tavik: error: the following arguments are required")


def late_column_frames(z_later):
    """Orders over three years whose label follows x; z has no value before July 2024 (the validation period)
    and z_later after, and the timestamp column `checked` likewise."""
    rng = np.random.default_rng(4)
    n = 600
    at = pd.Timestamp("2023-01-01") + pd.to_timedelta(np.sort(rng.integers(0, 3 * 365, n)), unit="D")
    x = rng.normal(size=n)
    late = at >= pd.Timestamp("2024-07-01")
    return {
        "orders": pd.DataFrame(
            {
                "order_id": np.arange(n),
                "at": at,
                "x": x,
                "z": np.where(late, z_later, np.nan),
                "checked": pd.Series(at + pd.Timedelta("1D")).where(late),
                "label": (x + 0.3 * rng.normal(size=n) > 0).astype(float),
            }
        )
    }


def test_a_column_without_a_value_in_the_training_period_is_held_as_null(tmp_path, capfd):
    keys = dict(primary_keys={"orders": "order_id"}, time_columns={"orders": "at"})
    db = tavik.from_pandas(late_column_frames(1000.0), **keys)
    split = dict(split="temporal", split_times=("2024-07-01", "2025-04-01"))
    model = tavik.train(db, target="orders.label", **split, **SMALL)
    out = capfd.readouterr().out
    assert "  Held as nulls, as they have no value in the training data: orders.checked, orders.z\n" in out
    state = {entry["column"]: entry for entry in model.core.encoder_state()["columns"]}
    assert state["z"]["low"] == state["z"]["high"] == state["z"]["mean"]
    assert state["checked"]["held"] is True and "held" not in state["at"]
    # Whatever the later values, the rows read what training read: nothing.
    other = tavik.from_pandas(late_column_frames(-5e6), **keys)
    np.testing.assert_array_equal(model.predict().to_numpy(), model.predict(db=other).to_numpy())
    path = tmp_path / "m.tavik"
    model.save(path)
    np.testing.assert_array_equal(tavik.load(path, other).predict().to_numpy(), model.predict().to_numpy())


@pytest.mark.parametrize(
    "split, message",
    [("random", r"the target orders\.label has no label"), ("temporal", r"has no row with both a label and a time")],
)
def test_a_target_without_labels_is_refused_before_training(split, message, capfd):
    frames_ = late_column_frames(1.0)
    frames_["orders"]["label"] = np.nan
    db = tavik.from_pandas(frames_, primary_keys={"orders": "order_id"}, time_columns={"orders": "at"})
    with pytest.raises(ValueError, match=message):
        tavik.train(db, target="orders.label", split=split, **SMALL)
    assert "Epoch" not in capfd.readouterr().out


def spenders(offset, n=400):
    rng = np.random.default_rng(0)
    x = rng.normal(size=n)
    frame = pd.DataFrame({"spender_id": range(n), "x": x, "spend": offset + 3 * x + 0.1 * rng.normal(size=n)})
    return tavik.from_pandas({"spenders": frame}, primary_keys={"spenders": "spender_id"})


# A model barely moved from its initial weights predicts near 0 for spends near 100; one trained learns 3x.
@pytest.mark.parametrize(
    "offset, options, warned",
    [(100.0, dict(lr=1e-7, epochs=1), True), (0.0, dict(lr=0.01, epochs=40, batch_size=16), False)],
)
def test_a_model_no_better_than_a_constant_is_named(offset, options, warned, capfd):
    db = spenders(offset)
    model = tavik.train(db, target="spenders.spend", task="regression", verbose=False, **options)
    err = capfd.readouterr().err
    metrics = model.metrics
    # The training median's absolute error on the validation and test rows, computed here from the labels.
    spend = db.table("spenders").columns["spend"].values
    rows = model.record["split"]
    for part in ("val", "test"):
        expected = np.mean(np.abs(spend[rows[part]] - np.median(spend[rows["train"]])))
        assert model.baseline[part]["mae"] == pytest.approx(expected)
    assert (metrics["val"]["mae"] >= model.baseline["val"]["mae"]) is warned
    assert bool(model.warnings) is warned
    assert ("no better on validation than one constant prediction for every row (mae " in err) is warned


@pytest.mark.parametrize(
    "metrics, constant, worse",
    [
        ({"roc_auc": 0.5}, {"roc_auc": 0.5}, ["roc_auc"]),
        ({"roc_auc": 0.51}, {"roc_auc": 0.5}, []),
        ({"mae": 2.0}, {"mae": 2.0}, ["mae"]),
        ({"mae": 1.9}, {"mae": 2.0}, []),
        ({"accuracy": 0.3, "mae": float("nan")}, {"accuracy": 0.4, "mae": 1.0}, ["accuracy"]),
    ],
)
def test_no_better_than_constant(metrics, constant, worse):
    assert no_better_than_constant(metrics, constant) == worse
