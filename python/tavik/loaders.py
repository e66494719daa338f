"""Loaders: pandas or Polars DataFrames and Arrow Tables, a SQL database through SQLAlchemy (DuckDB files too), a
folder of CSV/Parquet files."""

from __future__ import annotations

import decimal
import os
import pathlib
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from ._columns import TIMESTAMP, to_utc_datetimes, value_kind, where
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


def _as_pandas(frame: object, name: object) -> object:
    """A Polars DataFrame or an Arrow Table (or record batch) as the pandas DataFrame it converts to, dates as
    datetimes; anything else as it is, for the database's check to accept or refuse."""
    kind = type(frame)
    library = kind.__module__.split(".")[0]
    if library == "polars" and kind.__name__ == "LazyFrame":
        raise TavikError(f"table {name!r}: a Polars LazyFrame is a query, not its rows; give frame.collect()")
    if library == "polars" and kind.__name__ == "DataFrame":
        _require("pyarrow", "parquet")  # Polars converts through Arrow
        return frame.to_pandas()  # type: ignore[attr-defined]
    if library == "pyarrow" and kind.__name__ in ("Table", "RecordBatch"):
        return frame.to_pandas(date_as_object=False)  # type: ignore[attr-defined]
    return frame


def from_pandas(
    frames: Mapping[str, pd.DataFrame],
    *,
    primary_keys: Mapping[str, KeySpec] | None = None,
    foreign_keys: Iterable[ForeignKeySpec] | None = None,
    time_columns: Mapping[str, str] | None = None,
    types: Mapping[str, Mapping[str, str]] | None = None,
    static_tables: Iterable[str] | None = None,
) -> Database:
    """Build a Database from a mapping of table name to DataFrame (pandas or Polars) or Arrow Table.

    primary_keys: {table: column or (column, ...)}; foreign_keys: [(table, column(s), referenced
    table[, referenced column(s)])]; time_columns: {table: column}; types: {table: {column: type}}
    with type one of "numerical", "categorical", "timestamp", "text"; static_tables: tables that never
    get a time column. A table with a single timestamp column and no declared time column takes it as
    its time column. Undeclared links are detected by name and value coverage; `describe()` shows what
    was chosen.
    """
    _require("pandas", "pandas")
    if isinstance(frames, Mapping):
        frames = {name: _as_pandas(frame, name) for name, frame in frames.items()}  # type: ignore[misc]
    return Database._build(
        frames,
        primary_keys=primary_keys,
        foreign_keys=foreign_keys,
        time_columns=time_columns,
        types=types,
        source="pandas",
        static_tables=static_tables,
    )


def _read_file(file: pathlib.Path, parquet: bool, name: str, time_column: str | None) -> pd.DataFrame:
    """One table's file; a CSV time column of text is read as datetimes."""
    import pandas as pd

    try:
        if parquet:
            _require("pyarrow", "parquet")
        frame = pd.read_parquet(file) if parquet else pd.read_csv(file)
    except (ValueError, OSError, OverflowError) as error:
        raise TavikError(f"from_files: cannot read {file.name}: {error}") from None
    if time_column is not None and time_column in frame.columns and value_kind(frame[time_column]) == "string":
        frame[time_column] = to_utc_datetimes(frame[time_column], name, time_column)
    return frame


def _table_files(path: pathlib.Path) -> dict[str, pathlib.Path]:
    """The file of each table in a folder of CSV/Parquet files, by table name."""
    if not path.is_dir():
        raise TavikError(f"from_files: {str(path)!r} is not a folder")
    files: dict[str, pathlib.Path] = {}
    for file in sorted(path.iterdir()):
        suffix = "".join(file.suffixes[-2:]) if file.name.endswith(".gz") else file.suffix
        if suffix not in (".csv", ".csv.gz", ".parquet"):
            continue
        name = file.name[: -len(suffix)]
        if name in files:
            raise TavikError(f"from_files: two files for table '{name}' in {str(path)!r}")
        files[name] = file
    if not files:
        raise TavikError(f"from_files: no .csv or .parquet files in {str(path)!r}")
    return files


