"""The trained model and `train`: predictions indexed by key, checked calls into the core, save and explain."""

from __future__ import annotations

import datetime
import math
import os
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np

import _tavik_core

from ._columns import CATEGORICAL, NUMERICAL, TEXT, TIMESTAMP, _encodes
from ._keys import key_of, row_of_key
from .console import check_verbose, console
from .database import Database, Table
from .errors import TavikError, choices
from .options import FLOAT32_MAX, check_options, recommended_options
from .persistence import save_model
from .task import TaskDict, build_task
from .time_split import duration_seconds

# Said whenever the label history reads labels without a given delay: the one assumption it cannot check.
LABEL_DELAY_NOTE = (
    "  Label history reads an earlier row's label from that row's own time on; if labels become known later, "
    "say when with label_delay= (seconds, or a duration such as '28D')"
)

if TYPE_CHECKING:
    import pandas as pd

    from .forecast import Forecast

# What an override of each column type must be: the check, and its name for the message.
_OVERRIDE_KINDS: dict[str, tuple[tuple[type, ...], str]] = {
    NUMERICAL: ((int, float, np.integer, np.floating, np.bool_), "a number"),
    TIMESTAMP: ((int, np.integer), "an integer number of seconds since 1970"),
    CATEGORICAL: ((str,), "a string"),
    TEXT: ((str,), "a string"),
}
INT64_RANGE = (-(2**63), 2**63 - 1)
DIVERGED = "Trainer::fit: training diverged"
# The metrics each task type reports, as the progress table shows them.
TASK_METRICS: dict[str, tuple[str, ...]] = {
    "binary_classification": ("loss", "average_precision", "roc_auc", "accuracy", "f1"),
    "multiclass_classification": ("loss", "accuracy", "f1"),
    "regression": ("loss", "rmse", "mae", "r2"),
}


def _row_index(table: Table, row: object, what: str) -> int:
    if isinstance(row, (bool, np.bool_)) or not isinstance(row, (int, np.integer)):
        raise TypeError(f"{what}: row must be an integer, got {row!r}")
    if not 0 <= int(row) < table.rows:
        raise TavikError(f"{what}: row {int(row)} is out of range; table '{table.name}' has {table.rows} rows")
    return int(row)


def _number(value: object) -> float:
    """A recorded metric; a model file keeps a NaN as null."""
    return math.nan if value is None else float(value)  # type: ignore[arg-type]


def _as_of(as_of: object, what: str) -> int | None:
    if as_of is not None and (isinstance(as_of, (bool, np.bool_)) or not isinstance(as_of, (int, np.integer))):
        raise TypeError(f"{what}: as_of must be an integer time (seconds since 1970) or None, got {as_of!r}")
    if as_of is not None and not INT64_RANGE[0] <= int(as_of) <= INT64_RANGE[1]:
        raise TavikError(f"{what}: as_of={int(as_of)} is beyond the 64-bit time range")
    return None if as_of is None else int(as_of)


