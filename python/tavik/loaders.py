"""Loaders: pandas DataFrames, a SQL database through SQLAlchemy, a folder of CSV/Parquet files."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

from ._columns import TIMESTAMP
from .database import Database, ForeignKeySpec, KeySpec
from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd
    import sqlalchemy


def _require(module: str, extra: str) -> Any:
    try:
        return __import__(module)
    except ImportError:
        raise TavikError(f"this needs the '{module}' package: pip install 'tavik[{extra}]'") from None


def from_pandas(frames: Mapping[str, pd.DataFrame], *, primary_keys: Mapping[str, KeySpec] | None = None,
                foreign_keys: Iterable[ForeignKeySpec] | None = None,
                time_columns: Mapping[str, str] | None = None,
                types: Mapping[str, Mapping[str, str]] | None = None) -> Database:
    """Build a Database from a mapping of table name to DataFrame.

    primary_keys: {table: column or (column, ...)}; foreign_keys: [(table, column(s), referenced
    table[, referenced column(s)])]; time_columns: {table: column}; types: {table: {column: type}}
    with type one of "numerical", "categorical", "timestamp", "text". Undeclared links are detected
    by name and value coverage; `describe()` shows what was chosen.
    """
    _require("pandas", "pandas")
    return Database._build(frames, primary_keys=primary_keys, foreign_keys=foreign_keys,
                           time_columns=time_columns, types=types, source="pandas")


def from_files(folder: str | os.PathLike[str], *, primary_keys: Mapping[str, KeySpec] | None = None,
               foreign_keys: Iterable[ForeignKeySpec] | None = None,
               time_columns: Mapping[str, str] | None = None,
               types: Mapping[str, Mapping[str, str]] | None = None) -> Database:
    """Build a Database from a folder holding one CSV or Parquet file per table (named after it).

    Keys are given as for `from_pandas`. CSV columns that look like ISO dates in `time_columns`
    are read as datetimes.
    """
    pd = _require("pandas", "pandas")
    path = pathlib.Path(folder)
    if not path.is_dir():
        raise TavikError(f"from_files: {str(path)!r} is not a folder")
    frames: dict[str, pd.DataFrame] = {}
    for file in sorted(path.iterdir()):
        suffix = "".join(file.suffixes[-2:]) if file.name.endswith(".gz") else file.suffix
        if suffix not in (".csv", ".csv.gz", ".parquet"):
            continue
        name = file.name[: -len(suffix)]
        if name in frames:
            raise TavikError(f"from_files: two files for table '{name}' in {str(path)!r}")
        try:
            if suffix == ".parquet":
                _require("pyarrow", "parquet")
                frame = pd.read_parquet(file)
            else:
                frame = pd.read_csv(file)
        except (ValueError, OSError) as error:
            raise TavikError(f"from_files: cannot read {file.name}: {error}") from None
        column = (time_columns or {}).get(name)
        if column is not None and column in frame.columns and frame[column].dtype == object:
            try:
                frame[column] = pd.to_datetime(frame[column], utc=True)
            except (TypeError, ValueError) as error:
                raise TavikError(f"table '{name}', column '{column}': not a date/time ({error})") from None
        frames[name] = frame
    if not frames:
        raise TavikError(f"from_files: no .csv or .parquet files in {str(path)!r}")
    return Database._build(frames, primary_keys=primary_keys, foreign_keys=foreign_keys,
                           time_columns=time_columns, types=types, source=f"files in {path}")


def masked_url(url: Any) -> str:
    """A database URL as text with its password hidden."""
    try:
        import sqlalchemy

        return sqlalchemy.make_url(url).render_as_string(hide_password=True)
    except Exception:  # not a URL we can parse: show nothing of it that could be secret
        return "<database URL>"


def _engine(url_or_engine: Any) -> tuple[sqlalchemy.Engine, bool]:
    sqlalchemy = _require("sqlalchemy", "sql")
    if isinstance(url_or_engine, sqlalchemy.Engine):
        return url_or_engine, False
    if isinstance(url_or_engine, (str, os.PathLike)) and "://" not in str(url_or_engine):
        path = pathlib.Path(url_or_engine)
        if not path.is_file():
            raise TavikError(f"from_sql: no SQLite file at {str(path)!r}")
        url_or_engine = sqlalchemy.URL.create("sqlite", database=str(path.resolve()))
    try:
        url = sqlalchemy.make_url(url_or_engine)
    except Exception:
        raise TavikError("from_sql: not a database URL or SQLite file path") from None
    if url.get_backend_name() == "sqlite" and url.database not in (None, "", ":memory:") \
            and not pathlib.Path(url.database).is_file():
        raise TavikError(f"from_sql: no SQLite file at {url.database!r}")
    try:
        return sqlalchemy.create_engine(url), True
    except Exception as error:
        raise TavikError(f"from_sql: cannot use {masked_url(url)}: {type(error).__name__}: "
                         f"{str(error).splitlines()[0]}") from None


def from_sql(url_or_engine: Any, *, tables: Iterable[str] | None = None, schema: str | None = None,
             primary_keys: Mapping[str, KeySpec] | None = None,
             foreign_keys: Iterable[ForeignKeySpec] | None = None,
             time_columns: Mapping[str, str] | None = None,
             types: Mapping[str, Mapping[str, str]] | None = None) -> Database:
    """Build a Database from a SQL database: a SQLite file path, a SQLAlchemy URL or Engine.

    Tables, primary keys, foreign keys (composite ones too) and column types come from the
    schema by reflection; the arguments add to it (keys for tables whose schema lacks them).
    DATE and TIMESTAMP columns become timestamps. Rows are read in primary-key order.
    """
    pd = _require("pandas", "pandas")
    sqlalchemy = _require("sqlalchemy", "sql")
    engine, owned = _engine(url_or_engine)
    shown = masked_url(engine.url)
    try:
        try:
            inspector = sqlalchemy.inspect(engine)
            available = inspector.get_table_names(schema=schema)
        except sqlalchemy.exc.SQLAlchemyError as error:
            raise TavikError(f"from_sql: cannot read {shown}: {str(getattr(error, "orig", None) or error).splitlines()[0]}") \
                from None
        wanted = sorted(available) if tables is None else list(tables)
        for name in wanted:
            if name not in available:
                raise TavikError(f"from_sql: unknown table {name!r} in {shown}; tables: {choices(available)}")
        if not wanted:
            raise TavikError(f"from_sql: {shown} has no tables")
        metadata = sqlalchemy.MetaData()
        frames: dict[str, pd.DataFrame] = {}
        sql_types: dict[str, dict[str, str]] = {}
        keys = dict(primary_keys or {})
        schema_links: list[ForeignKeySpec] = []
        with engine.connect() as connection:
            for name in wanted:
                table = sqlalchemy.Table(name, metadata, schema=schema, autoload_with=connection)
                pk = [c.name for c in table.primary_key.columns]
                if pk and name not in keys:
                    keys[name] = tuple(pk) if len(pk) > 1 else pk[0]
                for fk in table.foreign_key_constraints:
                    ref = fk.referred_table.name
                    if ref in wanted:
                        own = [c.name for c in fk.columns]
                        schema_links.append((name, tuple(own) if len(own) > 1 else own[0], ref))
                sql_types[name] = {c.name: TIMESTAMP for c in table.columns
                                   if isinstance(c.type, (sqlalchemy.Date, sqlalchemy.DateTime))}
                query = sqlalchemy.select(table).order_by(*table.primary_key.columns)
                frames[name] = pd.read_sql(query, connection, coerce_float=True)
    except sqlalchemy.exc.SQLAlchemyError as error:
        raise TavikError(f"from_sql: reading {shown} failed: {str(getattr(error, "orig", None) or error).splitlines()[0]}") \
            from None
    finally:
        if owned:
            engine.dispose()
    return Database._build(frames, primary_keys=keys, foreign_keys=foreign_keys, time_columns=time_columns,
                           types=types, source=shown, sql_types=sql_types, schema_keys=schema_links)
