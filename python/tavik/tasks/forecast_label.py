"""The declarative label of a forecast: a small parsed grammar, never eval().

    label := AGG "(" TABLE ["." COLUMN] ")" [CMP NUMBER]
    where := COND {"and" COND}
    COND  := [TABLE "."] COLUMN CMP (NUMBER | 'text' | "text")

AGG is count, exists, sum, mean, min or max; CMP is one of == != > >= < <=. A comparison makes a
binary label; exists is binary by itself; the other aggregates are numbers (regression, or classes
through buckets=). Over a window without rows count, exists and sum are 0 and mean, min and max are
null (the row is no sample).
"""

from __future__ import annotations

import operator
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._columns import CATEGORICAL, NUMERICAL, TEXT
from ..database import Table
from ..errors import TavikError, choices

AGGREGATES = ("count", "exists", "sum", "mean", "min", "max")
# Aggregates of a column's numbers: they need a numerical column.
NUMERIC_AGGREGATES = ("sum", "mean", "min", "max")
COMPARISONS: dict[str, Callable[[Any, Any], Any]] = {
    "==": operator.eq,
    "!=": operator.ne,
    ">=": operator.ge,
    "<=": operator.le,
    ">": operator.gt,
    "<": operator.lt,
}
_NAME = r"[A-Za-z_][A-Za-z0-9_]*"
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_CMP = r"==|!=|>=|<=|>|<"
_LABEL = re.compile(
    rf"^\s*(?P<agg>{_NAME})\s*\(\s*(?P<table>{_NAME})\s*(?:\.\s*(?P<column>{_NAME})\s*)?\)"
    rf"\s*(?:(?P<cmp>{_CMP})\s*(?P<number>{_NUMBER}))?\s*$"
)
_COND = re.compile(
    rf"^\s*(?:(?P<table>{_NAME})\s*\.\s*)?(?P<column>{_NAME})\s*(?P<cmp>{_CMP})\s*"
    rf"(?P<value>{_NUMBER}|'[^']*'|\"[^\"]*\")\s*$"
)


@dataclass(frozen=True)
class Condition:
    """One condition of a row filter: column CMP value."""

    column: str
    cmp: str
    value: float | str


@dataclass(frozen=True)
class LabelExpression:
    """A parsed label: the aggregate of a column (or of the rows) of a table, maybe compared with a number."""

    aggregate: str
    table: str
    column: str | None
    cmp: str | None
    threshold: float | None

    @property
    def binary(self) -> bool:
        """Whether the label is 0 or 1 by itself."""
        return self.cmp is not None or self.aggregate == "exists"


def parse_label(text: object) -> LabelExpression:
    """The label expression, or a ValueError showing the accepted form."""
    if not isinstance(text, str):
        raise TypeError(f"label must be a text such as 'count(orders) == 0', got {type(text).__name__}")
    found = _LABEL.match(text)
    if found is None:
        raise TavikError(
            f"label {text!r} is not of the form AGG(TABLE[.COLUMN]) [CMP NUMBER], such as 'count(orders) == 0' "
            f"or 'mean(flights.arr_delay)'; aggregates: {', '.join(AGGREGATES)}"
        )
    aggregate = found["agg"].lower()
    if aggregate not in AGGREGATES:
        raise TavikError(f"label {text!r}: unknown aggregate {found['agg']!r}; accepted: {choices(AGGREGATES)}")
    if aggregate in NUMERIC_AGGREGATES and found["column"] is None:
        raise TavikError(f"label {text!r}: {aggregate} needs a column, as in {aggregate}({found['table']}.COLUMN)")
    if aggregate == "exists" and found["cmp"] is not None:
        raise TavikError(f"label {text!r}: exists(...) is already 0 or 1; compare count(...) instead")
    threshold = float(found["number"]) if found["number"] is not None else None
    return LabelExpression(aggregate, found["table"], found["column"], found["cmp"], threshold)


def parse_where(text: object, table: str) -> tuple[Condition, ...]:
    """The row filter's conditions ("amount > 100 and channel == 'web'")."""
    if text is None:
        return ()
    if not isinstance(text, str):
        raise TypeError(f'where must be a text such as "amount > 100", got {type(text).__name__}')
    conditions = []
    for part in re.split(r"\s+and\s+", text.strip()):
        found = _COND.match(part)
        if found is None:
            raise TavikError(
                f"where {text!r}: {part.strip()!r} is not of the form COLUMN CMP VALUE (a number or a quoted text); "
                "conditions are joined with 'and'"
            )
        if found["table"] is not None and found["table"] != table:
            raise TavikError(f"where {text!r}: the filter is on the rows of '{table}', not of {found['table']!r}")
        raw = found["value"]
        value: float | str = raw[1:-1] if raw[0] in "'\"" else float(raw)
        conditions.append(Condition(found["column"], found["cmp"], value))
    return tuple(conditions)


