"""A forecast's task rows: its definition checked against a database, each entity's label in each window,
and the task table with the split's gaps.

A forecast materialises a task table (entity link, time, label) beside the database's tables and trains
on it with time-consistent message passing, so that the row of entity e at time t is embedded from rows
with time <= t (task rows: strictly earlier). Its label counts the rows of the label table in
(t, t + horizon]: every row is on exactly one side. The temporal split leaves a gap of one horizon
before the validation and test periods, so that no training label is computed from rows inside them.
"""

from __future__ import annotations

import dataclasses
import datetime
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _columns
from .._columns import NUMERICAL, TEXT, TIMESTAMP, Column
from ..core_task import TASK_TYPES
from ..database import Database, Link, Table, _check_edge_names
from ..errors import TavikError, choices
from ..time_split import DEFAULT_TRAIN_FRAC, DEFAULT_VAL_FRAC, duration_seconds, nearest_boundary, time_seconds
from .forecast_label import (
    LabelExpression,
    aggregate_window,
    check_columns,
    parse_label,
    parse_where,
    row_filter,
)

if TYPE_CHECKING:
    import pandas as pd

TIME_COLUMN = "forecast_time"
LABEL_COLUMN = "label"
# The column of the callable form's rows that holds each row's entity key.
ENTITY_KEY = "_entity_key"
MIN_TIMES = 3
DEFAULT_ACTIVE_WITHIN = "365D"
WHERE_NEEDS_A_TEXT = "where= filters the rows of a label text; an SQL or function label filters its own rows"
_EPOCH = datetime.datetime(1970, 1, 1)
LabelFunction = Callable[["pd.DataFrame", "pd.Index"], "pd.Series"]


# ----- durations and times ----------------------------------------------------------------
def as_timestamp(seconds: int) -> pd.Timestamp:
    """A UTC Timestamp of second resolution, which holds every year (nanoseconds end in 1677 and 2262)."""
    import pandas as pd

    return pd.Timestamp(np.datetime64(int(seconds), "s")).tz_localize("UTC")


def as_datetimes(seconds: np.ndarray, missing: np.ndarray | None = None) -> pd.DatetimeIndex:
    """UTC datetimes of second resolution (datetime64[s, UTC]), NaT where `missing`."""
    import pandas as pd

    stamps = np.asarray(seconds, dtype=np.int64).astype("datetime64[s]")
    if missing is not None:
        stamps[missing] = np.datetime64("NaT", "s")
    return pd.DatetimeIndex(stamps).tz_localize("UTC")


def as_datetime(seconds: int, what: str) -> datetime.datetime:
    """A naive UTC datetime, for SQL's parameters, which hold the years 1 to 9999."""
    try:
        return _EPOCH + datetime.timedelta(seconds=seconds)
    except OverflowError:
        raise TavikError(
            f"{what}: {shown_time(seconds)} is outside the years 1 to 9999 that SQL datetimes hold"
        ) from None


def shown_time(seconds: int) -> str:
    return str(as_timestamp(seconds).isoformat())


# ----- the task's definition --------------------------------------------------------------
@dataclass
class Forecast:
    """What a forecast asks, as given (times and durations in seconds); `to_dict` keeps it in a model file."""

    entity: str
    horizon: int
    every: int | None = None
    start: int | None = None
    end: int | None = None
    times: tuple[int, ...] | None = None
    active_within: int | None = None
    label: str | None = None
    where: str | None = None
    # The label table's link columns to the entity (then the middle table's), when there are several ways.
    via: tuple[str, ...] | None = None
    label_sql: str | None = None
    label_table: str | None = None
    task_type: str = "binary_classification"
    name: str = "forecast"
    label_function: LabelFunction | None = None

    def to_dict(self) -> dict[str, Any]:
        if self.label_function is not None:
            raise TavikError(
                "save: a forecast whose label is a Python function cannot be saved; use the label text "
                "or label_sql= to keep the task in the model file"
            )
        out = {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "label_function"}
        out["times"] = list(self.times) if self.times is not None else None
        out["via"] = list(self.via) if self.via is not None else None
        return out

    @classmethod
    def from_dict(cls, saved: object, shown: str) -> Forecast:
        names = {f.name for f in dataclasses.fields(cls)} - {"label_function"}
        # Files written before via= existed have no such key.
        if not isinstance(saved, Mapping) or not names - {"via"} <= set(saved) <= names:
            raise TavikError(f"load: {shown} has an unreadable forecast definition")
        values = {"via": None, **saved}
        if values["times"] is not None:
            values["times"] = tuple(int(t) for t in values["times"])
        if values["via"] is not None:
            via = values["via"]
            if not isinstance(via, list) or not via or not all(isinstance(v, str) for v in via):
                raise TavikError(f"load: {shown} has an unreadable forecast definition (via={via!r})")
            values["via"] = tuple(via)
        return cls(**values)

    def grid(self, latest: int | None = None) -> list[int]:
        """The task times: the given ones, or start, start + every, ... up to end (or before `latest`)."""
        if self.times is not None:
            times = list(self.times)
            return times if latest is None else [t for t in times if t < latest]
        assert self.every is not None and self.start is not None and self.end is not None
        stop = self.end if latest is None else latest - 1
        return list(range(self.start, stop + 1, self.every))


