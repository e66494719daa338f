"""The task of forecasting, per entity and time, a label computed from a linked table's rows in a future window
(`tavik.forecast`'s): the task table of tasks/forecast_rows.py, scored as of a time."""

from __future__ import annotations

import datetime
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Self

import numpy as np

from .._keys import row_of_key
from ..core_task import TASK_TYPES, TaskDict, build_task
from ..database import Database
from ..errors import TavikError
from ..model_file import HeaderFields
from ..options import OptionValue, check_options, recommended_options
from ..time_split import duration_seconds, shown_duration
from .base import ExplanationTarget, Scorer, Task, register_task
from .forecast_rows import (
    DEFAULT_ACTIVE_WITHIN,
    LABEL_COLUMN,
    TIME_COLUMN,
    Forecast,
    as_datetimes,
    as_timestamp,
    build,
    define,
    entity_index,
    evaluation_database,
    key_rows,
    min_gap,
    prediction_database,
    shown_time,
)

if TYPE_CHECKING:
    import pandas as pd


@register_task
class ForecastTask(Task):
    """A forecast: its definition, and the database it forecasts from (without the task table)."""

    kind = "forecast"
    header_section = "forecast"
    takes_time = True

    def __init__(self, core_task: TaskDict, definition: Forecast, source: Database | None) -> None:
        super().__init__(core_task)
        self.definition = definition
        self.source = source

    # ----- training -------------------------------------------------------------------------------
    @classmethod
    def define(
        cls,
        db: Database,
        options: Mapping[str, object],
        *,
        normalize: bool = False,
        buckets: Sequence[float] | None = None,
        split_times: Sequence[object] | None = None,
        train_frac: float | None = None,
        val_frac: float | None = None,
        **definition: Any,
    ) -> tuple[Self, Database]:
        """See `tavik.forecast` for the arguments; the database to train on gains the task table."""
        defined, source = define(db, **definition)
        _check_delay(defined, options)
        task_db, cuts = build(db, defined, source, split_times, train_frac, val_frac)
        core_task = build_task(
            task_db,
            f"{defined.name}.{LABEL_COLUMN}",
            defined.task_type,
            normalize=normalize,
            buckets=buckets,
            split="temporal",
            time_column=TIME_COLUMN,
            split_times=cuts,
        )
        return cls(core_task, defined, db), task_db

    def options(self, db: Database, given: Mapping[str, object]) -> dict[str, OptionValue]:
        # A task row's label counts rows up to one horizon after its time, so the label history reads it from then
        # on (label_delay). By default the history is on only where every earlier row's label is known by the next
        # time anyway (times at least one horizon apart); asked for with closer times, the delay keeps it safe.
        horizon = self.definition.horizon
        gap = min_gap(self.definition.grid())
        history = gap is not None and gap >= horizon
        defaults = recommended_options(db, self)
        if not history:
            defaults["label_history"] = False
        if defaults.get("label_history") or given.get("label_history"):
            defaults["label_delay"] = horizon
        delay = {"label_delay": _check_delay(self.definition, given)} if "label_delay" in given else {}
        merged = check_options(dict(given, **delay), defaults)
        # Over the defaults of the task table's column, as its training checks them.
        return super().options(db, merged)

    # ----- predictions ----------------------------------------------------------------------------
    def check_request(self, inputs: object, keys: object, at: object) -> None:
        if inputs is not None or keys is not None:
            raise TypeError("predict: a forecast takes at= and db=, not inputs= or keys=")

    def _scoring_database(
        self, db: Database | None, at: object, options: Mapping[str, object], what: str
    ) -> tuple[Database, np.ndarray, int]:
        source = db if db is not None else self.source
        if source is None:
            raise TavikError(f"{what}: give db=, the database to forecast from")
        return prediction_database(self.definition, bool(options.get("label_history")), source, at)

    def predict(
        self,
        score: Scorer,
        db: Database | None,
        at: object,
        keys: Sequence[object] | None,
        options: Mapping[str, object],
    ) -> pd.Series:
        """Every eligible entity as of `at` (default: the latest time in the database), scored from the database
        it was trained on or `db`: a Series indexed by the entity's key, with the time in `.attrs["at"]`."""
        import pandas as pd

        task_db, mask, when = self._scoring_database(db, at, options, "predict")
        values = score(task_db)[0][: len(mask)]
        entity = task_db.tables[self.definition.entity]
        series = pd.Series(values[mask], index=entity_index(entity, np.flatnonzero(mask)), name="prediction")
        series.attrs["at"] = as_timestamp(when)
        return series

    def evaluation_database(self, db: Database | None, at: object, options: Mapping[str, object]) -> Database | None:
        """Every task time whose window is complete in `db` (None: the database it forecasts from), or `at`
        alone, with the entities eligible then and their labels."""
        source = db if db is not None else self.source
        if source is None:
            raise TavikError("evaluate: give db=, the database to evaluate the forecast on")
        return evaluation_database(self.definition, source, at)

    def explanation_target(
        self, key: object, at: object, db: Database | None, options: Mapping[str, object]
    ) -> ExplanationTarget:
        """The entity's own row as of `at`: LIME perturbs its columns, and the core reports its task row."""
        task_db, mask, when = self._scoring_database(db, at, options, "explain")
        entity = task_db.tables[self.definition.entity]
        row = row_of_key(entity, key)
        if row is None:
            raise TavikError(f"explain: table '{entity.name}' has no row with key {key!r}")
        if not mask[row]:
            raise TavikError(f"explain: the entity {key!r} of '{entity.name}' is not eligible at {shown_time(when)}")
        return ExplanationTarget(task_db, entity.name, row, {"at": as_timestamp(when)})

    def prediction_table(self, predictions: pd.Series) -> pd.DataFrame:
        table = predictions.reset_index()
        table.insert(len(table.columns) - 1, "time", predictions.attrs["at"])
        return table

    # ----- the model file -------------------------------------------------------------------------
    def to_header(self) -> dict[str, Any]:
        # What re-materialises the task table on the database the model is loaded on.
        return {"forecast": self.definition.to_dict()}

    @classmethod
    def from_header(cls, header: Mapping[str, Any], db: Database, shown: str) -> tuple[Self, Database]:
        definition = Forecast.from_dict(header["forecast"], shown)
        # The task table is the model's own: it is made again on `db`, as of its latest time.
        reads_labels = bool((header.get("options") or {}).get("label_history"))
        task_db = prediction_database(definition, reads_labels, db, None)[0]
        return cls(header["task"], definition, db), task_db

    @classmethod
    def check_header(cls, fields: HeaderFields, header: Mapping[str, Any]) -> None:
        forecast = fields.mapping("forecast", header["forecast"])
        # The set of keys is the definition's own (Forecast.from_dict); here, the type of each.
        for key in ("entity", "name"):
            if key in forecast:
                fields.text(f"forecast.{key}", forecast[key])
        for key in ("label", "where", "label_sql", "label_table"):
            if key in forecast:
                fields.text(f"forecast.{key}", forecast[key], optional=True)
        if "horizon" in forecast:
            fields.integer("forecast.horizon", forecast["horizon"], low=1)
        for key in ("every", "active_within"):
            if key in forecast:
                fields.integer(f"forecast.{key}", forecast[key], low=1, optional=True)
        for key in ("start", "end"):
            if key in forecast:
                fields.integer(f"forecast.{key}", forecast[key], low=None, optional=True)
        if forecast.get("times") is not None:
            for i, time in enumerate(fields.sequence("forecast.times", forecast["times"])):
                fields.integer(f"forecast.times[{i}]", time, low=None)
        elif "times" in forecast:
            # Without times, the grid is start, start + every, ... up to end.
            for key in ("every", "start", "end"):
                if forecast.get(key) is None:
                    fields.fail(f"forecast.{key}", "is missing, and so is 'forecast.times'")
        if "task_type" in forecast:
            fields.choice("forecast.task_type", forecast["task_type"], tuple(TASK_TYPES.values()))

    @classmethod
    def describe_header(cls, header: Mapping[str, Any]) -> list[str]:
        forecast = header.get("forecast")
        if not isinstance(forecast, dict):
            return []
        label = forecast.get("label") or "label_sql"
        where = f" where {forecast['where']}" if forecast.get("where") else ""
        within = forecast.get("active_within")
        active = "with a row by then" if within is None else f"active within {shown_duration(within)}"
        every = f" every {shown_duration(forecast['every'])}," if forecast.get("every") is not None else ","
        return [
            f"forecast: {forecast.get('entity')}: {label}{where} over {shown_duration(forecast.get('horizon'))} after "
            f"each time,{every} for the entities {active}"
        ]


