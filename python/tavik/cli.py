"""The `tavik` command line: inspect, train, predict and explain on a SQL database or a folder of files."""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
import traceback
from collections.abc import Mapping, Sequence
from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as installed
from typing import Any, NoReturn

from ._option_table import OPTIONS
from ._version import __version__
from .api import load
from .database import Database
from .errors import TavikError
from .loaders import from_files, from_sql
from .model import Model, fit
from .options import BY_NAME, check_value
from .persistence import read_saved
from .tasks import Task, kind_of_header, task_kind
from .time_split import time_seconds

# An error is one line; longer messages (a core error that lists its arguments) are cut here.
MAX_MESSAGE = 300
EXIT_RUNTIME = 1
EXIT_USAGE = 2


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
            group.add_argument(flag, type=kind, default=None, metavar=metavar, help=option.doc)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, no usage block
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    main = _Parser(
        prog="tavik",
        description="Predictive models learned straight from a relational database. "
        "SOURCE is a SQLite file, a SQLAlchemy URL or a folder of CSV/Parquet files.",
    )
    main.add_argument("--version", action="version", version=f"tavik {version()}")
    debug = _Parser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help="show the traceback of an error")
    main.add_argument("--debug", action="store_true", help="show the traceback of an error")
    sub = main.add_subparsers(dest="command", required=True, parser_class=_Parser)

    inspect = sub.add_parser("inspect", parents=[debug], help="show tables, column types, keys, links and edge types")
    inspect.add_argument("source")
    _add_keys(inspect)

    train = sub.add_parser("train", parents=[debug], help="train a model and save it")
    train.add_argument("source")
    train.add_argument("--target", metavar="TABLE.COLUMN", help="the column to predict (or a forecast: --entity)")
    train.add_argument(
        "--task", choices=["binary", "regression", "multiclass"], help="default: binary (a forecast: from its label)"
    )
    train.add_argument("--out", required=True, metavar="MODEL.bin")
    train.add_argument("--threshold", type=float)
    train.add_argument("--exclusive", action="store_true", help="a label equal to --threshold is negative")
    train.add_argument("--normalize", action="store_true")
    train.add_argument("--buckets", type=lambda s: [float(x) for x in s.split(",")], metavar="B1,B2,...")
    train.add_argument("--split", default="random", choices=["random", "temporal"])
    train.add_argument("--split-time-column", metavar="COLUMN")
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

    predict = sub.add_parser("predict", parents=[debug], help="write predictions of a saved model to CSV")
    predict.add_argument("source")
    predict.add_argument("--model", required=True)
    predict.add_argument("--out", required=True, metavar="PREDICTIONS.csv")
    predict.add_argument(
        "--at", metavar="TIME", help="a forecast: score the entities as of this time (default: the latest in SOURCE)"
    )

    evaluate = sub.add_parser(
        "evaluate", parents=[debug], help="the task's metrics of a saved model on a database with labels"
    )
    evaluate.add_argument("source")
    evaluate.add_argument("--model", required=True)
    evaluate.add_argument(
        "--at",
        metavar="TIME",
        help="a forecast: the forecast as of this time alone (default: every task time whose window is complete)",
    )
    evaluate.add_argument("--out", metavar="METRICS.json", help="also write the metrics to this JSON file")

    info = sub.add_parser("info", parents=[debug], help="show what a model file holds")
    info.add_argument("model")

    explain = sub.add_parser(
        "explain", parents=[debug], help="explain one prediction (LIME), as a bar chart and a table"
    )
    explain.add_argument("source")
    explain.add_argument("--model", required=True)
    explain.add_argument("--key", required=True, help="primary-key value of the row (parts separated by commas)")
    explain.add_argument("--out", required=True, metavar="EXPLAIN.png")
    explain.add_argument("--samples", type=int, default=200)
    explain.add_argument("--seed", type=int, default=0)
    return main


def _load(args: argparse.Namespace) -> Model:
    header, _ = read_saved(args.model)
    db = open_source(args.source, header.get("loader") or {})
    return load(args.model, db)


def _info(args: argparse.Namespace) -> None:
    """What a model file holds, without a database."""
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


def _train(args: argparse.Namespace) -> None:
    # Flags override the recommended options as keywords of tavik.train and tavik.forecast do.
    given = {o.name: getattr(args, o.name) for o in OPTIONS if getattr(args, o.name) is not None}
    _check_flags(given)
    try:
        _train_checked(args, given)
    except (TypeError, ValueError) as error:
        failure = _options_failure(error, given)
        if failure is error:
            raise
        raise failure from error


def _train_checked(args: argparse.Namespace, options: dict[str, Any]) -> None:
    loader = _loader_options(args)
    forecasting = args.entity is not None or args.label is not None or args.label_sql is not None
    if forecasting == (args.target is not None):
        raise UsageError("give either --target TABLE.COLUMN, or --entity with --label (a forecast)")
    db = open_source(args.source, loader)
    print(db.describe())
    task, training_db = _forecast_task(args, db, options) if forecasting else _column_task(args, db, options)
    model = fit(task, training_db, options, loader=loader)
    print(f"Saved {model.save(args.out)}")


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


def _predict(args: argparse.Namespace) -> None:
    if args.at is not None:
        time_seconds(args.at, "--at")  # a wrong time fails before the database is read
    model = _load(args)
    if args.at is not None and not model.task.takes_time:
        raise UsageError("--at is for forecasts; this model predicts a column")
    predictions = model.predict(at=args.at)
    model.task.prediction_table(predictions).to_csv(args.out, index=False)
    print(f"Wrote {len(predictions)} predictions to {args.out}")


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
    args = parser().parse_args(argv)
    if args.command == "inspect":
        print(open_source(args.source, _loader_options(args)).describe())
    elif args.command == "train":
        _train(args)
    elif args.command == "info":
        _info(args)
    elif args.command == "predict":
        _predict(args)
    elif args.command == "evaluate":
        _evaluate(args)
    elif args.command == "explain":
        model = _load(args)
        # The key is text here; rows are matched by their key text (3 finds the key 3.0 too).
        key: Any = tuple(args.key.split(",")) if "," in args.key else args.key
        result = model.explain(key, n_samples=args.samples, seed=args.seed, plot=args.out)
        print(result.to_string(index=False))
        print(
            f"prediction {result.attrs['prediction']:.4f}, surrogate R^2 {result.attrs['r2']:.3f}; "
            f"chart written to {args.out}"
        )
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
    each reported as one line on stderr (with --debug, failures also print their traceback)."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        return run(arguments)
    except (KeyboardInterrupt, SystemExit):
        raise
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