@dataclass
class _Source:
    """The rows of the label table placed in time and on an entity, ordered by time."""

    entity: Table
    table: Table
    entity_of_row: np.ndarray  # per label-table row, sorted by time: the entity's row
    time: np.ndarray  # int64 seconds, ascending
    values: np.ndarray  # float64, NaN where null or absent
    keep: np.ndarray  # the rows the where= filter keeps
    expression: LabelExpression | None
    entity_time: np.ndarray | None  # per entity: int64 seconds, or None without a time column
    entity_has_time: np.ndarray | None
    table_rows: np.ndarray  # the label table's row of each placed row
    # The time up to which a label's window is complete: the label table's last row; without a label table (a
    # label_sql= query, which may read any table), the database's latest time.
    last_time: int | None = None
    first_time: int | None = None  # the first task time by default
    # Where last_time comes from, as messages name it.
    last_what: str = ""
    # The engine that label_sql runs on, made on first use; an engine made here is disposed by `close`.
    engine: Any = None
    owned_engine: bool = False

    def close(self) -> None:
        if self.engine is not None and self.owned_engine:
            self.engine.dispose()
        self.engine = None


def _time_column(table: Table, what: str) -> tuple[np.ndarray, np.ndarray]:
    """The seconds of a table's time column and where they are present."""
    if table.time_column is None:
        raise TavikError(f"{what}: table '{table.name}' has no time column (time_columns={{'{table.name}': ...}})")
    column = table.columns[table.time_column]
    if column.type != TIMESTAMP:
        raise TavikError(
            f"{what}: table '{table.name}', time column '{table.time_column}' is {column.type}; "
            "a forecast needs timestamps"
        )
    values = np.ma.asarray(column.values)
    return np.ma.getdata(values).astype(np.int64), ~np.ma.getmaskarray(values)


def key_rows(texts: np.ndarray, entity: Table) -> np.ndarray:
    """The entity row of each key text (-1 where null or unknown)."""
    import pandas as pd

    keys = pd.Index(entity.columns[str(entity.primary_key)].values)
    return np.asarray(keys.get_indexer(pd.Index(texts, dtype=object)), dtype=np.int64)


def _paths(db: Database, table: str, entity: str) -> list[list[Link]]:
    """The ways from the label table's rows to an entity: one link, or two through a middle table."""
    paths: list[list[Link]] = [[link] for link in db.tables[table].links if link.ref_table == entity]
    for first in db.tables[table].links:
        if first.ref_table in (entity, table):
            continue
        paths += [[first, second] for second in db.tables[first.ref_table].links if second.ref_table == entity]
    return paths


def _columns_of(path: list[Link]) -> tuple[str, ...]:
    return tuple(link.column for link in path)


def _matches(via: tuple[str, ...], path: list[Link]) -> bool:
    """Whether via names the first links of the path: each link by its column, or by TABLE.COLUMN."""
    return len(via) <= len(path) and all(
        name in (link.column, f"{link.table}.{link.column}") for name, link in zip(via, path, strict=False)
    )


def _via_text(path: list[Link], paths: list[list[Link]]) -> str:
    """The shortest via= that names this path alone (its link columns; the tables too when they are needed)."""
    names: list[str] = list(_columns_of(path))
    for size in range(1, len(path) + 1):
        if [p for p in paths if _matches(tuple(names[:size]), p)] == [path]:
            names = names[:size]
            break
    else:
        names = [f"{link.table}.{link.column}" for link in path]
    return f"via={names[0]!r}" if len(names) == 1 else f"via={names!r}"


def _ways(paths: list[list[Link]]) -> str:
    return "; ".join(f"{_via_text(path, paths)} ({' then '.join(link.label() for link in path)})" for path in paths)


