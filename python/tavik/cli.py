"""The `tavik` command line: inspect, train, predict and explain on a SQL database or a folder of files."""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import re
import shutil
import sys
import tempfile
import traceback
from collections.abc import Callable, Iterator, Mapping, Sequence
from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as installed
from typing import IO, Any, NoReturn

import numpy as np

from ._columns import TIMESTAMP
from ._option_table import OPTIONS
from ._version import __version__
from .api import load
from .console import console
from .database import Database
from .errors import TavikError, choices
from .loaders import file_table_names, from_files, from_sql, sql_table_names
from .model import Model, fit
from .options import BY_NAME, check_value
from .persistence import read_saved
from .recommend import (
    add_predict_arguments,
    add_train_arguments,
    cli_info,
    cli_predict,
    cli_train,
    is_cli_training,
    saved_loader,
    usage_problem,
)
from .tasks import ForecastTask, Task, kind_of_header, task_kind
from .tasks.forecast_rows import shown_time
from .time_split import shown_duration, time_seconds

# An error is one line; longer messages (a core error that lists its arguments) are cut here.
MAX_MESSAGE = 300
EXIT_RUNTIME = 1
EXIT_USAGE = 2
# A run stopped by Ctrl-C, as a shell reports a command ended by SIGINT.
EXIT_INTERRUPTED = 130
# --out - writes to standard output.
STDOUT = "-"


class UsageError(TavikError):
    """The command line itself is wrong: exit status 2."""


def version() -> str:
    """The installed package's version, else the one in the source."""
    try:
        return installed("tavik")
    except PackageNotFoundError:
        return __version__


def _pairs(values: Sequence[str] | None, option: str) -> dict[str, str]:
    out: dict[str, str] = {}
    for value in values or ():
        table, sep, column = value.partition("=")
        if not sep or not table or not column:
            raise UsageError(f"{option} expects TABLE=COLUMN, got {value!r}")
        out[table] = column
    return out


def _loader_options(args: argparse.Namespace) -> dict[str, Any]:
    """Key options given on the command line, in a form that a manifest can keep."""
    primary = {t: c.split(",") if "," in c else c for t, c in _pairs(args.primary_key, "--primary-key").items()}
    foreign = []
    for value in args.foreign_key or ():
        left, sep, ref = value.partition("=")
        table, dot, columns = left.partition(".")
        if not sep or not dot or not ref or not columns:
            raise UsageError(f"--foreign-key expects TABLE.COLUMN[,COLUMN]=TABLE, got {value!r}")
        foreign.append([table, columns.split(",") if "," in columns else columns, ref])
    return {
        "primary_keys": primary,
        "foreign_keys": foreign,
        "time_columns": _pairs(args.time_column, "--time-column"),
        "static_tables": list(args.static_table or ()),
    }


def open_source(source: str, options: dict[str, Any]) -> Database:
    """A Database from a SQLite file, a SQLAlchemy URL or a folder of CSV/Parquet files."""
    primary_keys = options.get("primary_keys") or None
    foreign_keys = [tuple(f) for f in options.get("foreign_keys") or ()] or None
    time_columns = options.get("time_columns") or None
    static_tables = options.get("static_tables") or None
    if "://" not in source and os.path.isdir(source):
        return from_files(
            source,
            primary_keys=primary_keys,
            foreign_keys=foreign_keys,
            time_columns=time_columns,
            static_tables=static_tables,
        )
    if "://" not in source and not os.path.exists(source):
        raise FileNotFoundError(2, f"no such file or folder: {source!r}", source)
    return from_sql(
        source,
        primary_keys=primary_keys,
        foreign_keys=foreign_keys,
        time_columns=time_columns,
        static_tables=static_tables,
    )


def _add_keys(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--primary-key",
        action="append",
        metavar="TABLE=COLUMN[,COLUMN]",
        help="primary key of a table (repeatable); SQL schemas give their own",
    )
    parser.add_argument(
        "--foreign-key",
        action="append",
        metavar="TABLE.COLUMN[,COLUMN]=TABLE",
        help="a link to another table's primary key (repeatable)",
    )
    parser.add_argument(
        "--time-column", action="append", metavar="TABLE=COLUMN", help="the time column of a table (repeatable)"
    )
    parser.add_argument(
        "--static-table",
        action="append",
        metavar="TABLE",
        help="a table that has no time column, even with a timestamp column (repeatable)",
    )


