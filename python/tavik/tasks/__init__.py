"""The kinds of task, found by name through the registry: a column of a table (`column`) and a forecast over a
future window (`forecast`). Importing the package registers them."""

from __future__ import annotations

from .base import ExplanationTarget, Task, kind_of_header, register_task, task_kind, task_kinds
from .column import ColumnTask
from .forecast import ForecastTask

__all__ = [
    "ColumnTask",
    "ExplanationTarget",
    "ForecastTask",
    "Task",
    "kind_of_header",
    "register_task",
    "task_kind",
    "task_kinds",
]