def _choose_path(db: Database, table: str, entity: str, via: tuple[str, ...] | None) -> list[Link]:
    """The one way from the label table's rows to the entity: the only one, or the one `via` names."""
    paths = _paths(db, table, entity)
    if not paths:
        raise TavikError(
            f"label: table '{table}' is not linked to the entity table '{entity}' "
            "(by a link of its own, or through one other table)"
        )
    if via is None:
        if len(paths) > 1:
            raise TavikError(
                f"label: table '{table}' reaches '{entity}' in several ways: {_ways(paths)}; name one with via=..."
            )
        return paths[0]
    shown = via[0] if len(via) == 1 else list(via)
    chosen = [path for path in paths if _matches(via, path)]
    if len(chosen) == 1:
        return chosen[0]
    if chosen:
        raise TavikError(
            f"via={shown!r}: table '{table}' reaches '{entity}' in several ways through it: {_ways(chosen)}; "
            "name one of them"
        )
    columns = db.tables[table].columns
    if via[0] not in columns and not any(_matches(via[:1], path) for path in paths):
        reason = f"table '{table}' has no column {via[0]!r}"
    else:
        reason = f"no way from table '{table}' to '{entity}' starts with {shown!r}"
    raise TavikError(f"via={shown!r}: {reason}; the ways to '{entity}': {_ways(paths)}")


def _entity_rows(db: Database, table: str, entity: Table, via: tuple[str, ...] | None) -> np.ndarray:
    path = _choose_path(db, table, entity.name, via)
    first = path[0]
    rows = key_rows(db.tables[table].columns[first.column].values, db.tables[first.ref_table])
    if len(path) == 2:
        second = path[1]
        middle = key_rows(db.tables[first.ref_table].columns[second.column].values, entity)
        rows = np.where(rows >= 0, middle[np.maximum(rows, 0)], -1)
    return rows


def resolve(definition: Forecast, db: Database) -> _Source:
    """The label table's rows on the entity's rows, checked against the database."""
    if definition.entity not in db.tables:
        raise TavikError(f"entity: unknown table {definition.entity!r}; tables: {choices(db.tables)}")
    entity = db.tables[definition.entity]
    if entity.primary_key is None:
        raise TavikError(f"entity: table '{entity.name}' has no primary key to name its entities")
    expression = parse_label(definition.label) if definition.label is not None else None
    table_name = expression.table if expression is not None else definition.label_table
    if table_name is None and definition.label_sql is not None:
        return _query_source(definition, db, entity)
    if table_name is None:
        raise TavikError("label: label_table= must name the table whose rows the label and active_within= count")
    if table_name not in db.tables:
        raise TavikError(f"label: unknown table {table_name!r}; tables: {choices(db.tables)}")
    if table_name == entity.name:
        raise TavikError(f"label: the label counts the rows of a table linked to '{entity.name}', not its own rows")
    table = db.tables[table_name]
    conditions = parse_where(definition.where, table.name)
    if expression is not None:
        check_columns(expression, conditions, table)
    elif conditions:
        raise TavikError(WHERE_NEEDS_A_TEXT)
    times, timed = _time_column(table, "label")
    entity_of_row = _entity_rows(db, table.name, entity, definition.via)
    values = np.full(table.rows, np.nan)
    if expression is not None and expression.column is not None and table.columns[expression.column].type == NUMERICAL:
        column = np.ma.asarray(table.columns[expression.column].values)
        values = np.where(np.ma.getmaskarray(column), np.nan, np.ma.getdata(column).astype(np.float64))
    elif expression is not None and expression.column is not None:  # count or exists of a non-number column
        values = np.array([np.nan if v is None else 0.0 for v in table.columns[expression.column].values.tolist()])
    keep = row_filter(conditions, table)
    placed = timed & (entity_of_row >= 0)
    order = np.argsort(times[placed], kind="stable")
    entity_time = entity_has_time = None
    if entity.time_column is not None:
        entity_time, entity_has_time = _time_column(entity, "entity")
    placed_times = times[placed][order]
    return _Source(
        entity,
        table,
        entity_of_row[placed][order],
        placed_times,
        values[placed][order],
        keep[placed][order],
        expression,
        entity_time,
        entity_has_time,
        np.flatnonzero(placed)[order],
        last_time=int(placed_times[-1]) if len(placed_times) else None,
        first_time=int(placed_times[0]) if len(placed_times) else None,
        last_what=f"the last row of '{table.name}'",
    )


def _query_source(definition: Forecast, db: Database, entity: Table) -> _Source:
    """A label_sql= forecast without a label table: the query says who has a label at each time (every entity that
    exists by then may), and its windows are complete up to the database's latest time."""
    if definition.where is not None:
        raise TavikError(WHERE_NEEDS_A_TEXT)
    if definition.active_within is not None:
        raise TavikError(
            "active_within= counts the rows of label_table= up to each time; name that table, or give "
            "active_within=None (the entities the query labels are the samples)"
        )
    span = time_span(db)
    if span is None:
        raise TavikError("label_sql: the database has no timed rows to place the task times in")
    entity_time = entity_has_time = None
    if entity.time_column is not None:
        entity_time, entity_has_time = _time_column(entity, "entity")
    none = np.zeros(0, dtype=np.int64)
    return _Source(
        entity,
        entity,
        none,
        none.copy(),
        np.zeros(0),
        np.zeros(0, dtype=bool),
        None,
        entity_time,
        entity_has_time,
        none.copy(),
        last_time=span[1],
        first_time=span[0],
        last_what="the database's latest row",
    )