def _add_training_options(parser: argparse.ArgumentParser) -> None:
    """One flag per training option of the core; unset flags leave the recommended defaults."""
    group = parser.add_argument_group("training options (default: tavik's recommended options)")
    for option in OPTIONS:
        flag = "--" + option.name.replace("_", "-")
        if option.type == "bool":
            group.add_argument(flag, action=argparse.BooleanOptionalAction, default=None, help=option.doc)
        else:
            kind: type = {"float": float, "str|None": str}.get(option.type, int)
            metavar = "NAME" if kind is str else option.type.split("|")[0].upper()
            aliases = ["--threads"] if option.name == "num_threads" else []
            group.add_argument(flag, *aliases, type=kind, default=None, metavar=metavar, help=option.doc)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, no usage block
        raise UsageError(message)


SOURCE_HELP = (
    "a SQLite file, a SQLAlchemy URL (postgresql://..., duckdb:///shop.duckdb) or a folder of CSV/Parquet files"
)


def _add_source(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="SOURCE", help=SOURCE_HELP)


def _add_model(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--model", required=True, metavar="MODEL.bin", help="a model file that tavik train wrote")


def parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    main = _Parser(
        prog="tavik",
        description=f"Predictive models learned straight from a relational database. SOURCE is {SOURCE_HELP}.",
        epilog="tavik COMMAND --help shows the arguments of a command.",
    )
    main.add_argument("--version", action="version", version=f"tavik {version()}", help="show the version and exit")
    debug_help = "show the traceback of an error"
    quiet_help = "print only errors and warnings: no description, training progress or report"
    # Given before or after the command; the command's copy keeps what the main parser read when not given again.
    common = _Parser(add_help=False)
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=debug_help)
    common.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS, help=quiet_help)
    main.add_argument("--debug", action="store_true", help=debug_help)
    main.add_argument("-q", "--quiet", action="store_true", help=quiet_help)
    sub = main.add_subparsers(
        dest="command", required=True, parser_class=_Parser, metavar="COMMAND", help="what to do (one of these)"
    )

    inspect = sub.add_parser("inspect", parents=[common], help="show tables, column types, keys, links and edge types")
    _add_source(inspect)
    _add_keys(inspect)

    train = sub.add_parser("train", parents=[common], help="train a model and save it")
    _add_source(train)
    train.add_argument("--target", metavar="TABLE.COLUMN", help="the column to predict (or a forecast: --entity)")
    train.add_argument(
        "--task", choices=["binary", "regression", "multiclass"], help="default: binary (a forecast: from its label)"
    )
    train.add_argument(
        "--out",
        required=True,
        metavar="MODEL.bin",
        help="the model file to write, in a folder that exists ('-': standard output)",
    )
    train.add_argument(
        "--threshold",
        type=float,
        metavar="NUMBER",
        help="binary labels from a number column: 1 at or above NUMBER, else 0",
    )
    train.add_argument("--exclusive", action="store_true", help="a label equal to --threshold is negative")
    train.add_argument("--normalize", action="store_true", help="regression: train on the standardised label")
    train.add_argument(
        "--buckets",
        type=lambda s: [float(x) for x in s.split(",")],
        metavar="B1,B2,...",
        help="multiclass: the ascending boundaries between the classes of a number column",
    )
    train.add_argument(
        "--split",
        default="random",
        choices=["random", "temporal"],
        help="random rows (the default), or temporal: training on the earliest rows, validation and test on later ones",
    )
    train.add_argument(
        "--split-time-column", metavar="COLUMN", help="temporal split: the column to order by (default: the table's)"
    )
    train.add_argument(
        "--split-times",
        type=lambda s: s.split(","),
        metavar="T1,T2",
        help="temporal split: training before T1, validation before T2, test after (dates or numbers)",
    )
    forecast = train.add_argument_group("forecast: a label from the rows of a linked table after each time")
    forecast.add_argument("--entity", metavar="TABLE", help="the table of the entities to forecast for")
    forecast.add_argument("--label", metavar="EXPR", help='e.g. "count(orders) == 0" or "mean(flights.arr_delay)"')
    forecast.add_argument("--where", metavar="FILTER", help='rows the label counts, e.g. "amount > 100"')
    forecast.add_argument(
        "--via",
        type=lambda text: text.split(","),
        metavar="COLUMN[,COLUMN]",
        help="the label table's link to the entity when it has several (then the middle table's, after a comma)",
    )
    forecast.add_argument("--label-sql", metavar="QUERY", help="(entity key, label) for :t and :horizon_end")
    forecast.add_argument("--label-table", metavar="TABLE", help="the table --label-sql reads, for --active-within")
    forecast.add_argument("--horizon", metavar="DURATION", help="the window after each time, e.g. 30D")
    forecast.add_argument("--every", metavar="DURATION", help="the step between the task times, e.g. 30D")
    forecast.add_argument("--start", metavar="TIME", help="the first task time (default: the label table's first)")
    forecast.add_argument("--end", metavar="TIME", help="the last task time (default: its last minus the horizon)")
    forecast.add_argument(
        "--active-within",
        default="365D",
        metavar="DURATION",
        help="an entity counts with a row this recent (none: any)",
    )
    _add_training_options(train)
    _add_keys(train)
    add_train_arguments(train)  # hook: a recommendation (tavik.recommend)

    predict = sub.add_parser("predict", parents=[common], help="write predictions of a saved model to CSV")
    _add_source(predict)
    _add_model(predict)
    predict.add_argument(
        "--out", required=True, metavar="PREDICTIONS.csv", help="the CSV file to write ('-': standard output)"
    )
    predict.add_argument(
        "--at", metavar="TIME", help="a forecast: score the entities as of this time (default: the latest in SOURCE)"
    )
    add_predict_arguments(predict)  # hook: a recommendation's --k

    evaluate = sub.add_parser(
        "evaluate", parents=[common], help="the task's metrics of a saved model on a database with labels"
    )
    evaluate.add_argument("source", metavar="SOURCE", help="the database to judge the model on, with its labels")
    evaluate.add_argument("--model", required=True, metavar="MODEL.bin", help="a model file that tavik train wrote")
    evaluate.add_argument(
        "--at",
        metavar="TIME",
        help="a forecast: the forecast as of this time alone (default: every task time whose window is complete)",
    )
    evaluate.add_argument("--out", metavar="METRICS.json", help="also write the metrics to this JSON file")

    info = sub.add_parser("info", parents=[common], help="show what a model file holds")
    info.add_argument("model", metavar="MODEL.bin", help="a model file that tavik train wrote")

    explain = sub.add_parser(
        "explain", parents=[common], help="explain one prediction (LIME), as a bar chart and a table"
    )
    _add_source(explain)
    _add_model(explain)
    explain.add_argument("--key", required=True, help="primary-key value of the row (parts separated by commas)")
    explain.add_argument(
        "--out",
        required=True,
        metavar="EXPLAIN.png",
        help="the chart to write (.png, .svg, .pdf, ...; '-': a PNG to standard output)",
    )
    explain.add_argument("--samples", type=int, default=200, help="perturbed samples LIME scores (default: 200)")
    explain.add_argument("--seed", type=int, default=0, help="the seed of the perturbations (default: 0)")
    return main