def check_columns(expression: LabelExpression, conditions: tuple[Condition, ...], table: Table) -> None:
    """Refuse a column the table lacks, an aggregate of non-numbers, or a filter value of the wrong kind."""
    column = expression.column
    if column is not None:
        if column not in table.columns:
            raise TavikError(f"label: table '{table.name}' has no column {column!r}; columns: {choices(table.columns)}")
        if expression.aggregate in NUMERIC_AGGREGATES and table.columns[column].type != NUMERICAL:
            raise TavikError(
                f"label: {expression.aggregate} of table '{table.name}', column '{column}', which is "
                f"{table.columns[column].type}; it needs numbers"
            )
    for condition in conditions:
        if condition.column not in table.columns:
            raise TavikError(
                f"where: table '{table.name}' has no column {condition.column!r}; columns: {choices(table.columns)}"
            )
        kind = table.columns[condition.column].type
        if isinstance(condition.value, str):
            if kind not in (CATEGORICAL, TEXT) or condition.cmp not in ("==", "!="):
                raise TavikError(
                    f"where: table '{table.name}', column '{condition.column}' is {kind}: a quoted text compares "
                    "only with == or != to a categorical or text column"
                )
        elif kind != NUMERICAL:
            raise TavikError(
                f"where: table '{table.name}', column '{condition.column}' is {kind}; it compares with a "
                "quoted text, not a number"
            )


def row_filter(conditions: tuple[Condition, ...], table: Table) -> np.ndarray:
    """True for the rows that pass every condition; a null cell passes none."""
    keep = np.ones(table.rows, dtype=bool)
    for condition in conditions:
        column = table.columns[condition.column]
        compare = COMPARISONS[condition.cmp]
        if isinstance(condition.value, str):
            values = np.asarray(column.values, dtype=object)
            present = np.array([v is not None for v in values], dtype=bool)
            same = np.array([v == condition.value for v in values], dtype=bool)
            keep &= present & (same if condition.cmp == "==" else ~same)
        else:
            masked = np.ma.asarray(column.values)
            data = np.ma.getdata(masked).astype(np.float64)
            keep &= ~np.ma.getmaskarray(masked) & np.asarray(compare(data, condition.value), dtype=bool)
    return keep


def _sums(entities: np.ndarray, values: np.ndarray, n_entities: int) -> np.ndarray:
    """Per-entity sums as floats: numpy's weighted bincount gives integers when there is no row at all."""
    return np.bincount(entities, weights=values, minlength=n_entities).astype(np.float64)


def aggregate_window(
    expression: LabelExpression, entities: np.ndarray, values: np.ndarray, n_entities: int
) -> np.ndarray:
    """The label of every entity from the rows of one window: `entities` holds each row's entity, `values`
    the column's number (NaN where null; ignored by count and exists without a column). NaN: no label."""
    if expression.column is not None and expression.aggregate in ("count", "exists", *NUMERIC_AGGREGATES):
        present = ~np.isnan(values)
        entities, values = entities[present], values[present]
    counts = np.bincount(entities, minlength=n_entities).astype(np.float64)
    aggregate = expression.aggregate
    if aggregate == "count":
        result = counts
    elif aggregate == "exists":
        result = (counts > 0).astype(np.float64)
    elif aggregate == "sum":
        result = _sums(entities, values, n_entities)
    elif aggregate == "mean":
        sums = _sums(entities, values, n_entities)
        with np.errstate(invalid="ignore", divide="ignore"):
            result = np.where(counts > 0, sums / np.maximum(counts, 1.0), np.nan)
    else:
        result = np.full(n_entities, np.inf if aggregate == "min" else -np.inf)
        (np.minimum if aggregate == "min" else np.maximum).at(result, entities, values)
        result[counts == 0] = np.nan
    if expression.cmp is None:
        return result
    compared = np.asarray(COMPARISONS[expression.cmp](result, expression.threshold), dtype=np.float64)
    compared[np.isnan(result)] = np.nan
    return compared
