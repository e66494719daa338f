"""What every kind of task is, and the registry that finds a kind by its name or by the model file's section.

A kind of task (a column of a table, a forecast over a future window, ...) builds the database to train on and
the core's task dict from a database and its arguments, picks its default options, names its metrics and its
classes, says which database to score as of a time and which to evaluate on, what a prediction looks like, and
writes and reads its definition in the model file. A new kind is a subclass of `Task` in a file of its own,
registered with `register_task`; `train`, `load`, `predict`, `evaluate`, `explain` and the command line find it
through the registry.
"""

from __future__ import annotations

import abc
import datetime
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, ClassVar, Self

import numpy as np

from ..core_task import TASK_METRICS, Classes, TaskDict, class_count
from ..database import Database
from ..errors import TavikError, choices
from ..model_file import HeaderFields
from ..options import OptionValue, check_options, recommended_options
from ..time_split import duration_seconds

if TYPE_CHECKING:
    import pandas as pd

# Runs the model on a database of the same tables (None: the database it holds) and gives its prediction of every
# row of the task's table, with the database it scored (the given one, with the model's type decisions). A kind's
# `predict` picks and orders these values and never computes with them: `Model.predict_proba` learns which rows it
# picked by giving it a scorer whose values are row numbers.
Scorer = Callable[[Database | None], tuple[np.ndarray, Database]]


@dataclass(frozen=True)
class ExplanationTarget:
    """Where an explanation perturbs: the database holding the row (None: the model's own), the table and row
    whose cells it replaces (None: the target row of the key), and what the explanation's `.attrs` gain."""

    database: Database | None = None
    table: str | None = None
    row: int | None = None
    attrs: Mapping[str, object] = field(default_factory=dict)


class Task(Mapping[str, object], abc.ABC):
    """A task of one kind, as trained: it reads as the core's task dict it trains with (target_table,
    target_column, task_type, label_transform, ...), and holds whatever else its kind defines.

    A subclass names its kind (`kind`), the model-file section that keeps its definition (`header_section`;
    None for the one kind whose files keep none, the column of a table), and whether it predicts as of a time
    (`takes_time`, the `at=` of predict and explain). `target_classes` are the named classes of a target that
    holds them (strings, booleans), whose indices the core learns; None when the labels are numbers.
    """

    kind: ClassVar[str]
    header_section: ClassVar[str | None] = None
    takes_time: ClassVar[bool] = False

    def __init__(self, core_task: Mapping[str, object], target_classes: Classes | None = None) -> None:
        self._core_task: TaskDict = dict(core_task)
        self.target_classes = target_classes

    # ----- the core's task dict -------------------------------------------------------------------
    def __getitem__(self, key: str) -> object:
        return self._core_task[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._core_task)

    def __len__(self) -> int:
        return len(self._core_task)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._core_task!r})"

    @property
    def target_table(self) -> str:
        """The table whose rows the core predicts (a forecast's: its task table)."""
        return str(self["target_table"])

    # ----- training -------------------------------------------------------------------------------
    @classmethod
    @abc.abstractmethod
    def define(cls, db: Database, options: Mapping[str, object], **arguments: Any) -> tuple[Self, Database]:
        """The task that `arguments` describe, checked against `db`, and the database to train on (`db`, or `db`
        with a task table). `options` are the training options as given, for a check against the definition
        before the database to train on is built."""

    def options(self, db: Database, given: Mapping[str, object]) -> dict[str, OptionValue]:
        """The options to train with: the given ones (a label_delay as a duration, too), each checked, over this
        task's defaults on `db`, the database it trains on."""
        given = dict(given)
        delay = given.get("label_delay")
        if isinstance(delay, (str, datetime.timedelta, np.timedelta64)):
            given["label_delay"] = duration_seconds(delay, "label_delay")
        return check_options(given, recommended_options(db, self))

    def training_notes(self, db: Database, options: Mapping[str, object], given: Mapping[str, object]) -> list[str]:
        """Lines printed before training with these options (`given`: as the caller gave them): which tables take
        their rows' times from the rows they link to."""
        if not (options.get("time_consistent") and options.get("inherit_row_times")):
            return []
        inherited = db.inheriting_tables(self.target_table)
        if not inherited:
            return []
        return [
            f"  Rows of {', '.join(inherited)} (no time column) take the latest time of the rows they link to "
            "(inherit_row_times=False keeps them static: every row seen at any time)"
        ]

    def metric_names(self) -> tuple[str, ...]:
        """The metrics training reports, as the progress table shows them."""
        return TASK_METRICS[str(self["task_type"])]

    @property
    def classes(self) -> list[Any] | None:
        """The classes a classification predicts, in the order of `predict_proba`'s columns: the named ones, else
        the indices the core learns (0 and 1 for a binary task, one per bucket for a multiclass one); None for a
        regression."""
        if self["task_type"] == "regression":
            return None
        if self.target_classes is not None:
            return list(self.target_classes.values)
        return list(range(class_count(self)))

    def labels(self, predictions: np.ndarray) -> np.ndarray:
        """The core's predictions (a binary task's probabilities, a multiclass task's class indices) as `predict`
        gives them: the named classes (a binary task's positive one from a probability of 0.5 on), else as they
        are."""
        if self.target_classes is None:
            return predictions
        if self["task_type"] == "binary_classification":
            return self.target_classes.labels(np.asarray(predictions) >= np.float32(0.5))
        return self.target_classes.labels(predictions)

    # ----- predictions ----------------------------------------------------------------------------
    def check_request(self, inputs: object, keys: object, at: object) -> None:
        """Refuse the arguments of predict that this kind does not take, before anything is scored."""

    @abc.abstractmethod
    def predict(
        self,
        score: Scorer,
        db: Database | None,
        at: object,
        keys: Sequence[object] | None,
        options: Mapping[str, object],
    ) -> pd.Series:
        """The predictions of `Model.predict` (without inputs=): the rows scored on `db` (None: the database
        the model holds) as of `at`, `keys` only when given; `options` are the model's."""

    def scoring_database(self, db: Database) -> Database:
        """The database the core scores, from one with the model's tables: what `tavik.load` and `Model.on`
        rebuild the model on (the column kind reads a column of classes as their indices)."""
        return db

    def evaluation_database(self, db: Database | None, at: object, options: Mapping[str, object]) -> Database | None:
        """The database whose labelled task rows `Model.evaluate` scores: `db` (None: the model's own), or one
        made from it (a forecast's task table at the times asked); `at` is the time of a kind that takes one."""
        if at is not None:
            raise TavikError(f"evaluate: a {self.kind} task takes no at=")
        return db

    @abc.abstractmethod
    def explanation_target(
        self, key: object, at: object, db: Database | None, options: Mapping[str, object]
    ) -> ExplanationTarget:
        """Where the explanation of the prediction for `key` (as of `at`, on `db`) perturbs."""

    @abc.abstractmethod
    def prediction_table(self, predictions: pd.Series) -> pd.DataFrame:
        """The predictions as the rows `tavik predict` writes: the keys as columns, then the prediction."""

    # ----- the model file -------------------------------------------------------------------------
    def to_header(self) -> dict[str, Any]:
        """The header fields that keep this task's definition beside the core's task dict."""
        return {}

    @classmethod
    def from_header(cls, header: Mapping[str, Any], db: Database, shown: str) -> tuple[Self, Database]:
        """The task a checked header keeps, and the database to load the model on (`db`, or `db` with the task
        table made again)."""
        return cls(header["task"]), db

    @classmethod
    def check_header(cls, fields: HeaderFields, header: Mapping[str, Any]) -> None:
        """Refuse a malformed section of this kind in a header (its other fields are checked already)."""

    @classmethod
    def describe_header(cls, header: Mapping[str, Any]) -> list[str]:
        """Lines of `tavik info` about the definition the header keeps, beyond the core's task dict."""
        return []


