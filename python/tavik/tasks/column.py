"""The task of predicting a column of a table (`tavik.train`'s): given as target="table.column" with a task
type and its shorthand, or as the core's full task dict. A column of classes (strings, categories, booleans) is
trained on as their indices; the model file keeps the classes (its `classes` field), and every database the
model scores or evaluates has its column read as those indices."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Self

from .._keys import row_number, table_index
from ..core_task import (
    BOOLEAN_CLASSES,
    CLASS_KINDS,
    Classes,
    TaskDict,
    build_column_task,
    class_count,
    shown_classes,
    with_classes,
)
from ..database import Database
from ..errors import TavikError
from ..model_file import HeaderFields
from .base import ExplanationTarget, Scorer, Task, register_task

if TYPE_CHECKING:
    import pandas as pd

# Said whenever the label history reads labels without a given delay: the one assumption it cannot check.
LABEL_DELAY_NOTE = (
    "  Label history reads an earlier row's label from that row's own time on; if labels become known later, "
    "say when with label_delay= (seconds, or a duration such as '28D')"
)


@register_task
class ColumnTask(Task):
    """A column of a table, predicted for each of its rows; its model file keeps the core's task dict, and the
    classes of a column that holds them."""

    kind = "column"

    def __init__(self, core_task: TaskDict, target_classes: Classes | None = None, notes: Sequence[str] = ()) -> None:
        super().__init__(core_task, target_classes)
        # Said before training: the classes a temporal split's training period lacks.
        self.notes = list(notes)

    @classmethod
    def define(
        cls,
        db: Database,
        options: Mapping[str, object],
        *,
        target: str = "",
        task: str | Mapping[str, object] = "binary",
        threshold: float | None = None,
        inclusive: bool = True,
        normalize: bool = False,
        buckets: Sequence[float] | None = None,
        split: str = "random",
        time_column: str | None = None,
        train_frac: float | None = None,
        val_frac: float | None = None,
        split_times: Sequence[object] | None = None,
        **unknown: Any,
    ) -> tuple[Self, Database]:
        """See `tavik.train` for the arguments; the database trains as it is, a column of classes as their
        indices."""
        if unknown:
            raise TypeError(f"a column task takes no argument {next(iter(unknown))!r}")
        core_task, training_db, classes, notes = build_column_task(
            db,
            target,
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
        return cls(core_task, classes, notes), training_db

    def training_notes(self, db: Database, options: Mapping[str, object], given: Mapping[str, object]) -> list[str]:
        delay = [LABEL_DELAY_NOTE] if options.get("label_history") and "label_delay" not in given else []
        inherited = super().training_notes(db, options, given)
        return self.notes + delay + inherited + self._own_event_notes(db, options)

    def _own_event_notes(self, db: Database, options: Mapping[str, object]) -> list[str]:
        """Which linked tables' rows a task row does not see at its own time, when training hides them."""
        if not (options.get("time_consistent") and options.get("strict_linked_rows")):
            return []
        inherited = db.inheriting_tables(self.target_table) if options.get("inherit_row_times") else []
        timed = [
            name
            for name in db.tables_linking_to(self.target_table)
            if db.tables[name].time_column is not None or name in inherited
        ]
        if not timed:
            return []
        return [
            f"  Rows of {', '.join(timed)} at a {self.target_table} row's own time are its own event's: it reads only "
            "earlier ones (strict_linked_rows=False reads them too)"
        ]

    def _with_classes(self, db: Database, what: str) -> tuple[Database, dict[object, int]]:
        """The database with the target column as the model's class indices, and the rows of other classes."""
        if not isinstance(db, Database):
            raise TavikError(f"{what}: db must be a tavik.Database, got {type(db).__name__}")
        if self.target_classes is None:
            return db, {}
        encoded, unknown = with_classes(db, self.target_table, str(self["target_column"]), self.target_classes)
        return encoded, dict(unknown)

    def check_request(self, inputs: object, keys: object, at: object) -> None:
        if at is not None:
            raise TavikError("predict: at= is for forecasts (tavik.forecast); this model predicts a column")

    def predict(
        self,
        score: Scorer,
        db: Database | None,
        at: object,
        keys: Sequence[object] | None,
        options: Mapping[str, object],
    ) -> pd.Series:
        """Every row of the target table, a Series indexed by its key (`keys`: only those rows, in that order)."""
        import pandas as pd

        values, scored = score(db)
        table = scored.tables[self.target_table]
        series = pd.Series(values, index=table_index(table), name=f"{self['target_column']}_prediction")
        if keys is None:
            return series
        if isinstance(keys, (str, bytes)) or not isinstance(keys, Sequence):
            raise TypeError(f"predict: keys must be a list of key values, got {type(keys).__name__}")
        return series.iloc[[row_number(table, key) for key in keys]]

    def scoring_database(self, db: Database) -> Database:
        """`db` with the target column as the model's class indices: a row of a class the model does not know
        is scored as a row without a label."""
        return self._with_classes(db, "predict")[0]

    def evaluation_database(self, db: Database | None, at: object, options: Mapping[str, object]) -> Database | None:
        """`db` with the target column as the model's class indices; a class the model does not know is refused
        (None: the model's own database, whose rows of such classes it holds without a label)."""
        if at is not None:
            raise TavikError("evaluate: at= is for forecasts (tavik.forecast); this model predicts a column")
        if db is None:
            return None
        encoded, unknown = self._with_classes(db, "evaluate")
        if unknown:
            assert self.target_classes is not None
            later = sorted(unknown, key=str)
            raise TavikError(
                f"evaluate: table '{self.target_table}', column '{self['target_column']}' holds classes the model "
                f"does not know: {shown_classes(later, unknown)}; its classes are "
                f"{shown_classes(self.target_classes.values)}. Leave those rows out (or their labels) to evaluate "
                "on the others"
            )
        return encoded

    def explanation_target(
        self, key: object, at: object, db: Database | None, options: Mapping[str, object]
    ) -> ExplanationTarget:
        if at is not None or db is not None:
            raise TavikError("explain: at= and db= are for forecasts (tavik.forecast)")
        return ExplanationTarget()

    def prediction_table(self, predictions: pd.Series) -> pd.DataFrame:
        return predictions.reset_index()

    # ----- the model file -------------------------------------------------------------------------
    def to_header(self) -> dict[str, Any]:
        return {} if self.target_classes is None else {"classes": self.target_classes.to_dict()}

    @classmethod
    def from_header(cls, header: Mapping[str, Any], db: Database, shown: str) -> tuple[Self, Database]:
        saved = header.get("classes")
        task = cls(header["task"], None if saved is None else Classes.from_dict(saved))
        return task, task.scoring_database(db)

    @classmethod
    def check_header(cls, fields: HeaderFields, header: Mapping[str, Any]) -> None:
        if header.get("classes") is None:
            return
        classes = fields.mapping("classes", header["classes"])
        kind = fields.get(classes, "kind", "classes.kind")
        fields.choice("classes.kind", kind, CLASS_KINDS)
        values = fields.sequence("classes.values", fields.get(classes, "values", "classes.values"))
        wanted = bool if kind == BOOLEAN_CLASSES else str
        for i, value in enumerate(values):
            if type(value) is not wanted:
                fields.refuse(f"classes.values[{i}]", "True or False" if wanted is bool else "a string", value)
        if len(values) < 2 or values != sorted(set(values)):
            fields.fail(
                "classes.values", f"must be two classes or more, sorted and each once, got {shown_classes(values)}"
            )
        # The core learns the class i as the label i: a binary task's labels as they are, a multiclass task's
        # through a bucket per class.
        task = header["task"]
        transform = task["label_transform"]
        buckets = [float(i) for i in range(1, len(values))]
        fits = (task["task_type"] == "binary_classification" and transform == {"kind": "identity"}) or (
            task["task_type"] == "multiclass_classification" and transform == {"kind": "buckets", "buckets": buckets}
        )
        if not fits or class_count(task) != len(values):
            fields.fail(
                "classes",
                f"holds {len(values)} classes, which a {task['task_type']} task with the label transform "
                f"{transform} does not predict",
            )

    @classmethod
    def describe_header(cls, header: Mapping[str, Any]) -> list[str]:
        saved = header.get("classes")
        if not isinstance(saved, dict) or not isinstance(saved.get("values"), list):
            return []
        return [f"classes ({saved.get('kind')}): {shown_classes(saved['values'])}"]
