"""What explanations and importances perturb: the columns of a table that feed the model, copies of a database with
some cells replaced (which the model scores as a database of its own, with its frozen preprocessing), and the rows
that one row's prediction reads."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import Any, Protocol

import numpy as np

import _tavik_core

from ._columns import TEXT
from .database import Database, Link, Table
from .options import BY_NAME
from .tasks import Task

Array = np.ndarray


class Perturbable(Protocol):
    """What an explanation or an importance reads of a model (a tavik.Model has it)."""

    @property
    def core(self) -> _tavik_core.TrainedModel: ...
    @property
    def database(self) -> Database: ...
    @property
    def task(self) -> Task: ...
    @property
    def options(self) -> dict[str, Any]: ...
    @property
    def record(self) -> dict[str, Any] | None: ...
    @property
    def target_table(self) -> str: ...
    def overridable_columns(self, table_name: str) -> list[str]: ...
    def row_of(self, key: object) -> int: ...
    def on(self, db: Database) -> Perturbable: ...


def feature_columns(model: Perturbable, table_name: str | None = None) -> list[str]:
    """The columns of the target table (or of `table_name`) that feed the model and can be perturbed
    (keys, links, text, target and time columns left out)."""
    table = model.database.tables[table_name or model.target_table]
    allowed = set(model.overridable_columns(table.name))
    skip = {model.task.get("time_col") if table.name == model.target_table else table.time_column}
    return [c for c in table.column_names() if table.columns[c].type != TEXT and c in allowed and c not in skip]


def reach(model: Perturbable) -> int:
    """How many links away a row's prediction reads: the rounds of message passing."""
    return int(model.options.get("gnn_layers", BY_NAME["gnn_layers"].default))  # type: ignore[arg-type]


def rescore(model: Perturbable, db: Database) -> Array:
    """The model's prediction of every task-table row of `db` (a database of the model's tables and columns)."""
    return np.asarray(model.on(db).core.predict_all(), dtype=np.float64)


def with_values(db: Database, changes: Mapping[tuple[str, str], Array]) -> Database:
    """A copy of `db` whose (table, column) in `changes` hold the values given (arrays of the column's length and
    kind); every other column is shared with `db`, not copied."""
    tables = dict(db.tables)
    for (name, column), values in changes.items():
        table = tables[name]
        columns = dict(table.columns)
        columns[column] = dataclasses.replace(columns[column], values=values)
        tables[name] = dataclasses.replace(table, columns=columns)
    copy = Database(tables, db.source, db.notes)
    copy.sql_source = db.sql_source
    return copy


def _parents(db: Database, link: Link) -> Array:
    """For each row of the link's table, the row of the referenced table it links to (-1: none)."""
    ref = db.tables[link.ref_table]
    values = db.tables[link.table].columns[link.column].values
    if ref.rows == 0:
        return np.full(len(values), -1)
    keys = ref.columns[str(ref.primary_key)].values
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    present = np.array([v is not None for v in values.tolist()], dtype=bool)
    texts = np.where(present, values, "")
    at = np.minimum(np.searchsorted(ordered, texts), ref.rows - 1)
    parents: Array = np.where(present & (ordered[at] == texts), order[at], -1)
    return parents


def neighbourhood(db: Database, table: str, row: int, hops: int) -> dict[str, Array]:
    """The rows of each table within `hops` links of that row, over links in either direction (the row itself
    included): the rows whose cells a prediction with `hops` rounds of message passing reads. Sorted row numbers
    per table; tables out of reach are left out."""
    reached = {name: np.zeros(t.rows, dtype=bool) for name, t in db.tables.items()}
    reached[table][row] = True
    frontier = {name: mask.copy() for name, mask in reached.items()}
    parents = [(link, _parents(db, link)) for link in db.links()]
    for _ in range(hops):
        found = {name: np.zeros_like(mask) for name, mask in reached.items()}
        for link, parent in parents:
            linked = parent[frontier[link.table] & (parent >= 0)]
            found[link.ref_table][linked] = True
            has = parent >= 0
            found[link.table][np.flatnonzero(has)[frontier[link.ref_table][parent[has]]]] = True
        frontier = {name: found[name] & ~reached[name] for name in reached}
        if not any(mask.any() for mask in frontier.values()):
            break
        for name in reached:
            reached[name] |= frontier[name]
    return {name: np.flatnonzero(mask) for name, mask in sorted(reached.items()) if mask.any()}


def _inherited_times(db: Database, timed: dict[str, Array], names: list[str]) -> dict[str, Array]:
    """The times of the rows of the tables `names`, which take the latest time of the rows they link to (+inf when
    one of those has none, -inf without any), as the core gives them: a table whose linked tables have theirs goes
    first, and in a cycle the first in order goes with the times known so far."""
    times = dict(timed)
    pending = list(names)
    while pending:
        ready = [n for n in pending if not any(k.ref_table in pending and k.ref_table != n for k in db.tables[n].links)]
        name = (ready or pending)[0]
        pending.remove(name)
        out = np.full(db.tables[name].rows, -np.inf)
        for link in db.tables[name].links:
            if link.ref_table in times and link.ref_table != name:
                parents = _parents(db, link)
                has = parents >= 0
                out[has] = np.maximum(out[has], times[link.ref_table][parents[has]])
        times[name] = out
    return times


def seen(model: Perturbable, reached: Mapping[str, Array], row: int) -> dict[str, Array]:
    """Of the rows `reached` from a task row, those its prediction reads: for a time-consistent model, the rows of
    a timed table up to the task row's time (it never sees a later one; with strict_linked_rows, only earlier ones
    of the tables that link to the task table), every row of another table; all of them for another model."""
    db = model.database
    # The task's time column, else the table's own (a temporal split on it names none in the task).
    time_column = model.task.get("time_col") or db.tables[model.target_table].time_column
    if not model.options.get("time_consistent") or not time_column:
        return dict(reached)
    times = np.ma.asarray(db.tables[model.target_table].columns[str(time_column)].values)
    if np.ma.getmaskarray(times)[row]:
        return dict(reached)
    when = int(times[row])
    # Row times as float seconds: a row without a time of its own is kept (nan compares as neither).
    timed: dict[str, Array] = {}
    for name, table in db.tables.items():
        column = str(time_column) if name == model.target_table else table.time_column
        if column is not None:
            stamps = np.ma.asarray(table.columns[column].values).astype(np.float64)
            timed[name] = np.ma.filled(stamps, np.nan)
    inherited = db.inheriting_tables(model.target_table) if model.options.get("inherit_row_times") else []
    row_times = _inherited_times(db, timed, inherited)
    # Rows of the task row's own event (linked tables' rows at its time) are hidden from it too.
    own_event = set(db.tables_linking_to(model.target_table)) if model.options.get("strict_linked_rows") else set()
    out = {}
    for name, rows in reached.items():
        if name not in row_times:
            out[name] = rows
            continue
        stamps = row_times[name][rows]
        hidden = stamps >= when if name in own_event else stamps > when
        out[name] = rows[~hidden]
    return out


def key_value(table: Table, row: int) -> object:
    """The primary-key value of a row as the user's data holds it (a tuple for a composite key; the row number in
    a table without a key)."""
    if not table.index_parts:
        return row
    parts = [_plain(values[row]) for values in table.index_parts.values()]
    return parts[0] if len(parts) == 1 else tuple(parts)


def _plain(value: object) -> object:
    # A NumPy number as Python's; a datetime64 stays one (its item() may be an integer of nanoseconds).
    return value.item() if isinstance(value, np.generic) and not isinstance(value, np.datetime64) else value
