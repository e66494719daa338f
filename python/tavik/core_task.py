"""The core's task dict, which every kind of task trains with: the shorthand of a column (`tavik.train`'s) turned
into one, a strict check of a full one, the classes of a target column that holds them (strings, categories,
booleans) as the class indices the core learns, and what each task type reports and predicts."""

from __future__ import annotations

import dataclasses
from collections import Counter
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

import _tavik_core

from ._columns import BOOLEANS, CATEGORICAL, NUMERICAL, TEXT, TIMESTAMP, Column, where
from .database import Database, Table
from .errors import TavikError, choices
from .time_split import boundary_fractions, sample_times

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
STRING_CLASSES = "string"
BOOLEAN_CLASSES = "boolean"
CLASS_KINDS = (STRING_CLASSES, BOOLEAN_CLASSES)
# A message names this many classes at most.
SHOWN_CLASSES = 12
# Why a target column of classes is numerical in the database the core sees.
CLASS_INDICES = "the target's classes as their indices in model.classes_"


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


def _task_type(task: object) -> str:
    if task not in TASK_TYPES and task not in TASK_TYPES.values():
        raise TavikError(f"unknown task {task!r}; accepted: {choices(TASK_TYPES)}")
    return TASK_TYPES.get(str(task), str(task))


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
    task_type = _task_type(task)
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


# ----- classes ---------------------------------------------------------------------------------
ClassValue = str | bool


def shown_classes(values: Sequence[object], counts: Mapping[object, int] | None = None) -> str:
    """Classes for a message: the first SHOWN_CLASSES of them (with their row counts when given)."""
    parts = [repr(v) if counts is None else f"{v!r} ({counts[v]} rows)" for v in values[:SHOWN_CLASSES]]
    more = f", ... ({len(values)} in all)" if len(values) > SHOWN_CLASSES else ""
    return ", ".join(parts) + more


def class_kind(column: Column) -> str | None:
    """Whether a column holds classes rather than quantities: strings or categories (not a key), or booleans."""
    if column.type in (CATEGORICAL, TEXT) and column.key_kind is None:
        return STRING_CLASSES
    if column.type == NUMERICAL and column.reason == BOOLEANS:
        return BOOLEAN_CLASSES
    return None


def _present(column: Column, rows: np.ndarray | None = None) -> list[ClassValue]:
    """The distinct classes of a column of classes (of `rows` only, when given), sorted."""
    values = column.values if rows is None else column.values[rows]
    if column.type == NUMERICAL:
        return sorted({bool(v) for v in np.ma.compressed(np.ma.asarray(values)).tolist()})
    return sorted({v for v in values.tolist() if v is not None})


@dataclass(frozen=True)
class Classes:
    """The classes of a target column that holds them, sorted (as scikit-learn's LabelEncoder sorts them): the
    core learns the class `values[i]` as the label i, and a binary task's positive class is `values[1]`. Strings
    (a column of strings or categories) or booleans (False, True)."""

    kind: str
    values: tuple[ClassValue, ...]

    def to_dict(self) -> dict[str, object]:
        return {"kind": self.kind, "values": list(self.values)}

    @classmethod
    def from_dict(cls, saved: Mapping[str, object]) -> Classes:
        """The classes `to_dict` gave (checked with the header, tasks.column)."""
        values = saved["values"]
        assert isinstance(values, list)
        return cls(str(saved["kind"]), tuple(values))

    def labels(self, indices: np.ndarray) -> np.ndarray:
        """The class of each index."""
        names = np.array(self.values, dtype=bool if self.kind == BOOLEAN_CLASSES else object)
        return names[np.asarray(indices, dtype=np.int64)]

    def buckets(self) -> list[float]:
        """The core's buckets that keep the index i as the class i (a multiclass task's label transform)."""
        return [float(i) for i in range(1, len(self.values))]

    def encode(self, column: Column, where: str) -> tuple[np.ma.MaskedArray, Counter[object]]:
        """Each row's class index, masked where the row has no label or a class not among these (and how many
        rows hold each such class). A column with no value at all reads as unlabelled rows."""
        import pandas as pd

        n = len(column.values)
        if column.type == NUMERICAL and np.ma.getmaskarray(np.ma.asarray(column.values)).all():
            return np.ma.MaskedArray(np.zeros(n), mask=np.ones(n, dtype=bool)), Counter()
        if self.kind == STRING_CLASSES and class_kind(column) == STRING_CLASSES:
            values = column.values
            codes = pd.Index(list(self.values), dtype=object).get_indexer(pd.Index(values, dtype=object))
            present = np.array([v is not None for v in values.tolist()], dtype=bool)
            shown = values
        elif self.kind == BOOLEAN_CLASSES and column.type == NUMERICAL:
            data = np.ma.asarray(column.values)
            present = ~np.ma.getmaskarray(data)
            numbers = np.ma.getdata(data).astype(np.float64)
            codes = np.where(numbers == 0.0, 0, np.where(numbers == 1.0, 1, -1))
            shown = numbers
        else:
            kind = "strings" if self.kind == STRING_CLASSES else "booleans"
            raise TavikError(
                f"{where} is {column.type} ({column.reason}); the model's classes are {kind}: "
                f"{shown_classes(self.values)}"
            )
        unknown = present & (codes < 0)
        counts = Counter(shown[unknown].tolist())
        indices = np.ma.MaskedArray(np.maximum(codes, 0).astype(np.float64), mask=~present | unknown)
        return indices, counts


