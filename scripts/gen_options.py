#!/usr/bin/env python3
"""Writes what follows from src/util/train_options.def: the signatures of `train` and `load_model` in the
stub, python/tavik/_option_table.py and the rows of the training options table in docs/options.md.

`--check` writes nothing; it names each stale file on a line of its own and exits 1.
"""

from __future__ import annotations

import argparse
import ast
import struct
import sys
from pathlib import Path
from typing import Any, NamedTuple

ROOT = Path(__file__).resolve().parent.parent
TABLE = "src/util/train_options.def"
STUB = "src/bindings/_tavik_core.pyi"
PACKAGE_TABLE = "python/tavik/_option_table.py"
OPTIONS_PAGE = "docs/options.md"

PY_TYPES = {"bool": "bool", "int": "int", "float": "float", "int|None": "int | None", "str|None": "str | None"}
FIELDS = (
    "name",
    "cpp_type",
    "cpp_default",
    "py_type",
    "py_default",
    "doc",
    "shapes_weights",
    "load",
    "requires",
    "keyword_only",
)


class Option(NamedTuple):
    name: str
    cpp_type: str
    cpp_default: str
    py_type: str
    py_default: Any
    py_default_text: str
    doc: str
    shapes_weights: bool
    load: bool
    requires: str | None
    keyword_only: bool


class TableError(Exception):
    pass


def _tokens_of_arguments(text: str, start: int, where: str) -> tuple[list[str], int]:
    """The comma-separated arguments of a call whose '(' is at text[start], with comments dropped and adjacent
    string literals kept as written; returns them and the index after the ')'."""
    args: list[str] = []
    current = ""
    depth = 0
    i = start + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            if j >= len(text):
                raise TableError(f"{where}: unterminated string")
            current += text[i : j + 1]
            i = j + 1
            continue
        if text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                args.append(current.strip())
                return args, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            i += 1
            continue
        current += c if c not in "\n\t" else " "
        i += 1
    raise TableError(f"{where}: unterminated TAVIK_OPTION(")


def _string(text: str, field: str, where: str) -> str:
    """A C++ string literal, or adjacent literals, as Python text."""
    parts = []
    rest = text.strip()
    while rest:
        if not rest.startswith('"'):
            raise TableError(f"{where}: {field} must be a string literal, got {text!r}")
        j = 1
        while j < len(rest) and rest[j] != '"':
            j += 2 if rest[j] == "\\" else 1
        parts.append(ast.literal_eval(rest[: j + 1]))
        rest = rest[j + 1 :].strip()
    if not parts:
        raise TableError(f"{where}: {field} is empty")
    return "".join(parts)


def _flag(text: str, field: str, where: str) -> bool:
    if text not in ("true", "false"):
        raise TableError(f"{where}: {field} must be true or false, got {text!r}")
    return text == "true"


def _cpp_value(text: str, where: str) -> Any:
    """The value a C++ default stands for, as Python sees it after the binding's conversion."""
    if text in ("true", "false"):
        return text == "true"
    if text == "std::nullopt":
        return None
    if text.endswith("f"):
        try:
            return struct.unpack("<f", struct.pack("<f", float(text[:-1])))[0]
        except ValueError:
            pass
    try:
        return int(text)
    except ValueError:
        pass
    raise TableError(f"{where}: cannot read the C++ default {text!r}")


def _type_fits(value: Any, py_type: str) -> bool:
    if py_type == "bool":
        return isinstance(value, bool)
    if py_type == "float":
        return isinstance(value, float)
    if py_type == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    if py_type == "str|None":
        return value is None or isinstance(value, str)
    return value is None or (isinstance(value, int) and not isinstance(value, bool))


