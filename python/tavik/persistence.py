"""Saving and loading: the manifest beside the core's weights file, its tensors as the core names them, and the checks
on load.

This layer writes a model's parts to a file and restores them from one; it knows no `Model`, which is made of
the parts one layer up (tavik.model)."""

from __future__ import annotations

import contextlib
import dataclasses
import io
import json
import math
import os
import struct
import tempfile
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

import _tavik_core

from . import model_file
from ._columns import CATEGORICAL, TEXT
from ._version import __version__
from .core_task import check_task
from .database import Database
from .errors import TavikError
from .options import BY_NAME, load_options
from .tasks import Task, kind_of_header

MANIFEST_FORMAT = "tavik-model-manifest"
MANIFEST_VERSION = 1

TensorEntry = dict[str, object]


class SavedModel(Protocol):
    """What a saved model is made of (a tavik.Model has these)."""

    @property
    def core(self) -> _tavik_core.TrainedModel: ...
    @property
    def database(self) -> Database: ...
    @property
    def task(self) -> Task: ...
    @property
    def options(self) -> dict[str, Any]: ...
    @property
    def loader(self) -> dict[str, Any] | None: ...
    @property
    def record(self) -> dict[str, Any] | None: ...


@dataclass
class Restored:
    """A saved model's parts, rebuilt on a database."""

    core: _tavik_core.TrainedModel
    database: Database
    task: Task
    options: dict[str, Any]
    loader: dict[str, Any] | None
    record: dict[str, Any] | None


def manifest_path_for(weights_path: str | os.PathLike[str]) -> str:
    """Where the manifest of a weights file lives."""
    return os.fspath(weights_path) + ".json"


def tensor_sizes(data: bytes, shown: str) -> tuple[list[int], float, float]:
    """Float counts of every tensor of a core weights file's bytes, and the label mean and std it holds."""
    if len(data) < 16:
        raise TavikError(f"{shown}: not a weights file (too short)")
    count, mean, std = struct.unpack_from("<Qff", data)
    sizes = []
    at = 16
    for _ in range(count):
        if len(data) < at + 8:
            raise TavikError(f"{shown}: weights file is truncated")
        (n,) = struct.unpack_from("<Q", data, at)
        sizes.append(int(n))
        at += 8 + 4 * int(n)
    if at != len(data):
        raise TavikError(f"{shown}: weights file is {'truncated' if at > len(data) else 'followed by other data'}")
    return sizes, float(mean), float(std)


def read_tensor_sizes(path: str) -> tuple[list[int], float, float]:
    """tensor_sizes of the core weights file at `path`."""
    with open(path, "rb") as f:
        return tensor_sizes(f.read(), path)


def tensor_entries(core: _tavik_core.TrainedModel, sizes: list[int]) -> list[TensorEntry]:
    """The header's tensors as the core names them, in the weights file's order: name, shape (a layer's
    weight is out x in), float count and the byte offset of its floats in the weights file."""
    tensors = core.tensors()
    if [int(t["floats"]) for t in tensors] != sizes:
        raise TavikError("save: the core's tensors do not match its weights file")
    # The file: count, mean and std (16 bytes), then per tensor its float count (8 bytes) and its floats.
    return [
        {
            "floats": t["floats"],
            "name": t["name"],
            "shape": list(t["shape"]),
            "offset": 16 + 8 * (i + 1) + 4 * t["offset"],
        }
        for i, t in enumerate(tensors)
    ]


def build_manifest(model: SavedModel, weights: bytes, weights_name: str | None = None) -> dict[str, object]:
    """The settings that rebuild this model from its core weights file's bytes."""
    sizes, mean, std = tensor_sizes(weights, "save")
    db = model.database
    tensors = tensor_entries(model.core, sizes)
    manifest: dict[str, object] = {
        "format": MANIFEST_FORMAT,
        "version": MANIFEST_VERSION,
        "task": dict(model.task),
        "options": model.options,
        "table_order": sorted(db.tables),
        "column_order": {n: t.column_names() for n, t in sorted(db.tables.items())},
        "schema": db.schema(),
        "edge_types": db.edge_types(),
        "fingerprint": db.fingerprint(),
        "label_mean": mean,
        "label_std": std,
        "tensors": tensors,
        "loader": model.loader,
    }
    if weights_name is not None:
        manifest["weights"] = weights_name
    return manifest