# The loader options a model file keeps, with the flag that gave each at training, and the tables each names.
_LOADER_FLAGS: dict[str, tuple[str, Callable[[Any], list[tuple[str, str]]]]] = {
    "primary_keys": ("--primary-key", lambda keys: [(t, f"{t}={_columns_text(c)}") for t, c in (keys or {}).items()]),
    "foreign_keys": (
        "--foreign-key",
        lambda links: [
            (t, f"{table}.{_columns_text(c)}={ref}")
            for table, c, ref, *_ in links or ()
            for t in dict.fromkeys((table, ref))
        ],
    ),
    "time_columns": ("--time-column", lambda times: [(t, f"{t}={c}") for t, c in (times or {}).items()]),
    "static_tables": ("--static-table", lambda tables: [(t, t) for t in tables or ()]),
}


def _columns_text(columns: object) -> str:
    return ",".join(columns) if isinstance(columns, (list, tuple)) else str(columns)


def source_tables(source: str) -> list[str]:
    """The tables of a source, without reading their rows."""
    if "://" not in source and os.path.isdir(source):
        return file_table_names(source)
    if "://" not in source and not os.path.exists(source):
        raise FileNotFoundError(2, f"no such file or folder: {source!r}", source)
    return sql_table_names(source)


def _check_loader_tables(source: str, loader: Mapping[str, Any], model: str) -> None:
    """Refuse a source that lacks a table the model file's key options name, saying which and why: they are the
    training command line's, not options given now."""
    named = [(table, flag, value) for key, (flag, of) in _LOADER_FLAGS.items() for table, value in of(loader.get(key))]
    if not named:
        return
    available = set(source_tables(source))
    for table, flag, value in named:
        if table not in available:
            raise TavikError(
                f"{source!r} has no table {table!r}, which the model {model!r} was trained with "
                f"({flag} {value} at training); tables: {choices(available) or 'none'}"
            )