def read_table(text: str) -> list[Option]:
    """The options of the .def text, checked for what the build and the generated files rely on."""
    options: list[Option] = []
    pos = 0
    while True:
        at = text.find("TAVIK_OPTION(", pos)
        if at < 0:
            break
        line_start = text.rfind("\n", 0, at) + 1
        if text[line_start:at].strip().startswith("//"):
            pos = at + 1
            continue
        where = f"{TABLE}:{text.count(chr(10), 0, at) + 1}"
        args, pos = _tokens_of_arguments(text, at + len("TAVIK_OPTION"), where)
        if len(args) != len(FIELDS):
            raise TableError(f"{where}: TAVIK_OPTION takes {len(FIELDS)} fields ({', '.join(FIELDS)}), got {len(args)}")
        name, cpp_type, cpp_default = args[0], args[1], args[2]
        if not name.isidentifier():
            raise TableError(f"{where}: bad option name {name!r}")
        where = f"{where} ({name})"
        py_type = _string(args[3], "py_type", where)
        if py_type not in PY_TYPES:
            raise TableError(f"{where}: py_type must be one of {', '.join(PY_TYPES)}, got {py_type!r}")
        py_default_text = _string(args[4], "py_default", where)
        try:
            py_default = ast.literal_eval(py_default_text)
        except (ValueError, SyntaxError):
            raise TableError(f"{where}: py_default {py_default_text!r} is not a Python literal") from None
        if not _type_fits(py_default, py_type):
            raise TableError(f"{where}: py_default {py_default_text} is not of type {py_type}")
        cpp_value = _cpp_value(cpp_default, where)
        if cpp_value != py_default or type(cpp_value) is not type(py_default):
            raise TableError(
                f"{where}: the C++ default {cpp_default} shows in Python as {cpp_value!r}, not {py_default_text}"
            )
        if repr(py_default) != py_default_text:
            raise TableError(f"{where}: write py_default as Python shows it: {py_default!r}")
        doc = _string(args[5], "doc", where)
        if "\n" in doc or "|" in doc or doc.endswith("."):
            raise TableError(f"{where}: doc must be one line without '|' or a final period")
        requires = _string(args[8], "requires", where) if args[8] != '""' else None
        options.append(
            Option(
                name,
                cpp_type,
                cpp_default,
                py_type,
                py_default,
                py_default_text,
                doc,
                _flag(args[6], "shapes_weights", where),
                _flag(args[7], "load", where),
                requires,
                _flag(args[9], "keyword_only", where),
            )
        )
    names = [o.name for o in options]
    if not options:
        raise TableError(f"{TABLE}: no TAVIK_OPTION")
    for option in options:
        if names.count(option.name) > 1:
            raise TableError(f"{TABLE}: option {option.name} is declared twice")
        if option.requires is not None:
            switch = next((o for o in options if o.name == option.requires), None)
            # A number option is on when it is not 0.
            if switch is None or switch.py_type != "bool" or option.py_type not in ("bool", "int", "float"):
                raise TableError(
                    f"{TABLE}: {option.name} requires {option.requires!r}, which is not a bool option "
                    "(or it is neither a bool nor a number itself)"
                )
            if option.load and not switch.load:
                raise TableError(f"{TABLE}: load_model takes {option.name} but not {option.requires}, which it needs")
        if option.shapes_weights and not option.load:
            raise TableError(f"{TABLE}: {option.name} shapes the weights, so load_model must take it")
    kinds = [o.keyword_only for o in options]
    if kinds != sorted(kinds):
        raise TableError(f"{TABLE}: the keyword-only options must come after all the others")
    return options


# ----- the stub ------------------------------------------------------------------------------------------------
STUB_BEGIN = "# options:begin (generated by scripts/gen_options.py from src/util/train_options.def)"
STUB_END = "# options:end"


def _wrap(head: str, params: list[str], tail: str, width: int = 120) -> str:
    """`head(params)tail` over as many lines as it takes, continuation lines under the first parameter."""
    lines: list[str] = []
    line = head + "("
    indent = " " * len(line)
    for i, param in enumerate(params):
        piece = param + ("," if i < len(params) - 1 else ")" + tail)
        if line.strip() and line != head + "(" and len(line) + 1 + len(piece) > width:
            lines.append(line.rstrip())
            line = indent + piece
        else:
            line += ("" if line.endswith("(") else " ") + piece
    lines.append(line)
    return "\n".join(lines)


def _stub_signature(function: str, fixed: list[str], options: list[Option], extra: list[str]) -> str:
    def param(o: Option) -> str:
        return f"{o.name}: {PY_TYPES[o.py_type]} = {o.py_default_text}"

    params = fixed + [param(o) for o in options if not o.keyword_only]
    params += ["inference_schema: InferenceSchema | None = None", "skip_fk_detection: bool = False", "*"]
    params += [param(o) for o in options if o.keyword_only] + extra
    return _wrap(f"def {function}", params, " -> TrainedModel: ...")


