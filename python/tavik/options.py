"""The training options: the recommended defaults and a strict check of every value before the core sees it."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np

from ._option_table import OPTIONS, Option
from .errors import TavikError, choices

if TYPE_CHECKING:
    from .database import Database

OptionValue = bool | int | float | str | None

# The recommended training options, passed unless the caller overrides them. One optimizer step per
# batch of reshuffled samples with early stopping learns far more than the core's one step per epoch
# (bench/bench_flights.py and the table in docs/usage.md). A task with a time column also gets time-consistent
# message passing with label history and ages instead of calendar years: leak-free, and cheaper per
# step, since a batch computes only the rows its samples can see; with project_means the first layer
# averages input rows instead of projecting every row a sample can see. The encoders' statistics come from
# the rows that existed by the end of the training period, so they know nothing of the later periods. Every
# message also reads how many neighbours a row has seen and the mean of the 8 latest (with their labels):
# the counts and recent windows of hand-made history features (bench/bench_history.py). A classification's
# history reads the target's own value (a delay, not only late or not), as a hand-made mean of earlier
# delays does. Numeric inputs stay within the range the training period showed, and a column that only
# restates the row's time (a year, the month of one year) is held at its mean: later periods would read
# values the model never saw, and a model that tells training periods apart learns less of what carries over.
# Every task: a column with no value in the rows its encoder is fitted on (one that a schema gained later) reads
# as a null everywhere, since its weights never learnt from a value, and a split that cannot teach or judge a
# model (no label, an empty part, a part of one class) is refused before training.
DEFAULT_OPTIONS: dict[str, OptionValue] = {
    "lr": 0.001,
    "batch_size": 512,
    "shuffle_seed": 0,
    # The initial weights from a generator of the model's own: the same call gives the same model in any process.
    "seed": 0,
    "patience": 5,
    "hold_unseen_columns": True,
    "require_labelled_parts": True,
    # A null key refers to no row: the core's note of unresolved link values leaves it out.
    "fk_note_ignores_nulls": True,
}
TEMPORAL_OPTIONS: dict[str, OptionValue] = {
    "time_consistent": True,
    "label_history": True,
    "label_history_values": True,
    "relative_time": True,
    "project_means": True,
    "stats_from_training_period": True,
    "neighbor_counts": True,
    "recent_neighbors": 8,
    "clip_numeric_inputs": True,
    "hold_time_proxies": True,
    # A row's own event (an invoice's lines, a match's goals) is recorded at its time: hidden from it like its label.
    "strict_linked_rows": True,
    # A table without a time column that links to timed rows (an order's lines) exists from them on: as a static
    # table, every row of it, the future ones too, would be seen at any time.
    "inherit_row_times": True,
}
# By task type: the kept epoch is the best by the metric the task is judged by (ROC AUC, not the core's average
# precision, for a binary task; MAE, not RMSE, for a regression), a regression trains on that same absolute
# error, and it never predicts beyond the training labels' range (measured in the table of docs/usage.md). A
# multiclass task, judged by accuracy, weighs its samples alike: weighing rare classes up cost accuracy on every
# multiclass task of the benchmark suite (un-votes 0.672 against 0.803 unweighted; see docs/benchmarks.md).
TASK_OPTIONS: dict[str, dict[str, OptionValue]] = {
    "binary_classification": {"selection_metric": "roc_auc"},
    "multiclass_classification": {"selection_metric": "accuracy", "unweighted_classes": True},
    "regression": {"selection_metric": "mae", "regression_loss": "mae", "clamp_to_label_range": True},
}
# Without a time column every step runs the whole graph, so batches grow with the table to keep an
# epoch at no more than this many passes.
MAX_FULL_GRAPH_STEPS = 32

BY_NAME: dict[str, Option] = {option.name: option for option in OPTIONS}
UINT64_MAX = 2**64 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)
# A width of 0 trains without complaint but gives one constant prediction for every row.
MINIMUM: dict[str, int] = {"channels": 1, "hidden": 1}
# The core's matrices hold at most this many rows or columns (a wider layer fails inside it), its team of threads
# at most 256.
MAXIMUM: dict[str, int] = {"channels": 2**31 - 1, "hidden": 2**31 - 1, "num_threads": 256}


def train_options() -> list[str]:
    """The training options the core accepts (channels, gnn_layers, hidden, dropout, lr, epochs, ...)."""
    return [option.name for option in OPTIONS]


def load_options() -> list[str]:
    """The options that load_model accepts, so that a reloaded model predicts as the trained one did."""
    return [option.name for option in OPTIONS if option.load]


def recommended_options(db: Database, task: Mapping[str, object]) -> dict[str, OptionValue]:
    """The defaults for this task: DEFAULT_OPTIONS and the task type's TASK_OPTIONS, plus TEMPORAL_OPTIONS when
    the task has a time column, else a step per batch with batches of at least rows / MAX_FULL_GRAPH_STEPS."""
    options = dict(DEFAULT_OPTIONS)
    options.update(TASK_OPTIONS.get(str(task.get("task_type")), {}))
    table = db.tables[str(task["target_table"])]
    # A temporal split without time_col orders rows by the table's own time column.
    if task.get("time_col") or (task.get("split_strategy") == "temporal" and table.time_column):
        options.update(TEMPORAL_OPTIONS)
        if task.get("task_type") == "regression":
            # Its label is the value itself, which the history reads already; standardising it did worse.
            del options["label_history_values"]
    else:
        rows = table.rows
        options["step_per_batch"] = True
        batch_size = options["batch_size"]
        assert isinstance(batch_size, int)
        options["batch_size"] = max(batch_size, -(-rows // MAX_FULL_GRAPH_STEPS))
    return options


def _int_problem(option: Option, value: object) -> tuple[type[Exception], str] | None:
    if value is None and option.type == "int|None":
        return None
    what = "an integer" + (" or None" if option.type == "int|None" else "")
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        return TypeError, what
    low, high = MINIMUM.get(option.name, 0), MAXIMUM.get(option.name, UINT64_MAX)
    if not low <= int(value) <= high:
        return TavikError, f"{what} from {low} to {high}"
    return None


def _float_problem(option: Option, value: object) -> tuple[type[Exception], str] | None:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        return TypeError, "a number (int or float)"
    if isinstance(value, (int, np.integer)) and abs(int(value)) > FLOAT32_MAX:  # beyond a float, even
        return TavikError, "a finite number within the 32-bit float range"
    number = float(value)
    if not math.isfinite(number) or abs(number) > FLOAT32_MAX:
        return TavikError, "a finite number within the 32-bit float range"
    # The core reads single precision: check the value it will see.
    single = float(np.float32(number))
    if option.name == "dropout" and not 0.0 <= single < 1.0:
        return TavikError, "a probability in [0, 1)"
    if option.name == "lr" and not single > 0.0:
        return TavikError, "a number above 0"
    return None


def value_problem(option: Option, value: object) -> tuple[type[Exception], str] | None:
    """What is wrong with a value of an option: the error to raise (TypeError for a value of another kind) and
    what the option accepts; None when the value is of the exact kind and within range."""
    if option.type == "bool":
        return None if isinstance(value, bool) else (TypeError, "True or False")
    if option.type == "float":
        return _float_problem(option, value)
    if option.type == "str|None":
        return None if value is None or isinstance(value, str) else (TypeError, "a name (str) or None")
    return _int_problem(option, value)


def check_value(name: str, value: object) -> OptionValue:
    """One option's value, refused (TypeError or ValueError naming the option) unless it is of the exact kind."""
    option = BY_NAME.get(name)
    if option is None:
        raise TavikError(f"unknown training option {name!r}; accepted: {choices(BY_NAME)}")
    problem = value_problem(option, value)
    if problem is not None:
        error, accepted = problem
        raise error(f"training option {name}={value!r}: expected {accepted}")
    if option.type == "float":
        return float(value)  # type: ignore[arg-type]
    if option.type in ("int", "int|None") and value is not None:
        whole: int = int(value)  # type: ignore[call-overload]
        return whole
    return value  # type: ignore[return-value]


def check_options(
    options: Mapping[str, object], defaults: Mapping[str, OptionValue] | None = None
) -> dict[str, OptionValue]:
    """The caller's options, each checked, over the defaults; a switch whose requirement is off is refused."""
    given = {name: check_value(name, value) for name, value in options.items()}
    merged = {k: v for k, v in (defaults or {}).items() if k in BY_NAME}
    for option in OPTIONS:
        # A default that needs a switch which ends up off (turned off by the caller, or itself a default that
        # went) goes with it; a switch comes before the options that need it in the table.
        if option.requires and option.name not in given and not given.get(option.requires, merged.get(option.requires)):
            merged.pop(option.name, None)
    merged.update(given)
    for option in OPTIONS:
        if option.requires and merged.get(option.name) and not merged.get(option.requires):
            raise TavikError(
                f"training option {option.name}={merged[option.name]!r} needs {option.requires}=True, "
                f"but {option.requires} is {merged.get(option.requires, False)!r}"
            )
    return merged