def eligible(definition: Forecast, source: _Source, t: int) -> np.ndarray:
    """The entities that count at time t: created at or before t, and active (a label-table row in the
    active_within up to t, or any row at or before t when it is None)."""
    n = source.entity.rows
    exists = np.ones(n, dtype=bool)
    if source.entity_time is not None and source.entity_has_time is not None:
        exists = ~source.entity_has_time | (source.entity_time <= t)
    if definition.label_table is None and definition.label_sql is not None:
        return exists  # the query's own rows say who has a label
    high = int(np.searchsorted(source.time, t, side="right"))
    low = (
        0
        if definition.active_within is None
        else int(np.searchsorted(source.time, t - definition.active_within, side="right"))
    )
    active = np.bincount(source.entity_of_row[low:high], minlength=n) > 0
    return np.asarray(exists & active)


def _window(source: _Source, t: int, horizon: int) -> slice:
    """The rows with time in (t, t + horizon]."""
    low = int(np.searchsorted(source.time, t, side="right"))
    high = int(np.searchsorted(source.time, t + horizon, side="right"))
    return slice(low, high)


# ----- labels of the three forms ------------------------------------------------------------
def entity_index(entity: Table, rows: np.ndarray) -> pd.Index:
    """The entities' own key values (a MultiIndex for a composite key)."""
    import pandas as pd

    parts = entity.index_parts
    if len(parts) == 1:
        ((name, values),) = parts.items()
        single: pd.Index = pd.Index(np.asarray(values)[rows], name=name)
        return single
    index: pd.Index = pd.MultiIndex.from_arrays([np.asarray(v)[rows] for v in parts.values()], names=list(parts))
    return index


def _frame(table: Table, rows: np.ndarray) -> pd.DataFrame:
    """Rows of a prepared table as a DataFrame: numbers as floats, timestamps as UTC datetimes."""
    import pandas as pd

    data: dict[str, Any] = {}
    for name in table.column_names():
        column = table.columns[name]
        values = column.values[rows]
        if column.type == TIMESTAMP:
            masked = np.ma.asarray(values)
            data[name] = as_datetimes(np.ma.getdata(masked), np.ma.getmaskarray(masked))
        elif column.type == NUMERICAL:
            masked = np.ma.asarray(values)
            data[name] = np.where(np.ma.getmaskarray(masked), np.nan, np.ma.getdata(masked).astype(np.float64))
        else:
            data[name] = values
    return pd.DataFrame(data)


def _checked_labels(values: object, n: int, what: str) -> np.ndarray:
    labels = np.asarray(values, dtype=np.float64)
    if labels.shape != (n,):
        raise TavikError(f"{what}: expected one label per entity")
    if np.isinf(labels).any():
        raise TavikError(f"{what}: a label is infinite")
    return labels


def _function_labels(definition: Forecast, source: _Source, t: int, entities: np.ndarray) -> np.ndarray:
    import pandas as pd

    assert definition.label_function is not None
    window = _window(source, t, definition.horizon)
    frame = _frame(source.table, source.table_rows[window])
    frame[ENTITY_KEY] = entity_index(source.entity, source.entity_of_row[window]).to_numpy()
    keys = entity_index(source.entity, entities)
    try:
        result = definition.label_function(frame, keys)
    except Exception as error:
        raise TavikError(f"label function at {shown_time(t)}: {type(error).__name__}: {error}") from error
    if not isinstance(result, pd.Series):
        raise TavikError(
            f"label function at {shown_time(t)}: expected a pandas Series per entity, got {type(result).__name__}"
        )
    try:
        numbers = pd.to_numeric(result.reindex(keys), errors="raise")
    except (TypeError, ValueError) as error:
        raise TavikError(f"label function at {shown_time(t)}: labels must be numbers or booleans ({error})") from None
    return _checked_labels(numbers.to_numpy(dtype=np.float64, na_value=np.nan), len(entities), "label function")


