"""scripts/check_layers.py: the package keeps its layers, and each kind of break is caught in a small package."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"
found = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(found)
sys.modules["check_layers"] = check_layers  # dataclasses look their module up while the class is made
found.loader.exec_module(check_layers)
Layer = check_layers.Layer

LAYERS = (
    Layer("top", ("tavik", "tavik.top")),
    Layer("kinds", ("tavik.kinds", "tavik.kinds.a", "tavik.kinds.b"), independent=False),
    Layer("leaves", ("tavik.left", "tavik.right"), independent=True),
    Layer("bottom", ("tavik.bottom",)),
)
CLEAN = {
    "__init__.py": "from .top import run\n",
    "top.py": "from . import left\nfrom .kinds import a\n\n\ndef run():\n    import json\n\n    return json\n",
    "kinds/__init__.py": "from . import a, b\n",
    "kinds/a.py": "from ..bottom import BASE\n",
    "kinds/b.py": "from . import a\nfrom tavik.bottom import BASE\n",
    "left.py": "from .bottom import BASE\n",
    "right.py": "from typing import TYPE_CHECKING\n\nif TYPE_CHECKING:\n    from .bottom import BASE\n",
    "bottom.py": "BASE = 1\n",
}


def package(tmp_path, **changes):
    root = tmp_path / "tavik"
    for name, text in {**CLEAN, **changes}.items():
        if text is None:
            continue
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def test_the_package_keeps_its_layers():
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "keeps its" in result.stdout


def test_a_package_that_keeps_them_passes(tmp_path):
    assert check_layers.check(package(tmp_path), LAYERS) == []


@pytest.mark.parametrize(
    "changes, problem",
    [
        ({"bottom.py": "from .top import run\n"}, "bottom.py:1: tavik.bottom (bottom) imports tavik.top, of the"),
        (
            {"left.py": "from typing import TYPE_CHECKING\n\nif TYPE_CHECKING:\n    from .kinds import b\n"},
            "left.py:4: tavik.left (leaves) imports tavik.kinds.b, of the higher layer 'kinds'",
        ),
        ({"bottom.py": "import tavik.top\n"}, "tavik.bottom (bottom) imports tavik.top, of the higher layer 'top'"),
        ({"kinds/a.py": "from .. import top\n"}, "tavik.kinds.a (kinds) imports tavik.top, of the higher layer 'top'"),
        ({"kinds/a.py": "from .. import run\n"}, "tavik.kinds.a (kinds) imports tavik, of the higher layer 'top'"),
        ({"left.py": "from . import right\n"}, "tavik.left imports tavik.right; the modules of layer 'leaves' are"),
        (
            {"top.py": "def run():\n    from .bottom import BASE\n\n    return BASE\n"},
            "top.py:2: tavik.top imports tavik.bottom inside a function; import it at the top",
        ),
        ({"extra.py": "X = 1\n"}, "module tavik.extra is in no layer"),
        ({"right.py": None}, "layer module tavik.right does not exist"),
    ],
    ids=[
        "upward",
        "upward for types",
        "plain import",
        "a module by name",
        "the package itself",
        "independent",
        "local",
        "unplaced",
        "gone",
    ],
)
def test_each_break_is_reported(tmp_path, changes, problem):
    problems = check_layers.check(package(tmp_path, **changes), LAYERS)
    assert len(problems) == 1 and problem in problems[0], problems


def test_the_command_fails_on_an_upward_import(tmp_path):
    """The package's own contract, on a copy whose model file layer reaches up for the Model."""
    root = tmp_path / "tavik"
    shutil.copytree(ROOT / "python" / "tavik", root, ignore=shutil.ignore_patterns("__pycache__"))
    persistence = root / "persistence.py"
    persistence.write_text(persistence.read_text() + "\nfrom .model import Model\n")
    result = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0].endswith(
        "tavik.persistence (model file) imports tavik.model, of the higher layer 'model'"
    )