def _load(args: argparse.Namespace) -> Model:
    header, _ = read_saved(args.model)
    loader = header.get("loader") or {}
    _check_loader_tables(args.source, loader, args.model)
    db = open_source(args.source, loader)
    return load(args.model, db)


def _info(args: argparse.Namespace) -> None:
    """What a model file holds, without a database."""
    if cli_info(args.model):  # hook: a recommendation's file
        return
    header, weights = read_saved(args.model)
    task = header["task"]
    print(
        f"{args.model}: {header.get('format', 'legacy weights file + manifest')} "
        f"version {header.get('version')}, {header.get('written_by', 'written by an older tavik')}"
    )
    print(
        f"task: {task.get('task_type')} on {task.get('target_table')}.{task.get('target_column')}, "
        f"label transform {task.get('label_transform')}, split {task.get('split_strategy', 'random')}"
        + (f" on {task['time_col']}" if task.get("time_col") else "")
    )
    for line in kind_of_header(header, repr(args.model)).describe_header(header):
        print(line)
    print("options: " + ", ".join(f"{k}={v!r}" for k, v in sorted(header["options"].items())))
    frozen = header.get("encoder_state")
    print(
        "preprocessing: "
        + (
            f"frozen ({len(frozen['columns'])} encoded columns)"
            if frozen
            else "refitted on the database it is loaded on"
        )
    )
    print(f"tables ({len(header['schema'])}):")
    for name, table in sorted(header["schema"].items()):
        extra = "".join(
            f", {key.replace('_', ' ')} {table[key]}" for key in ("primary_key", "time_column") if table.get(key)
        )
        print(f"  {name}: {len(table['columns'])} columns{extra}")
    floats = sum(int(t.get("floats", 0)) for t in header["tensors"])
    print(f"tensors: {len(header['tensors'])}, {floats} floats, {len(weights)} bytes of weights")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def flag_of(name: str) -> str:
    """The command-line flag of a training option."""
    return "--" + name.replace("_", "-")


# An option as the core and the package name it in a message: name=value (a repr), or the bare name of one
# with an underscore (a plain word such as "epochs" may be meant as a word). Not inside quotes: a column
# may carry an option's name.
_NAMES = "|".join(sorted((o.name for o in OPTIONS), key=len, reverse=True))
_SETTING = re.compile(
    rf"(?<![\w'\"-])(?P<name>{_NAMES})=(?P<value>True|False|None|'[^']*'|\"[^\"]*\"|-?(?:inf|nan|[0-9][0-9.eE+-]*))"
)
_BARE = re.compile(rf"(?<![\w'\"-])(?P<name>{'|'.join(n for n in _NAMES.split('|') if '_' in n)})(?![\w'\"=-])")


def _flag_setting(match: re.Match[str]) -> str:
    flag, value = flag_of(match["name"]), match["value"]
    if value == "True":
        return flag
    if value == "False":
        return "--no-" + flag[2:]
    if value == "None":
        return f"no {flag}"
    if value[0] in "'\"" and value[1:-1] and not any(c.isspace() for c in value[1:-1]):
        value = value[1:-1]
    return f"{flag} {value}"