def with_classes(db: Database, table_name: str, column_name: str, classes: Classes) -> tuple[Database, Counter[object]]:
    """The database with the target column as its class indices (classes not among `classes` unlabelled), and
    how many rows hold each class not among them. A database without the column is left as it is, for the check
    of its schema to name what it lacks."""
    if table_name not in db.tables or column_name not in db.tables[table_name].columns:
        return db, Counter()
    table = db.tables[table_name]
    column = table.columns[column_name]
    if column.type == NUMERICAL and column.reason == CLASS_INDICES:
        return db, Counter()  # read as the indices already
    indices, unknown = classes.encode(column, where(table_name, column_name))
    encoded = Column(column_name, NUMERICAL, indices, CLASS_INDICES)
    tables = {**db.tables, table_name: dataclasses.replace(table, columns={**table.columns, column_name: encoded})}
    out = Database(tables, db.source, db.notes)
    out.sql_source = db.sql_source
    return out, unknown


def _cut_point(fraction: float, n: int) -> int:
    """The core's count of the samples before a cut at `fraction` of n (single precision)."""
    product = np.float32(fraction) * np.float32(n)
    return 0 if not product > 0 else min(int(product), n)


def _training_rows(db: Database, task: TaskDict) -> tuple[np.ndarray, tuple[float, float]]:
    """The rows of a temporal split's training part, and the times that start its validation and test parts
    (infinite for a part with no sample)."""
    table = db.table(str(task["target_table"]))
    column = str(task["target_column"])
    time_col = str(task.get("time_col") or table.time_column)
    times = sample_times(table, column, time_col)
    n = len(times)
    first = float(task["train_frac"])  # type: ignore[arg-type]
    n_train = _cut_point(first, n)
    n_trainval = _cut_point(float(np.float32(first) + np.float32(float(task["val_frac"]))), n)  # type: ignore[arg-type]
    cuts = tuple(float(times[c]) if c < n else float("inf") for c in (n_train, n_trainval))
    rows = sample_rows(table, task)
    stamps = np.ma.getdata(np.ma.asarray(table.columns[time_col].values))[rows]
    if table.columns[time_col].type != TIMESTAMP:
        stamps = np.trunc(stamps.astype(np.float64))
    return rows[stamps < cuts[0]], (cuts[0], cuts[1])


