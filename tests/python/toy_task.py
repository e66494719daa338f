"""A kind of task that the package does not ship, made as a new kind is: this one file and its registration.

Whether a number of a table is above the median of its column, the median taken when the task is defined and
kept in the model file's own section, so that a loaded model knows the cut its labels came from.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tavik._keys import table_index
from tavik.core_task import build_task
from tavik.database import Database
from tavik.errors import TavikError
from tavik.model_file import HeaderFields
from tavik.tasks import ExplanationTarget, Task, register_task


@register_task
class AboveMedianTask(Task):
    kind = "above_median"
    header_section = "above_median"

    def __init__(self, core_task: Mapping[str, object], median: float) -> None:
        super().__init__(core_task)
        self.median = median

    @classmethod
    def define(cls, db, options, *, target, split="random", **unknown: Any):
        if unknown:
            raise TypeError(f"above_median takes no argument {next(iter(unknown))!r}")
        table, _, column = str(target).partition(".")
        columns = db.table(table).columns
        if column not in columns or columns[column].type != "numerical":
            raise TavikError(f"above_median: {target!r} is not a column of numbers")
        median = float(np.median(np.ma.compressed(np.ma.asarray(columns[column].values))))
        core_task = build_task(db, target, "binary", threshold=median, inclusive=False, split=split)
        return cls(core_task, median), db

    def check_request(self, inputs: object, keys: object, at: object) -> None:
        if at is not None or inputs is not None:
            raise TavikError("predict: above_median scores every row of its table; it takes no at= or inputs=")

    def predict(self, score, db: Database | None, at: object, keys: Sequence[object] | None, options) -> pd.Series:
        values, scored = score(db)
        table = scored.tables[self.target_table]
        return pd.Series(values, index=table_index(table), name=f"{self['target_column']}_above_median")

    def explanation_target(self, key, at, db, options) -> ExplanationTarget:
        if at is not None or db is not None:
            raise TavikError("explain: above_median explains on its own database")
        return ExplanationTarget()

    def prediction_table(self, predictions: pd.Series) -> pd.DataFrame:
        return predictions.reset_index()

    def to_header(self) -> dict[str, Any]:
        return {"above_median": {"median": self.median}}

    @classmethod
    def from_header(cls, header, db, shown):
        return cls(header["task"], float(header["above_median"]["median"])), db

    @classmethod
    def check_header(cls, fields: HeaderFields, header) -> None:
        section = fields.mapping("above_median", header["above_median"])
        fields.number("above_median.median", fields.get(section, "median", "above_median.median"))

    @classmethod
    def describe_header(cls, header) -> list[str]:
        return [f"above the median {header['above_median']['median']:g}"]
