"""The `tavik` command line: inspect, train, predict and explain on a SQL database or a folder of files."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Any

from .errors import TavikError


def _pairs(values: Sequence[str] | None, option: str) -> dict[str, str]:
    out: dict[str, str] = {}
    for value in values or ():
        table, sep, column = value.partition("=")
        if not sep or not table or not column:
            raise TavikError(f"{option} expects TABLE=COLUMN, got {value!r}")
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
            raise TavikError(f"--foreign-key expects TABLE.COLUMN[,COLUMN]=TABLE, got {value!r}")
        foreign.append([table, columns.split(",") if "," in columns else columns, ref])
    return {"primary_keys": primary, "foreign_keys": foreign,
            "time_columns": _pairs(args.time_column, "--time-column")}


def open_source(source: str, options: dict[str, Any]) -> Any:
    """A Database from a SQLite file, a SQLAlchemy URL or a folder of CSV/Parquet files."""
    from .loaders import from_files, from_sql

    keys = {"primary_keys": options.get("primary_keys") or None,
            "foreign_keys": [tuple(f) for f in options.get("foreign_keys") or ()] or None,
            "time_columns": options.get("time_columns") or None}
    if "://" not in source and os.path.isdir(source):
        return from_files(source, **keys)
    if "://" not in source and not os.path.exists(source):
        raise TavikError(f"no such file or folder: {source!r}")
    return from_sql(source, **keys)


def _add_keys(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--primary-key", action="append", metavar="TABLE=COLUMN[,COLUMN]",
                        help="primary key of a table (repeatable); SQL schemas give their own")
    parser.add_argument("--foreign-key", action="append", metavar="TABLE.COLUMN[,COLUMN]=TABLE",
                        help="a link to another table's primary key (repeatable)")
    parser.add_argument("--time-column", action="append", metavar="TABLE=COLUMN",
                        help="the time column of a table (repeatable)")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, no usage block
        raise TavikError(message)


def parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    main = _Parser(prog="tavik", description="Predictive models learned straight from a relational database. "
                   "SOURCE is a SQLite file, a SQLAlchemy URL or a folder of CSV/Parquet files.")
    sub = main.add_subparsers(dest="command", required=True, parser_class=_Parser)

    inspect = sub.add_parser("inspect", help="show tables, column types, keys, links and edge types")
    inspect.add_argument("source")
    _add_keys(inspect)

    train = sub.add_parser("train", help="train a model and save it")
    train.add_argument("source")
    train.add_argument("--target", required=True, metavar="TABLE.COLUMN")
    train.add_argument("--task", default="binary", choices=["binary", "regression", "multiclass"])
    train.add_argument("--out", required=True, metavar="MODEL.bin")
    train.add_argument("--threshold", type=float)
    train.add_argument("--exclusive", action="store_true", help="a label equal to --threshold is negative")
    train.add_argument("--normalize", action="store_true")
    train.add_argument("--buckets", type=lambda s: [float(x) for x in s.split(",")], metavar="B1,B2,...")
    train.add_argument("--split", default="random", choices=["random", "temporal"])
    train.add_argument("--split-time-column", metavar="COLUMN")
    for name, kind in (("epochs", int), ("channels", int), ("gnn-layers", int), ("hidden", int),
                       ("batch-size", int), ("dropout", float), ("lr", float)):
        train.add_argument(f"--{name}", type=kind)
    _add_keys(train)

    predict = sub.add_parser("predict", help="write predictions of a saved model to CSV")
    predict.add_argument("source")
    predict.add_argument("--model", required=True)
    predict.add_argument("--out", required=True, metavar="PREDICTIONS.csv")

    explain = sub.add_parser("explain", help="explain one prediction (LIME), as a bar chart and a table")
    explain.add_argument("source")
    explain.add_argument("--model", required=True)
    explain.add_argument("--key", required=True, help="primary-key value of the row (parts separated by commas)")
    explain.add_argument("--out", required=True, metavar="EXPLAIN.png")
    explain.add_argument("--samples", type=int, default=200)
    explain.add_argument("--seed", type=int, default=0)
    return main


def _load(args: argparse.Namespace) -> Any:
    from .model import load, read_manifest

    manifest = read_manifest(args.model)
    db = open_source(args.source, manifest.get("loader") or {})
    return load(args.model, db)


def run(argv: Sequence[str] | None = None) -> int:
    """Run the command line; raises TavikError for user errors."""
    from .model import train

    args = parser().parse_args(argv)
    if args.command == "inspect":
        open_source(args.source, _loader_options(args)).describe()
    elif args.command == "train":
        loader = _loader_options(args)
        db = open_source(args.source, loader)
        db.describe()
        options = {k: getattr(args, k) for k in ("epochs", "channels", "gnn_layers", "hidden", "batch_size",
                                                 "dropout", "lr") if getattr(args, k) is not None}
        model = train(db, target=args.target, task=args.task, threshold=args.threshold,
                      inclusive=not args.exclusive, normalize=args.normalize, buckets=args.buckets,
                      split=args.split, time_column=args.split_time_column, **options)
        model.loader = loader
        manifest = model.save(args.out)
        print(f"Saved {args.out} and {manifest}")
    elif args.command == "predict":
        model = _load(args)
        predictions = model.predict()
        predictions.to_csv(args.out)
        print(f"Wrote {len(predictions)} predictions to {args.out}")
    elif args.command == "explain":
        model = _load(args)
        # The key is text here; rows are matched by their key text (3 finds the key 3.0 too).
        key: Any = tuple(args.key.split(",")) if "," in args.key else args.key
        result = model.explain(key, n_samples=args.samples, seed=args.seed, plot=args.out)
        print(result.to_string(index=False))
        print(f"prediction {result.attrs['prediction']:.4f}, surrogate R^2 {result.attrs['r2']:.3f}; "
              f"chart written to {args.out}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `tavik` console script: a user error is one line on stderr and exit status 2."""
    try:
        return run(argv)
    except KeyboardInterrupt:
        raise
    except SystemExit:
        raise
    except Exception as error:  # any failure is reported as one line, without a traceback
        message = " ".join(str(error).split()) or type(error).__name__
        if not isinstance(error, (TavikError, OSError)):
            message = f"{type(error).__name__}: {message}"
        print(f"tavik: error: {message}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
