"""Saving and loading: the manifest beside the core's weights file, tensor naming, and the checks on load."""

from __future__ import annotations

import json
import os
import struct
import tempfile
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import _tavik_core

from ._columns import NUMERICAL
from .database import Database
from .errors import TavikError
from .options import BY_NAME, load_options
from .task import check_task

if TYPE_CHECKING:
    from .model import Model

MANIFEST_FORMAT = "tavik-model-manifest"
MANIFEST_VERSION = 1
HEAD_PARTS = ("fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias")

TensorEntry = dict[str, object]


def manifest_path_for(weights_path: str | os.PathLike[str]) -> str:
    """Where the manifest of a weights file lives."""
    return os.fspath(weights_path) + ".json"


def read_tensor_sizes(path: str) -> tuple[list[int], float, float]:
    """Float counts of every tensor of a weights file, and the label mean and std it holds."""
    with open(path, "rb") as f:
        head = f.read(16)
        if len(head) < 16:
            raise TavikError(f"{path}: not a weights file (too short)")
        count, mean, std = struct.unpack("<Qff", head)
        sizes = []
        for _ in range(count):
            raw = f.read(8)
            if len(raw) < 8:
                raise TavikError(f"{path}: weights file is truncated")
            (n,) = struct.unpack("<Q", raw)
            sizes.append(int(n))
            f.seek(4 * n, os.SEEK_CUR)
        return sizes, float(mean), float(std)


def _tables_by_width(db: Database, task: Mapping[str, object]) -> dict[int, list[str]]:
    """Tables by the width of their raw input features, to tell which projection belongs to which."""
    skip_time = task.get("time_col") if task.get("split_strategy") == "temporal" else None
    by_width: dict[int, list[str]] = {}
    for name, table in db.tables.items():
        width = 0
        for cname, c in table.columns.items():
            if c.type == "text" or cname == table.primary_key or (
                    name == task.get("target_table") and cname in (task.get("target_column"), skip_time)):
                continue
            width += c.vocabulary_width() if c.type == "categorical" else (1 if c.type == NUMERICAL else 5)
        by_width.setdefault(max(width, 1), []).append(name)
    return by_width