def file_table_names(folder: str | os.PathLike[str]) -> list[str]:
    """The tables `from_files(folder)` reads, without reading them."""
    return sorted(_table_files(pathlib.Path(folder)))


def from_files(
    folder: str | os.PathLike[str],
    *,
    primary_keys: Mapping[str, KeySpec] | None = None,
    foreign_keys: Iterable[ForeignKeySpec] | None = None,
    time_columns: Mapping[str, str] | None = None,
    types: Mapping[str, Mapping[str, str]] | None = None,
    static_tables: Iterable[str] | None = None,
) -> Database:
    """Build a Database from a folder holding one CSV or Parquet file per table (named after it).

    Keys are given as for `from_pandas`. CSV columns that look like ISO dates in `time_columns`
    are read as datetimes.
    """
    _require("pandas", "pandas")
    path = pathlib.Path(folder)
    frames = {
        name: _read_file(file, file.suffix == ".parquet", name, (time_columns or {}).get(name))
        for name, file in _table_files(path).items()
    }
    return Database._build(
        frames,
        primary_keys=primary_keys,
        foreign_keys=foreign_keys,
        time_columns=time_columns,
        types=types,
        source=f"files in {path}",
        static_tables=static_tables,
    )


def masked_url(url: Any) -> str:
    """A database URL as text with its password hidden."""
    hidden = "<database URL>"  # not a URL we can parse: show nothing of it that could be secret
    try:
        import sqlalchemy
    except ImportError:
        return hidden
    try:
        return sqlalchemy.make_url(url).render_as_string(hide_password=True)
    except (sqlalchemy.exc.SQLAlchemyError, ValueError, TypeError, AttributeError):
        return hidden


# The file kinds a path may name, by the bytes they begin with: a DuckDB file holds "DUCK" at byte 8.
_FILE_BACKENDS = {"sqlite": "SQLite", "duckdb": "DuckDB"}


def _file_backend(path: pathlib.Path) -> str:
    """The backend of a database file: duckdb for a DuckDB file, else sqlite (whose driver names any other)."""
    with path.open("rb") as f:
        head = f.read(12)
    return "duckdb" if head[8:12] == b"DUCK" else "sqlite"


def _engine(url_or_engine: Any) -> tuple[sqlalchemy.Engine, bool]:
    sqlalchemy = _require("sqlalchemy", "sql")
    if isinstance(url_or_engine, sqlalchemy.Engine):
        return url_or_engine, False
    if isinstance(url_or_engine, (str, os.PathLike)) and "://" not in str(url_or_engine):
        path = pathlib.Path(url_or_engine)
        if not path.is_file():
            raise TavikError(f"from_sql: no SQLite or DuckDB file at {str(path)!r}")
        url_or_engine = sqlalchemy.URL.create(_file_backend(path), database=str(path.resolve()))
    try:
        url = sqlalchemy.make_url(url_or_engine)
    except (sqlalchemy.exc.SQLAlchemyError, ValueError, TypeError, AttributeError):
        raise TavikError("from_sql: not a database URL or SQLite/DuckDB file path") from None
    backend = url.get_backend_name()
    # Both would make a new empty file of a mistyped name.
    if (
        backend in _FILE_BACKENDS
        and url.database not in (None, "", ":memory:")
        and not pathlib.Path(url.database).is_file()
    ):
        raise TavikError(f"from_sql: no {_FILE_BACKENDS[backend]} file at {url.database!r}")
    # Reading only: a DuckDB file opened read-only may be read by other processes at the same time.
    connect_args = {"read_only": True} if backend == "duckdb" and url.database not in (None, "", ":memory:") else {}
    try:
        return sqlalchemy.create_engine(url, connect_args=connect_args), True
    except (sqlalchemy.exc.SQLAlchemyError, ImportError, ValueError, TypeError) as error:
        hint = "; pip install duckdb-engine" if backend == "duckdb" and isinstance(error, ImportError) else ""
        raise TavikError(
            f"from_sql: cannot use {masked_url(url)}: {type(error).__name__}: {str(error).splitlines()[0]}{hint}"
        ) from None


