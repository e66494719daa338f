"""The core's task dict, which every kind of task trains with: the shorthand of a column (`tavik.train`'s) turned
into one, a strict check of a full one, and what each task type reports and predicts."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

import _tavik_core

from ._columns import NUMERICAL, TIMESTAMP
from .database import Database, Table
from .errors import TavikError, choices
from .time_split import boundary_fractions

TaskDict = dict[str, object]

TASK_TYPES = {"binary": "binary_classification", "regression": "regression", "multiclass": "multiclass_classification"}
LABEL_KINDS = ("threshold", "normalize", "buckets", "identity")
SPLITS = ("random", "temporal")
INFERENCE_MODES = ("row_based", "entity_synthesis")
INFERENCE_AGGS = ("none", "mean", "fraction", "count")
TASK_KEYS = (
    "target_table",
    "target_column",
    "task_type",
    "label_transform",
    "split_strategy",
    "time_col",
    "train_frac",
    "val_frac",
    "inference_mode",
    "entity_refs",
    "inference_agg",
)
# The metrics each task type reports, as the progress table shows them.
TASK_METRICS: dict[str, tuple[str, ...]] = {
    "binary_classification": ("loss", "average_precision", "roc_auc", "accuracy", "f1"),
    "multiclass_classification": ("loss", "accuracy", "f1"),
    "regression": ("loss", "rmse", "mae", "r2"),
}


def _split_target(db: Database, target: str) -> tuple[str, str]:
    if not isinstance(target, str) or target.count(".") < 1:
        raise TavikError(f"target must be 'table.column', got {target!r}")
    table_name, column = target.split(".", 1)
    if table_name not in db.tables and target.rsplit(".", 1)[0] in db.tables:
        table_name, column = target.rsplit(".", 1)
    table = db.table(table_name)
    if column not in table.columns:
        raise TavikError(f"target: table '{table_name}' has no column {column!r}; columns: {choices(table.columns)}")
    return table_name, column


def _label_transform(
    task_type: str, threshold: float | None, inclusive: bool, normalize: bool, buckets: Sequence[float] | None
) -> dict[str, object]:
    if task_type == "binary_classification":
        if buckets is not None or normalize:
            raise TavikError("a binary task takes threshold=, not buckets= or normalize=")
        if threshold is not None:
            return {"kind": "threshold", "threshold": float(threshold), "inclusive": inclusive}
        return {"kind": "identity"}
    if task_type == "regression":
        if buckets is not None or threshold is not None:
            raise TavikError("a regression task takes normalize=, not threshold= or buckets=")
        return {"kind": "normalize"} if normalize else {"kind": "identity"}
    if buckets is None or threshold is not None or normalize:
        raise TavikError(
            "a multiclass task needs buckets= (ascending class boundaries) and no threshold= or normalize="
        )
    return {"kind": "buckets", "buckets": [float(b) for b in buckets]}


def build_task(
    db: Database,
    target: str,
    task: str | Mapping[str, object] = "binary",
    *,
    threshold: float | None = None,
    inclusive: bool = True,
    normalize: bool = False,
    buckets: Sequence[float] | None = None,
    split: str = "random",
    time_column: str | None = None,
    train_frac: float | None = None,
    val_frac: float | None = None,
    split_times: Sequence[object] | None = None,
) -> TaskDict:
    """The core's task dict from the shorthand (or a full task dict), checked against the database.

    A temporal split is cut on time boundaries: at `split_times` (end of training, end of validation),
    or at the boundaries nearest train_frac and val_frac (0.7 and 0.15 by default), so that no time
    value has rows in two parts.
    """
    if isinstance(task, Mapping):
        return check_task(db, dict(task))
    if task not in TASK_TYPES and task not in TASK_TYPES.values():
        raise TavikError(f"unknown task {task!r}; accepted: {choices(TASK_TYPES)}")
    task_type = TASK_TYPES.get(task, task)
    table, column = _split_target(db, target)
    out: TaskDict = {
        "target_table": table,
        "target_column": column,
        "task_type": task_type,
        "label_transform": _label_transform(task_type, threshold, inclusive, normalize, buckets),
        "split_strategy": split,
    }
    if time_column is not None:
        out["time_col"] = time_column
    elif split == "temporal" and table in db.tables:
        # A table read as static because others link to it still orders its own samples by its one timestamp.
        task_table = db.tables[table]
        stamps = task_table.timestamp_columns()
        if task_table.time_column is None and task_table.static_reason and len(stamps) == 1:
            out["time_col"] = stamps[0]
    if split_times is not None and split != "temporal":
        raise TavikError("split_times= needs split='temporal'")
    if train_frac is not None:
        out["train_frac"] = float(train_frac)
    if val_frac is not None:
        out["val_frac"] = float(val_frac)
    checked = check_task(db, out)
    if split == "temporal":
        task_table = db.table(table)
        time_col = str(checked.get("time_col") or task_table.time_column)
        checked["train_frac"], checked["val_frac"] = boundary_fractions(
            task_table, column, time_col, split_times, train_frac, val_frac
        )
    return checked


def _check_target(db: Database, task: TaskDict) -> Table:
    table_name = task["target_table"]
    if not isinstance(table_name, str):
        raise TavikError(f"task: target_table must be a table name, got {table_name!r}")
    table = db.table(table_name)
    column = task["target_column"]
    if not isinstance(column, str) or column not in table.columns:
        raise TavikError(f"task: table '{table_name}' has no column {column!r}; columns: {choices(table.columns)}")
    if table.columns[column].type != NUMERICAL:
        raise TavikError(
            f"task: target table '{table_name}', column '{column}' is "
            f"{table.columns[column].type}; the target must be numbers or booleans"
        )
    if task["task_type"] not in TASK_TYPES.values():
        raise TavikError(f"task: unknown task_type {task['task_type']!r}; accepted: {choices(TASK_TYPES.values())}")
    return table


def _check_label_transform(task: TaskDict, table: Table) -> None:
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
        column = str(task["target_column"])
        labels = np.ma.compressed(np.ma.asarray(table.columns[column].values))
        bad = sorted(set(np.unique(labels).tolist()) - {0.0, 1.0})
        if bad:
            raise TavikError(
                f"task: table '{table.name}', column '{column}' holds values other than 0 and 1 "
                f"(e.g. {bad[0]!r}); give threshold= to turn them into labels"
            )


def _check_split(task: TaskDict, table: Table) -> None:
    split = task.get("split_strategy", "random")
    if split not in SPLITS:
        raise TavikError(f"task: unknown split_strategy {split!r}; accepted: {choices(SPLITS)}")
    if split == "temporal":
        time_col = task.get("time_col") or table.time_column
        if time_col is None:
            raise TavikError(
                f"task: a temporal split needs a time column for table '{table.name}' (time_column= or time_columns=)"
            )
        if time_col not in table.columns:
            raise TavikError(
                f"task: table '{table.name}' has no column {time_col!r}; columns: {choices(table.columns)}"
            )
        if table.columns[str(time_col)].type not in (TIMESTAMP, NUMERICAL):
            raise TavikError(
                f"task: table '{table.name}', column '{time_col}' is "
                f"{table.columns[str(time_col)].type}; a time column must be a timestamp or a number"
            )
    elif task.get("time_col") is not None:
        raise TavikError("task: time_col is used only with the temporal split")
    fractions = {"train_frac": 0.7, "val_frac": 0.15}
    for key in fractions:
        value = task.get(key)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 <= value <= 1.0:
            raise TavikError(f"task: {key} must be a number between 0 and 1, got {value!r}")
        fractions[key] = float(value)
    # In single precision, as the core adds them.
    if np.float32(fractions["train_frac"]) + np.float32(fractions["val_frac"]) > np.float32(1.0):
        raise TavikError("task: train_frac + val_frac must not exceed 1")


def check_task(db: Database, task: TaskDict) -> TaskDict:
    """Refuse every text of a task dict that the core would read as a silent default."""
    for key in task:
        if key not in TASK_KEYS:
            raise TavikError(f"task: unknown key {key!r}; accepted: {choices(TASK_KEYS)}")
    for key in ("target_table", "target_column", "task_type", "label_transform"):
        if key not in task:
            raise TavikError(f"task: missing {key!r}")
    table = _check_target(db, task)
    _check_label_transform(task, table)
    _check_split(task, table)
    if task.get("inference_mode", "row_based") not in INFERENCE_MODES:
        raise TavikError(
            f"task: unknown inference_mode {task['inference_mode']!r}; accepted: {choices(INFERENCE_MODES)}"
        )
    if task.get("inference_agg", "none") not in INFERENCE_AGGS:
        raise TavikError(f"task: unknown inference_agg {task['inference_agg']!r}; accepted: {choices(INFERENCE_AGGS)}")
    return task


def class_probabilities(task_type: str, core: _tavik_core.TrainedModel, rows: int) -> np.ndarray:
    """Each row's probability of each class (a column per class) from the core's outputs of `rows` rows."""
    if task_type == "regression":
        raise TavikError("predict_proba: a regression predicts values, not classes; use predict()")
    if task_type == "binary_classification":
        positive = np.asarray(core.predict_all(), dtype=np.float64)
        return np.column_stack([1.0 - positive, positive])
    flat = np.asarray(core.predict_all_outputs(), dtype=np.float64)
    classes = len(flat) // max(rows, 1)
    logits = flat.reshape(-1, max(classes, 1))
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    return np.asarray(shifted / shifted.sum(axis=1, keepdims=True))
