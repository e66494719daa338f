"""Global importance of each column and each table the model reads: how much worse its metric gets on the
validation rows when the column's values (a table's rows, for the table) are permuted across its table.

The model scores each permuted copy of the database as a database of its own, with exactly the preprocessing it
learnt in training, so only the permuted values differ. Permuting a table's feature columns together (one
permutation of its rows' values) keeps the graph: it measures what the model reads from the table's values, not
how many rows link to each row."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING

import numpy as np

from ._columns import NUMERICAL
from .charts import Plot, bar_chart, check_plot, write
from .database import Database
from .errors import TavikError, choices
from .perturb import Perturbable, feature_columns, rescore, with_values

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

Metric = Callable[[np.ndarray, np.ndarray], float]
PARTS = ("train", "val", "test", "all")
ALL_COLUMNS = "*"


# ----- metrics: what the core reports, computed on any rows -------------------------------------------
def _roc_auc(predictions: np.ndarray, labels: np.ndarray) -> float:
    positive = labels > 0.5
    n_pos, n_neg = int(positive.sum()), int((~positive).sum())
    ranks = _ranks(predictions)
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def _ranks(values: np.ndarray) -> np.ndarray:
    """Ranks from 1, tied values sharing their mean rank."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    ranks = np.empty(len(values))
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]])
    ends = np.r_[starts[1:], len(values)]
    for start, end in zip(starts, ends, strict=True):
        ranks[order[start:end]] = (start + end + 1) / 2
    return ranks


def _average_precision(predictions: np.ndarray, labels: np.ndarray) -> float:
    positive = labels[np.argsort(-predictions, kind="stable")] > 0.5
    hits = np.cumsum(positive)
    return float((hits[positive] / (np.flatnonzero(positive) + 1)).sum() / positive.sum())


def _accuracy(predictions: np.ndarray, labels: np.ndarray, binary: bool) -> float:
    predicted = predictions >= 0.5 if binary else np.rint(predictions)
    actual = labels > 0.5 if binary else labels
    return float(np.mean(predicted == actual))


def _r2(predictions: np.ndarray, labels: np.ndarray) -> float:
    total = float(((labels - labels.mean()) ** 2).sum())
    return 1.0 - float(((predictions - labels) ** 2).sum()) / total if total > 1e-12 else 0.0


# By task type: each metric, and whether a higher value is better. The first is the default.
METRICS: dict[str, dict[str, tuple[Metric, bool]]] = {
    "binary_classification": {
        "roc_auc": (_roc_auc, True),
        "average_precision": (_average_precision, True),
        "accuracy": (lambda p, y: _accuracy(p, y, True), True),
    },
    "multiclass_classification": {"accuracy": (lambda p, y: _accuracy(p, y, False), True)},
    "regression": {
        "mae": (lambda p, y: float(np.mean(np.abs(p - y))), False),
        "rmse": (lambda p, y: float(np.sqrt(np.mean((p - y) ** 2))), False),
        "r2": (_r2, True),
    },
}


def labels_of(task: Mapping[str, object], db: Database) -> np.ndarray:
    """The task's label of each task-table row of `db` as the core trains on it (its label transform applied, in
    the label's own units for a regression), NaN where there is none."""
    table = db.tables[str(task["target_table"])]
    column = table.columns[str(task["target_column"])]
    if column.type != NUMERICAL:
        raise TavikError(f"importance: the target column '{column.name}' is {column.type}, not numerical")
    values = np.ma.filled(np.ma.asarray(column.values, dtype=np.float64), np.nan).astype(np.float32)
    transform = task.get("label_transform") or {}
    kind = transform.get("kind") if isinstance(transform, Mapping) else None
    labels = values.astype(np.float64)
    if kind == "threshold":
        assert isinstance(transform, Mapping)
        threshold = np.float32(transform["threshold"])
        above = (values > threshold) | (bool(transform.get("inclusive", True)) & (values == threshold))
        labels = np.where(np.isnan(values), np.nan, above.astype(np.float64))
    elif kind == "buckets":
        assert isinstance(transform, Mapping)
        count = np.zeros(len(values))
        open_ = np.ones(len(values), dtype=bool)  # stops at the first boundary above the value, as the core does
        for boundary in np.asarray(transform["buckets"], dtype=np.float32):
            open_ &= values >= boundary
            count += open_
        labels = np.where(np.isnan(values), np.nan, count)
    return labels


def _metric(task: Mapping[str, object], options: Mapping[str, object], metric: object) -> tuple[str, Metric, bool]:
    kinds = METRICS[str(task["task_type"])]
    if metric is None:
        selected = options.get("selection_metric")
        metric = selected if selected in kinds else next(iter(kinds))
    if not isinstance(metric, str) or metric not in kinds:
        raise TavikError(f"importance: metric={metric!r} is not a metric of this task; accepted: {choices(kinds)}")
    return metric, *kinds[metric]


