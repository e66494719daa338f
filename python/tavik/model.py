"""The trained model: predictions indexed by key, checked calls into the core, save and explain; and `fit`, which
trains the core on a task of any kind. What differs between kinds of task is the task's (tavik.tasks)."""

from __future__ import annotations

import html
import math
import os
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

import _tavik_core

from ._columns import CATEGORICAL, NUMERICAL, TEXT, TIMESTAMP, _encodes
from ._keys import key_of, row_number, row_of_key, table_index
from ._option_table import OPTIONS
from .baseline import constant_metrics, no_better_than_constant
from .charts import Plot
from .console import check_verbose, console, epoch_progress
from .core_task import class_count, class_probabilities, core_labels, sample_rows
from .database import Database, Description, Table
from .errors import TavikError, choices
from .explain import explain
from .importance import importance
from .metrics import loss_weights, task_metrics
from .options import FLOAT32_MAX, OptionValue
from .persistence import Restored, label_statistics, moved, save_model
from .tasks import Task

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

# What an override of each column type must be: the check, and its name for the message.
_OVERRIDE_KINDS: dict[str, tuple[tuple[type, ...], str]] = {
    NUMERICAL: ((int, float, np.integer, np.floating, np.bool_), "a number"),
    TIMESTAMP: ((int, np.integer), "an integer number of seconds since 1970"),
    CATEGORICAL: ((str,), "a string"),
    TEXT: ((str,), "a string"),
}
INT64_RANGE = (-(2**63), 2**63 - 1)
DIVERGED = "Trainer::fit: training diverged"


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
    """A trained model: predictions indexed by the target table's key (class probabilities too, `classes_`), the
    task's metrics on any database with labels (`evaluate`), save/load, explanations.

    `model.core` is the core's TrainedModel; the methods of it that users call are here too, those that take
    table, column or row names checked first. `model.task` is the task (tavik.tasks), which reads as the
    core's task dict; `model.database` the database the model holds (a forecast's: with its task table).
    """

    def __init__(
        self,
        core: _tavik_core.TrainedModel,
        db: Database,
        task: Task,
        options: Mapping[str, object],
        *,
        record: Mapping[str, Any] | None = None,
        loader: Mapping[str, Any] | None = None,
    ) -> None:
        self.core = core
        self.database = db
        self.task = task
        self.options = dict(options)
        # How the command line opened the database (its key options), so that `tavik predict` opens it again.
        self.loader: dict[str, Any] | None = None if loader is None else dict(loader)
        # What training did: the record given (the one a model file kept), else the core's of a model trained here.
        if record is None:
            record = core.training_record
        self.record: dict[str, Any] | None = dict(record) if record is not None else None
        # A constant prediction's metrics on the model's own validation and test rows (only where the split is
        # known: a model trained here), and what training found wrong with the kept model.
        self.baseline: dict[str, dict[str, float]] = {}
        self.warnings: list[str] = []

    @classmethod
    def restored(cls, parts: Restored) -> Model:
        """The model of a saved one's parts (tavik.persistence)."""
        return cls(parts.core, parts.database, parts.task, parts.options, record=parts.record, loader=parts.loader)

    # ----- the core's own results -------------------------------------------------------------
    def predict_all(self) -> list[float]:
        """The core's prediction of every row of the target table, in row order."""
        return list(self.core.predict_all())

    def predict_all_outputs(self) -> list[float]:
        """The head's raw outputs of every row of the target table, row after row (class logits, or the value
        before the label transform)."""
        return list(self.core.predict_all_outputs())

    def encoder_state(self) -> dict[str, Any]:
        """What the feature encoders learnt from the training data (statistics, vocabularies), as plain values."""
        return dict(self.core.encoder_state())

    @property
    def inference_schema(self) -> _tavik_core.InferenceSchema | None:
        """The core's InferenceSchema that `predict(inputs)` answers, or None."""
        return self.core.inference_schema

    @property
    def label_range(self) -> tuple[float, float] | None:
        """The training labels' range that regression predictions are held within, or None."""
        return self.core.label_range

    @property
    def training_record(self) -> dict[str, Any] | None:
        """The core's record of training (None for a loaded model, whose record is `record`)."""
        return self.core.training_record

    @property
    def target_table(self) -> str:
        """The table whose rows are predicted."""
        return self.task.target_table

    def index(self) -> pd.Index:
        """The target table's primary key values (a pandas Index), or row numbers without a key."""
        return table_index(self.database.tables[self.target_table])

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
    def predict(self, inputs: Mapping[str, object], *, db: None = None, keys: None = None, at: None = None) -> Any: ...

    def predict(
        self,
        inputs: Mapping[str, object] | None = None,
        *,
        db: Database | None = None,
        keys: Sequence[object] | None = None,
        at: object = None,
    ) -> pd.Series | Any:
        """Predictions for the rows of the target table (a pandas Series indexed by its key), or, given
        `inputs`, the core's schema-driven prediction for one request (needs train(inference_schema=...)).

        A classification whose target holds classes (strings, categories, booleans) predicts them (`classes_`;
        a binary task the positive class from a probability of 0.5 on); one of a column of numbers predicts as
        the core does: a binary task the probability of 1, a multiclass task the bucket's index.
        `predict_proba` gives the probabilities.

        db: score another database with the same tables and columns (tomorrow's, grown), with exactly the
        preprocessing learnt in training, as `tavik.load` would; keys: only these rows (key values as
        `row_of` takes them), in that order.

        A forecast (`tavik.forecast`) scores every eligible entity as of `at` (a time; default: the latest
        time in the database), from the database it was trained on or `db`: a Series indexed by the
        entity's key, with the time in `.attrs["at"]`. What each kind of task gives is its own (tavik.tasks).
        """
        self.task.check_request(inputs, keys, at)
        if inputs is None:
            predictions = self.task.predict(self._score, db, at, keys, self.options)
            if self.task.target_classes is None:
                return predictions
            import pandas as pd

            labels = self.task.labels(predictions.to_numpy())
            labelled = pd.Series(labels, index=predictions.index, name=predictions.name)
            labelled.attrs.update(predictions.attrs)
            return labelled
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
            prediction = float(self.core.predict(dict(inputs)))
        except RuntimeError as error:  # a request that does not fit the schema or matches no row
            raise TavikError(f"predict: {' '.join(str(error).split())}") from None
        return prediction if self.task.target_classes is None else self.task.labels(np.array([prediction])).tolist()[0]

    def _score(self, db: Database | None) -> tuple[np.ndarray, Database]:
        """The predictions of every task-table row of `db` (None: the database the model holds), and the
        database they were made on."""
        model = self if db is None else self.on(db)
        return np.asarray(model.core.predict_all(), dtype=np.float64), model.database

    def on(self, db: Database) -> Model:
        """This model on another database with the same tables and columns: the same weights, task, options
        and frozen preprocessing (a grown database keeps every old row's prediction whose neighbourhood did
        not change)."""
        if not isinstance(db, Database):
            raise TavikError(f"predict: db must be a tavik.Database, got {type(db).__name__}")
        return Model.restored(moved(self, db))

    # ----- results as data ------------------------------------------------------------------
    def _metric_names(self) -> tuple[str, ...]:
        return self.task.metric_names()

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

    def check_against_constant(self) -> list[str]:
        """Compare the kept model with the best constant prediction on the validation rows; a warning for each
        metric in which it is no better (also kept in `warnings`; the constant's own metrics, by part as in
        `metrics`, in `baseline`)."""
        if self.record is None or "split" not in self.record:
            return []
        self.baseline = constant_metrics(self.database, dict(self.task), self.record["split"])
        val = self.metrics["val"]
        found = [
            f"Warning: the kept model is no better on validation than one constant prediction for every row "
            f"({name} {val[name]:.4f}, constant {self.baseline['val'][name]:.4f}): check the label, the split and "
            "the training budget"
            for name in no_better_than_constant(val, self.baseline.get("val", {}))
        ]
        self.warnings.extend(found)
        return found

    @property
    def split(self) -> dict[str, pd.Index]:
        """The keys of the target table's rows in each part: {"train": ..., "val": ..., "test": ...}."""
        record = self._require_record("split")
        if "split" not in record:
            raise TavikError("split: a loaded model does not keep the rows of its split")
        index = self.index()
        return {part: index[list(rows)] for part, rows in record["split"].items()}

    @property
    def classes_(self) -> np.ndarray:
        """The classes of a classification, in the order of `predict_proba`'s columns (scikit-learn's
        `classes_`): a target's own classes (strings or booleans, sorted), else the indices the core learns
        (0 and 1 for a binary task, one per bucket for a multiclass one). A regression has none."""
        classes = self.task.classes
        if classes is None:
            raise AttributeError("classes_: a regression predicts values, not classes")
        kind = self.task.target_classes.kind if self.task.target_classes is not None else None
        return np.array(classes, dtype={"string": object, "boolean": bool}.get(str(kind), np.int64))

    def predict_proba(
        self, db: Database | None = None, *, keys: Sequence[object] | None = None, at: object = None
    ) -> pd.DataFrame:
        """Class probabilities of the rows `predict` gives (the same db=, keys= and at=), a column per class
        named as in `classes_`, for classification tasks."""
        import pandas as pd

        task_type = str(self.task["task_type"])
        classes = self.task.classes
        if classes is None:
            raise TavikError("predict_proba: a regression predicts values, not classes; use predict()")
        self.task.check_request(None, keys, at)
        scored: list[np.ndarray] = []

        def row_numbers(on: Database | None) -> tuple[np.ndarray, Database]:
            # The task picks its rows from these, and the probabilities of the same rows are taken below.
            model = self if on is None else self.on(on)
            rows = model.database.tables[self.target_table].rows
            scored.append(class_probabilities(task_type, model.core, rows))
            return np.arange(rows, dtype=np.float64), model.database

        picked = self.task.predict(row_numbers, db, at, keys, self.options)
        probabilities = scored[-1][picked.to_numpy().astype(np.int64)]
        frame = pd.DataFrame(probabilities, index=picked.index, columns=pd.Index(self.classes_))
        frame.attrs.update(picked.attrs)
        return frame

    # ----- evaluation -----------------------------------------------------------------------
    def evaluate(self, db: Database | None = None, *, at: object = None) -> dict[str, float]:
        """The task's metrics (those of `metrics["test"]`) on every labelled task row of `db` (None: the database
        the model holds), each row scored as the model scores it (a time-consistent model as of the row's own
        time), with `samples`, the number of rows scored.

        A column task scores every row with a label (and a time, under a temporal split); a class the model does
        not know is refused. A forecast scores every task time of its grid whose window is complete in `db`
        (None: the database it forecasts from), continued past its end, with the entities eligible at each,
        or the time `at` alone. The loss is weighted as training weighted it; a model file of an earlier
        release keeps no weights, and its loss is NaN.
        """
        if db is not None and not isinstance(db, Database):
            raise TavikError(f"evaluate: db must be a tavik.Database, got {type(db).__name__}")
        scoring = self.task.evaluation_database(db, at, self.options)
        model = self if scoring is None else self.on(scoring)
        task = self.task
        table = model.database.tables[self.target_table]
        rows = sample_rows(table, task)
        if not len(rows):
            raise TavikError(
                f"evaluate: table '{table.name}' has no row with a label in column '{task['target_column']}' to score"
            )
        outputs = np.asarray(model.core.predict_all_outputs(), dtype=np.float32).reshape(table.rows, -1)[rows]
        task_type = str(task["task_type"])
        predictions = outputs[:, 0]
        if task_type == "binary_classification":
            predictions = np.asarray(model.core.predict_all(), dtype=np.float32)[rows]
        raw = np.ma.getdata(np.ma.asarray(table.columns[str(task["target_column"])].values))[rows]
        transform = task["label_transform"]
        normalised = isinstance(transform, Mapping) and transform.get("kind") == "normalize"
        mean, std = label_statistics(model) if normalised else (0.0, 1.0)
        if task_type == "regression" and model.core.label_range is not None:
            # The predictions served are held within the training labels' range, taken to the labels' scale.
            low, high = core_labels(task, np.array(model.core.label_range), mean, std)
            predictions = np.where(predictions < low, low, np.where(high < predictions, high, predictions))
            outputs = predictions[:, None]
        weights = None if self.record is None else self.record.get("loss_weights")
        absolute = self.options.get("regression_loss") == "mae"
        metrics = task_metrics(task_type, outputs, predictions, core_labels(task, raw, mean, std), weights, absolute)
        return {**{name: metrics[name] for name in self._metric_names()}, "samples": len(rows)}

    def score(self, db: Database | None = None, *, at: object = None) -> float:
        """The accuracy of a classification, the R² of a regression, on `db` (scikit-learn's `score`; see
        `evaluate`)."""
        metrics = self.evaluate(db, at=at)
        return metrics["r2" if self.task["task_type"] == "regression" else "accuracy"]

    def row_of(self, key: object) -> int:
        """The target-table row index of a primary-key value (a tuple for a composite key; text works too)."""
        return row_number(self.database.tables[self.target_table], key)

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

    # ----- explanation, importance, description, persistence ------------------------------
    @overload
    def explain(
        self,
        key: object,
        *,
        n_samples: int = ...,
        seed: int = ...,
        features: Sequence[str] | None = ...,
        plot: Literal[True],
        at: object = ...,
        db: Database | None = ...,
        linked: bool | str | None = ...,
    ) -> Figure: ...
    @overload
    def explain(
        self,
        key: object,
        *,
        n_samples: int = ...,
        seed: int = ...,
        features: Sequence[str] | None = ...,
        plot: Literal[False] | str | os.PathLike[str] | None = ...,
        at: object = ...,
        db: Database | None = ...,
        linked: bool | str | None = ...,
    ) -> pd.DataFrame: ...
    def explain(
        self,
        key: object,
        *,
        n_samples: int = 200,
        seed: int = 0,
        features: Sequence[str] | None = None,
        plot: Plot = None,
        at: object = None,
        db: Database | None = None,
        linked: bool | str | None = None,
    ) -> pd.DataFrame | Figure:
        """Explain one prediction with LIME; see `tavik.explain.explain` (linked="columns" or "rows" reaches the
        linked tables' rows; plot=True returns the chart). For a forecast, `key` is an entity's key and the
        prediction is the one as of `at` (see `predict`), explained by the entity's own columns."""
        target = self.task.explanation_target(key, at, db, self.options)
        model = self if target.database is None else self.on(target.database)
        return explain(
            model,
            key,
            n_samples=n_samples,
            seed=seed,
            features=features,
            plot=plot,
            table=target.table,
            row=target.row,
            linked=linked,
            attrs=target.attrs,
        )

    @overload
    def importance(
        self,
        *,
        db: Database | None = ...,
        n_repeats: int = ...,
        seed: int = ...,
        metric: str | None = ...,
        part: str | None = ...,
        plot: Literal[True],
    ) -> Figure: ...
    @overload
    def importance(
        self,
        *,
        db: Database | None = ...,
        n_repeats: int = ...,
        seed: int = ...,
        metric: str | None = ...,
        part: str | None = ...,
        plot: Literal[False] | str | os.PathLike[str] | None = ...,
    ) -> pd.DataFrame: ...
    def importance(
        self,
        *,
        db: Database | None = None,
        n_repeats: int = 3,
        seed: int = 0,
        metric: str | None = None,
        part: str | None = None,
        plot: Plot = None,
    ) -> pd.DataFrame | Figure:
        """The permutation importance of each column and each linked table (DataFrame of table, column,
        importance, std, largest first); see `tavik.importance.importance`."""
        return importance(self, db=db, n_repeats=n_repeats, seed=seed, metric=metric, part=part, plot=plot)

    def _task_text(self) -> str:
        """What the model predicts, in a few words: the task type and its target (a forecast: its definition)."""
        kind = str(self.task["task_type"]).replace("_", " ")
        lines = type(self.task).describe_header(self.task.to_header())
        if not lines:
            return f"{kind} of {self.task['target_table']}.{self.task['target_column']}"
        # "forecast: customers: count(orders) == 0 over ..." reads "... forecast of customers: ...".
        name, sep, definition = lines[0].partition(": ")
        return f"{kind} {name} of {definition}" if sep else f"{kind}: {lines[0]}"

    def changed_options(self) -> dict[str, object]:
        """The options the model was trained with that differ from those its task trains with when given none
        (`tavik.train`'s recommended options for it)."""
        core: dict[str, OptionValue] = {o.name: o.default for o in OPTIONS}
        try:
            defaults = {**core, **self.task.options(self.database, {})}
        except (TavikError, KeyError, TypeError):  # a task its database no longer fits: the core's defaults
            defaults = core
        return {k: v for k, v in self.options.items() if k not in defaults or defaults[k] != v}

    def _summary(self) -> dict[str, Any]:
        """The parts of describe(), repr and the notebook's table."""
        changed = self.changed_options()
        options = ", ".join(f"{k}={v!r}" for k, v in sorted(changed.items())) or "the defaults"
        tensors = self.core.tensors()
        floats = sum(int(t.get("floats", 0)) for t in tensors)
        summary: dict[str, Any] = {
            "task": self._task_text(),
            "options": options,
            "weights": f"{len(tensors)} tensors, {floats:,} floats",
            "database": repr(self.database),
            "training": "no record of its training",
            "metrics": {},
            "kept": "",
        }
        if self.record is not None:
            epochs = len(self.record.get("epochs", ()))
            by = self.record.get("selection_metric")
            summary["training"] = f"{epochs} epoch{'' if epochs == 1 else 's'}, best epoch {self.best_epoch}" + (
                f" (by validation {by})" if by else ""
            )
            summary["metrics"] = self.metrics
            summary["kept"] = by if by in self._metric_names() else self._metric_names()[0]
        return summary

    def describe(self) -> Description:
        """The model: its task, how training went (epochs, the epoch kept, the validation and test metrics), the
        options that differ from the defaults, its weights and its database (`model.database.describe()` shows
        that whole). Text, shown as such in a notebook; `print(model.describe())` in a script."""
        summary = self._summary()
        lines = [f"Model: {summary['task']}", f"  training: {summary['training']}"]
        metrics = summary["metrics"]
        if metrics:
            names = self._metric_names()
            width = max(len(n) for n in names) + 2
            lines.append(f"  {'metrics':<{width}}{'val':>10}{'test':>10}")
            lines.extend(f"    {n:<{width - 2}}{metrics['val'][n]:>10.4f}{metrics['test'][n]:>10.4f}" for n in names)
        lines.append(f"  options beyond the defaults: {summary['options']}")
        lines.append(f"  weights: {summary['weights']}")
        lines.append(f"  database: {summary['database']}")
        return Description("\n".join(lines))

    def __repr__(self) -> str:
        summary = self._summary()
        parts = [summary["task"]]
        if summary["metrics"]:
            name = summary["kept"]
            val, test = summary["metrics"]["val"][name], summary["metrics"]["test"][name]
            parts.append(f"best epoch {self.best_epoch}: val {name} {val:.4f}, test {name} {test:.4f}")
        parts.append(f"options: {summary['options']}")
        return f"<tavik.Model: {'; '.join(parts)}>"

    def _repr_html_(self) -> str:
        """The notebook's view: describe() as a small table."""
        summary = self._summary()
        rows = [("task", summary["task"]), ("training", summary["training"])]
        metrics = summary["metrics"]
        body = "".join(f"<tr><th style='text-align:left'>{k}</th><td>{html.escape(v)}</td></tr>" for k, v in rows)
        if metrics:
            cells = "".join(
                f"<tr><td>{html.escape(n)}</td><td>{metrics['val'][n]:.4f}</td><td>{metrics['test'][n]:.4f}</td></tr>"
                for n in self._metric_names()
            )
            table = f"<table><tr><th></th><th>val</th><th>test</th></tr>{cells}</table>"
            body += f"<tr><th style='text-align:left'>metrics</th><td>{table}</td></tr>"
        for key in ("options", "weights", "database"):
            label = "options beyond the defaults" if key == "options" else key
            body += f"<tr><th style='text-align:left'>{label}</th><td>{html.escape(summary[key])}</td></tr>"
        return f"<table><caption style='text-align:left'><b>tavik.Model</b></caption>{body}</table>"

    def save(self, path: str | os.PathLike[str]) -> str:
        """Write the model to one file at `path` and return the path: task, options, schema, the frozen
        preprocessing (statistics, vocabularies, type decisions), named tensors and the core's weights,
        under a checksum (see tavik.model_file). `tavik.load(path, db)` rebuilds it on any database with
        the same tables and columns, a grown one included.

        The folder must exist (FileNotFoundError naming the path otherwise); a failure leaves any earlier
        file as it was.
        """
        return save_model(self, path)


