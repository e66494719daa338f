"""Training, prediction, saving and loading on top of the core, with strict task and option checks."""

from __future__ import annotations

import json
import os
import pathlib
import struct
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _tavik_core

from ._columns import NUMERICAL, TIMESTAMP
from ._option_table import OPTIONS
from .database import Database
from .errors import TavikError, choices

# The recommended training options, passed unless the caller overrides them. One optimizer step per
# batch of reshuffled samples with early stopping learns far more than the core's one step per epoch
# (bench/bench_flights.py and the README's table). A task with a time column also gets time-consistent
# message passing with label history and ages instead of calendar years: leak-free, and cheaper per
# step, since a batch computes only the rows its samples can see; with project_means the first layer
# averages input rows instead of projecting every row a sample can see.
DEFAULT_OPTIONS: dict[str, Any] = {"lr": 0.001, "batch_size": 512, "shuffle_seed": 0, "patience": 5}
TEMPORAL_OPTIONS: dict[str, Any] = {"time_consistent": True, "label_history": True, "relative_time": True,
                                    "project_means": True}
# Without a time column every step runs the whole graph, so batches grow with the table to keep an
# epoch at no more than this many passes.
MAX_FULL_GRAPH_STEPS = 32

MANIFEST_FORMAT = "tavik-model-manifest"
MANIFEST_VERSION = 1

TASK_TYPES = {"binary": "binary_classification", "regression": "regression",
              "multiclass": "multiclass_classification"}
LABEL_KINDS = ("threshold", "normalize", "buckets", "identity")
SPLITS = ("random", "temporal")
INFERENCE_MODES = ("row_based", "entity_synthesis")
INFERENCE_AGGS = ("none", "mean", "fraction", "count")
TASK_KEYS = ("target_table", "target_column", "task_type", "label_transform", "split_strategy", "time_col",
             "train_frac", "val_frac", "inference_mode", "entity_refs", "inference_agg")


def train_options() -> list[str]:
    """The training options the core accepts (channels, gnn_layers, hidden, dropout, lr, epochs, ...)."""
    return [option.name for option in OPTIONS]