def in_flag_terms(message: str) -> tuple[str, set[str]]:
    """A message about training options as the command line gives them (selection_metric='mae' becomes
    --selection-metric mae), and the options it names."""
    named: set[str] = set()

    def setting(match: re.Match[str]) -> str:
        named.add(match["name"])
        return _flag_setting(match)

    def bare(match: re.Match[str]) -> str:
        named.add(match["name"])
        return flag_of(match["name"])

    text = _SETTING.sub(setting, message)
    text = _BARE.sub(bare, text)
    if not named:
        return message, named
    text = re.sub(r"(--[a-z-]+) is False\b", r"\1 is off", text)
    text = re.sub(r"(--[a-z-]+) is True\b", r"\1 is on", text)
    # The core's and the package's prefixes say where the check is, which the flag says better.
    for prefix in ("Trainer: ", "training option "):
        text = text.removeprefix(prefix)
    return text, named


def _options_failure(error: Exception, given: Mapping[str, object]) -> Exception:
    """A refused training option in the flags' terms: a usage error when it names a flag given."""
    text, named = in_flag_terms(" ".join(str(error).split()))
    if not named:
        return error
    if named & set(given):
        return UsageError(text)
    return TavikError(text)


def _check_flags(given: Mapping[str, object]) -> None:
    """The flags' values, checked before the database is read so that a wrong one fails at once. The switches
    they need may come from the recommended options, which depend on the task: only a switch turned off on
    the command line is refused here."""
    for name, value in given.items():
        try:
            check_value(name, value)
        except (TypeError, ValueError) as error:
            raise _options_failure(error, given) from None
        required = BY_NAME[name].requires
        if value and required is not None and given.get(required) is False:
            raise UsageError(f"{flag_of(name)} needs {flag_of(required)}, not --no-{flag_of(required)[2:]}")


def _train(args: argparse.Namespace, out: _Output) -> None:
    # Flags override the recommended options as keywords of tavik.train and tavik.forecast do.
    given = {o.name: getattr(args, o.name) for o in OPTIONS if getattr(args, o.name) is not None}
    _check_flags(given)
    try:
        _train_checked(args, given, out)
    except (TypeError, ValueError) as error:
        failure = _options_failure(error, given)
        if failure is error:
            raise
        raise failure from error


def _train_checked(args: argparse.Namespace, options: dict[str, Any], out: _Output) -> None:
    loader = _loader_options(args)
    if is_cli_training(args):  # hook: a recommendation (tavik.recommend)
        problem = usage_problem(args, options)
        if problem is not None:
            raise UsageError(problem)
        db = open_source(args.source, loader)
        print(db.describe())
        recommender = cli_train(args, db, loader, options, verbose=not args.quiet)
        with out.path("model.bin") as path:
            recommender.save(path)
        print(f"Saved {out.shown}")
        return
    forecasting = args.entity is not None or args.label is not None or args.label_sql is not None
    if forecasting == (args.target is not None):
        raise UsageError("give either --target TABLE.COLUMN, or --entity with --label (a forecast)")
    db = open_source(args.source, loader)
    print(db.describe())
    task, training_db = _forecast_task(args, db, options) if forecasting else _column_task(args, db, options)
    model = fit(task, training_db, options, loader=loader, verbose=not args.quiet)
    with out.path("model.bin") as path:
        model.save(path)
    print(f"Saved {out.shown}")


def _column_task(args: argparse.Namespace, db: Database, options: dict[str, Any]) -> tuple[Task, Database]:
    return task_kind("column").define(
        db,
        options,
        target=args.target,
        task=args.task or "binary",
        threshold=args.threshold,
        inclusive=not args.exclusive,
        normalize=args.normalize,
        buckets=args.buckets,
        split=args.split,
        time_column=args.split_time_column,
        split_times=[float(t) if _is_number(t) else t for t in args.split_times] if args.split_times else None,
    )


def _forecast_task(args: argparse.Namespace, db: Database, options: dict[str, Any]) -> tuple[Task, Database]:
    if args.threshold is not None or args.exclusive:
        raise UsageError('--threshold is for --target; a forecast compares in its --label, e.g. "count(orders) > 2"')
    return task_kind("forecast").define(
        db,
        options,
        entity=args.entity,
        label=args.label,
        where=args.where,
        via=args.via,
        label_sql=args.label_sql,
        label_table=args.label_table,
        horizon=args.horizon,
        every=args.every,
        start=args.start,
        end=args.end,
        active_within=None if args.active_within.lower() == "none" else args.active_within,
        task=args.task,
        normalize=args.normalize,
        buckets=args.buckets,
        split_times=args.split_times,
    )