def fit(
    task: Task,
    db: Database,
    options: Mapping[str, object],
    *,
    inference_schema: _tavik_core.InferenceSchema | None = None,
    verbose: bool | str = True,
    loader: Mapping[str, Any] | None = None,
) -> Model:
    """Train the core on a task of any kind (`Task.define` gives it and the database `db` to train on), with
    the options given over the task's defaults; see `tavik.train` for `inference_schema` and `verbose`, and
    `Model.loader` for `loader`."""
    verbose = check_verbose(verbose)
    merged = task.options(db, options)
    # The options are checked above, each against the core's type for it.
    if merged.get("time_consistent"):
        # A linked table with timestamps but no time column would show each sample its future rows.
        db.check_time_columns(task.target_table)
    core_train: Callable[..., _tavik_core.TrainedModel] = _tavik_core.train
    progress = epoch_progress(verbose)
    with console(verbose):
        for note in task.training_notes(db, merged, options):
            print(note)
        try:
            core = core_train(
                db.to_core(),
                dict(task),
                inference_schema=inference_schema,
                skip_fk_detection=True,
                progress=progress,
                **merged,
            )
        except RuntimeError as error:
            # Weights that give no usable prediction: the user's to fix (a lower learning rate), not a crash.
            if str(error).startswith(DIVERGED):
                raise TavikError(f"train: {str(error)[len('Trainer::fit: ') :]}") from None
            raise
        finally:
            if progress is not None:
                progress.close()
        record = core.training_record
        if record is not None:
            # The loss weights training took from its labels, so that evaluate weighs its loss alike.
            train_rows = np.asarray(record["split"]["train"], dtype=np.int64)
            column = db.tables[task.target_table].columns[str(task["target_column"])]
            labels = core_labels(task, np.ma.getdata(np.ma.asarray(column.values))[train_rows])
            record["loss_weights"] = loss_weights(
                str(task["task_type"]), labels, class_count(task), bool(merged.get("unweighted_classes"))
            )
        model = Model(core, db, task, merged, record=record, loader=loader)
        for warning in model.check_against_constant():
            print(warning, file=sys.stderr, flush=True)
    return model