def _sql_labels(definition: Forecast, db: Database, source: _Source, t: int, entities: np.ndarray) -> np.ndarray:
    import pandas as pd
    import sqlalchemy

    if source.engine is None:
        source.engine, source.owned_engine = _sql_engine(db)
    engine = source.engine
    start = as_datetime(t, "label_sql")
    end = as_datetime(t + definition.horizon, "label_sql")
    if engine.dialect.name == "sqlite":
        # SQLite holds times as texts, 'YYYY-MM-DD HH:MM:SS' as the package writes and reads them; a bound DateTime
        # would add microseconds, and a stored time equal to t would then compare below it.
        bound: list[sqlalchemy.BindParameter[Any]] = [
            sqlalchemy.bindparam("t", start.strftime("%Y-%m-%d %H:%M:%S")),
            sqlalchemy.bindparam("horizon_end", end.strftime("%Y-%m-%d %H:%M:%S")),
        ]
    else:
        bound = [
            sqlalchemy.bindparam("t", start, type_=sqlalchemy.DateTime()),
            sqlalchemy.bindparam("horizon_end", end, type_=sqlalchemy.DateTime()),
        ]
    query = sqlalchemy.text(str(definition.label_sql)).bindparams(*bound)
    try:
        with engine.connect() as connection:
            result = connection.execute(query)
            rows = result.fetchall()
            width = len(result.keys())
    except sqlalchemy.exc.SQLAlchemyError as error:
        message = str(getattr(error, "orig", None) or error).splitlines()[0]
        raise TavikError(f"label_sql at {shown_time(t)}: {message}") from None
    if width != 2:
        raise TavikError(f"label_sql must return two columns (the entity's key, the label), got {width}")
    labels = np.full(source.entity.rows, np.nan)
    if rows:
        keys = pd.Series([r[0] for r in rows])
        values = pd.to_numeric(pd.Series([r[1] for r in rows], dtype=object), errors="coerce").to_numpy(np.float64)
        texts, _ = _columns.key_text(keys, source.entity.name, str(source.entity.primary_key))
        found = key_rows(texts, source.entity)
        labels[found[found >= 0]] = values[found >= 0]
    return _checked_labels(labels[entities], len(entities), "label_sql")


def _sql_engine(db: Database) -> tuple[Any, bool]:
    """The engine of the database's SQL source, and whether it was made here."""
    import sqlalchemy

    connection = getattr(db, "sql_source", None)
    if connection is None:
        raise TavikError("label_sql= needs a database loaded with tavik.from_sql")
    if isinstance(connection, sqlalchemy.Engine):
        return connection, False
    return sqlalchemy.create_engine(connection), True


def labels_at(definition: Forecast, db: Database, source: _Source, t: int, entities: np.ndarray) -> np.ndarray:
    """The label of each of `entities` (entity rows) at time t, from the rows in (t, t + horizon]."""
    if definition.label_function is not None:
        return _function_labels(definition, source, t, entities)
    if definition.label_sql is not None:
        return _sql_labels(definition, db, source, t, entities)
    assert source.expression is not None
    window = _window(source, t, definition.horizon)
    keep = source.keep[window]
    result = aggregate_window(
        source.expression, source.entity_of_row[window][keep], source.values[window][keep], source.entity.rows
    )
    return np.asarray(result[entities])


# ----- the definition from the caller's arguments ------------------------------------------
def define(
    db: Database,
    *,
    entity: object,
    label: object = None,
    horizon: object = None,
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
) -> tuple[Forecast, _Source]:
    """The forecast checked against the database: every bad value is a ValueError naming it."""
    if not isinstance(db, Database):
        raise TavikError(f"forecast: expected a tavik.Database, got {type(db).__name__}")
    if not isinstance(entity, str):
        raise TavikError(f"entity must be a table name, got {entity!r}")
    if not isinstance(name, str) or not name:
        raise TavikError(f"name must be a table name, got {name!r}")
    if name in db.tables:
        raise TavikError(f"name: the database already has a table {name!r}; give the task table another name=")
    if (label is None) == (label_sql is None):
        raise TavikError("forecast: give label= (a text such as 'count(orders) == 0', or a function) or label_sql=")
    if label_sql is not None and not isinstance(label_sql, str):
        raise TavikError(f"label_sql must be a query text, got {type(label_sql).__name__}")
    if label_table is not None and not isinstance(label_table, str):
        raise TavikError(f"label_table must be a table name, got {label_table!r}")
    function = label if callable(label) else None
    if where is not None and not isinstance(where, str):
        raise TypeError(f'where must be a text such as "amount > 100", got {type(where).__name__}')
    if label is not None and function is None and not isinstance(label, str):
        raise TavikError(f"label must be a text such as 'count(orders) == 0' or a function, got {label!r}")
    if function is not None and label_table is None:
        raise TavikError("label: a function label needs label_table=, the table whose rows it reads")
    if label_sql is not None and label_table is None and active_within is DEFAULT_ACTIVE_WITHIN:
        # Without a label table nothing counts an entity's activity: the query says who has a label.
        active_within = None
    definition = Forecast(
        entity=entity,
        horizon=duration_seconds(horizon, "horizon"),
        active_within=None if active_within is None else duration_seconds(active_within, "active_within"),
        label=label if isinstance(label, str) else None,
        where=where,
        via=_via(via),
        label_sql=label_sql,
        label_table=label_table,
        name=name,
        label_function=function,
    )
    source = resolve(definition, db)
    if task is None:
        binary = source.expression is None or source.expression.binary
        definition.task_type = "binary_classification" if binary else "regression"
    elif task in TASK_TYPES:
        definition.task_type = TASK_TYPES[str(task)]
    else:
        raise TavikError(f"unknown task {task!r}; accepted: {choices(TASK_TYPES)}")
    _set_grid(definition, source, every, start, end, times)
    return definition, source