def build_column_task(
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
) -> tuple[TaskDict, Database, Classes | None, list[str]]:
    """`build_task` for a column of a table, whose values may be classes (strings, categories, booleans): then
    the core trains on their indices, in the database returned, with the classes; and the lines to print
    before training.

    The classes are the column's, sorted. A multiclass task on a temporal split takes those of the training
    period only: a class first seen later is unknown to the model, and its rows are left unlabelled (in no
    part), as a note says. A random split may draw any labelled row for training, so all of them count.
    """
    split_arguments = dict(split=split, time_column=time_column, train_frac=train_frac, val_frac=val_frac)
    if isinstance(task, Mapping):
        return build_task(db, target, task), db, None, []
    table_name, column_name = _split_target(db, target)
    column = db.table(table_name).columns[column_name]
    kind = class_kind(column)
    if kind is None:
        core_task = build_task(
            db,
            target,
            task,
            threshold=threshold,
            inclusive=inclusive,
            normalize=normalize,
            buckets=buckets,
            split_times=split_times,
            **split_arguments,  # type: ignore[arg-type]
        )
        return core_task, db, None, []
    task_type = _task_type(task)
    shown = f"target: table '{table_name}', column '{column_name}' holds classes ({column.reason})"
    if task_type == "regression":
        raise TavikError(f"{shown}; a regression needs numbers: give task='binary' or task='multiclass'")
    if threshold is not None or normalize or buckets is not None:
        raise TavikError(f"{shown}, which are the labels: it takes no threshold=, normalize= or buckets=")
    values = _present(column)
    if len(values) < 2:
        held = f"one class only ({values[0]!r})" if values else "no label"
        raise TavikError(
            f"target: table '{table_name}', column '{column_name}' holds {held}; a classification needs two"
        )
    if task_type == "binary_classification" and len(values) > 2:
        raise TavikError(
            f"target: table '{table_name}', column '{column_name}' holds {len(values)} classes, and a binary task "
            f"predicts one of two: {shown_classes(values)}; give task='multiclass'"
        )
    classes = Classes(kind, tuple(values))
    multiclass = task_type == "multiclass_classification"
    encoded, _ = with_classes(db, table_name, column_name, classes)
    arguments = dict(split_arguments, buckets=classes.buckets() if multiclass else None)
    core_task = build_task(encoded, target, task_type, split_times=split_times, **arguments)  # type: ignore[arg-type]
    if not multiclass or split != "temporal":
        return core_task, encoded, classes, []
    rows, cuts = _training_rows(encoded, core_task)
    seen = _present(column, rows)
    if len(seen) == len(values):
        return core_task, encoded, classes, []
    if len(seen) < 2:
        raise TavikError(
            f"target: the training period of table '{table_name}', column '{column_name}' holds "
            f"{'one class only (' + repr(seen[0]) + ')' if seen else 'no label'}; a classification needs two"
        )
    classes = Classes(kind, tuple(seen))
    encoded, unknown = with_classes(db, table_name, column_name, classes)
    arguments.update(buckets=classes.buckets(), train_frac=None, val_frac=None)
    core_task = build_task(encoded, target, task_type, split_times=cuts, **arguments)  # type: ignore[arg-type]
    later = sorted(unknown, key=str)
    note = (
        f"  Classes of '{column_name}' first seen after the training period, unknown to the model: their rows "
        f"are left unlabelled: {shown_classes(later, unknown)}"
    )
    return core_task, encoded, classes, [note]


def sample_rows(table: Table, task: Mapping[str, object]) -> np.ndarray:
    """The rows of the task's table the core makes samples of: a label, and a time under a temporal split."""
    keep = ~np.ma.getmaskarray(np.ma.asarray(table.columns[str(task["target_column"])].values))
    if task.get("split_strategy") == "temporal":
        time_col = str(task.get("time_col") or table.time_column)
        keep &= ~np.ma.getmaskarray(np.ma.asarray(table.columns[time_col].values))
    return np.flatnonzero(keep)


def core_labels(task: Mapping[str, object], raw: np.ndarray, mean: float = 0.0, std: float = 1.0) -> np.ndarray:
    """The labels the core learns from raw target values (single precision), by the task's label transform;
    `mean` and `std` are a normalised regression's statistics."""
    x = np.asarray(raw, dtype=np.float64).astype(np.float32)
    transform = task["label_transform"]
    assert isinstance(transform, Mapping)
    kind = transform["kind"]
    if kind == "threshold":
        cut = np.float32(transform["threshold"])
        above = (x > cut) | (bool(transform.get("inclusive", True)) & (x == cut))
        return np.asarray(above, dtype=np.float32)
    if kind == "normalize":
        return np.asarray((x - np.float32(mean)) / np.float32(std), dtype=np.float32)
    if kind == "buckets":
        bounds = np.asarray(transform["buckets"], dtype=np.float64).astype(np.float32)
        # The count of boundaries up to the first one above x, as the core counts.
        return np.cumprod(x[:, None] >= bounds[None, :], axis=1).sum(axis=1).astype(np.float32)
    return x


def class_count(task: Mapping[str, object]) -> int:
    """The number of classes the core's head scores (1 for a regression: its one output)."""
    if task["task_type"] == "binary_classification":
        return 2
    if task["task_type"] == "multiclass_classification":
        transform = task["label_transform"]
        assert isinstance(transform, Mapping)
        return len(transform.get("buckets") or ()) + 1
    return 1


def _check_target(db: Database, task: TaskDict) -> Table:
    table_name = task["target_table"]
    if not isinstance(table_name, str):
        raise TavikError(f"task: target_table must be a table name, got {table_name!r}")
    table = db.table(table_name)
    column = task["target_column"]
    if not isinstance(column, str) or column not in table.columns:
        raise TavikError(f"task: table '{table_name}' has no column {column!r}; columns: {choices(table.columns)}")
    if table.columns[column].type != NUMERICAL:
        classes = (
            "; a task dict's target is the core's, a column of numbers: give task='binary' or 'multiclass' with "
            "target='table.column' to predict its classes"
            if class_kind(table.columns[column]) is not None
            else ""
        )
        raise TavikError(
            f"task: target table '{table_name}', column '{column}' is "
            f"{table.columns[column].type}; the target must be numbers or booleans{classes}"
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