def sql_table_names(url_or_engine: Any, *, schema: str | None = None) -> list[str]:
    """The tables `from_sql(url_or_engine)` reads, without reading their rows."""
    sqlalchemy = _require("sqlalchemy", "sql")
    engine, owned = _engine(url_or_engine)
    try:
        return sorted(sqlalchemy.inspect(engine).get_table_names(schema=schema))
    except sqlalchemy.exc.SQLAlchemyError as error:
        raise TavikError(f"from_sql: cannot read {masked_url(engine.url)}: {_sql_error_text(error)}") from None
    finally:
        if owned:
            engine.dispose()


def _schema_links(
    inspector: Any,
    name: str,
    schema: str | None,
    wanted: Sequence[str],
    available: Sequence[str],
    columns: Mapping[str, Sequence[str]],
    notes: list[str],
) -> list[ForeignKeySpec]:
    """The table's foreign-key constraints as (table, columns, referenced table, referenced columns).

    A constraint whose target table or column is missing from the database cannot form a link: it is
    skipped, with a note in describe(). One to a table left out by tables= is skipped silently.
    """
    links: list[ForeignKeySpec] = []
    for fk in inspector.get_foreign_keys(name, schema=schema):
        own = tuple(fk["constrained_columns"])
        ref = fk["referred_table"]
        referred = tuple(fk.get("referred_columns") or ())
        shown = f"{name}({', '.join(own)}) -> {ref}({', '.join(referred)})"
        if ref not in available:
            notes.append(f"schema foreign key {shown} skipped: there is no table '{ref}'")
        elif ref in wanted:
            missing = [c for c in referred if c not in columns[ref]]
            if missing:
                notes.append(f"schema foreign key {shown} skipped: table '{ref}' has no column '{missing[0]}'")
            elif referred:
                links.append((name, own, ref, referred))
            else:
                links.append((name, own, ref))
    return links


def _declared_kind(column_type: Any, sqlalchemy: Any) -> str | None:
    """'datetime' or 'number' for columns whose declared type the raw values must fit, else None."""
    if isinstance(column_type, (sqlalchemy.Date, sqlalchemy.DateTime)):
        return "datetime"
    if isinstance(column_type, (sqlalchemy.Numeric, sqlalchemy.Integer)):
        return "number"
    return None


def _checked_raw_column(series: pd.Series[Any], table: str, column: str, kind: str, declared: str) -> pd.Series[Any]:
    """A raw column of a declared date/time or number type, converted, or an error naming its first bad row."""
    import pandas as pd

    if kind == "datetime":
        strings = series.where(series.map(lambda v: isinstance(v, str)), None)
        parsed = pd.to_datetime(strings, errors="coerce", format="ISO8601", utc=True)
        bad = (series.notna() & parsed.isna()).to_numpy()
        what = "a date/time"
    else:
        parsed = series
        bad = (series.notna() & series.map(lambda v: not isinstance(v, (int, float, decimal.Decimal)))).to_numpy()
        what = "a number"
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        raise TavikError(
            f"{where(table, column, row)}: {series.iloc[row]!r} is not {what} (the column is declared {declared})"
        )
    return parsed


def _read_table(connection: Any, table: Any, schema: str | None) -> pd.DataFrame:
    """A table in primary-key order, read with its declared types; when a value does not fit its type,
    read untyped and checked column by column, so the error names the table, column and row."""
    import pandas as pd
    import sqlalchemy

    try:
        return pd.read_sql(sqlalchemy.select(table).order_by(*table.primary_key.columns), connection, coerce_float=True)
    except (sqlalchemy.exc.SQLAlchemyError, ValueError, TypeError, ArithmeticError):
        connection.rollback()
    # Lightweight columns carry no type, so the driver's values come back as they are.
    untyped: list[sqlalchemy.ColumnClause[Any]] = [sqlalchemy.column(c.name) for c in table.columns]
    order: list[sqlalchemy.ColumnClause[Any]] = [sqlalchemy.column(c.name) for c in table.primary_key.columns]
    source = sqlalchemy.table(table.name, schema=schema)
    frame = pd.read_sql(sqlalchemy.select(*untyped).select_from(source).order_by(*order), connection, coerce_float=True)
    for column in table.columns:
        kind = _declared_kind(column.type, sqlalchemy)
        if kind is not None:
            frame[column.name] = _checked_raw_column(
                frame[column.name], table.name, column.name, kind, type(column.type).__name__.upper()
            )
    return frame