def _time_range(db: Database) -> tuple[int, int] | None:
    """The earliest and the latest time of the database's timed tables, or None when none has a time."""
    found = []
    for table in db.tables.values():
        if table.time_column is not None and table.columns[table.time_column].type == TIMESTAMP:
            values = np.ma.compressed(np.ma.asarray(table.columns[table.time_column].values))
            if len(values):
                found += [int(values.min()), int(values.max())]
    return (min(found), max(found)) if found else None


def _nothing_to_predict(task: ForecastTask, at: str) -> TavikError:
    """Why a forecast as of --at has no entity to score: when --at lies beyond the data's times, which they are."""
    entity = task.definition.entity
    within = task.definition.active_within
    counted = (
        f"an entity counts at --at with a row in the {shown_duration(within)} up to it"
        if within is not None
        else "an entity counts at --at with a row at or before it"
    )
    span = None if task.source is None else _time_range(task.source)
    when = time_seconds(at, "--at")
    if span is None:
        where = "the database has no timed rows"
    else:
        first, last = (shown_time(t) for t in span)
        side = " (--at is after them)" if when > span[1] else " (--at is before them)" if when < span[0] else ""
        where = f"the data's times run from {first} to {last}{side}"
    return TavikError(f"--at {at}: no entity of '{entity}' to predict for: {where}; {counted}")


def _predict(args: argparse.Namespace, out: _Output) -> None:
    if args.at is not None:
        time_seconds(args.at, "--at")  # a wrong time fails before the database is read
    recommender_loader = saved_loader(args.model)  # hook: a recommendation's lists
    if recommender_loader is not None:
        lists = cli_predict(args, open_source(args.source, recommender_loader))
        if out.to_stdout:
            lists.to_csv(out.stream, index=False)
            out.stream.flush()
        else:
            lists.to_csv(args.out, index=False)
        print(f"Wrote {len(lists)} recommendations to {out.shown}")
        return
    if args.k is not None:
        raise UsageError("--k is for recommendations; this model predicts one value per row")
    model = _load(args)
    if args.at is not None and not model.task.takes_time:
        raise UsageError("--at is for forecasts; this model predicts a column")
    predictions = model.predict(at=args.at)
    if len(predictions) == 0 and isinstance(model.task, ForecastTask):
        raise _nothing_to_predict(model.task, args.at if args.at is not None else str(predictions.attrs["at"]))
    table = model.task.prediction_table(predictions)
    if out.to_stdout:
        table.to_csv(out.stream, index=False)
        out.stream.flush()
    else:
        table.to_csv(args.out, index=False)
    print(f"Wrote {len(predictions)} predictions to {out.shown}")


def _explain(args: argparse.Namespace, out: _Output) -> None:
    model = _load(args)
    # The key is text here; rows are matched by their key text (3 finds the key 3.0 too).
    key: Any = tuple(args.key.split(",")) if "," in args.key else args.key
    with out.path("explain.png") as path:
        result = model.explain(key, n_samples=args.samples, seed=args.seed, plot=path)
    print(result.to_string(index=False))
    print(
        f"prediction {result.attrs['prediction']:.4f}, surrogate R^2 {result.attrs['r2']:.3f}; "
        f"chart written to {out.shown}"
    )


class _Output:
    """Where a command's --out goes: a file, or standard output for '-' (while the command's text goes to
    standard error). Checked before any work, so that a wrong path fails at once, not after training."""

    def __init__(self, out: str | None, binary: bool, stream: IO[str]) -> None:
        self.out = out
        self.to_stdout = out == STDOUT
        self.stream = stream
        self.shown = "standard output" if self.to_stdout else str(out)
        if out is None:
            return
        if self.to_stdout:
            if binary and stream.isatty():
                raise UsageError(
                    "--out -: standard output is a terminal; redirect it to a file (> FILE) or give a path"
                )
            return
        folder = os.path.dirname(os.path.abspath(out))
        if os.path.isdir(out):
            raise TavikError(f"--out {out!r} is a folder; give the path of a file")
        if not os.path.isdir(folder):
            raise FileNotFoundError(2, f"--out {out!r}: no folder {folder!r}", out)
        if not os.access(folder, os.W_OK):
            raise PermissionError(13, f"--out {out!r}: the folder {folder!r} is not writable", out)

    @contextlib.contextmanager
    def path(self, name: str) -> Iterator[str]:
        """The path to write to: --out, or for '-' a temporary file named `name` copied to standard output once
        complete (a failure writes nothing there)."""
        if not self.to_stdout:
            yield str(self.out)
            return
        with tempfile.TemporaryDirectory(prefix="tavik-") as folder:
            path = os.path.join(folder, name)
            yield path
            binary = getattr(self.stream, "buffer", None)
            if binary is None:
                raise TavikError("--out -: standard output takes no bytes here; give a path")
            self.stream.flush()
            with open(path, "rb") as f:
                shutil.copyfileobj(f, binary)
            binary.flush()