class Model:
    """A trained model: predictions indexed by the target table's key, save/load, explanations.

    Every method of the core's TrainedModel stays reachable (`model.core`, or directly on this
    object); those that take table, column or row names are checked here first.
    """

    def __init__(
        self, core: _tavik_core.TrainedModel, db: Database, task: TaskDict, options: Mapping[str, object]
    ) -> None:
        self.core = core
        self.database = db
        self.task = task
        self.options = dict(options)
        self.loader: dict[str, Any] | None = None
        # A forecast: its definition, and the database (without the task table) it forecasts from.
        self.forecast: Forecast | None = None
        self.source: Database | None = None
        # What training did (the core's record of a model trained here, or the one its file kept).
        record = core.training_record
        self.record: dict[str, Any] | None = dict(record) if record is not None else None

    def __getattr__(self, name: str) -> Any:
        if name == "core":
            raise AttributeError(name)
        return getattr(self.core, name)

    @property
    def target_table(self) -> str:
        """The table whose rows are predicted."""
        return str(self.task["target_table"])

    def index(self) -> pd.Index:
        """The target table's primary key values (a pandas Index), or row numbers without a key."""
        import pandas as pd

        table = self.database.tables[self.target_table]
        if not table.index_parts:
            return pd.RangeIndex(table.rows, name="row")
        if len(table.index_parts) == 1:
            ((name, values),) = table.index_parts.items()
            single: pd.Index = pd.Index(values, name=name)
            return single
        index: pd.Index = pd.MultiIndex.from_arrays(list(table.index_parts.values()), names=list(table.index_parts))
        return index

    @overload
    def predict(
        self,
        inputs: None = None,
        *,
        db: Database | None = None,
        keys: Sequence[object] | None = None,
        at: object = None,
    ) -> pd.Series: ...

    @overload
    def predict(
        self, inputs: Mapping[str, object], *, db: None = None, keys: None = None, at: None = None
    ) -> float: ...

    def predict(
        self,
        inputs: Mapping[str, object] | None = None,
        *,
        db: Database | None = None,
        keys: Sequence[object] | None = None,
        at: object = None,
    ) -> pd.Series | float:
        """Predictions for the rows of the target table (a pandas Series indexed by its key), or, given
        `inputs`, the core's schema-driven prediction for one request (needs train(inference_schema=...)).

        db: score another database with the same tables and columns (tomorrow's, grown), with exactly the
        preprocessing learnt in training, as `tavik.load` would; keys: only these rows (key values as
        `row_of` takes them), in that order.

        A forecast (`tavik.forecast`) scores every eligible entity as of `at` (a time; default: the latest
        time in the database), from the database it was trained on or `db`: a Series indexed by the
        entity's key, with the time in `.attrs["at"]`.
        """
        if self.forecast is not None:
            if inputs is not None or keys is not None:
                raise TypeError("predict: a forecast takes at= and db=, not inputs= or keys=")
            from .forecast import predict as forecast_predict

            return forecast_predict(self, at, db)
        if at is not None:
            raise TavikError("predict: at= is for forecasts (tavik.forecast); this model predicts a column")
        if inputs is not None:
            if db is not None or keys is not None:
                raise TypeError("predict: inputs= scores one request; it takes no db= or keys=")
            if not isinstance(inputs, Mapping):
                raise TypeError(f"predict: inputs must be a dict of field -> value, got {type(inputs).__name__}")
            for field, value in inputs.items():
                if not isinstance(field, str):
                    raise TypeError(f"predict: input field names must be strings, got {field!r}")
                if isinstance(value, str) and not _encodes(value):  # a lone surrogate: the core cannot take it
                    raise TavikError(f"predict: input field {field!r}: the string {value!r} is not valid Unicode")
            if self.core.inference_schema is None:
                raise TavikError(
                    "predict: this model has no inference schema (train(inference_schema=...)), so it "
                    "cannot predict from inputs; predict() gives every row of the target table"
                )
            try:
                return float(self.core.predict(dict(inputs)))
            except RuntimeError as error:  # a request that does not fit the schema or matches no row
                raise TavikError(f"predict: {' '.join(str(error).split())}") from None
        model = self if db is None else self.on(db)
        import pandas as pd

        values = np.asarray(model.core.predict_all(), dtype=np.float64)
        series = pd.Series(values, index=model.index(), name=f"{model.task['target_column']}_prediction")
        if keys is None:
            return series
        if isinstance(keys, (str, bytes)) or not isinstance(keys, Sequence):
            raise TypeError(f"predict: keys must be a list of key values, got {type(keys).__name__}")
        return series.iloc[[model.row_of(key) for key in keys]]

    def on(self, db: Database) -> Model:
        """This model on another database with the same tables and columns: the same weights, task, options
        and frozen preprocessing (a grown database keeps every old row's prediction whose neighbourhood did
        not change)."""
        from .persistence import moved

        if not isinstance(db, Database):
            raise TavikError(f"predict: db must be a tavik.Database, got {type(db).__name__}")
        model = moved(self, db)
        model.forecast, model.source = self.forecast, self.source
        return model

    # ----- results as data ------------------------------------------------------------------
    def _metric_names(self) -> tuple[str, ...]:
        return TASK_METRICS[str(self.task["task_type"])]

    def _require_record(self, what: str) -> dict[str, Any]:
        if self.record is None:
            raise TavikError(f"{what}: this model holds no record of its training")
        return self.record

    @property
    def history(self) -> pd.DataFrame:
        """One row per epoch trained: epoch, train_loss, the validation metrics of the task (val_<name>), seconds."""
        import pandas as pd

        names = self._metric_names()
        rows = [
            {
                "epoch": e["epoch"],
                "train_loss": _number(e["train_loss"]),
                **{f"val_{n}": _number(e["val"][n]) for n in names},
                "seconds": e["seconds"],
            }
            for e in self._require_record("history")["epochs"]
        ]
        columns = ["epoch", "train_loss", *(f"val_{n}" for n in names), "seconds"]
        return pd.DataFrame(rows, columns=columns)

    @property
    def best_epoch(self) -> int:
        """The epoch whose weights the model kept (0: no epoch improved on the initial weights)."""
        return int(self._require_record("best_epoch")["best_epoch"])

    @property
    def metrics(self) -> dict[str, dict[str, float]]:
        """The task's metrics of the kept weights: {"val": {...}, "test": {...}}."""
        record = self._require_record("metrics")
        names = self._metric_names()
        parts = (("val", "best_val"), ("test", "test"))
        return {part: {n: _number(record[key][n]) for n in names} for part, key in parts}

    @property
    def split(self) -> dict[str, pd.Index]:
        """The keys of the target table's rows in each part: {"train": ..., "val": ..., "test": ...}."""
        record = self._require_record("split")
        if "split" not in record:
            raise TavikError("split: a loaded model does not keep the rows of its split")
        index = self.index()
        return {part: index[list(rows)] for part, rows in record["split"].items()}

    def predict_proba(self) -> pd.DataFrame:
        """Class probabilities of every row of the target table (a column per class), for classification tasks."""
        import pandas as pd

        task_type = str(self.task["task_type"])
        if task_type == "regression":
            raise TavikError("predict_proba: a regression predicts values, not classes; use predict()")
        if task_type == "binary_classification":
            positive = np.asarray(self.core.predict_all(), dtype=np.float64)
            return pd.DataFrame({0: 1.0 - positive, 1: positive}, index=self.index())
        flat = np.asarray(self.core.predict_all_outputs(), dtype=np.float64)
        classes = len(flat) // max(self.database.tables[self.target_table].rows, 1)
        logits = flat.reshape(-1, max(classes, 1))
        shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
        return pd.DataFrame(shifted / shifted.sum(axis=1, keepdims=True), index=self.index())

    def row_of(self, key: object) -> int:
        """The target-table row index of a primary-key value (a tuple for a composite key; text works too)."""
        table = self.database.tables[self.target_table]
        if not table.index_parts:
            if isinstance(key, (int, np.integer)) and not isinstance(key, bool) and 0 <= key < table.rows:
                return int(key)
            raise TavikError(
                f"table '{self.target_table}' has no primary key; key must be a row number "
                f"below {table.rows}, got {key!r}"
            )
        row = row_of_key(table, key)
        if row is None:
            raise TavikError(f"table '{self.target_table}' has no row with key {key!r}")
        return row

    # ----- checked calls into the core ----------------------------------------------------
    def _table(self, name: object, what: str) -> Table:
        if not isinstance(name, str) or name not in self.database.tables:
            raise TavikError(f"{what}: unknown table {name!r}; tables: {choices(self.database.tables)}")
        return self.database.tables[name]

    def get_table_info(self, table_name: str) -> dict[str, Any]:
        """The core's view of a table: columns with their types, row count, primary-key column."""
        return dict(self.core.get_table_info(self._table(table_name, "get_table_info").name))

    def get_column_values(self, table_name: str, col_name: str) -> list[Any]:
        """Every value of one column as the core holds it (None for nulls)."""
        table = self._table(table_name, "get_column_values")
        if col_name not in table.columns:
            raise TavikError(
                f"get_column_values: table '{table.name}' has no column {col_name!r}; columns: {choices(table.columns)}"
            )
        return list(self.core.get_column_values(table.name, col_name))

    def get_row(self, table_name: str, row_idx: int) -> dict[str, Any]:
        """One row as the core holds it: column -> value."""
        table = self._table(table_name, "get_row")
        return dict(self.core.get_row(table.name, _row_index(table, row_idx, "get_row")))

    def overridable_columns(self, table_name: str) -> list[str]:
        """The columns of a table that predict_row_perturbed may change: not the keys and links, whose change
        the graph would not follow (it is not rebuilt), nor the target."""
        table = self._table(table_name, "predict_row_perturbed")
        fixed = {table.primary_key} | {link.column for link in table.links}
        if table.name == self.target_table:
            fixed.add(str(self.task["target_column"]))
        return [c for c in table.column_names() if c not in fixed]

    def _check_override(self, table: Table, row: int, column: str, value: object) -> None:
        kinds, expected = _OVERRIDE_KINDS[table.columns[column].type]
        where = f"table '{table.name}', column '{column}', row {row}"
        if value is None:
            return
        if isinstance(value, bool) and table.columns[column].type == TIMESTAMP or not isinstance(value, kinds):
            raise TavikError(f"predict_row_perturbed: {where}: {value!r} is not {expected}")
        if table.columns[column].type == NUMERICAL:
            number = float(value)  # type: ignore[arg-type]
            if not math.isfinite(number) or abs(number) > FLOAT32_MAX:
                raise TavikError(
                    f"predict_row_perturbed: {where}: {value!r} is not a finite number within ±{FLOAT32_MAX:.8g}"
                )
        elif table.columns[column].type == TIMESTAMP and not INT64_RANGE[0] <= int(value) <= INT64_RANGE[1]:  # type: ignore[call-overload]
            raise TavikError(f"predict_row_perturbed: {where}: {value!r} is beyond the 64-bit time range")

    def predict_row_perturbed(
        self, table_name: str, row_idx: int, overrides: Mapping[str, object], as_of: int | None = None
    ) -> float:
        """The target-table prediction of row `row_idx` with some cells of that row of `table_name` replaced
        for the duration of the call (the core's primitive for LIME). Every override is checked first."""
        table = self._table(table_name, "predict_row_perturbed")
        row = _row_index(table, row_idx, "predict_row_perturbed")
        if not isinstance(overrides, Mapping):
            raise TypeError(
                f"predict_row_perturbed: overrides must be a dict of column -> value, got {type(overrides).__name__}"
            )
        allowed = self.overridable_columns(table.name)
        for column, value in overrides.items():
            if column not in allowed:
                raise TavikError(
                    f"predict_row_perturbed: table '{table.name}' has no column {column!r} that can "
                    f"be overridden; columns: {choices(allowed)}"
                )
            self._check_override(table, row, column, value)
        when = _as_of(as_of, "predict_row_perturbed")
        return float(self.core.predict_row_perturbed(table.name, row, dict(overrides), as_of=when))

    def predict_entity(self, refs: Mapping[str, object], as_of: int | None = None) -> float:
        """The prediction for a target row that need not exist, from the entities it would link to:
        `refs` maps link columns of the target table to keys of the tables they refer to (as the user
        gives them: 3, 3.0, "3", a tuple for a composite key). The embedding is the mean of theirs."""
        table = self.database.tables[self.target_table]
        links = {link.column: link for link in table.links}
        if not isinstance(refs, Mapping) or not refs:
            raise TavikError(
                f"predict_entity: give at least one reference as {{link column: key}}; "
                f"link columns of table '{table.name}': {choices(links) or 'none'}"
            )
        texts: dict[str, str] = {}
        for column, value in refs.items():
            if column not in links:
                raise TavikError(
                    f"predict_entity: table '{table.name}' has no link column {column!r}; "
                    f"link columns: {choices(links) or 'none'}"
                )
            ref = self.database.tables[links[column].ref_table]
            if row_of_key(ref, value) is None:
                raise TavikError(
                    f"predict_entity: table '{ref.name}' has no row with key {value!r} "
                    f"(referred to by column '{column}')"
                )
            texts[column] = key_of(ref, value)
        when = _as_of(as_of, "predict_entity")
        # match_text: the references are key texts, compared as text with the text key columns.
        predict: Callable[..., float] = self.core.predict_entity
        return float(predict(texts, as_of=when, match_text=True))

    # ----- explanation, description, persistence ------------------------------------------
    def explain(
        self,
        key: object,
        *,
        n_samples: int = 200,
        seed: int = 0,
        features: Sequence[str] | None = None,
        plot: str | os.PathLike[str] | None = None,
        at: object = None,
        db: Database | None = None,
    ) -> pd.DataFrame:
        """Explain one prediction with LIME; see `tavik.explain.explain`. For a forecast, `key` is an
        entity's key and the prediction is the one as of `at` (see `predict`), explained by the entity's
        own columns."""
        from .explain import explain

        if self.forecast is not None:
            from .forecast import explain as forecast_explain

            return forecast_explain(self, key, at, db, n_samples=n_samples, seed=seed, features=features, plot=plot)
        if at is not None or db is not None:
            raise TavikError("explain: at= and db= are for forecasts (tavik.forecast)")
        return explain(self, key, n_samples=n_samples, seed=seed, features=features, plot=plot)

    def describe(self) -> str:
        """Print the database as the model sees it (types, keys, links, edge types)."""
        return self.database.describe()

    def save(self, path: str | os.PathLike[str]) -> str:
        """Write the model to one file at `path` and return the path: task, options, schema, the frozen
        preprocessing (statistics, vocabularies, type decisions), named tensors and the core's weights,
        under a checksum (see tavik.model_file). `tavik.load(path, db)` rebuilds it on any database with
        the same tables and columns, a grown one included.

        The folder must exist (FileNotFoundError naming the path otherwise); a failure leaves any earlier
        file as it was.
        """
        return save_model(self, path)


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
    "multiclass" or a full task dict. Shorthand: threshold= (binary labels from a number),
    normalize=True (regression), buckets= (multiclass boundaries), split="temporal" with
    time_column= (or the table's time column), cut on time boundaries: at split_times=(end of training,
    end of validation), or at those nearest train_frac= and val_frac= (0.7 and 0.15).
    inference_schema= attaches a core InferenceSchema for `Model.predict(inputs)`. Options go to
    the core: channels, gnn_layers, hidden, dropout, lr, epochs, batch_size and every further option
    of `tavik.train_options()`, each checked first.
    verbose: True prints the progress table and reports; False silences them (warnings still go to
    standard error); "log" sends every line to the `tavik` logger (warnings at WARNING level).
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
    task_dict = build_task(
        db,
        target or "",
        task,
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
    verbose = check_verbose(verbose)
    delay = options.get("label_delay")
    if isinstance(delay, (str, datetime.timedelta, np.timedelta64)):
        options["label_delay"] = duration_seconds(delay, "label_delay")
    merged = check_options(options, recommended_options(db, task_dict))
    # The options are checked above, each against the core's type for it.
    if merged.get("time_consistent"):
        # A linked table with timestamps but no time column would show each sample its future rows.
        db.check_time_columns(str(task_dict["target_table"]))
    core_train: Callable[..., _tavik_core.TrainedModel] = _tavik_core.train
    with console(verbose):
        if merged.get("label_history") and "label_delay" not in options:
            print(LABEL_DELAY_NOTE)
        try:
            core = core_train(
                db.to_core(), dict(task_dict), inference_schema=inference_schema, skip_fk_detection=True, **merged
            )
        except RuntimeError as error:
            # Weights that give no usable prediction: the user's to fix (a lower learning rate), not a crash.
            if str(error).startswith(DIVERGED):
                raise TavikError(f"train: {str(error)[len('Trainer::fit: ') :]}") from None
            raise
    return Model(core, db, task_dict, merged)
