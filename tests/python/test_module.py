"""The extension module's frame: import, docstring, interpreter version."""

import subprocess
import sys

import _tavik_core


def test_docstring_is_one_line_naming_tavik():
    doc = _tavik_core.__doc__
    assert "\n" not in doc
    assert "Tavik" in doc
    assert doc.endswith("core bindings")


def test_module_runs_on_python_313():
    assert sys.version_info[:2] == (3, 13)
    out = subprocess.run(
        [sys.executable, "-c", "import _tavik_core; print(_tavik_core.__name__)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout == "_tavik_core\n"


def test_stub_lists_every_public_name():
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parents[2] / "src" / "bindings" / "_tavik_core.pyi"
    tree = ast.parse(stub.read_text())
    names = [node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))]
    assert names == [n for n in vars(_tavik_core) if not n.startswith("_")]
    model = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "TrainedModel")
    assert [f.name for f in model.body] == [n for n in vars(_tavik_core.TrainedModel) if not n.startswith("_")]