def _rows(model: Perturbable, db: Database | None, part: object, labels: np.ndarray) -> tuple[str, np.ndarray]:
    """The part of the task table's rows to score, and its labelled rows."""
    split = (model.record or {}).get("split")
    if part is None:
        part = "val" if db is None and split is not None else "all"
    if not isinstance(part, str) or part not in PARTS:
        raise TavikError(f"importance: part={part!r} is not a part of the rows; accepted: {choices(PARTS)}")
    if part == "all":
        rows = np.arange(len(labels))
    elif db is not None:
        raise TavikError(f"importance: part={part!r} names rows of the database trained on; with db= give part='all'")
    elif split is None:
        raise TavikError(
            f"importance: part={part!r} needs the model's split, which a loaded model does not keep; give part='all'"
        )
    else:
        rows = np.asarray(split[part], dtype=np.int64)
    rows = rows[~np.isnan(labels[rows])]
    if not len(rows):
        raise TavikError(f"importance: no row of part '{part}' has a label")
    return part, rows


def _task_database(model: Perturbable, db: object) -> Database:
    """The database to score: the model's own, or `db` as the model's kind of task reads it (a forecast's with its
    task table made again, as loading the model on `db` would)."""
    if db is None:
        return model.database
    if not isinstance(db, Database):
        raise TavikError(f"importance: db must be a tavik.Database, got {type(db).__name__}")
    header = {"task": dict(model.task), "options": dict(model.options), **model.task.to_header()}
    return type(model.task).from_header(header, db, "importance: db=")[1]


def _check_count(value: object, what: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise TavikError(f"importance: {what} must be an integer of at least {least}, got {value!r}")
    return int(value)


def importance(
    model: Perturbable,
    *,
    db: Database | None = None,
    n_repeats: int = 3,
    seed: int = 0,
    metric: str | None = None,
    part: str | None = None,
    plot: Plot = None,
) -> pd.DataFrame | Figure:
    """The permutation importance of each feature column of each table linked to the target table, and of each
    such table (column "*": its feature columns permuted together, by one permutation of its rows).

    Each repeat permutes the values across all the rows of their table (a seeded generator: the same seed gives
    the same result) and re-scores the task table's rows; the importance is how much worse the metric gets on
    the rows of `part`, the mean over `n_repeats`, with its standard deviation. `metric`: one the task reports
    (default: the model's selection metric). `part`: "val" (the default for a model trained here), "train",
    "test", or "all" (every labelled row: the default for a loaded model and with `db=`, another database of the
    model's tables, scored with the model's frozen preprocessing). Keys, links, text and time columns are not
    features (a time column places rows in time, which a permutation would scramble).

    Returns a DataFrame (table, column, importance, std), the largest importance first, with `.attrs` "metric",
    "baseline" (the metric unpermuted), "part", "rows", "n_repeats" and "seed". plot=True returns its bar chart
    (a matplotlib Figure) instead; plot="file.png" writes it and returns the DataFrame.
    """
    import pandas as pd

    chart = check_plot(plot, "importance")
    repeats = _check_count(n_repeats, "n_repeats", 1)
    seed = _check_count(seed, "seed", 0)
    name, score, higher_better = _metric(model.task, model.options, metric)
    base = _task_database(model, db)
    labels = labels_of(model.task, base)
    part, rows = _rows(model, db, part, labels)
    if str(model.task["task_type"]) == "binary_classification" and len(np.unique(labels[rows] > 0.5)) < 2:
        raise TavikError(f"importance: the rows of part '{part}' hold one class only; {name} needs both")

    def measure(db: Database) -> float:
        return score(rescore(model, db)[rows], labels[rows])

    baseline = measure(base)
    rng = np.random.default_rng(seed)
    records: list[dict[str, object]] = []
    for table_name in sorted(base.linked_tables(model.target_table)):
        table = base.tables[table_name]
        columns = feature_columns(model, table_name)
        groups = [(c, (c,)) for c in columns] + ([(ALL_COLUMNS, tuple(columns))] if len(columns) > 1 else [])
        for label, group in groups:
            drops = []
            for _ in range(repeats):
                order = rng.permutation(table.rows)
                permuted = with_values(base, {(table_name, c): table.columns[c].values[order] for c in group})
                drop = baseline - measure(permuted)
                drops.append(drop if higher_better else -drop)
            records.append(
                {"table": table_name, "column": label, "importance": float(np.mean(drops)), "std": float(np.std(drops))}
            )
        if len(columns) == 1:  # a table of one feature: permuting its rows is permuting that column
            records.append(dict(records[-1], column=ALL_COLUMNS))
    result = pd.DataFrame(records, columns=["table", "column", "importance", "std"])
    result = result.sort_values("importance", ascending=False, kind="stable").reset_index(drop=True)
    result.attrs.update(
        {"metric": name, "baseline": baseline, "part": part, "rows": len(rows), "n_repeats": repeats, "seed": seed}
    )
    if chart is False:
        return result
    figure = importance_chart(result)
    if chart is True:
        return figure
    write(figure, chart)
    return result


def importance_chart(result: pd.DataFrame) -> Figure:
    """The bar chart of an importance: each column's and table's, with its value and spread over the repeats."""
    attrs = result.attrs
    labels = [
        f"{t} (all columns)" if c == ALL_COLUMNS else f"{t}.{c}"
        for t, c in zip(result["table"], result["column"], strict=True)
    ]
    title = (
        f"permutation importance on {attrs.get('rows')} {attrs.get('part')} rows, {attrs.get('n_repeats')} "
        f"repeats\ndrop of {attrs.get('metric')} from {attrs.get('baseline', 0.0):.4f}"
    )
    return bar_chart(
        labels,
        result["importance"].tolist(),
        errors=result["std"].tolist(),
        title=title,
        xlabel=f"importance (how much worse {attrs.get('metric')} gets with the values permuted)",
    )
