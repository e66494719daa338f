"""The option table (src/util/train_options.def): the files written from it are fresh, and the core's live
signatures, type checks and option requirements are the ones it declares."""

import pathlib
import re
import subprocess
import sys

import pytest

import _tavik_core as tc
from tavik._option_table import OPTIONS
from tavik.options import train_options

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_generated_files_are_fresh():
    out = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "gen_options.py"), "--check"], capture_output=True, text=True
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def test_check_names_each_stale_file(tmp_path):
    for path in (
        "src/util/train_options.def",
        "src/bindings/_tavik_core.pyi",
        "python/tavik/_option_table.py",
        "docs/options.md",
    ):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text((ROOT / path).read_text())
    table = tmp_path / "src/util/train_options.def"
    table.write_text(table.read_text().replace('"Stop after this many epochs', '"End after this many epochs'))
    check = [sys.executable, str(ROOT / "scripts" / "gen_options.py"), "--root", str(tmp_path)]
    out = subprocess.run(check + ["--check"], capture_output=True, text=True)
    # A doc is in the package's table and the docs rows, not in the stub.
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        "python/tavik/_option_table.py is stale: run scripts/gen_options.py",
        "docs/options.md is stale: run scripts/gen_options.py",
    ]
    subprocess.run(check, capture_output=True, check=True)
    assert "| `patience` | `0` | End after this many epochs" in (tmp_path / "docs/options.md").read_text()
    assert subprocess.run(check + ["--check"], capture_output=True).returncode == 0


def signature(function):
    """(name, default text) of each parameter on the docstring's signature line, '*' as its own entry."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(") ->")]
    params, depth, start = [], 0, 0
    for i, c in enumerate(inner + ","):
        depth += c in "[(" and 1 or c in "])" and -1 or 0
        if c == "," and depth == 0:
            params.append(inner[start:i].strip())
            start = i + 1
    out = []
    for param in params:
        match = re.fullmatch(r"(\*|\w+)(?:: [^=]+?)?(?: = (.+))?", param)
        assert match, param
        out.append(match.groups())
    return out


@pytest.mark.parametrize(
    "function, fixed, options, extra",
    [
        # The progress display within an epoch is an argument of train alone.
        (tc.train, ["db_tables", "task_dict"], OPTIONS, [("progress", "None")]),
        # A saved model's frozen preprocessing and label range are arguments of load_model alone.
        (
            tc.load_model,
            ["db_tables", "task_dict", "weights_path"],
            [o for o in OPTIONS if o.load],
            [("encoder_state", "None"), ("label_range", "None")],
        ),
    ],
    ids=["train", "load_model"],
)
def test_live_signature_is_the_table(function, fixed, options, extra):
    expected = [(name, None) for name in fixed]
    expected += [(o.name, repr(o.default)) for o in options if not o.keyword_only]
    expected += [("inference_schema", "None"), ("skip_fk_detection", "False"), ("*", None)]
    expected += [(o.name, repr(o.default)) for o in options if o.keyword_only]
    assert signature(function) == expected + extra


def test_package_reads_the_table():
    assert train_options() == [o.name for o in OPTIONS]
    assert train_options()[:7] == ["channels", "gnn_layers", "hidden", "dropout", "lr", "epochs", "batch_size"]


@pytest.mark.parametrize("option", OPTIONS, ids=lambda o: o.name)
def test_a_value_of_the_wrong_type_is_a_type_error(shop, option):
    db, tasks = shop
    # Text is no bool, int or float, even where the caster converts; a number is no name.
    bad = 1 if option.type == "str|None" else "1"
    with pytest.raises(TypeError):
        tc.train(db, tasks["churn"], **{option.name: bad})
    if option.load:
        with pytest.raises(TypeError):
            tc.load_model(db, tasks["churn"], "/nonexistent", **{option.name: bad})


@pytest.mark.parametrize("option", [o for o in OPTIONS if o.requires], ids=lambda o: o.name)
def test_an_option_needs_the_switch_it_requires(shop, capfd, option):
    db, tasks = shop
    with pytest.raises(ValueError, match=f"{option.name} needs {option.requires}=True"):
        tc.train(db, tasks["churn"], epochs=1, channels=4, hidden=4, **{option.name: True})


@pytest.mark.parametrize(
    "old, new, message",
    [
        ('0.3f, "float", "0.30000001192092896"', '0.3f, "float", "0.3"', "shows in Python as 0.30000001192092896"),
        ('size_t, 30, "int", "30"', 'size_t, 30, "int", "3"', "shows in Python as 30, not 3"),
        ('"int|None", "None"', '"int", "None"', "py_default None is not of type int"),
        (
            '"time_consistent", true)\nTAVIK_OPTION(relative',
            '"time_consistnt", true)\nTAVIK_OPTION(relative',
            "label_history requires 'time_consistnt'",
        ),
        (
            '"Rounds of message passing between linked rows",\n             true, true, "", false)',
            '"Rounds of message passing between linked rows",\n             true, true, "", true)',
            "keyword-only options must come after",
        ),
    ],
    ids=["float-default", "int-default", "type", "requires", "order"],
)
def test_generator_refuses_a_table_that_contradicts_itself(tmp_path, old, new, message):
    table = (ROOT / "src/util/train_options.def").read_text()
    assert old in table
    (tmp_path / "src/util").mkdir(parents=True)
    (tmp_path / "src/util/train_options.def").write_text(table.replace(old, new))
    out = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "gen_options.py"), "--check", "--root", str(tmp_path)],
        capture_output=True,
        text=True,
    )
    assert out.returncode == 2 and message in out.stderr, out.stderr
