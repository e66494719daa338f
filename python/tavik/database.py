"""The prepared database: typed columns, keys and links, shown by describe() and fed to the core."""

from __future__ import annotations

import hashlib
import json
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from . import _columns
from ._columns import COLUMN_TYPES, TEXT, TIMESTAMP, Column
from ._core_values import to_core_values
from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd

KeySpec = Union[str, Sequence[str]]
# (table, column or columns, referenced table) or the same with the referenced columns last.
ForeignKeySpec = Union[tuple[str, KeySpec, str], tuple[str, KeySpec, str, KeySpec]]

# A link is usable only at this share of non-null values found among the referenced keys.
DETECTION_COVERAGE = 0.99


@dataclass
class Link:
    """A foreign key: table.column (a key text column) refers to ref_table's primary key."""

    table: str
    column: str
    ref_table: str
    origin: str  # "declared", "schema" or "detected"
    parts: tuple[str, ...] = ()
    coverage: float | None = None

    def edge_types(self) -> tuple[str, str]:
        """The names of the two edge types the core's graph makes of this link."""
        return (f"{self.table}__{self.column}__{self.ref_table}",
                f"{self.ref_table}__rev_{self.column}__{self.table}")


@dataclass
class Table:
    """One prepared table."""

    name: str
    rows: int
    columns: dict[str, Column]
    primary_key: str | None = None
    primary_key_parts: tuple[str, ...] = ()
    time_column: str | None = None
    links: list[Link] = field(default_factory=list)
    # The primary key's original values, one array per key part, for indexing predictions.
    index_parts: dict[str, np.ndarray] = field(default_factory=dict)

    def column_names(self) -> list[str]:
        """Column names in the order the core receives them."""
        return sorted(self.columns)


def _key_name(parts: Sequence[str]) -> str:
    return parts[0] if len(parts) == 1 else "+".join(parts)


def _as_parts(key: KeySpec, what: str) -> tuple[str, ...]:
    parts = (key,) if isinstance(key, str) else tuple(key)
    if not parts or not all(isinstance(p, str) and p for p in parts):
        raise TavikError(f"{what}: expected a column name or a sequence of column names, got {key!r}")
    return parts


def _name_matches(column: str, table: str, pk_name: str) -> bool:
    """The core's link name rule: the referenced key's own name, or the table's singular + 'Id'."""
    if column == pk_name:
        return True
    singular = table[:-1] if table.endswith("s") else table
    expected = singular + "Id"
    return len(column) == len(expected) and column.lower() == expected.lower()