def _writable_folder(path: str) -> str:
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, f"save: no folder {folder!r} for {path!r}", path)
    if os.path.isdir(path):
        raise IsADirectoryError(21, f"save: {path!r} is a folder", path)
    return folder


def _core_weights(model: SavedModel, folder: str, path: str) -> bytes:
    """The core's weights file of the model, as bytes (written through a temporary file)."""
    handle, temporary = tempfile.mkstemp(prefix=".tavik-", suffix=".tmp", dir=folder)
    os.close(handle)
    try:
        try:
            model.core.save(temporary)
        except RuntimeError as error:
            raise OSError(f"save: cannot write {path!r}: {error}") from None
        with open(temporary, "rb") as f:
            return f.read()
    finally:
        os.unlink(temporary)


def label_statistics(model: SavedModel) -> tuple[float, float]:
    """The label mean and std that the core's weights file keeps (a normalised regression's statistics)."""
    mean, std = model.core.label_statistics()
    return float(mean), float(std)


def build_header(model: SavedModel, weights: bytes) -> dict[str, object]:
    """The model file's header: the manifest, the frozen preprocessing and the tensors' places."""
    header = build_manifest(model, weights)
    header.update(
        {
            "format": model_file.FORMAT,
            "version": model_file.FORMAT_VERSION,
            "written_by": f"tavik {__version__}",
            "encoder_state": model.core.encoder_state(),
            "weights_bytes": len(weights),
            "inference_schema": schema_to_dict(model.core.inference_schema),
            # Not in the core's weights file: load_model takes it back with clamp_to_label_range.
            "label_range": _range_to_json(model.core.label_range),
            # The record of training, without the split's rows (the database they index may grow).
            "training": _finite({k: v for k, v in model.record.items() if k != "split"}) if model.record else None,
        }
    )
    return header