def _head_entry(part: str, n: int, channels: int, hidden: int) -> TensorEntry:
    entry: TensorEntry = {"floats": n, "name": f"head.{part}"}
    if part == "fc1.weight" and n == hidden * channels:
        entry["shape"] = [hidden, channels]
    elif part == "fc2.weight" and hidden and n % hidden == 0:
        entry["shape"] = [n // hidden, hidden]
    else:
        entry["shape"] = [n]
    return entry


def tensor_names(sizes: list[int], db: Database, task: Mapping[str, object],
                 options: Mapping[str, object]) -> list[TensorEntry]:
    """Name and shape the tensors as far as the database and the options tell them apart.

    The core stores the per-table input projections first (weight [channels, width] then bias,
    in an order of its own: each is listed with the tables whose feature width fits), then the
    graph layers' projections and biases, then the output head (fc1, fc2). Weights are out x in.
    """
    channels = int(str(options.get("channels", 64)))
    hidden = int(str(options.get("hidden", 64)))
    by_width = _tables_by_width(db, task)
    n_tables = len(db.tables)
    out: list[TensorEntry] = []
    for i, n in enumerate(sizes):
        entry: TensorEntry = {"floats": n}
        if i < 2 * n_tables:
            if i % 2 == 0:
                entry["name"] = f"encoder.projection[{i // 2}].weight"
                if channels and n % channels == 0:
                    entry["shape"] = [channels, n // channels]
                    entry["tables"] = sorted(by_width.get(n // channels, []))
            else:
                entry["name"] = f"encoder.projection[{i // 2}].bias"
                entry["shape"] = [n]
        elif i >= len(sizes) - 4:
            entry = _head_entry(HEAD_PARTS[i - (len(sizes) - 4)], n, channels, hidden)
        else:
            entry["name"] = f"gnn[{i - 2 * n_tables}]"
            if n == channels * channels:
                entry["shape"] = [channels, channels]
            elif n == channels:
                entry["shape"] = [channels]
        out.append(entry)
    return out


def build_manifest(model: Model, weights_path: str, weights_name: str | None = None) -> dict[str, object]:
    """The settings that rebuild this model beside its weights file (read from `weights_path`)."""
    sizes, mean, std = read_tensor_sizes(weights_path)
    db = model.database
    return {
        "format": MANIFEST_FORMAT,
        "version": MANIFEST_VERSION,
        "weights": weights_name or os.path.basename(weights_path),
        "task": model.task,
        "options": model.options,
        "table_order": sorted(db.tables),
        "column_order": {n: t.column_names() for n, t in sorted(db.tables.items())},
        "schema": db.schema(),
        "edge_types": db.edge_types(),
        "fingerprint": db.fingerprint(),
        "label_mean": mean,
        "label_std": std,
        "tensors": tensor_names(sizes, db, model.task, model.options),
        "loader": model.loader,
    }


def _writable_folder(path: str) -> str:
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, f"save: no folder {folder!r} for {path!r}", path)
    if os.path.isdir(path):
        raise IsADirectoryError(21, f"save: {path!r} is a folder", path)
    return folder


def save_model(model: Model, path: str | os.PathLike[str]) -> str:
    """Write the weights at `path` and the manifest beside it; returns the manifest's path.

    Both go to temporary files in the same folder first and take their names only when both are
    complete, so a failure (a full disk, say) leaves any earlier pair as it was.
    """
    path = os.fspath(path)
    folder = _writable_folder(path)
    manifest_path = manifest_path_for(path)
    temporary: list[str] = []
    try:
        for _ in range(2):
            handle, name = tempfile.mkstemp(prefix=".tavik-", suffix=".tmp", dir=folder)
            os.close(handle)
            temporary.append(name)
        weights_tmp, manifest_tmp = temporary
        try:
            model.core.save(weights_tmp)
        except RuntimeError as error:
            raise OSError(f"save: cannot write {path!r}: {error}") from None
        with open(manifest_tmp, "w", encoding="utf-8") as f:
            json.dump(build_manifest(model, weights_tmp, os.path.basename(path)), f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(weights_tmp, path)
        os.replace(manifest_tmp, manifest_path)
    finally:
        for name in temporary:
            if os.path.exists(name):
                os.unlink(name)
    return manifest_path


def _describe(column: Mapping[str, Any]) -> str:
    return f"{column['type']}" + (f" with {column['width']} values" if column["type"] == "categorical" else "")


def _table_differences(table: str, old: Mapping[str, Any], new: Mapping[str, Any]) -> list[str]:
    problems = []
    for column in sorted(set(old["columns"]) | set(new["columns"])):
        if column not in new["columns"]:
            problems.append(f"table '{table}' lacks column '{column}'")
        elif column not in old["columns"]:
            problems.append(f"table '{table}' has column '{column}', unknown to the model")
        elif old["columns"][column] != new["columns"][column]:
            problems.append(f"table '{table}', column '{column}' is {_describe(new['columns'][column])}; "
                            f"the model was trained with {_describe(old['columns'][column])}")
    for key in ("primary_key", "time_column", "links"):
        if old[key] != new[key]:
            problems.append(f"table '{table}': {key.replace('_', ' ')} is {new[key]!r}, "
                            f"the model was trained with {old[key]!r}")
    return problems


def schema_differences(saved: Mapping[str, Any], current: Mapping[str, Any]) -> list[str]:
    """Every way the current database's schema differs from the one a model was trained on."""
    problems = []
    for table in sorted(set(saved) | set(current)):
        if table not in current:
            problems.append(f"table '{table}' is missing")
        elif table not in saved:
            problems.append(f"table '{table}' was not part of the model's database")
        else:
            problems.extend(_table_differences(table, saved[table], current[table]))
    return problems


def read_manifest(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The manifest saved beside a weights file."""
    manifest_path = manifest_path_for(path)
    if not os.path.isfile(os.fspath(path)):
        raise TavikError(f"load: no weights file at {os.fspath(path)!r}")
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise TavikError(f"load: no manifest at {manifest_path!r} (save models with tavik's Model.save)") from None
    except (OSError, ValueError) as error:
        raise TavikError(f"load: cannot read {manifest_path!r}: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise TavikError(f"load: {manifest_path!r} is not a tavik model manifest")
    if manifest.get("version") != MANIFEST_VERSION:
        raise TavikError(f"load: {manifest_path!r} has version {manifest.get('version')!r}; "
                         f"this package reads version {MANIFEST_VERSION}")
    return manifest


def load(path: str | os.PathLike[str], db: Database) -> Model:
    """Rebuild a saved model on a database; refuse one that does not fit the saved model."""
    from .model import Model

    if not isinstance(db, Database):
        raise TavikError(f"load: expected a tavik.Database, got {type(db).__name__}")
    path = os.fspath(path)
    manifest = read_manifest(path)
    problems = schema_differences(manifest["schema"], db.schema())
    if problems:
        raise TavikError("load: the database does not fit the model: " + "; ".join(problems))
    sizes, _, _ = read_tensor_sizes(path)
    if sizes != [t["floats"] for t in manifest["tensors"]]:
        raise TavikError(f"load: the weights file {path!r} does not match its manifest (tensor sizes differ)")
    task = check_task(db, dict(manifest["task"]))
    options = dict(manifest["options"])
    accepted = set(load_options())
    given = {k: v for k, v in options.items() if k in accepted and k in BY_NAME}
    core_load: Callable[..., _tavik_core.TrainedModel] = _tavik_core.load_model
    core = core_load(db.to_core(), dict(task), path, skip_fk_detection=True, **given)
    model = Model(core, db, task, options)
    model.loader = manifest.get("loader")
    return model