def _via(value: object) -> tuple[str, ...] | None:
    if value is None:
        return None
    names = [value] if isinstance(value, str) else value
    if not isinstance(names, (list, tuple)) or not 1 <= len(names) <= 2 or not all(isinstance(n, str) for n in names):
        raise TavikError(
            "via must name the label table's column that links it to the entity (such as 'home_team'), or "
            f"[that column, the middle table's column] for a way through another table, got {value!r}"
        )
    return tuple(names)


def _set_grid(definition: Forecast, source: _Source, every: object, start: object, end: object, times: object) -> None:
    if source.last_time is None or source.first_time is None:
        raise TavikError(f"label: table '{source.table.name}' has no row with a time and an entity")
    last = source.last_time
    if times is not None:
        if every is not None or start is not None or end is not None:
            raise TavikError("forecast: give times= or every= (with start=, end=), not both")
        if isinstance(times, (str, bytes)) or not isinstance(times, Sequence):
            raise TavikError(f"times must be a list of times, got {times!r}")
        definition.times = tuple(sorted({time_seconds(t, "times") for t in times}))
        grid = list(definition.times)
    else:
        if every is None:
            raise TavikError("forecast: give every= (such as '30D') or times=")
        definition.every = duration_seconds(every, "every")
        definition.start = source.first_time if start is None else time_seconds(start, "start")
        definition.end = last - definition.horizon if end is None else time_seconds(end, "end")
        grid = definition.grid()
    if len(grid) < MIN_TIMES:
        raise TavikError(
            f"forecast: the task times hold {len(grid)} point(s); at least {MIN_TIMES} are needed "
            "(a longer period, a smaller every=, or more times=)"
        )
    late = [t for t in grid if t + definition.horizon > last]
    if late:
        raise TavikError(
            f"forecast: the window of the time {shown_time(late[0])} ends after {source.last_what} "
            f"({shown_time(last)}): its label would be incomplete; end the task times "
            f"by {shown_time(last - definition.horizon)}"
        )


# ----- the task table ------------------------------------------------------------------------
@dataclass
class TaskRows:
    """The rows of a task table: entity row, time (seconds) and label (NaN: none)."""

    entity: np.ndarray
    time: np.ndarray
    label: np.ndarray

    @staticmethod
    def join(parts: Sequence[TaskRows]) -> TaskRows:
        if not parts:
            empty = np.zeros(0, dtype=np.int64)
            return TaskRows(empty, empty.copy(), np.zeros(0))
        return TaskRows(
            np.concatenate([p.entity for p in parts]),
            np.concatenate([p.time for p in parts]),
            np.concatenate([p.label for p in parts]),
        )


def rows_at(definition: Forecast, db: Database, source: _Source, t: int, labelled: bool = True) -> TaskRows:
    """The eligible entities at time t, with their labels unless `labelled` is False."""
    entities = np.flatnonzero(eligible(definition, source, t)).astype(np.int64)
    labels = (
        labels_at(definition, db, source, t, entities) if labelled and len(entities) else np.full(len(entities), np.nan)
    )
    return TaskRows(entities, np.full(len(entities), t, dtype=np.int64), labels)


def task_database(db: Database, definition: Forecast, source: _Source, rows: TaskRows) -> Database:
    """The database plus the task table: the entity's key (a link), the time and the label."""
    entity = source.entity
    key = str(entity.primary_key)
    keys = entity.columns[key]
    labels = np.ma.MaskedArray(np.nan_to_num(rows.label), mask=np.isnan(rows.label))
    columns = {
        key: Column(key, TEXT, keys.values[rows.entity], f"link to '{entity.name}'", key_kind=keys.key_kind),
        TIME_COLUMN: Column(TIME_COLUMN, TIMESTAMP, rows.time.astype(np.int64), "the time of the forecast"),
        LABEL_COLUMN: Column(LABEL_COLUMN, NUMERICAL, labels, "the label, from the rows after the time"),
    }
    table = Table(
        name=definition.name,
        rows=len(rows.entity),
        columns=columns,
        time_column=TIME_COLUMN,
        links=[Link(definition.name, key, entity.name, "declared", (key,))],
        time_reason="the time of the forecast",
    )
    # A timed row is embedded as of its own time, so a timed entity table would show each task row its
    # entity as it was when created. Static, the entity is seen as of each task row's time (its timestamps
    # as ages then); entities that do not exist yet at t have no task row at t (see `eligible`).
    static_entity = dataclasses.replace(entity, time_column=None, static=True, time_reason="")
    tables = {**db.tables, entity.name: static_entity, definition.name: table}
    _check_edge_names(tables)
    out = Database(tables, db.source, db.notes)
    out.sql_source = getattr(db, "sql_source", None)
    return out


