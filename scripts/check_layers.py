#!/usr/bin/env python3
"""The import-layers contract of the `tavik` package, run by `make lint`.

The package layers one way: the command line on the entry points, on the model, on the model file's reading and
writing (which knows no Model), on the kinds of task, on the model file's format, on the data (columns, keys,
links, the database, loaders, options). A module imports only modules of lower layers, or of its own layer
unless the layer's modules are independent of each other (the kinds of task are). Imports under TYPE_CHECKING
count too. A module imports the package's modules at its top, never inside a function: an import deferred into a
function hides a cycle. Every module of the package belongs to a layer, so that a new one is placed on purpose.

Exit status 1, with each broken rule on a line of its own, when the package breaks the contract.
"""

from __future__ import annotations

import argparse
import ast
import pathlib
import sys
from dataclasses import dataclass

PACKAGE = "tavik"
ROOT = pathlib.Path(__file__).resolve().parents[1] / "python" / PACKAGE


@dataclass(frozen=True)
class Layer:
    name: str
    modules: tuple[str, ...]
    independent: bool = False


# From the top down.
LAYERS = (
    Layer("command line", ("tavik.__main__", "tavik.cli")),
    Layer("entry points", ("tavik", "tavik.api")),
    Layer("model", ("tavik.model",)),
    Layer("explanations", ("tavik.explain", "tavik.importance"), independent=True),
    Layer("baselines", ("tavik.baseline",)),
    Layer("perturbations", ("tavik.perturb", "tavik.charts"), independent=True),
    Layer("model file", ("tavik.persistence",)),
    Layer("tasks", ("tavik.tasks",)),
    Layer("kinds of task", ("tavik.tasks.column", "tavik.tasks.forecast", "tavik.recommend"), independent=True),
    Layer("forecast rows", ("tavik.tasks.forecast_rows",)),
    Layer("forecast labels", ("tavik.tasks.forecast_label",)),
    Layer("task base", ("tavik.tasks.base",)),
    Layer("model file format", ("tavik.model_file",)),
    Layer("core task", ("tavik.core_task", "tavik.metrics"), independent=True),
    Layer(
        "data",
        ("tavik.loaders", "tavik.options", "tavik.time_split", "tavik._keys", "tavik.console"),
        independent=True,
    ),
    Layer("database", ("tavik.database",)),
    Layer("columns", ("tavik._columns",)),
    Layer("foundations", ("tavik._option_table", "tavik._version", "tavik.errors"), independent=True),
)


@dataclass(frozen=True)
class Import:
    module: str  # the importing module
    target: str  # the package module imported
    line: int
    in_function: bool


def module_name(path: pathlib.Path, root: pathlib.Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _resolve(module: str, is_package: bool, node: ast.ImportFrom, known: set[str]) -> list[str]:
    """The package modules an `from ... import ...` names: the module itself, or its submodules imported by name."""
    if node.level == 0:
        base = node.module or ""
    else:
        parts = module.split(".")
        anchor = parts if is_package else parts[:-1]
        anchor = anchor[: len(anchor) - (node.level - 1)]
        base = ".".join(anchor + ([node.module] if node.module else []))
    if base != PACKAGE and not base.startswith(PACKAGE + "."):
        return []
    found = [f"{base}.{alias.name}" for alias in node.names if f"{base}.{alias.name}" in known]
    if len(found) < len(node.names):
        found.append(base)
    return found


def imports(path: pathlib.Path, module: str, known: set[str]) -> list[Import]:
    """Every import of a package module in the file, with where it stands."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    is_package = path.name == "__init__.py"
    found: list[Import] = []

    def visit(node: ast.AST, in_function: bool) -> None:
        for child in ast.iter_child_nodes(node):
            inside = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            targets: list[str] = []
            if isinstance(child, ast.ImportFrom):
                targets = _resolve(module, is_package, child, known)
            elif isinstance(child, ast.Import):
                targets = [a.name for a in child.names if a.name == PACKAGE or a.name.startswith(PACKAGE + ".")]
            found.extend(Import(module, target, child.lineno, in_function) for target in targets)
            visit(child, inside)

    visit(tree, False)
    return found


def check(root: pathlib.Path = ROOT, layers: tuple[Layer, ...] = LAYERS) -> list[str]:
    """Every break of the contract, one message each."""
    files = {module_name(path, root): path for path in sorted(root.rglob("*.py"))}
    rank = {module: i for i, layer in enumerate(layers) for module in layer.modules}
    layer_of = {module: layer for layer in layers for module in layer.modules}
    problems = [
        f"{path}: module {module} is in no layer of scripts/check_layers.py; place it in one"
        for module, path in files.items()
        if module not in rank
    ]
    problems += [f"scripts/check_layers.py: layer module {m} does not exist" for m in rank if m not in files]
    for module, path in files.items():
        for found in imports(path, module, set(files)):
            where = f"{path}:{found.line}"
            if found.in_function:
                problems.append(f"{where}: {module} imports {found.target} inside a function; import it at the top")
            if module not in rank or found.target not in rank or found.target == module:
                continue
            if rank[found.target] < rank[module]:
                problems.append(
                    f"{where}: {module} ({layer_of[module].name}) imports {found.target}, of the higher layer "
                    f"'{layer_of[found.target].name}'"
                )
            elif rank[found.target] == rank[module] and layer_of[module].independent:
                problems.append(
                    f"{where}: {module} imports {found.target}; the modules of layer "
                    f"'{layer_of[module].name}' are independent of each other"
                )
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=ROOT, help="the package folder (default: %(default)s)")
    args = parser.parse_args(argv)
    problems = check(args.root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} break(s) of the import-layers contract", file=sys.stderr)
        return 1
    print(f"check_layers: {args.root.name} keeps its {len(LAYERS)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
