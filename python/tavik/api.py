"""The entry points: `tavik.train` (a column of a table), `tavik.forecast` (a label over a future window) and
`tavik.load`, each through the registry of kinds of task (tavik.tasks)."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence

import _tavik_core

from .database import Database
from .errors import TavikError
from .model import Model, fit
from .persistence import read_saved, restore
from .recommend import load_file
from .tasks import task_kind
from .tasks.forecast_rows import DEFAULT_ACTIVE_WITHIN


def train(
    db: Database,
    target: str | None = None,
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
    inference_schema: _tavik_core.InferenceSchema | None = None,
    verbose: bool | str = True,
    **options: object,
) -> Model:
    """Train a model on a Database.

    target: "table.column" (not needed with a full task dict); task: "binary", "regression",
    "multiclass" or a full task dict. A column of classes (strings, categories, booleans) is predicted as
    its classes, sorted in `Model.classes_` (a binary task's positive class is the second). Shorthand:
    threshold= (binary labels from a number), normalize=True (regression), buckets= (multiclass
    boundaries) for a column of numbers; split="temporal" with
    time_column= (or the table's time column), cut on time boundaries: at split_times=(end of training,
    end of validation), or at those nearest train_frac= and val_frac= (0.7 and 0.15).
    inference_schema= attaches a core InferenceSchema for `Model.predict(inputs)`. Options go to
    the core: channels, gnn_layers, hidden, dropout, lr, epochs, batch_size and every further option
    of `tavik.train_options()`, each checked first.
    verbose: True prints the progress table and reports, and within an epoch longer than 2 s a progress bar
    (tqdm's, with `pip install 'tavik[progress]'`) or else a line every 10 s; False silences them (warnings still
    go to standard error); "log" sends every line to the `tavik` logger (warnings at WARNING level).
    """
    if not isinstance(db, Database):
        raise TavikError(f"train: expected a tavik.Database, got {type(db).__name__}")
    if not isinstance(task, Mapping) and target is None:
        raise TavikError("train: target='table.column' is required")
    if inference_schema is not None and not isinstance(inference_schema, _tavik_core.InferenceSchema):
        raise TypeError(
            f"train: inference_schema must be a _tavik_core.InferenceSchema or None, "
            f"got {type(inference_schema).__name__}"
        )
    column, training_db = task_kind("column").define(
        db,
        options,
        target=target or "",
        task=task,
        threshold=threshold,
        inclusive=inclusive,
        normalize=normalize,
        buckets=buckets,
        split=split,
        time_column=time_column,
        train_frac=train_frac,
        val_frac=val_frac,
        split_times=split_times,
    )
    return fit(column, training_db, options, inference_schema=inference_schema, verbose=verbose)


def forecast(
    db: Database,
    *,
    entity: object,
    label: object = None,
    horizon: object,
    every: object = None,
    start: object = None,
    end: object = None,
    times: object = None,
    active_within: object = DEFAULT_ACTIVE_WITHIN,
    where: object = None,
    via: object = None,
    label_sql: object = None,
    label_table: object = None,
    task: object = None,
    name: object = "forecast",
    normalize: bool = False,
    buckets: Sequence[float] | None = None,
    split_times: Sequence[object] | None = None,
    train_frac: float | None = None,
    val_frac: float | None = None,
    verbose: bool | str = True,
    **options: object,
) -> Model:
    """Train a model that forecasts, for each entity at a time t, a label computed from the rows of a
    linked table in (t, t + horizon]; features see only rows with time <= t.

    entity: the table of the entities (it needs a primary key). label: "AGG(TABLE[.COLUMN]) [CMP NUMBER]"
    with AGG one of count, exists, sum, mean, min, max, over a table one or two links away (see
    tavik.tasks.forecast_label), filtered by where= ("amount > 100 and channel == 'web'"); or a function
    (rows of label_table= in the window with the column _entity_key, the eligible keys) -> a Series
    indexed by key; or label_sql=, a query on a from_sql database with the bound parameters :t and
    :horizon_end (UTC datetimes) returning (entity key, label), where entities it leaves out have no label
    (with label_table=, the table whose rows make an entity eligible; without it, every entity that exists at t
    and that the query labels is a sample, and a window is complete up to the database's latest time).
    via: when the label table reaches the entity in several ways, the one to take: the label table's
    column that links it (via="home_team"), or [that column, the middle table's column] for a way
    through another table (via=["order_id", "buyer_id"]); a column may be written TABLE.COLUMN.
    horizon, every, active_within: durations ("30D", "1h"); the task times are start, start + every, ...
    up to end (default: the label table's first time to its last time minus the horizon), or times=.
    An entity counts at t when it exists (created at or before t) and has a label-table row in the
    active_within up to t (None: at any time up to t). task: "binary" (the default for comparisons and
    exists), "regression" (other aggregates; normalize=), "multiclass" (buckets=). The split is temporal
    on the task times (split_times=(first validation time, first test time), or train_frac=/val_frac=)
    with no labelled row within one horizon before the next part. Options as for tavik.train.
    Returns a Model: predict(at=...) scores every eligible entity as of a time; save/load keep the task.
    """
    forecast_task, task_db = task_kind("forecast").define(
        db,
        options,
        entity=entity,
        label=label,
        horizon=horizon,
        every=every,
        start=start,
        end=end,
        times=times,
        active_within=active_within,
        where=where,
        via=via,
        label_sql=label_sql,
        label_table=label_table,
        task=task,
        name=name,
        normalize=normalize,
        buckets=buckets,
        split_times=split_times,
        train_frac=train_frac,
        val_frac=val_frac,
    )
    return fit(forecast_task, task_db, options, verbose=verbose)


def load(path: str | os.PathLike[str], db: Database) -> Model:
    """Rebuild a saved model on a database (the same one, or a grown one); refuse one that does not fit.

    A model file carries its preprocessing: statistics, vocabularies and type decisions are those of
    the training data, applied unchanged to `db`. A legacy weights file refits them on `db`. The kind of
    task is the one the file's header holds (a forecast makes its task table again on `db`).
    """
    if not isinstance(db, Database):
        raise TavikError(f"load: expected a tavik.Database, got {type(db).__name__}")
    path = os.fspath(path)
    # Hook: a recommender's file (tavik.recommend) holds a model of its own kind.
    recommender = load_file(path, db)
    if recommender is not None:
        return recommender  # type: ignore[return-value]
    header, weights = read_saved(path)
    return Model.restored(restore(header, weights, db, repr(path)))
