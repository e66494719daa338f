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
    out = subprocess.run([sys.executable, "-c", "import _tavik_core; print(_tavik_core.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout == "_tavik_core\n"