class Database:
    """Tables prepared for training: every column typed, keys turned into text, links resolved.

    Build one with `tavik.from_pandas`, `tavik.from_sql` or `tavik.from_files`.
    """

    def __init__(self, tables: dict[str, Table], source: str = "pandas") -> None:
        self.tables = tables
        self.source = source

    # ----- construction -------------------------------------------------------------------
    @classmethod
    def _build(cls, frames: Mapping[str, pd.DataFrame], *, primary_keys: Mapping[str, KeySpec] | None,
               foreign_keys: Iterable[ForeignKeySpec] | None, time_columns: Mapping[str, str] | None,
               types: Mapping[str, Mapping[str, str]] | None, source: str,
               sql_types: Mapping[str, Mapping[str, str]] | None = None,
               schema_keys: Iterable[ForeignKeySpec] = ()) -> Database:
        import pandas as pd

        if not isinstance(frames, Mapping) or not frames:
            raise TavikError("expected a non-empty mapping of table name to DataFrame")
        for name, frame in frames.items():
            if not isinstance(name, str) or not name:
                raise TavikError(f"table names must be non-empty strings, got {name!r}")
            if not isinstance(frame, pd.DataFrame):
                raise TavikError(f"table '{name}': expected a pandas DataFrame, got {type(frame).__name__}")
            for column in frame.columns:
                if not isinstance(column, str) or not column:
                    raise TavikError(f"table '{name}': column names must be non-empty strings, got {column!r}")
            duplicated = sorted({c for c in frame.columns if list(frame.columns).count(c) > 1})
            if duplicated:
                raise TavikError(f"table '{name}': duplicated column names {duplicated}")
            if len(frame) == 0 or len(frame.columns) == 0:
                raise TavikError(f"table '{name}' is empty")

        def check_table(table: str, what: str) -> None:
            if table not in frames:
                raise TavikError(f"{what}: unknown table {table!r}; tables: {choices(frames)}")

        def check_column(table: str, column: str, what: str) -> None:
            check_table(table, what)
            if column not in frames[table].columns:
                raise TavikError(f"{what}: table '{table}' has no column {column!r}; "
                                 f"columns: {choices(frames[table].columns)}")

        primary_keys = dict(primary_keys or {})
        pk_parts: dict[str, tuple[str, ...]] = {}
        for table, key in primary_keys.items():
            check_table(table, "primary_keys")
            parts = _as_parts(key, f"primary_keys['{table}']")
            for part in parts:
                check_column(table, part, "primary_keys")
            pk_parts[table] = parts

        times = dict(time_columns or {})
        for table, column in times.items():
            check_column(table, column, "time_columns")

        overrides: dict[str, dict[str, str]] = {}
        for table, mapping in (types or {}).items():
            check_table(table, "types")
            if not isinstance(mapping, Mapping):
                raise TavikError(f"types['{table}']: expected a mapping of column name to type")
            for column, wanted in mapping.items():
                check_column(table, column, "types")
                if wanted not in COLUMN_TYPES:
                    raise TavikError(f"types['{table}']['{column}']: unknown column type {wanted!r}; "
                                     f"accepted: {choices(COLUMN_TYPES)}")
            overrides[table] = dict(mapping)

        # Declared links, each as (table, parts, ref_table, origin).
        declared: list[tuple[str, tuple[str, ...], str, str]] = []
        for origin, entries in (("schema", schema_keys), ("declared", foreign_keys or ())):
            for entry in entries:
                if not isinstance(entry, (tuple, list)) or len(entry) not in (3, 4):
                    raise TavikError(f"foreign_keys: expected (table, column(s), referenced table"
                                     f"[, referenced column(s)]), got {entry!r}")
                table, columns, ref_table = entry[0], entry[1], entry[2]
                check_table(table, "foreign_keys")
                parts = _as_parts(columns, f"foreign_keys entry {entry!r}")
                for part in parts:
                    check_column(table, part, "foreign_keys")
                if ref_table not in frames:
                    raise TavikError(f"foreign_keys: {table}.{_key_name(parts)} refers to unknown table "
                                     f"{ref_table!r}; tables: {choices(frames)}")
                if ref_table not in pk_parts:
                    raise TavikError(f"foreign_keys: {table}.{_key_name(parts)} refers to table "
                                     f"'{ref_table}', which has no primary key")
                ref_parts = pk_parts[ref_table]
                if len(entry) == 4:
                    wanted = _as_parts(entry[3], f"foreign_keys entry {entry!r}")
                    if wanted != ref_parts:
                        raise TavikError(f"foreign_keys: {table}.{_key_name(parts)} refers to "
                                         f"{ref_table}({', '.join(wanted)}), but the primary key of "
                                         f"'{ref_table}' is ({', '.join(ref_parts)})")
                if len(parts) != len(ref_parts):
                    raise TavikError(f"foreign_keys: {table}.({', '.join(parts)}) has {len(parts)} columns "
                                     f"but the primary key of '{ref_table}' has {len(ref_parts)}")
                if (table, parts, ref_table) not in [(t, p, r) for t, p, r, _ in declared]:
                    declared.append((table, parts, ref_table, origin))

        tables: dict[str, Table] = {}
        key_kinds: dict[tuple[str, str], str] = {}
        for name in sorted(frames):
            frame = frames[name]
            table = Table(name=name, rows=len(frame), columns={})
            # Single key columns are replaced by their text; composite keys add a surrogate column.
            key_columns: dict[tuple[str, ...], str] = {}
            if name in pk_parts:
                key_columns[pk_parts[name]] = "primary key"
            for t, parts, ref, _origin in declared:
                if t == name:
                    key_columns.setdefault(parts, f"link to '{ref}'")
            single_keys = {parts[0] for parts in key_columns if len(parts) == 1}
            part_text: dict[str, np.ndarray] = {}
            for parts, role in key_columns.items():
                texts = []
                kinds = []
                for part in parts:
                    if part not in part_text:
                        part_text[part], key_kinds[(name, part)] = _columns.key_text(frame[part], name, part)
                    texts.append(part_text[part])
                    kinds.append(key_kinds[(name, part)])
                key_name = _key_name(parts)
                wanted = overrides.get(name, {})
                for part in parts:
                    if len(parts) == 1 and wanted.get(part, TEXT) != TEXT:
                        raise TavikError(f"table '{name}', column '{part}': a key column is always text; "
                                         f"types= cannot make it {wanted[part]!r}")
                if len(parts) == 1:
                    values = texts[0]
                    reason = f"{role}: key text, links without becoming a feature"
                else:
                    if key_name in frame.columns:
                        raise TavikError(f"table '{name}': the composite key column name '{key_name}' "
                                         "is already taken by a column")
                    values = _columns.composite_key_text(texts)
                    reason = f"{role}: composite key of ({', '.join(parts)}) as one text"
                kind = kinds[0] if len(kinds) == 1 else "composite:" + ",".join(kinds)
                table.columns[key_name] = Column(key_name, TEXT, values, reason, key_kind=kind)
            if name in pk_parts:
                parts = pk_parts[name]
                table.primary_key = _key_name(parts)
                table.primary_key_parts = parts
                keys = pd.Series(table.columns[table.primary_key].values, dtype=object)
                if len(parts) == 1 and key_kinds[(name, parts[0])] == "number" and not keys.isna().any():
                    # Equal numbers and equal key texts go together; numbers are quicker to compare.
                    numbers = pd.Series(frame[parts[0]].to_numpy(dtype=np.float64, na_value=np.nan))
                    keys = keys[numbers.duplicated(keep=False).to_numpy()]
                if keys.isna().any():
                    raise TavikError(f"table '{name}', column '{table.primary_key}': the primary key "
                                     "has null values")
                duplicated = keys[keys.duplicated()]
                if len(duplicated):
                    raise TavikError(f"table '{name}', column '{table.primary_key}': duplicated primary "
                                     f"key value {duplicated.iloc[0]!r}")
                table.index_parts = {p: frame[p].to_numpy() for p in parts}
            for column in frame.columns:
                if column in single_keys:
                    continue
                wanted = overrides.get(name, {}).get(column)
                hint = (sql_types or {}).get(name, {}).get(column)
                if wanted is not None:
                    table.columns[column] = _columns.convert_to(frame[column], name, column, wanted)
                else:
                    table.columns[column] = _columns.infer_column(frame[column], name, column, hint)
            tables[name] = table

        for t, parts, ref, origin in declared:
            ref_kind = tables[ref].columns[tables[ref].primary_key or ""].key_kind
            own_kind = tables[t].columns[_key_name(parts)].key_kind
            if own_kind != ref_kind and "number" in (own_kind or "") + (ref_kind or "") and \
                    "string" in (own_kind or "") + (ref_kind or ""):
                raise TavikError(f"table '{t}', column '{_key_name(parts)}': its values are {own_kind} "
                                 f"but the primary key of '{ref}' holds {ref_kind} values")
            tables[t].links.append(Link(t, _key_name(parts), ref, origin, parts))

        for name, column in times.items():
            col = tables[name].columns[column]
            if col.type not in (TIMESTAMP, _columns.NUMERICAL):
                raise TavikError(f"time_columns: table '{name}', column '{column}' is {col.type}; "
                                 "a time column must be a timestamp or a number")
            tables[name].time_column = column

        database = cls(tables, source)
        database._detect_links()
        return database

    def _detect_links(self) -> None:
        """Find undeclared links with the core's rule: a fitting name and >= 99% of values found."""
        import pandas as pd

        targets = {name: t for name, t in self.tables.items() if t.primary_key is not None}
        key_sets = {name: pd.Index(t.columns[t.primary_key].values) for name, t in targets.items()
                    if t.primary_key is not None}
        for name in sorted(self.tables):
            table = self.tables[name]
            linked = {link.column for link in table.links}
            for column_name in table.column_names():
                column = table.columns[column_name]
                if column_name == table.primary_key or column_name in linked or column.type == TIMESTAMP:
                    continue
                for ref in sorted(targets):
                    target = targets[ref]
                    if ref == name or not _name_matches(column_name, ref, target.primary_key or ""):
                        continue
                    ref_kind = target.columns[target.primary_key or ""].key_kind
                    if column.key_kind is not None:
                        kind, texts = column.key_kind, column.values
                    elif column.type == _columns.NUMERICAL:
                        kind = "number"
                        texts = _columns._number_text(np.ma.getdata(column.values).astype(np.float64))
                        texts[np.ma.getmaskarray(column.values)] = None
                    else:
                        kind, texts = "string", column.values
                    if kind != ref_kind:
                        continue
                    present = pd.Series(texts, dtype=object).dropna()
                    if present.empty:
                        continue
                    coverage = float(present.isin(key_sets[ref]).sum()) / len(present)
                    if coverage >= DETECTION_COVERAGE:
                        if column.key_kind is None:
                            table.columns[column_name] = column = Column(
                                column_name, TEXT, texts, f"detected link to '{ref}': key text", key_kind=kind)
                        table.links.append(Link(name, column_name, ref, "detected", (column_name,), coverage))
        for table in self.tables.values():  # one order whatever order the links were declared in
            table.links.sort(key=lambda link: (link.column, link.ref_table))

    # ----- views --------------------------------------------------------------------------
    def table(self, name: str) -> Table:
        """The prepared table of that name (ValueError listing the tables when unknown)."""
        if name not in self.tables:
            raise TavikError(f"unknown table {name!r}; tables: {choices(self.tables)}")
        return self.tables[name]

    def links(self) -> list[Link]:
        """Every link, declared and detected, in table then column order."""
        return [link for name in sorted(self.tables) for link in self.tables[name].links]

    def edge_types(self) -> list[str]:
        """The edge type names of the core's graph, sorted as the graph lists them."""
        return sorted({edge for link in self.links() for edge in link.edge_types()})

    def describe(self, file: Any = None) -> str:
        """Print (and return) tables, rows, column types with reasons, keys, links and edge types."""
        lines = [f"Database from {self.source}: {len(self.tables)} tables, "
                 f"{sum(t.rows for t in self.tables.values())} rows"]
        for name in sorted(self.tables):
            t = self.tables[name]
            lines.append("")
            lines.append(f"{name} ({t.rows} rows)")
            if t.primary_key:
                lines.append(f"  primary key: {t.primary_key}")
            if t.time_column:
                lines.append(f"  time column: {t.time_column}")
            width = max(len(c) for c in t.columns) + 2
            for column_name in t.column_names():
                c = t.columns[column_name]
                lines.append(f"  {column_name:<{width}}{c.type:<12} {c.reason}")
        lines.append("")
        lines.append("Links:")
        for link in self.links():
            how = link.origin if link.coverage is None else f"detected, coverage {link.coverage:.3f}"
            lines.append(f"  {link.table}.{link.column} -> {link.ref_table} ({how})")
        if not self.links():
            lines.append("  none")
        lines.append("Edge types:")
        lines.extend(f"  {edge}" for edge in self.edge_types())
        if not self.edge_types():
            lines.append("  none")
        text = "\n".join(lines)
        print(text, file=file, flush=True)
        return text

    def __repr__(self) -> str:
        return f"<tavik.Database from {self.source}: {', '.join(sorted(self.tables))}>"

    # ----- the core's form ----------------------------------------------------------------
    def to_core(self) -> dict[str, Any]:
        """The core's db_tables dict: tables and columns in sorted order, links explicit."""
        out: dict[str, Any] = {}
        for name in sorted(self.tables):
            t = self.tables[name]
            entry: dict[str, Any] = {
                "columns": [{"name": c, "type": t.columns[c].type, "values": to_core_values(t.columns[c].values)}
                            for c in t.column_names()],
                "foreign_keys": [(link.column, link.ref_table) for link in t.links],
            }
            if t.primary_key:
                entry["pkey_col"] = t.primary_key
            if t.time_column:
                entry["time_col"] = t.time_column
            out[name] = entry
        return out

    def schema(self) -> dict[str, Any]:
        """Everything the weights' shapes depend on: tables, column types, widths, keys, links."""
        return {
            name: {
                "columns": {c: {"type": t.columns[c].type, "width": t.columns[c].vocabulary_width()}
                            for c in t.column_names()},
                "primary_key": t.primary_key,
                "time_column": t.time_column,
                "links": [[link.column, link.ref_table] for link in t.links],
            }
            for name, t in sorted(self.tables.items())
        }

    def fingerprint(self) -> dict[str, str]:
        """Hashes of the schema (which must match to load a model) and of the data (informative)."""
        schema = hashlib.sha256(json.dumps(self.schema(), sort_keys=True).encode()).hexdigest()
        data = hashlib.sha256()
        for name in sorted(self.tables):
            t = self.tables[name]
            data.update(f"{name}:{t.rows}".encode())
            for c in t.column_names():
                values = t.columns[c].values
                data.update(c.encode())
                if values.dtype == object:
                    data.update("\x00".join("\x01" if v is None else v for v in values.tolist()).encode())
                else:
                    data.update(np.ma.getdata(values).tobytes())
                    data.update(np.ma.getmaskarray(values).tobytes())
        return {"schema_sha256": schema, "data_sha256": data.hexdigest()}