def stub_block(options: list[Option]) -> str:
    tables = ["db_tables: dict[str, Any]", "task_dict: dict[str, Any]"]
    # progress: called after each batch with the samples done in the epoch and its total.
    train = _stub_signature("train", tables, options, ["progress: Callable[[int, int], object] | None = None"])
    # The frozen preprocessing and the label range of a saved model are arguments of load_model alone, not
    # training options.
    load = _stub_signature(
        "load_model",
        tables + ["weights_path: str"],
        [o for o in options if o.load],
        ["encoder_state: dict[str, Any] | None = None", "label_range: tuple[float, float] | None = None"],
    )
    return f"{STUB_BEGIN}\n{train}\n\n{load}\n{STUB_END}\n"


# ----- the package's table -------------------------------------------------------------------------------------
PACKAGE_HEAD = '''"""Training options of the core.

Generated by scripts/gen_options.py from src/util/train_options.def: do not edit.
"""

from __future__ import annotations

from typing import NamedTuple


class Option(NamedTuple):
    name: str
    type: str  # "bool", "int", "float", "int|None" or "str|None"
    default: bool | int | float | str | None
    doc: str
    shapes_weights: bool  # the weights' shapes depend on it: load_model must be given the training value
    load: bool  # load_model accepts it
    requires: str | None  # a switch that must be on for this one to be on
    keyword_only: bool


OPTIONS: tuple[Option, ...] = (
'''


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def package_table(options: list[Option]) -> str:
    rows = []
    for o in options:
        requires = "None" if o.requires is None else _quoted(o.requires)
        rows.append(
            f"    Option({_quoted(o.name)}, {_quoted(o.py_type)}, {o.py_default_text}, {_quoted(o.doc)}, "
            f"{o.shapes_weights}, {o.load}, {requires}, {o.keyword_only}),\n"
        )
    return PACKAGE_HEAD + "".join(rows) + ")\n"


# ----- the README ----------------------------------------------------------------------------------------------
README_BEGIN = "<!-- options:begin -->"
README_END = "<!-- options:end -->"


def readme_rows(options: list[Option]) -> str:
    rows = []
    for o in options:
        if not o.keyword_only:
            continue
        notes = [o.doc + "."]
        if o.requires is not None:
            notes.append(f"Needs `{o.requires}`.")
        if o.shapes_weights:
            notes.append("`load_model` takes it too and must be given the value used for training.")
        rows.append(f"| `{o.name}` | `{o.py_default_text}` | {' '.join(notes)} |\n")
    return "".join(rows)


def _between(text: str, begin: str, end: str, body: str, path: str) -> str:
    """text with everything between the marker lines replaced by body."""
    first = text.find(begin)
    last = text.find(end, first + 1)
    if first < 0 or last < 0 or text.count(begin) != 1 or text.count(end) != 1:
        raise TableError(f"{path}: needs one line {begin!r} and one line {end!r} after it")
    start = text.index("\n", first) + 1
    return text[:start] + body + text[last:]


def generated_files(root: Path) -> dict[str, str]:
    """The new text of every file the generator writes, by path relative to the root."""
    options = read_table((root / TABLE).read_text(encoding="utf-8"))
    stub = (root / STUB).read_text(encoding="utf-8")
    first, last = stub.find(STUB_BEGIN), stub.find(STUB_END)
    if first < 0 or last < first or stub.count(STUB_BEGIN) != 1:
        raise TableError(f"{STUB}: needs one line {STUB_BEGIN!r} and one line {STUB_END!r} after it")
    stub = stub[:first] + stub_block(options) + stub[stub.index("\n", last) + 1 :]
    readme = _between(
        (root / OPTIONS_PAGE).read_text(encoding="utf-8"), README_BEGIN, README_END, readme_rows(options), OPTIONS_PAGE
    )
    return {STUB: stub, PACKAGE_TABLE: package_table(options), OPTIONS_PAGE: readme}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing; name each stale file and exit 1")
    parser.add_argument("--root", type=Path, default=ROOT, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    try:
        files = generated_files(args.root)
    except (TableError, OSError) as error:
        print(f"gen_options: {error}", file=sys.stderr)
        return 2
    stale = []
    for path, text in files.items():
        target = args.root / path
        old = target.read_text(encoding="utf-8") if target.exists() else None
        if old == text:
            continue
        if args.check:
            stale.append(path)
        else:
            target.write_text(text, encoding="utf-8")
            print(f"wrote {path}")
    for path in stale:
        print(f"{path} is stale: run scripts/gen_options.py")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