COMMANDS: dict[str, Callable[[argparse.Namespace, _Output], None]] = {
    "train": _train,
    "predict": _predict,
    "evaluate": lambda args, _out: _evaluate(args),
    "explain": _explain,
}


def _evaluate(args: argparse.Namespace) -> None:
    if args.at is not None:
        time_seconds(args.at, "--at")  # a wrong time fails before the database is read
    header, _ = read_saved(args.model)
    db = open_source(args.source, header.get("loader") or {})
    model = load(args.model, db)
    if args.at is not None and not model.task.takes_time:
        raise UsageError("--at is for forecasts; this model predicts a column")
    # Given the database itself, a class the model does not know is refused rather than read as no label.
    metrics = model.evaluate(db, at=args.at)
    for name, value in metrics.items():
        print(f"{name}: {value}" if name == "samples" else f"{name}: {value:.6f}")
    if args.out is not None:
        finite = {name: value if math.isfinite(value) else None for name, value in metrics.items()}
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump(finite, f, indent=2)
            f.write("\n")
        print(f"Wrote the metrics to {args.out}")


def run(argv: Sequence[str] | None = None) -> int:
    """Run the command line; raises UsageError for a wrong command line, other exceptions for failures."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments:
        print(parser().format_help(), end="")
        return EXIT_USAGE
    args = parser().parse_args(arguments)
    out = _Output(getattr(args, "out", None), args.command in ("train", "explain"), sys.stdout)
    # Quiet: every text silenced (warnings still reach standard error). Data to standard output: the text goes
    # to standard error.
    text: contextlib.AbstractContextManager[Any] = (
        console(False)
        if args.quiet
        else contextlib.redirect_stdout(sys.stderr)
        if out.to_stdout
        else contextlib.nullcontext()
    )
    with text:
        if args.command == "inspect":
            print(open_source(args.source, _loader_options(args)).describe())
        elif args.command == "info":
            _info(args)
        else:
            COMMANDS[args.command](args, out)
    return 0


def one_line(error: BaseException) -> str:
    """An error as one short line: its message with white space folded. The errors of bad input (ours, the
    core's ValueError and RuntimeError, a TypeError, an OSError) are their message alone; any other names its
    type, as a fault of the package whose message alone may say little (a KeyError's is the key)."""
    message = " ".join(str(error).split()) or type(error).__name__
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        message = error.strerror if str(error.filename) in error.strerror else f"{error.strerror}: {error.filename!r}"
    if not isinstance(error, (ValueError, RuntimeError, OSError, TypeError)):
        message = f"{type(error).__name__}: {message}"
    if len(message) > MAX_MESSAGE:
        message = message[: MAX_MESSAGE - 30].rstrip() + " ... (--debug shows all)"
    return message


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `tavik` console script: exit status 2 for a wrong command line, 1 for a failure,
    each reported as one line on stderr (with --debug, failures also print their traceback), 130 for Ctrl-C
    (one line too)."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        return run(arguments)
    except SystemExit:
        raise
    except KeyboardInterrupt:
        print("tavik: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of --out - left (| head): stop without a word, and without Python's own complaint when
        # it flushes standard output at exit.
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_RUNTIME
    except UsageError as error:
        print(f"tavik: error: {one_line(error)}", file=sys.stderr)
        return EXIT_USAGE
    except Exception as error:  # noqa: BLE001 - every failure becomes one line (the traceback with --debug)
        if "--debug" in arguments:
            traceback.print_exc()
        print(f"tavik: error: {one_line(error)}", file=sys.stderr)
        return EXIT_RUNTIME


if __name__ == "__main__":
    sys.exit(main())