_KINDS: dict[str, type[Task]] = {}


def register_task[TaskKind: type[Task]](kind: TaskKind) -> TaskKind:
    """Register a kind of task under its name (a class decorator): `task_kind(name)` finds it, and a model
    file holding its header section loads as it. At most one kind keeps no section."""
    if not isinstance(kind, type) or not issubclass(kind, Task):
        raise TypeError(f"register_task: expected a subclass of Task, got {kind!r}")
    name = getattr(kind, "kind", None)
    if not isinstance(name, str) or not name:
        raise TypeError(f"register_task: {kind.__name__} names no kind (kind = 'NAME')")
    for other in _KINDS.values():
        if other is kind:
            continue
        if other.kind == name:
            raise TavikError(f"register_task: the kind {name!r} is registered already, by {other.__name__}")
        if other.header_section == kind.header_section:
            where = f"section {kind.header_section!r}" if kind.header_section is not None else "no section"
            raise TavikError(
                f"register_task: {kind.__name__} keeps its definition in {where} of the model file, as "
                f"{other.__name__} (kind {other.kind!r}) does"
            )
    _KINDS[name] = kind
    return kind


def task_kind(name: object) -> type[Task]:
    """The kind of task registered under `name`."""
    if not isinstance(name, str) or name not in _KINDS:
        raise TavikError(f"unknown kind of task {name!r}; accepted: {choices(_KINDS)}")
    return _KINDS[name]


def task_kinds() -> list[str]:
    """The names of the registered kinds of task."""
    return sorted(_KINDS)


def kind_of_header(header: Mapping[str, Any], shown: str) -> type[Task]:
    """The kind of task a model file's header holds: the kind whose section it has, else the kind that keeps
    none (the column of a table)."""
    found = [k for k in _KINDS.values() if k.header_section is not None and header.get(k.header_section) is not None]
    if len(found) > 1:
        sections = ", ".join(repr(k.header_section) for k in found)
        raise TavikError(f"load: {shown} holds the definitions of several kinds of task ({sections})")
    if found:
        return found[0]
    plain = [k for k in _KINDS.values() if k.header_section is None]
    if not plain:
        raise TavikError(f"load: {shown} holds no definition of a kind of task; kinds: {choices(_KINDS)}")
    return plain[0]