def _finite(value: Any) -> Any:
    """The value with every non-finite float as None (JSON has no NaN)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _range_to_json(label_range: tuple[float, float] | None) -> list[float | None] | None:
    """The label range as JSON keeps it: an infinite bound (no bound on that side) as null."""
    if label_range is None:
        return None
    return [bound if math.isfinite(bound) else None for bound in label_range]


def _range_from_json(saved: object, shown: str) -> tuple[float, float] | None:
    """The label range _range_to_json gave; ValueError for anything else."""
    if saved is None:
        return None
    if not (
        isinstance(saved, list)
        and len(saved) == 2
        and all(b is None or (isinstance(b, (int, float)) and not isinstance(b, bool)) for b in saved)
    ):
        raise TavikError(f"load: {shown} has an unreadable label range {saved!r}")
    low, high = saved
    return (-math.inf if low is None else float(low), math.inf if high is None else float(high))


_FIELD_KEYS = ("field", "role", "type", "required", "references", "description")


def schema_to_dict(schema: _tavik_core.InferenceSchema | None) -> dict[str, object] | None:
    """A core InferenceSchema as plain values, so that a model file keeps the requests it answers."""
    if schema is None:
        return None
    return {
        "inputs": [{key: getattr(field, key) for key in _FIELD_KEYS} for field in schema.inputs],
        "output": {key: getattr(schema.output, key) for key in ("type", "description", "num_classes")},
    }


def schema_from_dict(saved: object, shown: str) -> _tavik_core.InferenceSchema | None:
    """The InferenceSchema that schema_to_dict gave; ValueError for anything else."""
    if saved is None:
        return None
    if not isinstance(saved, dict):
        raise TavikError(f"load: {shown} has an unreadable inference schema")
    try:
        inputs = [_tavik_core.InferenceField(**field) for field in saved["inputs"]]
        return _tavik_core.InferenceSchema(inputs, _tavik_core.InferenceOutput(**saved["output"]))
    except (KeyError, TypeError, ValueError, RuntimeError) as error:
        raise TavikError(f"load: {shown} has an unreadable inference schema ({error})") from None


def save_model(model: SavedModel, path: str | os.PathLike[str]) -> str:
    """Write the model to one file at `path` (see tavik.model_file); returns the path.

    The file is written under a temporary name in the same folder and takes its name only when
    complete, so a failure (a full disk, say) leaves any earlier file as it was.
    """
    path = os.fspath(path)
    folder = _writable_folder(path)
    weights = _core_weights(model, folder, path)
    header = build_header(model, weights)
    header.update(model.task.to_header())
    model_file.write(path, header, weights)
    return path


def read_header(path: str | os.PathLike[str]) -> dict[str, Any]:
    """What a model file holds: task, options, schema, frozen preprocessing, tensors (the weights left out)."""
    header, _ = model_file.read(os.fspath(path))
    return header


def _describe(column: Mapping[str, Any], frozen: bool) -> str:
    if column["type"] != "categorical" or frozen:
        return str(column["type"])
    return f"categorical with {column['width']} values"


def _table_differences(table: str, old: Mapping[str, Any], new: Mapping[str, Any], frozen: bool) -> list[str]:
    problems = []
    for column in sorted(set(old["columns"]) | set(new["columns"])):
        if column not in new["columns"]:
            problems.append(f"table '{table}' lacks column '{column}'")
        elif column not in old["columns"]:
            problems.append(f"table '{table}' has column '{column}', unknown to the model")
        elif _describe(old["columns"][column], frozen) != _describe(new["columns"][column], frozen):
            problems.append(
                f"table '{table}', column '{column}' is {_describe(new['columns'][column], frozen)}; "
                f"the model was trained with {_describe(old['columns'][column], frozen)}"
            )
    for key in ("primary_key", "time_column", "links"):
        if old[key] != new[key]:
            problems.append(
                f"table '{table}': {key.replace('_', ' ')} is {new[key]!r}, the model was trained with {old[key]!r}"
            )
    return problems


def schema_differences(saved: Mapping[str, Any], current: Mapping[str, Any], frozen: bool = False) -> list[str]:
    """Every way the current database's schema differs from the one a model was trained on. With frozen
    preprocessing a vocabulary may grow: values unknown to the model encode as an empty one-hot block."""
    problems = []
    for table in sorted(set(saved) | set(current)):
        if table not in current:
            problems.append(f"table '{table}' is missing")
        elif table not in saved:
            problems.append(f"table '{table}' was not part of the model's database")
        else:
            problems.extend(_table_differences(table, saved[table], current[table], frozen))
    return problems


def with_saved_types(db: Database, schema: Mapping[str, Any]) -> Database:
    """The database with the model's type decisions: a string column the model took as categorical stays
    categorical however many distinct values it has now, and one it took as text stays text."""
    tables = dict(db.tables)
    for name, table in db.tables.items():
        saved = schema.get(name, {}).get("columns", {})
        columns = dict(table.columns)
        for column_name, column in table.columns.items():
            wanted = saved.get(column_name, {}).get("type")
            # A link column is a category as its table was small when the model was trained, and stays so.
            retypable = column.key_kind is None or column_name != table.primary_key
            if wanted != column.type and {wanted, column.type} == {CATEGORICAL, TEXT} and retypable:
                columns[column_name] = dataclasses.replace(
                    column, type=wanted, reason=f"{wanted}, as the model was trained"
                )
        if columns != table.columns:
            tables[name] = dataclasses.replace(table, columns=columns)
    return Database(tables, db.source)


def read_manifest(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The manifest saved beside a legacy weights file (models saved before the one-file format)."""
    manifest_path = manifest_path_for(path)
    if not os.path.isfile(os.fspath(path)):
        raise FileNotFoundError(2, f"load: no model file at {os.fspath(path)!r}", os.fspath(path))
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise TavikError(
            f"load: {os.fspath(path)!r} is not a tavik model file, and has no manifest "
            f"{manifest_path!r} beside it (save models with tavik's Model.save)"
        ) from None
    except (OSError, ValueError) as error:
        raise TavikError(f"load: cannot read {manifest_path!r}: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise TavikError(f"load: {manifest_path!r} is not a tavik model manifest")
    if manifest.get("version") != MANIFEST_VERSION:
        raise TavikError(
            f"load: {manifest_path!r} has version {manifest.get('version')!r}; "
            f"this package reads version {MANIFEST_VERSION}"
        )
    model_file.require(manifest, repr(manifest_path), "task", "options", "schema", "tensors")
    return manifest


def check_header(header: Mapping[str, Any], shown: str) -> None:
    """model_file.check_header, with the section of the header's kind of task."""
    model_file.check_header(header, shown, kind_of_header(header, shown).check_header)


def read_saved(path: str | os.PathLike[str]) -> tuple[dict[str, Any], bytes]:
    """Header and core weights of a saved model: a model file, or a legacy weights file and its manifest."""
    path = os.fspath(path)
    if not model_file.is_model_file(path):
        manifest = read_manifest(path)
        check_header(manifest, repr(manifest_path_for(path)))
        with open(path, "rb") as f:
            return manifest, f.read()
    header, weights = model_file.read(path)
    model_file.require(header, repr(path), "task", "options", "schema", "tensors", "encoder_state", "weights_bytes")
    check_header(header, repr(path))
    if header["weights_bytes"] != len(weights):
        raise TavikError(
            f"load: {path!r} holds {len(weights)} bytes of weights where its header says {header['weights_bytes']!r}"
        )
    return header, weights


def moved(model: SavedModel, db: Database) -> Restored:
    """The model's parts rebuilt on another database, as saving and loading it would, without a file; the task
    stays the model's own."""
    weights = _core_weights(model, tempfile.gettempdir(), "the model")
    return restore(build_header(model, weights), weights, db, "the model", model.task)


def restore(header: dict[str, Any], weights: bytes, db: Database, shown: str, task: Task | None = None) -> Restored:
    """The parts of the model a saved header and core weights describe, on `db`; the task that the header's kind
    reads from it (it may make a task table on `db`), unless one is given."""
    if task is None:
        task, db = kind_of_header(header, shown).from_header(header, db, shown)
    else:
        db = task.scoring_database(db)
    frozen = "encoder_state" in header
    try:
        if frozen:
            db = with_saved_types(db, header["schema"])
        problems = schema_differences(header["schema"], db.schema(), frozen)
    except (KeyError, TypeError, AttributeError) as error:  # a header written by hand, with a valid checksum
        raise TavikError(f"load: {shown} has a malformed schema in its header ({error!r})") from None
    if problems:
        raise TavikError("load: the database does not fit the model: " + "; ".join(problems))
    sizes, _, _ = tensor_sizes(weights, shown)
    if sizes != [t.get("floats") for t in header["tensors"] if isinstance(t, dict)]:
        raise TavikError(f"load: the weights in {shown} do not match its header (tensor sizes differ)")
    check_task(db, dict(task))
    options = dict(header["options"])
    given = {k: v for k, v in options.items() if k in set(load_options()) and k in BY_NAME}
    if frozen:
        given["encoder_state"] = header["encoder_state"]
    given["inference_schema"] = schema_from_dict(header.get("inference_schema"), shown)
    label_range = _range_from_json(header.get("label_range"), shown)
    if label_range is not None:
        given["label_range"] = label_range
    core = _load_core(db, task, weights, given)
    # A loaded model keeps no split: the rows it indexes were those of the database trained on.
    record = header.get("training")
    record = None if record is None else {k: v for k, v in record.items() if k != "split"}
    return Restored(core, db, task, options, header.get("loader"), record)


def _load_core(
    db: Database, task: Mapping[str, object], weights: bytes, options: Mapping[str, object]
) -> _tavik_core.TrainedModel:
    """The core's load_model, fed the weights through a temporary file (it reads a path)."""
    handle, temporary = tempfile.mkstemp(prefix=".tavik-", suffix=".bin")
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(weights)
        core_load: Callable[..., _tavik_core.TrainedModel] = _tavik_core.load_model
        try:
            # Building the model prints its tensor count, news for a training run, not for each load or score.
            with contextlib.redirect_stdout(io.StringIO()):
                return core_load(db.to_core(), dict(task), temporary, skip_fk_detection=True, **options)
        except (RuntimeError, ValueError) as error:
            raise TavikError(f"load: the saved model does not fit the database: {error}") from None
    finally:
        os.unlink(temporary)
