"""The metrics of a task's predictions, defined as the core's training reports them (its progress table and
`Model.metrics`), in the same single-precision steps: `Model.evaluate` on a model's test rows gives its test
metrics. Ranking metrics take a run of tied scores as one step of the curves, where training's report takes each
sample as a step in the order its sort leaves them (the same value without ties), and the loss is weighted as
training weighted it (`loss_weights`, from the training labels)."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

F32 = np.float32


def _sum(values: np.ndarray, dtype: type = np.float32) -> Any:
    """A sum added in order, as the core's loops add (numpy's own sum adds in pairs)."""
    return np.cumsum(values, dtype=dtype)[-1] if len(values) else dtype(0)


def loss_weights(task_type: str, labels: np.ndarray, classes: int, unweighted_classes: bool = False) -> dict[str, Any]:
    """The weights of training's loss from its training labels: negatives per positive for a binary task,
    inverse class frequencies for a multiclass one (all 1 under `unweighted_classes`), none for a regression."""
    n = len(labels)
    if task_type == "binary_classification":
        positives = int(np.count_nonzero(labels > 0.5))
        negatives = n - positives
        weight = F32(negatives) / F32(positives) if positives and negatives else F32(1.0)
        return {"pos_weight": float(weight)}
    if task_type == "multiclass_classification":
        if unweighted_classes:
            return {"class_weights": [1.0] * classes}
        counts = np.bincount(np.asarray(labels, dtype=np.int64), minlength=classes)[:classes]
        per_class = F32(n) / F32(classes)
        return {"class_weights": [float(per_class / F32(c)) if c else 1.0 for c in counts.tolist()]}
    return {}


def _binary(
    probabilities: np.ndarray, logits: np.ndarray, labels: np.ndarray, weights: Mapping[str, Any] | None
) -> dict[str, float]:
    p = probabilities.astype(np.float32)
    y = labels > 0.5
    n = len(p)
    # Highest score first, a NaN below every number.
    order = np.lexsort((-np.nan_to_num(p, nan=0.0), np.isnan(p)))
    ranked, scores = y[order], p[order]
    positives = int(np.count_nonzero(y))
    negatives = n - positives
    # A run of equal scores is one step of the curves (one threshold), so that the order of tied rows counts
    # for nothing; with no ties every sample is a step, as in training's report.
    ties = (scores[1:] == scores[:-1]) | (np.isnan(scores[1:]) & np.isnan(scores[:-1]))
    ends = np.flatnonzero(np.concatenate((~ties, [True]))) if n else np.zeros(0, dtype=np.int64)
    tp = np.cumsum(ranked)[ends]
    fp = np.cumsum(~ranked)[ends]
    found = np.diff(np.concatenate(([0], tp)))
    precision = np.where(
        found > 0, found.astype(np.float32) * (tp.astype(np.float32) / (ends + 1).astype(np.float32)), F32(0.0)
    )
    tpr = tp.astype(np.float32) / F32(positives) if positives else np.zeros(len(ends), dtype=np.float32)
    fpr = fp.astype(np.float32) / F32(negatives) if negatives else np.zeros(len(ends), dtype=np.float32)
    previous_tpr = np.concatenate(([F32(0.0)], tpr[:-1]))
    previous_fpr = np.concatenate(([F32(0.0)], fpr[:-1]))
    area = _sum((fpr - previous_fpr) * (previous_tpr + tpr) * F32(0.5))
    predicted = p >= F32(0.5)
    true_pos, false_pos = F32(np.count_nonzero(predicted & y)), F32(np.count_nonzero(predicted & ~y))
    false_neg, true_neg = F32(np.count_nonzero(~predicted & y)), F32(np.count_nonzero(~predicted & ~y))
    f1_denominator = F32(2.0) * true_pos + false_pos + false_neg
    loss = math.nan
    if weights is not None and "pos_weight" in weights:
        z = logits.astype(np.float32)
        target = labels.astype(np.float32)
        w = np.where(y, F32(weights["pos_weight"]), F32(1.0))
        # max(z, 0) + log(1 + e^-|z|) - y z, as the core computes it without overflow.
        m = np.maximum(z, F32(0.0))
        term = m + (-target * z + np.log(np.exp(z - F32(2.0) * m) + F32(1.0)))
        loss = float(_sum(w * term) / F32(n))
    return {
        "loss": loss,
        "average_precision": float(_sum(precision) / F32(positives)) if positives else 0.0,
        "roc_auc": float(area),
        "accuracy": float((true_pos + true_neg) / F32(n)),
        "f1": float(F32(2.0) * true_pos / f1_denominator) if f1_denominator > 0 else 0.0,
    }


def _multiclass(logits: np.ndarray, labels: np.ndarray, weights: Mapping[str, Any] | None) -> dict[str, float]:
    scores = logits.astype(np.float32)
    n, k = scores.shape
    actual = labels.astype(np.int64)
    # The first highest score, as the core picks it (a NaN never beats a number).
    predicted = np.zeros(n, dtype=np.int64)
    best = scores[:, 0].copy()
    for j in range(1, k):
        better = scores[:, j] > best
        predicted[better], best[better] = j, scores[better, j]
    right = predicted == actual
    tp = np.bincount(actual[right], minlength=k).astype(np.float32)
    fp = np.bincount(predicted[~right], minlength=k).astype(np.float32)
    fn = np.bincount(actual[~right], minlength=k).astype(np.float32)
    denominators = F32(2.0) * tp + fp + fn
    per_class = np.where(denominators > 0, F32(2.0) * tp / np.where(denominators > 0, denominators, F32(1.0)), F32(0.0))
    loss = math.nan
    class_weights = None if weights is None else weights.get("class_weights")
    if class_weights is not None:
        w = np.asarray(class_weights, dtype=np.float32)[actual] if len(class_weights) == k else np.ones(n, np.float32)
        top = scores.max(axis=1)
        log_sum = np.log(np.cumsum(np.exp(scores - top[:, None]), axis=1, dtype=np.float32)[:, -1])
        loss = float(_sum(w * ((top + log_sum) - scores[np.arange(n), actual])) / F32(n))
    return {
        "loss": loss,
        "accuracy": float(F32(np.count_nonzero(right)) / F32(n)),
        "f1": float((F32(1.0) / F32(k)) * _sum(per_class)),
    }


def _regression(outputs: np.ndarray, labels: np.ndarray, absolute: bool) -> dict[str, float]:
    out = outputs.astype(np.float32)
    y = labels.astype(np.float32)
    n = len(y)
    d = out - y
    loss = _sum(np.abs(d)) if absolute else _sum(d * d)
    e = d.astype(np.float64)
    sum_sq = float(_sum(e * e, np.float64))
    count = float(n)
    mean = float(_sum(y.astype(np.float64), np.float64)) / count
    total = math.fma(-(count * mean), mean, float(_sum((y * y).astype(np.float64), np.float64)))
    return {
        "loss": float(loss / F32(n)),
        "rmse": float(F32(math.sqrt(sum_sq / count))),
        "mae": float(F32(float(_sum(np.abs(e), np.float64)) / count)),
        "r2": float(F32(1.0 - sum_sq / total)) if total > 1e-12 else 0.0,
    }


def task_metrics(
    task_type: str,
    outputs: np.ndarray,
    predictions: np.ndarray,
    labels: np.ndarray,
    weights: Mapping[str, Any] | None,
    absolute: bool = False,
) -> dict[str, float]:
    """The metrics of a task type (core_task.TASK_METRICS) over samples: the head's outputs (a row of class
    scores each; a regression's held within its label range), the core's predictions (a binary task's
    probabilities), the labels the core learns (core_task.core_labels), training's loss weights (None: the loss
    is NaN) and whether a regression's loss is the absolute error."""
    if task_type == "binary_classification":
        return _binary(predictions, outputs[:, 0], labels, weights)
    if task_type == "multiclass_classification":
        return _multiclass(outputs, labels, weights)
    return _regression(outputs[:, 0], labels, absolute)