def _check_delay(definition: Forecast, options: Mapping[str, object]) -> object:
    """The label_delay option (a duration in seconds), refused when shorter than the horizon."""
    delay = options.get("label_delay", definition.horizon)
    if isinstance(delay, (str, datetime.timedelta, np.timedelta64)):
        delay = duration_seconds(delay, "label_delay")
    if isinstance(delay, int) and not isinstance(delay, bool) and delay < definition.horizon:
        raise TavikError(
            f"label_delay={delay}: a forecast's label is known one horizon ({definition.horizon} s) after its time; "
            "a shorter delay would let an earlier row's label count rows after a later row's time"
        )
    return delay


def forecast_table(
    db: Database,
    *,
    split_times: Sequence[object] | None = None,
    train_frac: float | None = None,
    val_frac: float | None = None,
    **definition: Any,
) -> pd.DataFrame:
    """The rows `tavik.forecast` trains on, as a DataFrame: the entity's key, time, label (null for the
    rows of the gap before the next part) and part ("train", "val" or "test"). Takes the definition
    arguments of `tavik.forecast` (entity=, label=, horizon=, every=, ...) and its split arguments."""
    import pandas as pd

    defined, source = define(db, **definition)
    task_db, (first_val, first_test) = build(db, defined, source, split_times, train_frac, val_frac)
    table = task_db.tables[defined.name]
    rows = key_rows(table.columns[str(source.entity.primary_key)].values, source.entity)
    seconds = np.asarray(table.columns[TIME_COLUMN].values, dtype=np.int64)
    label = np.ma.asarray(table.columns[LABEL_COLUMN].values)
    index = entity_index(source.entity, rows)
    frame = pd.DataFrame(
        {
            "time": as_datetimes(seconds),
            "label": np.where(np.ma.getmaskarray(label), np.nan, np.ma.getdata(label)),
            "part": np.where(seconds < first_val, "train", np.where(seconds < first_test, "val", "test")),
        }
    )
    for position, name in enumerate(index.names):
        frame.insert(position, str(name), index.get_level_values(position).to_numpy())
    return frame


__all__ = ["DEFAULT_ACTIVE_WITHIN", "ForecastTask", "forecast_table"]