@dataclass
class _SqlTables:
    """What reflection and reading give: the rows, and what the schema says about them."""

    frames: dict[str, pd.DataFrame] = field(default_factory=dict)
    primary_keys: dict[str, KeySpec] = field(default_factory=dict)
    sql_types: dict[str, dict[str, str]] = field(default_factory=dict)
    links: list[ForeignKeySpec] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def _read_sql_tables(
    connection: Any, inspector: Any, wanted: Sequence[str], available: Sequence[str], schema: str | None
) -> _SqlTables:
    import sqlalchemy

    metadata = sqlalchemy.MetaData()
    # Referenced tables are not reflected along: a foreign key may name one that does not exist.
    reflected = {
        name: sqlalchemy.Table(name, metadata, schema=schema, autoload_with=connection, resolve_fks=False)
        for name in wanted
    }
    columns = {name: [c.name for c in table.columns] for name, table in reflected.items()}
    read = _SqlTables()
    for name, table in reflected.items():
        pk = [c.name for c in table.primary_key.columns]
        if pk:
            read.primary_keys[name] = tuple(pk) if len(pk) > 1 else pk[0]
        read.links += _schema_links(inspector, name, schema, wanted, available, columns, read.notes)
        read.sql_types[name] = {
            c.name: TIMESTAMP for c in table.columns if isinstance(c.type, (sqlalchemy.Date, sqlalchemy.DateTime))
        }
        read.frames[name] = _read_table(connection, table, schema)
    return read


class _DuckDBCatalog:
    """A DuckDB database's tables, columns and keys from DuckDB's own catalog. Its SQLAlchemy dialect reflects
    them through PostgreSQL's catalog, which DuckDB holds only in part: reflection fails there."""

    def __init__(self, connection: Any, schema: str | None) -> None:
        import sqlalchemy

        self.connection = connection
        self.text = sqlalchemy.text
        self.schema = schema or str(connection.execute(sqlalchemy.text("SELECT current_schema()")).scalar())

    def _constraints(self, table: str, kind: str) -> list[Any]:
        query = self.text(
            "SELECT constraint_column_names, referenced_table, referenced_column_names FROM duckdb_constraints() "
            "WHERE schema_name = :schema AND table_name = :table AND constraint_type = :kind ORDER BY constraint_index"
        )
        return list(self.connection.execute(query, {"schema": self.schema, "table": table, "kind": kind}))

    def columns(self, table: str) -> list[tuple[str, str]]:
        """(name, DuckDB type) of each column, in the table's order."""
        query = self.text(
            "SELECT column_name, data_type FROM information_schema.columns "
            "WHERE table_schema = :schema AND table_name = :table ORDER BY ordinal_position"
        )
        return [(str(n), str(t)) for n, t in self.connection.execute(query, {"schema": self.schema, "table": table})]

    def primary_key(self, table: str) -> list[str]:
        found = self._constraints(table, "PRIMARY KEY")
        return [str(c) for c in found[0][0]] if found else []

    def get_foreign_keys(self, table: str, schema: str | None = None) -> list[dict[str, Any]]:
        """As SQLAlchemy's inspector gives them."""
        return [
            {"constrained_columns": list(own), "referred_table": ref, "referred_columns": list(referred or ())}
            for own, ref, referred in self._constraints(table, "FOREIGN KEY")
        ]


