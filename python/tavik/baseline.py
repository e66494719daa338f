"""What a model that knows nothing scores: one constant prediction for every row, fitted on the training rows.

A kept model whose validation metric is no better than that learnt nothing that carries over (a label the
features cannot tell, a split that moved the label's distribution, too few steps); training says so.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .database import Database

# Metrics that are better when lower.
LOWER_IS_BETTER = frozenset({"mae", "rmse", "loss"})


def _raw_labels(db: Database, task: Mapping[str, Any], rows: Sequence[int]) -> np.ndarray:
    column = db.table(str(task["target_table"])).columns[str(task["target_column"])]
    values = np.ma.asarray(column.values)
    picked = values[np.asarray(rows, dtype=np.int64)] if len(rows) else values[:0]
    return np.ma.getdata(picked).astype(np.float64)[~np.ma.getmaskarray(picked)]


def constant_metrics(
    db: Database, task: Mapping[str, Any], split: Mapping[str, Sequence[int]]
) -> dict[str, dict[str, float]]:
    """The validation and test metrics of the best constant prediction, by the task's own metric names where a
    constant has a defined value: roc_auc 0.5 for a binary task; accuracy of the training part's most frequent
    class for a multiclass task read as class indices; mae of the training part's median for a regression on
    the raw labels. Empty where the label transform leaves the scale unknown."""
    kind = task.get("task_type")
    transform = dict(task.get("label_transform") or {})
    out: dict[str, dict[str, float]] = {}
    train = _raw_labels(db, task, split.get("train", ()))
    for part in ("val", "test"):
        labels = _raw_labels(db, task, split.get(part, ()))
        if len(labels) == 0 or len(train) == 0:
            continue
        if kind == "binary_classification":
            out[part] = {"roc_auc": 0.5}
        elif kind == "multiclass_classification" and transform.get("kind") == "identity":
            values, counts = np.unique(train, return_counts=True)
            out[part] = {"accuracy": float(np.mean(labels == values[np.argmax(counts)]))}
        elif kind == "regression" and transform.get("kind") == "identity":
            out[part] = {"mae": float(np.mean(np.abs(labels - np.median(train))))}
    return out


def no_better_than_constant(metrics: Mapping[str, float], baseline: Mapping[str, float]) -> list[str]:
    """The names of the metrics in which the kept model does not beat the constant."""
    worse = []
    for name, constant in baseline.items():
        if name not in metrics or not np.isfinite(metrics[name]):
            continue
        if (metrics[name] >= constant) if name in LOWER_IS_BETTER else (metrics[name] <= constant):
            worse.append(name)
    return worse
