"""The task of predicting a column of a table (`tavik.train`'s): given as target="table.column" with a task
type and its shorthand, or as the core's full task dict."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Self

from .._keys import row_number, table_index
from ..core_task import build_task
from ..database import Database
from ..errors import TavikError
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
    """A column of a table, predicted for each of its rows; its model file keeps the core's task dict alone."""

    kind = "column"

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
        """See `tavik.train` for the arguments; the database trains as it is."""
        if unknown:
            raise TypeError(f"a column task takes no argument {next(iter(unknown))!r}")
        core_task = build_task(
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
        return cls(core_task), db

    def training_notes(self, options: Mapping[str, object], given: Mapping[str, object]) -> list[str]:
        return [LABEL_DELAY_NOTE] if options.get("label_history") and "label_delay" not in given else []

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

    def explanation_target(
        self, key: object, at: object, db: Database | None, options: Mapping[str, object]
    ) -> ExplanationTarget:
        if at is not None or db is not None:
            raise TavikError("explain: at= and db= are for forecasts (tavik.forecast)")
        return ExplanationTarget()

    def prediction_table(self, predictions: pd.Series) -> pd.DataFrame:
        return predictions.reset_index()