def _is_duckdb_time(data_type: str) -> bool:
    """DATE and the TIMESTAMP types (with a time zone, in s, ms or ns), not TIME or INTERVAL."""
    return data_type == "DATE" or data_type.startswith("TIMESTAMP")


def _read_duckdb_tables(
    connection: Any, wanted: Sequence[str], available: Sequence[str], schema: str | None
) -> _SqlTables:
    import pandas as pd
    import sqlalchemy

    catalog = _DuckDBCatalog(connection, schema)
    types = {name: catalog.columns(name) for name in wanted}
    columns = {name: [c for c, _ in found] for name, found in types.items()}
    read = _SqlTables()
    for name in wanted:
        pk = catalog.primary_key(name)
        if pk:
            read.primary_keys[name] = tuple(pk) if len(pk) > 1 else pk[0]
        read.links += _schema_links(catalog, name, schema, wanted, available, columns, read.notes)
        read.sql_types[name] = {c: TIMESTAMP for c, kind in types[name] if _is_duckdb_time(kind)}
        # Lightweight columns and table: quoted identifiers, no reflection.
        query: Any = (
            sqlalchemy.select(*[sqlalchemy.column(c) for c in columns[name]])
            .select_from(sqlalchemy.table(name, schema=schema))
            .order_by(*[sqlalchemy.column(c) for c in pk])
        )
        read.frames[name] = pd.read_sql(query, connection, coerce_float=True)
    return read


def _sql_error_text(error: Exception) -> str:
    return str(getattr(error, "orig", None) or error).splitlines()[0]


def from_sql(
    url_or_engine: Any,
    *,
    tables: Iterable[str] | None = None,
    schema: str | None = None,
    primary_keys: Mapping[str, KeySpec] | None = None,
    foreign_keys: Iterable[ForeignKeySpec] | None = None,
    time_columns: Mapping[str, str] | None = None,
    types: Mapping[str, Mapping[str, str]] | None = None,
    static_tables: Iterable[str] | None = None,
) -> Database:
    """Build a Database from a SQL database: a SQLite file path, a SQLAlchemy URL or Engine.

    Tables, primary keys, foreign keys (composite ones too) and column types come from the
    schema by reflection; the arguments add to it (keys for tables whose schema lacks them).
    DATE and TIMESTAMP columns become timestamps. Rows are read in primary-key order. A foreign key
    to a unique column other than the primary key links to the row it matches; one to a table or
    column that does not exist is skipped, with a note in describe().
    """
    _require("pandas", "pandas")
    sqlalchemy = _require("sqlalchemy", "sql")
    engine, owned = _engine(url_or_engine)
    shown = masked_url(engine.url)
    try:
        try:
            inspector = sqlalchemy.inspect(engine)
            available = inspector.get_table_names(schema=schema)
        except sqlalchemy.exc.SQLAlchemyError as error:
            raise TavikError(f"from_sql: cannot read {shown}: {_sql_error_text(error)}") from None
        wanted = sorted(available) if tables is None else list(tables)
        for name in wanted:
            if name not in available:
                raise TavikError(f"from_sql: unknown table {name!r} in {shown}; tables: {choices(available)}")
        if not wanted:
            raise TavikError(f"from_sql: {shown} has no tables")
        with engine.connect() as connection:
            if engine.dialect.name == "duckdb":
                read = _read_duckdb_tables(connection, wanted, available, schema)
            else:
                read = _read_sql_tables(connection, inspector, wanted, available, schema)
    except sqlalchemy.exc.SQLAlchemyError as error:
        raise TavikError(f"from_sql: reading {shown} failed: {_sql_error_text(error)}") from None
    finally:
        if owned:
            engine.dispose()
    keys = {**read.primary_keys, **(primary_keys or {})}
    db = Database._build(
        read.frames,
        primary_keys=keys,
        foreign_keys=foreign_keys,
        time_columns=time_columns,
        types=types,
        source=shown,
        sql_types=read.sql_types,
        schema_keys=read.links,
        static_tables=static_tables,
        notes=read.notes,
    )
    db.sql_source = engine if not owned else engine.url
    return db