def recommended_options(db: Database, task: Mapping[str, Any]) -> dict[str, Any]:
    """The defaults for this task: DEFAULT_OPTIONS, plus TEMPORAL_OPTIONS when the task has a time
    column, else a step per batch with batches of at least rows / MAX_FULL_GRAPH_STEPS."""
    options = dict(DEFAULT_OPTIONS)
    if task.get("time_col"):
        options.update(TEMPORAL_OPTIONS)
    else:
        rows = db.tables[task["target_table"]].rows
        options["step_per_batch"] = True
        options["batch_size"] = max(options["batch_size"], -(-rows // MAX_FULL_GRAPH_STEPS))
    return options


def _check_options(options: Mapping[str, Any], defaults: Mapping[str, Any] | None = None) -> dict[str, Any]:
    accepted = train_options()
    for name in options:
        if name not in accepted:
            raise TavikError(f"unknown training option {name!r}; accepted: {choices(accepted)}")
    merged = {k: v for k, v in (defaults or {}).items() if k in accepted}
    if options.get("time_consistent") is False:
        # The history options only exist on the time-consistent path.
        for name in TEMPORAL_OPTIONS:
            merged.pop(name, None)
    merged.update(options)
    return merged


def _split_target(db: Database, target: str) -> tuple[str, str]:
    if not isinstance(target, str) or target.count(".") < 1:
        raise TavikError(f"target must be 'table.column', got {target!r}")
    table_name, column = target.split(".", 1)
    if table_name not in db.tables and target.rsplit(".", 1)[0] in db.tables:
        table_name, column = target.rsplit(".", 1)
    table = db.table(table_name)
    if column not in table.columns:
        raise TavikError(f"target: table '{table_name}' has no column {column!r}; "
                         f"columns: {choices(table.columns)}")
    return table_name, column


def build_task(db: Database, target: str, task: str | Mapping[str, Any] = "binary", *,
               threshold: float | None = None, inclusive: bool = True, normalize: bool = False,
               buckets: Sequence[float] | None = None, split: str = "random", time_column: str | None = None,
               train_frac: float | None = None, val_frac: float | None = None) -> dict[str, Any]:
    """The core's task dict from the shorthand (or a full task dict), checked against the database."""
    if isinstance(task, Mapping):
        return check_task(db, dict(task))
    if task not in TASK_TYPES and task not in TASK_TYPES.values():
        raise TavikError(f"unknown task {task!r}; accepted: {choices(TASK_TYPES)}")
    task_type = TASK_TYPES.get(task, task)
    table, column = _split_target(db, target)
    if task_type == "binary_classification":
        if buckets is not None or normalize:
            raise TavikError("a binary task takes threshold=, not buckets= or normalize=")
        if threshold is not None:
            transform: dict[str, Any] = {"kind": "threshold", "threshold": float(threshold), "inclusive": inclusive}
        else:
            transform = {"kind": "identity"}
    elif task_type == "regression":
        if buckets is not None or threshold is not None:
            raise TavikError("a regression task takes normalize=, not threshold= or buckets=")
        transform = {"kind": "normalize"} if normalize else {"kind": "identity"}
    else:
        if buckets is None or threshold is not None or normalize:
            raise TavikError("a multiclass task needs buckets= (ascending class boundaries) and no "
                             "threshold= or normalize=")
        transform = {"kind": "buckets", "buckets": [float(b) for b in buckets]}
    out: dict[str, Any] = {"target_table": table, "target_column": column, "task_type": task_type,
                           "label_transform": transform, "split_strategy": split}
    if time_column is not None:
        out["time_col"] = time_column
    if train_frac is not None:
        out["train_frac"] = float(train_frac)
    if val_frac is not None:
        out["val_frac"] = float(val_frac)
    return check_task(db, out)


def check_task(db: Database, task: dict[str, Any]) -> dict[str, Any]:
    """Refuse every text of a task dict that the core would read as a silent default."""
    for key in task:
        if key not in TASK_KEYS:
            raise TavikError(f"task: unknown key {key!r}; accepted: {choices(TASK_KEYS)}")
    for key in ("target_table", "target_column", "task_type", "label_transform"):
        if key not in task:
            raise TavikError(f"task: missing {key!r}")
    table_name = task["target_table"]
    table = db.table(table_name)
    column = task["target_column"]
    if column not in table.columns:
        raise TavikError(f"task: table '{table_name}' has no column {column!r}; columns: {choices(table.columns)}")
    if table.columns[column].type != NUMERICAL:
        raise TavikError(f"task: target table '{table_name}', column '{column}' is "
                         f"{table.columns[column].type}; the target must be numbers or booleans")
    if task["task_type"] not in TASK_TYPES.values():
        raise TavikError(f"task: unknown task_type {task['task_type']!r}; accepted: {choices(TASK_TYPES.values())}")
    transform = task["label_transform"]
    if not isinstance(transform, Mapping) or transform.get("kind") not in LABEL_KINDS:
        kind = transform.get("kind") if isinstance(transform, Mapping) else transform
        raise TavikError(f"task: unknown label_transform kind {kind!r}; accepted: {choices(LABEL_KINDS)}")
    if transform["kind"] == "threshold" and not isinstance(transform.get("threshold"), (int, float)):
        raise TavikError("task: a threshold label_transform needs a numeric 'threshold'")
    if transform["kind"] == "buckets":
        bounds = transform.get("buckets")
        if not isinstance(bounds, (list, tuple)) or not bounds or list(bounds) != sorted(bounds):
            raise TavikError("task: a buckets label_transform needs a non-empty ascending list 'buckets'")
    if task["task_type"] == "binary_classification" and transform["kind"] == "identity":
        labels = np.ma.compressed(np.ma.asarray(table.columns[column].values))
        bad = sorted(set(np.unique(labels).tolist()) - {0.0, 1.0})
        if bad:
            raise TavikError(f"task: table '{table_name}', column '{column}' holds values other than 0 and 1 "
                             f"(e.g. {bad[0]!r}); give threshold= to turn them into labels")
    split = task.get("split_strategy", "random")
    if split not in SPLITS:
        raise TavikError(f"task: unknown split_strategy {split!r}; accepted: {choices(SPLITS)}")
    if split == "temporal":
        time_col = task.get("time_col") or table.time_column
        if time_col is None:
            raise TavikError(f"task: a temporal split needs a time column for table '{table_name}' "
                             "(time_column= or time_columns=)")
        if time_col not in table.columns:
            raise TavikError(f"task: table '{table_name}' has no column {time_col!r}; "
                             f"columns: {choices(table.columns)}")
        if table.columns[time_col].type not in (TIMESTAMP, NUMERICAL):
            raise TavikError(f"task: table '{table_name}', column '{time_col}' is "
                             f"{table.columns[time_col].type}; a time column must be a timestamp or a number")
    elif task.get("time_col") is not None:
        raise TavikError("task: time_col is used only with the temporal split")
    for key in ("train_frac", "val_frac"):
        value = task.get(key)
        if value is not None and not (isinstance(value, (int, float)) and 0.0 <= value <= 1.0):
            raise TavikError(f"task: {key} must be a number between 0 and 1, got {value!r}")
    if task.get("train_frac", 0.7) + task.get("val_frac", 0.15) > 1.0:
        raise TavikError("task: train_frac + val_frac must not exceed 1")
    if task.get("inference_mode", "row_based") not in INFERENCE_MODES:
        raise TavikError(f"task: unknown inference_mode {task['inference_mode']!r}; "
                         f"accepted: {choices(INFERENCE_MODES)}")
    if task.get("inference_agg", "none") not in INFERENCE_AGGS:
        raise TavikError(f"task: unknown inference_agg {task['inference_agg']!r}; "
                         f"accepted: {choices(INFERENCE_AGGS)}")
    return task


def _read_tensor_sizes(path: str) -> tuple[list[int], float, float]:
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
            sizes.append(n)
            f.seek(4 * n, os.SEEK_CUR)
        return sizes, mean, std


def _tensor_names(sizes: list[int], db: Database, task: Mapping[str, Any],
                  options: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Name and shape the tensors as far as the database and the options tell them apart.

    The core stores the per-table input projections first (weight [channels, width] then bias,
    in an order of its own: each is listed with the tables whose feature width fits), then the
    graph layers' projections and biases, then the output head (fc1, fc2). Weights are out x in.
    """
    channels = int(options.get("channels", 64))
    hidden = int(options.get("hidden", 64))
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
    n_tables = len(db.tables)
    out: list[dict[str, Any]] = []
    for i, n in enumerate(sizes):
        entry: dict[str, Any] = {"floats": n}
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
            part = ["fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias"][i - (len(sizes) - 4)]
            entry["name"] = f"head.{part}"
            if part == "fc1.weight" and n == hidden * channels:
                entry["shape"] = [hidden, channels]
            elif part == "fc2.weight" and hidden and n % hidden == 0:
                entry["shape"] = [n // hidden, hidden]
            else:
                entry["shape"] = [n]
        else:
            entry["name"] = f"gnn[{i - 2 * n_tables}]"
            if n == channels * channels:
                entry["shape"] = [channels, channels]
            elif n == channels:
                entry["shape"] = [channels]
        out.append(entry)
    return out


class Model:
    """A trained model: predictions indexed by the target table's key, save/load, explanations.

    Every method of the core's TrainedModel stays reachable (`model.core`, or directly on this
    object, e.g. `model.predict_row_perturbed(...)`).
    """

    def __init__(self, core: Any, db: Database, task: dict[str, Any], options: dict[str, Any]) -> None:
        self.core = core
        self.database = db
        self.task = task
        self.options = options
        self.loader: dict[str, Any] | None = None

    def __getattr__(self, name: str) -> Any:
        if name == "core":
            raise AttributeError(name)
        return getattr(self.core, name)

    @property
    def target_table(self) -> str:
        """The table whose rows are predicted."""
        return str(self.task["target_table"])

    def index(self) -> Any:
        """The target table's primary key values (a pandas Index), or row numbers without a key."""
        table = self.database.tables[self.target_table]
        try:
            import pandas as pd
        except ImportError:
            if not table.index_parts:
                return np.arange(table.rows)
            return next(iter(table.index_parts.values())) if len(table.index_parts) == 1 else \
                list(zip(*table.index_parts.values()))
        if not table.index_parts:
            return pd.RangeIndex(table.rows, name="row")
        if len(table.index_parts) == 1:
            (name, values), = table.index_parts.items()
            return pd.Index(values, name=name)
        return pd.MultiIndex.from_arrays(list(table.index_parts.values()), names=list(table.index_parts))

    def predict(self) -> Any:
        """Predictions for every row of the target table: a pandas Series indexed by its key."""
        values = np.asarray(self.core.predict_all(), dtype=np.float64)
        try:
            import pandas as pd
        except ImportError:
            return values
        return pd.Series(values, index=self.index(), name=f"{self.task['target_column']}_prediction")

    def row_of(self, key: Any) -> int:
        """The target-table row index of a primary-key value (a tuple for a composite key)."""
        table = self.database.tables[self.target_table]
        if not table.index_parts:
            if isinstance(key, (int, np.integer)) and 0 <= key < table.rows:
                return int(key)
            raise TavikError(f"table '{self.target_table}' has no primary key; key must be a row number "
                             f"below {table.rows}, got {key!r}")
        parts = list(table.index_parts.values())
        wanted = key if len(parts) > 1 else (key,)
        if not isinstance(wanted, tuple) or len(wanted) != len(parts):
            raise TavikError(f"key of table '{self.target_table}' has {len(parts)} parts, got {key!r}")
        match = np.ones(table.rows, dtype=bool)
        for part, value in zip(parts, wanted):
            try:
                match &= np.asarray(part == value, dtype=bool)
            except (TypeError, ValueError):
                match[:] = False
        rows = np.flatnonzero(match)
        if len(rows) == 0 and all(isinstance(v, str) for v in wanted):
            # The command line gives keys as text: compare with the key text instead.
            column = table.columns[table.primary_key or ""].values
            from ._columns import composite_key_text
            text = wanted[0] if len(wanted) == 1 else composite_key_text(
                [np.array([v], dtype=object) for v in wanted])[0]
            rows = np.flatnonzero(column == text)
        if len(rows) == 0:
            raise TavikError(f"table '{self.target_table}' has no row with key {key!r}")
        return int(rows[0])

    def explain(self, key: Any, *, n_samples: int = 200, seed: int = 0, features: Sequence[str] | None = None,
                plot: str | os.PathLike[str] | None = None) -> Any:
        """Explain one prediction with LIME; see `tavik.explain.explain`."""
        from .explain import explain

        return explain(self, key, n_samples=n_samples, seed=seed, features=features, plot=plot)

    def describe(self) -> str:
        """Print the database as the model sees it (types, keys, links, edge types)."""
        return self.database.describe()

    # ----- persistence --------------------------------------------------------------------
    def manifest(self, weights_path: str) -> dict[str, Any]:
        """The settings that rebuild this model beside its weights file."""
        sizes, mean, std = _read_tensor_sizes(weights_path)
        return {
            "format": MANIFEST_FORMAT,
            "version": MANIFEST_VERSION,
            "weights": os.path.basename(weights_path),
            "task": self.task,
            "options": self.options,
            "table_order": sorted(self.database.tables),
            "column_order": {n: t.column_names() for n, t in sorted(self.database.tables.items())},
            "schema": self.database.schema(),
            "edge_types": self.database.edge_types(),
            "fingerprint": self.database.fingerprint(),
            "label_mean": mean,
            "label_std": std,
            "tensors": _tensor_names(sizes, self.database, self.task, self.options),
            "loader": self.loader,
        }

    def save(self, path: str | os.PathLike[str]) -> str:
        """Write the core's weights file at `path` and the manifest beside it; returns the manifest's path."""
        path = os.fspath(path)
        self.core.save(path)
        manifest_path = manifest_path_for(path)
        with open(manifest_path, "w", encoding="utf-8") as f:
            json.dump(self.manifest(path), f, indent=1, sort_keys=True)
            f.write("\n")
        return manifest_path


def manifest_path_for(weights_path: str | os.PathLike[str]) -> str:
    """Where the manifest of a weights file lives."""
    return os.fspath(weights_path) + ".json"


def train(db: Database, target: str | None = None, task: str | Mapping[str, Any] = "binary", *,
          threshold: float | None = None, inclusive: bool = True, normalize: bool = False,
          buckets: Sequence[float] | None = None, split: str = "random", time_column: str | None = None,
          train_frac: float | None = None, val_frac: float | None = None, **options: Any) -> Model:
    """Train a model on a Database.

    target: "table.column" (not needed with a full task dict); task: "binary", "regression",
    "multiclass" or a full task dict. Shorthand: threshold= (binary labels from a number),
    normalize=True (regression), buckets= (multiclass boundaries), split="temporal" with
    time_column= (or the table's time column). Options go to the core: channels, gnn_layers,
    hidden, dropout, lr, epochs, batch_size and any further option the core accepts.
    """
    if not isinstance(db, Database):
        raise TavikError(f"train: expected a tavik.Database, got {type(db).__name__}")
    if not isinstance(task, Mapping) and target is None:
        raise TavikError("train: target='table.column' is required")
    task_dict = build_task(db, target or "", task, threshold=threshold, inclusive=inclusive, normalize=normalize,
                           buckets=buckets, split=split, time_column=time_column, train_frac=train_frac,
                           val_frac=val_frac)
    merged = _check_options(options, recommended_options(db, task_dict))
    core = _tavik_core.train(db.to_core(), dict(task_dict), skip_fk_detection=True, **merged)
    return Model(core, db, task_dict, merged)


def _schema_differences(saved: Mapping[str, Any], current: Mapping[str, Any]) -> list[str]:
    problems = []
    for table in sorted(set(saved) | set(current)):
        if table not in current:
            problems.append(f"table '{table}' is missing")
            continue
        if table not in saved:
            problems.append(f"table '{table}' was not part of the model's database")
            continue
        old, new = saved[table], current[table]
        for column in sorted(set(old["columns"]) | set(new["columns"])):
            if column not in new["columns"]:
                problems.append(f"table '{table}' lacks column '{column}'")
            elif column not in old["columns"]:
                problems.append(f"table '{table}' has column '{column}', unknown to the model")
            elif old["columns"][column] != new["columns"][column]:
                o, n = old["columns"][column], new["columns"][column]
                what = f"{o['type']}" + (f" with {o['width']} values" if o["type"] == "categorical" else "")
                now = f"{n['type']}" + (f" with {n['width']} values" if n["type"] == "categorical" else "")
                problems.append(f"table '{table}', column '{column}' is {now}; the model was trained with {what}")
        for key in ("primary_key", "time_column", "links"):
            if old[key] != new[key]:
                problems.append(f"table '{table}': {key.replace('_', ' ')} is {new[key]!r}, "
                                f"the model was trained with {old[key]!r}")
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
    if not isinstance(db, Database):
        raise TavikError(f"load: expected a tavik.Database, got {type(db).__name__}")
    path = os.fspath(path)
    manifest = read_manifest(path)
    problems = _schema_differences(manifest["schema"], db.schema())
    if problems:
        raise TavikError("load: the database does not fit the model: " + "; ".join(problems))
    sizes, _, _ = _read_tensor_sizes(path)
    if sizes != [t["floats"] for t in manifest["tensors"]]:
        raise TavikError(f"load: the weights file {path!r} does not match its manifest (tensor sizes differ)")
    task = check_task(db, dict(manifest["task"]))
    options = dict(manifest["options"])
    accepted = {option.name for option in OPTIONS if option.load}
    core = _tavik_core.load_model(db.to_core(), dict(task), path, skip_fk_detection=True,
                                  **{k: v for k, v in options.items() if k in accepted})
    model = Model(core, db, task, options)
    model.loader = manifest.get("loader")
    return model