def min_gap(times: Sequence[int]) -> int | None:
    """The shortest step between two task times (None for fewer than two)."""
    steps = np.diff(np.unique(np.asarray(times, dtype=np.int64)))
    return int(steps.min()) if len(steps) else None


def time_span(db: Database, skip: str | None = None) -> tuple[int, int] | None:
    """The earliest and latest time of any timed table's rows (`skip`: a table left out); None without any."""
    span: tuple[int, int] | None = None
    for name, table in db.tables.items():
        if name == skip or table.time_column is None or table.columns[table.time_column].type != TIMESTAMP:
            continue
        values = np.ma.compressed(np.ma.asarray(table.columns[table.time_column].values))
        if len(values):
            low, high = int(values.min()), int(values.max())
            span = (low, high) if span is None else (min(span[0], low), max(span[1], high))
    return span


def latest_time(db: Database, skip: str | None = None) -> int:
    """The latest time of any timed table."""
    span = time_span(db, skip)
    if span is None:
        raise TavikError("predict: the database has no timed rows, so give at=")
    return span[1]


# ----- the split with its gaps ---------------------------------------------------------------
def _cut_times(
    times: np.ndarray, split_times: Sequence[object] | None, train_frac: float | None, val_frac: float | None
) -> tuple[int, int]:
    """The first validation time and the first test time."""
    if split_times is not None:
        if train_frac is not None or val_frac is not None:
            raise TavikError("temporal split: give split_times= or train_frac=/val_frac=, not both")
        if isinstance(split_times, (str, bytes)) or len(split_times) != 2:
            raise TavikError(f"split_times must be two times (end of training, end of validation), got {split_times!r}")
        first, second = (time_seconds(t, "split_times") for t in split_times)
        if first > second:
            raise TavikError(f"split_times: the first time must not be later than the second, got {split_times!r}")
        return first, second
    ordered = np.sort(times)
    n = len(ordered)
    train = DEFAULT_TRAIN_FRAC if train_frac is None else float(train_frac)
    val = DEFAULT_VAL_FRAC if val_frac is None else float(val_frac)
    if not (0.0 < train < 1.0 and 0.0 < val < 1.0 and train + val < 1.0):
        raise TavikError(f"train_frac={train!r} and val_frac={val!r} must be above 0 with a sum below 1")
    n_train = nearest_boundary(ordered, train * n)
    n_trainval = max(n_train, nearest_boundary(ordered, (train + val) * n))
    if n_train == 0 or n_trainval >= n or n_train == n_trainval:
        raise TavikError(
            "temporal split: the task times are too few to give training, validation and test each a time "
            "of their own; add task times"
        )
    return int(ordered[n_train]), int(ordered[n_trainval])


def apply_gap(rows: TaskRows, horizon: int, first_val: int, first_test: int) -> np.ndarray:
    """The labels with those of the rows whose window reaches into the next part removed."""
    labels = rows.label.copy()
    in_train = rows.time < first_val
    in_val = (rows.time >= first_val) & (rows.time < first_test)
    labels[in_train & (rows.time > first_val - horizon)] = np.nan
    labels[in_val & (rows.time > first_test - horizon)] = np.nan
    return labels


def _advice(definition: Forecast, source: _Source) -> str:
    """What to change when the labels are all missing or all the same."""
    if definition.where is None:
        return "change the label, the horizon or the period"
    if not source.keep.any():
        return f"where={definition.where!r} keeps no row of '{source.table.name}'"
    return "change the label, where=, the horizon or the period"


def _check_parts(definition: Forecast, rows: TaskRows, first_val: int, first_test: int, advice: str) -> None:
    labelled = ~np.isnan(rows.label)
    parts = {
        "training": labelled & (rows.time < first_val),
        "validation": labelled & (rows.time >= first_val) & (rows.time < first_test),
        "test": labelled & (rows.time >= first_test),
    }
    for part, mask in parts.items():
        if not mask.any():
            raise TavikError(
                f"forecast: the {part} part has no labelled row (training ends at {shown_time(first_val)}, "
                f"validation at {shown_time(first_test)}, with a gap of one horizon before each); "
                "widen the period or move split_times="
            )
    if definition.task_type == "binary_classification":
        train = rows.label[parts["training"]]
        bad = sorted(set(np.unique(train).tolist()) - {0.0, 1.0})
        if bad:
            raise TavikError(f"forecast: a binary label must be 0 or 1, got {bad[0]!r}")
        for value, word in ((1.0, "positive"), (0.0, "negative")):
            if not (train == value).any():
                raise TavikError(
                    f"forecast: the training part has no {word} label: every training label is "
                    f"{int(1.0 - value)}; {advice}"
                )
    else:
        # A label of one value everywhere has nothing to learn or to judge: a sum or count over windows
        # that where= leaves empty is 0 at every time.
        values = np.unique(rows.label[labelled])
        if len(values) == 1:
            shown = f" {definition.label}" if definition.label is not None else ""
            raise TavikError(
                f"forecast: every label is {values[0]:g} (the label{shown} does not vary, so there is "
                f"nothing to learn); {advice}"
            )


def build(
    db: Database,
    definition: Forecast,
    source: _Source,
    split_times: Sequence[object] | None,
    train_frac: float | None,
    val_frac: float | None,
) -> tuple[Database, tuple[int, int]]:
    """The training database (with the task table, gaps removed) and the two cut times."""
    try:
        rows = TaskRows.join([rows_at(definition, db, source, t) for t in definition.grid()])
    finally:
        source.close()
    labelled = ~np.isnan(rows.label)
    advice = _advice(definition, source)
    if not labelled.any():
        empty = " (mean, min and max have none over a window without rows)" if source.expression is not None else ""
        raise TavikError(
            f"forecast: no entity of '{definition.entity}' has a label at the task times: none is eligible "
            f"(check active_within=), or every label is null{empty}; {advice}"
        )
    first_val, first_test = _cut_times(rows.time[labelled], split_times, train_frac, val_frac)
    rows.label = apply_gap(rows, definition.horizon, first_val, first_test)
    _check_parts(definition, rows, first_val, first_test, advice)
    return task_database(db, definition, source, rows), (first_val, first_test)


def prediction_database(
    definition: Forecast, reads_labels: bool, db: Database, at: object
) -> tuple[Database, np.ndarray, int]:
    """The database with a task table whose first rows are every entity at `at` (in entity row order, so
    that an entity row and its task row share an index), followed by the earlier task times' rows (labelled
    when their window closed by `at` and the model reads earlier labels). Also: which entities are eligible."""
    if not isinstance(db, Database):
        raise TavikError(f"predict: db must be a tavik.Database, got {type(db).__name__}")
    if definition.name in db.tables:
        raise TavikError(f"predict: the database already has a table '{definition.name}'; give the one without it")
    source = resolve(definition, db)
    when = latest_time(db) if at is None else time_seconds(at, "at")
    n = source.entity.rows
    now = TaskRows(np.arange(n, dtype=np.int64), np.full(n, when, dtype=np.int64), np.full(n, np.nan))
    try:
        history = [
            rows_at(definition, db, source, t, labelled=reads_labels and t + definition.horizon <= when)
            for t in definition.grid(latest=when)
        ]
    finally:
        source.close()
    task_db = task_database(db, definition, source, TaskRows.join([now, *history]))
    return task_db, eligible(definition, source, when), when


def evaluation_database(definition: Forecast, db: Database, at: object) -> Database:
    """The database with a task table of every task time whose window is complete in `db` (the grid's times,
    continued past its end by its step; at `at` alone when given), each with its eligible entities and their
    labels: what `Model.evaluate` scores, each task row as of its own time."""
    if not isinstance(db, Database):
        raise TavikError(f"evaluate: db must be a tavik.Database, got {type(db).__name__}")
    if definition.name in db.tables:
        raise TavikError(f"evaluate: the database already has a table '{definition.name}'; give the one without it")
    source = resolve(definition, db)
    if source.last_time is None:
        raise TavikError(f"evaluate: table '{source.table.name}' has no row with a time and an entity")
    last = source.last_time
    if at is None:
        times = definition.grid(latest=last - definition.horizon + 1)
    else:
        times = [time_seconds(at, "at")]
        if times[0] + definition.horizon > last:
            raise TavikError(
                f"evaluate: the window after at={at!r} ends after {source.last_what} "
                f"({shown_time(last)}): its labels are not complete yet"
            )
    if not times:
        raise TavikError(
            f"evaluate: no task time of the forecast has a complete window in this database ({source.last_what} "
            f"is at {shown_time(last)}, the horizon {definition.horizon} s)"
        )
    try:
        rows = TaskRows.join([rows_at(definition, db, source, t) for t in times])
    finally:
        source.close()
    return task_database(db, definition, source, rows)
