"""The prepared database: typed columns, keys and links, shown by describe() and fed to the core."""

from __future__ import annotations

import dataclasses
import hashlib
import html
import json
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _columns
from ._columns import CATEGORICAL, CATEGORICAL_MAX_DISTINCT, COLUMN_TYPES, NUMERICAL, TEXT, TIMESTAMP, Array, Column
from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd

KeySpec = str | Sequence[str]
# (table, column or columns, referenced table) or the same with the referenced columns last.
ForeignKeySpec = tuple[str, KeySpec, str] | tuple[str, KeySpec, str, KeySpec]
Frames = Mapping[str, "pd.DataFrame"]

# A link is usable only at this share of non-null values found among the referenced keys.
DETECTION_COVERAGE = 0.99

STATIC_HINT = "static_tables= to keep the table static"
# The tables a Database's repr names; more are counted.
REPR_TABLES = 8


@dataclass
class Link:
    """A foreign key: table.column (a key text column) refers to ref_table's primary key.

    `through` names the referenced table's unique columns when the schema or the caller referred to
    those rather than to its primary key; the column then holds the primary-key text of the row they match.
    """

    table: str
    column: str
    ref_table: str
    origin: str  # "declared", "schema" or "detected"
    parts: tuple[str, ...] = ()
    coverage: float | None = None
    through: tuple[str, ...] = ()
    # Non-null values that match no key of ref_table (their rows have no link), and null values.
    unmatched: int = 0
    nulls: int = 0

    def edge_types(self) -> tuple[str, str]:
        """The names of the two edge types the core's graph makes of this link."""
        return (f"{self.table}__{self.column}__{self.ref_table}", f"{self.ref_table}__rev_{self.column}__{self.table}")

    def label(self) -> str:
        """table.column -> referenced table, for messages."""
        return f"{self.table}.{self.column} -> {self.ref_table}"

    def matches(self) -> str:
        """How many values match no key, and how many are null when some are, for describe()."""
        text = f"{self.unmatched} {'value matches' if self.unmatched == 1 else 'values match'} no key"
        return text + (f", {self.nulls} null" if self.nulls else "")

    def unmatched_note(self) -> str | None:
        """The note on values that match no key, or None when every non-null value found its row."""
        if not self.unmatched:
            return None
        values = "value" if self.unmatched == 1 else "values"
        verb = "matches" if self.unmatched == 1 else "match"
        return (
            f"{self.unmatched} non-null {values} of {self.table}.{self.column} {verb} no key of "
            f"'{self.ref_table}': those rows have no link"
        )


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
    index_parts: dict[str, Array] = field(default_factory=dict)
    # Why the time column was chosen when nobody declared it; empty when declared.
    time_reason: str = ""
    # Never given a time column: listed in static_tables=, or for static_reason.
    static: bool = False
    # Why a table nobody listed in static_tables= is static; empty otherwise.
    static_reason: str = ""

    def column_names(self) -> list[str]:
        """Column names in the order the core receives them."""
        return sorted(self.columns)

    def timestamp_columns(self) -> list[str]:
        """The columns typed as timestamps, in name order."""
        return [name for name in self.column_names() if self.columns[name].type == TIMESTAMP]


@dataclass(frozen=True)
class _DeclaredLink:
    """A link as declared or read from the schema: own columns, referenced table and columns."""

    table: str
    parts: tuple[str, ...]
    ref_table: str
    ref_parts: tuple[str, ...]
    origin: str
    # True when ref_parts are not the referenced table's primary key.
    through: bool


# A key part's canonical text and the kind of its values, computed once per (table, column).
_KeyCache = dict[tuple[str, str], tuple[Array, str]]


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
    singular = table.removesuffix("s")
    expected = singular + "Id"
    return len(column) == len(expected) and column.lower() == expected.lower()


def _kinds_conflict(own: str | None, other: str | None) -> bool:
    """Numbers and strings never match as key texts ("3" and "03" would silently differ)."""
    both = (own or "") + (other or "")
    return own != other and "number" in both and "string" in both


def _valid_name(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return bool(name)


def _check_frames(frames: Frames) -> None:
    import pandas as pd

    if not isinstance(frames, Mapping) or not frames:
        raise TavikError("expected a non-empty mapping of table name to DataFrame")
    for name, frame in frames.items():
        if not isinstance(name, str) or not _valid_name(name):
            raise TavikError(f"table names must be non-empty strings, got {name!r}")
        if not isinstance(frame, pd.DataFrame):
            raise TavikError(
                f"table '{name}': expected a pandas or Polars DataFrame or an Arrow Table, got {type(frame).__name__}"
            )
        for column in frame.columns:
            if not isinstance(column, str) or not _valid_name(column):
                raise TavikError(f"table '{name}': column names must be non-empty strings, got {column!r}")
        duplicated = sorted({c for c in frame.columns if list(frame.columns).count(c) > 1})
        if duplicated:
            raise TavikError(f"table '{name}': duplicated column names {duplicated}")
        if len(frame) == 0 or len(frame.columns) == 0:
            raise TavikError(f"table '{name}' is empty")


def _check_table(frames: Frames, table: str, what: str) -> None:
    if table not in frames:
        raise TavikError(f"{what}: unknown table {table!r}; tables: {choices(frames)}")


def _check_column(frames: Frames, table: str, column: str, what: str) -> None:
    _check_table(frames, table, what)
    if column not in frames[table].columns:
        raise TavikError(f"{what}: table '{table}' has no column {column!r}; columns: {choices(frames[table].columns)}")


def _resolve_primary_keys(frames: Frames, primary_keys: Mapping[str, KeySpec] | None) -> dict[str, tuple[str, ...]]:
    resolved: dict[str, tuple[str, ...]] = {}
    for table, key in (primary_keys or {}).items():
        _check_table(frames, table, "primary_keys")
        parts = _as_parts(key, f"primary_keys['{table}']")
        for part in parts:
            _check_column(frames, table, part, "primary_keys")
        resolved[table] = parts
    return resolved


class Description(str):
    """A description that shows as its text, not as a quoted string, where Python echoes a value (a notebook cell,
    the interactive prompt)."""

    def __repr__(self) -> str:
        return str(self)


def _resolve_time_columns(
    frames: Frames, time_columns: Mapping[str, str] | None, static_tables: Iterable[str] | None
) -> tuple[dict[str, str], frozenset[str]]:
    times = dict(time_columns or {})
    for table, column in times.items():
        _check_column(frames, table, column, "time_columns")
    if isinstance(static_tables, str):
        raise TavikError(f"static_tables: expected a list of table names, got {static_tables!r}")
    static = frozenset(static_tables or ())
    for table in sorted(static):
        _check_table(frames, table, "static_tables")
        if table in times:
            raise TavikError(
                f"static_tables: table '{table}' also has a time column in time_columns "
                f"('{times[table]}'); a table is either timed or static"
            )
    return times, static


def _resolve_types(frames: Frames, types: Mapping[str, Mapping[str, str]] | None) -> dict[str, dict[str, str]]:
    overrides: dict[str, dict[str, str]] = {}
    for table, mapping in (types or {}).items():
        _check_table(frames, table, "types")
        if not isinstance(mapping, Mapping):
            raise TavikError(f"types['{table}']: expected a mapping of column name to type")
        for column, wanted in mapping.items():
            _check_column(frames, table, column, "types")
            if wanted not in COLUMN_TYPES:
                raise TavikError(
                    f"types['{table}']['{column}']: unknown column type {wanted!r}; accepted: {choices(COLUMN_TYPES)}"
                )
        overrides[table] = dict(mapping)
    return overrides


def _resolve_link(frames: Frames, pk_parts: Mapping[str, tuple[str, ...]], entry: Any, origin: str) -> _DeclaredLink:
    if not isinstance(entry, (tuple, list)) or len(entry) not in (3, 4):
        raise TavikError(
            f"foreign_keys: expected (table, column(s), referenced table[, referenced column(s)]), got {entry!r}"
        )
    table, ref_table = entry[0], entry[2]
    _check_table(frames, table, "foreign_keys")
    parts = _as_parts(entry[1], f"foreign_keys entry {entry!r}")
    for part in parts:
        _check_column(frames, table, part, "foreign_keys")
    if ref_table not in frames:
        raise TavikError(
            f"foreign_keys: {table}.{_key_name(parts)} refers to unknown table {ref_table!r}; tables: {choices(frames)}"
        )
    if ref_table not in pk_parts:
        raise TavikError(
            f"foreign_keys: {table}.{_key_name(parts)} refers to table '{ref_table}', which has no primary key"
        )
    key = pk_parts[ref_table]
    ref_parts = _as_parts(entry[3], f"foreign_keys entry {entry!r}") if len(entry) == 4 else key
    for part in ref_parts:
        _check_column(frames, ref_table, part, "foreign_keys")
    if len(parts) != len(ref_parts):
        raise TavikError(
            f"foreign_keys: {table}.({', '.join(parts)}) has {len(parts)} columns "
            f"but {ref_table}({', '.join(ref_parts)}) has {len(ref_parts)}"
        )
    return _DeclaredLink(table, parts, ref_table, ref_parts, origin, ref_parts != key)


def _resolve_links(
    frames: Frames,
    pk_parts: Mapping[str, tuple[str, ...]],
    schema_keys: Iterable[ForeignKeySpec],
    foreign_keys: Iterable[ForeignKeySpec] | None,
) -> list[_DeclaredLink]:
    """Schema links first, then declared ones; the first of two links between the same columns wins."""
    declared_links: list[_DeclaredLink] = []
    seen: set[tuple[str, tuple[str, ...], str]] = set()
    for origin, entries in (("schema", schema_keys), ("declared", foreign_keys or ())):
        for entry in entries:
            link = _resolve_link(frames, pk_parts, entry, origin)
            if (link.table, link.parts, link.ref_table) not in seen:
                seen.add((link.table, link.parts, link.ref_table))
                declared_links.append(link)
    return declared_links


def _part_text(frames: Frames, cache: _KeyCache, table: str, part: str) -> tuple[Array, str]:
    if (table, part) not in cache:
        cache[(table, part)] = _columns.key_text(frames[table][part], table, part)
    return cache[(table, part)]


def _key_values(frames: Frames, cache: _KeyCache, table: str, parts: tuple[str, ...]) -> tuple[Array, str]:
    """The key text of one or several columns, and the kind of their values."""
    texts = [_part_text(frames, cache, table, part) for part in parts]
    if len(texts) == 1:
        return texts[0]
    return (
        _columns.composite_key_text([text for text, _ in texts]),
        "composite:" + ",".join(kind for _, kind in texts),
    )


def _check_key_name(frame: pd.DataFrame, table: str, parts: tuple[str, ...], overrides: Mapping[str, str]) -> str:
    """The name of the key column of these parts, refusing a types= override or a taken composite name."""
    if len(parts) == 1:
        wanted = overrides.get(parts[0], TEXT)
        if wanted != TEXT:
            raise TavikError(
                f"table '{table}', column '{parts[0]}': a key column is always text; types= cannot make it {wanted!r}"
            )
        return parts[0]
    name = _key_name(parts)
    if name in frame.columns:
        raise TavikError(f"table '{table}': the composite key column name '{name}' is already taken by a column")
    return name


def _check_primary_key(frame: pd.DataFrame, table: str, parts: tuple[str, ...], texts: Array) -> None:
    """Refuse nulls and duplicates, comparing integers as integers and everything else by exact key text."""
    import pandas as pd

    name = _key_name(parts)
    keys = pd.Series(texts, dtype=object)
    if keys.isna().any():
        raise TavikError(f"table '{table}', column '{name}': the primary key has null values")
    raw = frame[parts[0]]
    exact_integers = len(parts) == 1 and isinstance(raw.dtype, np.dtype) and raw.dtype.kind in "iu"
    repeated = raw.duplicated().to_numpy() if exact_integers else keys.duplicated().to_numpy()
    if repeated.any():
        value = keys.iloc[int(np.flatnonzero(repeated)[0])]
        raise TavikError(f"table '{table}', column '{name}': duplicated primary key value {value!r}")


def _primary_key_column(
    frames: Frames, cache: _KeyCache, table: Table, parts: tuple[str, ...], overrides: Mapping[str, str]
) -> Column:
    frame = frames[table.name]
    name = _check_key_name(frame, table.name, parts, overrides)
    texts, kind = _key_values(frames, cache, table.name, parts)
    _check_primary_key(frame, table.name, parts, texts)
    table.primary_key = name
    table.primary_key_parts = parts
    table.index_parts = {p: frame[p].to_numpy() for p in parts}
    reason = (
        "primary key: key text, links without becoming a feature"
        if len(parts) == 1
        else f"primary key: composite key of ({', '.join(parts)}) as one text"
    )
    return Column(name, TEXT, texts, reason, key_kind=kind)


def _through_key_text(frames: Frames, cache: _KeyCache, link: _DeclaredLink, texts: Array, primary: Column) -> Array:
    """Each value's primary-key text in the referenced table, found through its unique referenced columns."""
    import pandas as pd

    referenced, _ = _key_values(frames, cache, link.ref_table, link.ref_parts)
    present = pd.Series(referenced, dtype=object)
    present = present[present.notna()]
    repeated = present[present.duplicated()]
    if len(repeated):
        raise TavikError(
            f"foreign_keys: {link.table}({', '.join(link.parts)}) refers to "
            f"{link.ref_table}({', '.join(link.ref_parts)}), which is not unique: the value "
            f"{repeated.iloc[0]!r} is in several rows of '{link.ref_table}'; a link must reach one row, "
            f"so refer to a unique column or to the primary key ({primary.name})"
        )
    positions = pd.Index(present.to_numpy()).get_indexer(pd.Series(texts, dtype=object).to_numpy())
    keys = primary.values[present.index.to_numpy()]
    out = np.empty(len(texts), dtype=object)
    found = positions >= 0
    out[found] = keys[positions[found]]
    out[~found] = None
    return out


def _match_counts(texts: Array, keys: Array) -> tuple[int, int]:
    """How many non-null key texts are none of `keys`, and how many are null."""
    import pandas as pd

    values = pd.Series(texts, dtype=object)
    present = values.notna().to_numpy()
    found = values[present].isin(pd.Index(keys)).to_numpy()
    return int(present.sum() - found.sum()), int(len(values) - present.sum())


def _link_column(
    frames: Frames, cache: _KeyCache, link: _DeclaredLink, primary: Column, overrides: Mapping[str, str]
) -> tuple[Column, tuple[int, int]]:
    """The key column of one link (its own key text, or the referenced primary key's through unique
    columns), with the counts of its values that match no key and of its nulls."""
    name = _check_key_name(frames[link.table], link.table, link.parts, overrides)
    texts, kind = _key_values(frames, cache, link.table, link.parts)
    referenced, ref_kind = _key_values(frames, cache, link.ref_table, link.ref_parts)
    counts = _match_counts(texts, referenced)
    if _kinds_conflict(kind, ref_kind):
        what = (
            f"the primary key of '{link.ref_table}'"
            if not link.through
            else f"{link.ref_table}({', '.join(link.ref_parts)})"
        )
        raise TavikError(
            f"table '{link.table}', column '{name}': its values are {kind} but {what} holds {ref_kind} values"
        )
    if not link.through:
        reason = (
            f"link to '{link.ref_table}': key text, links without becoming a feature"
            if len(link.parts) == 1
            else f"link to '{link.ref_table}': composite key of ({', '.join(link.parts)}) as one text"
        )
        return Column(name, TEXT, texts, reason, key_kind=kind), counts
    values = _through_key_text(frames, cache, link, texts, primary)
    reason = (
        f"link to '{link.ref_table}' through its unique {', '.join(link.ref_parts)}: the key text of the "
        f"matching row's {primary.name} (no match: null)"
    )
    return Column(name, TEXT, values, reason, key_kind=primary.key_kind), counts


def _add_key_columns(
    frames: Frames,
    cache: _KeyCache,
    tables: dict[str, Table],
    pk_parts: Mapping[str, tuple[str, ...]],
    declared_links: list[_DeclaredLink],
    overrides: Mapping[str, Mapping[str, str]],
) -> None:
    """Primary keys first (links through unique columns read them), then every declared link."""
    for name in sorted(pk_parts):
        column = _primary_key_column(frames, cache, tables[name], pk_parts[name], overrides.get(name, {}))
        tables[name].columns[column.name] = column
    for link in declared_links:
        table = tables[link.table]
        users = [s for s in declared_links if s.table == link.table and s.parts == link.parts]
        if link.through and (pk_parts.get(link.table) == link.parts or len(users) > 1):
            raise TavikError(
                f"table '{link.table}', column '{_key_name(link.parts)}': refers to "
                f"{link.ref_table}({', '.join(link.ref_parts)}) and is also another key or link; "
                "a column linked through a unique column can hold only that link's keys"
            )
        primary = tables[link.ref_table].columns[tables[link.ref_table].primary_key or ""]
        column, (unmatched, nulls) = _link_column(frames, cache, link, primary, overrides.get(link.table, {}))
        table.columns.setdefault(column.name, column)
        table.links.append(
            Link(
                link.table,
                column.name,
                link.ref_table,
                link.origin,
                link.parts,
                through=link.ref_parts if link.through else (),
                unmatched=unmatched,
                nulls=nulls,
            )
        )


def _detection_text(
    series: pd.Series[Any], table: str, column: str, override: str | None, sql_type: str | None
) -> tuple[Array, str] | None:
    """Key text of a column the link detector may compare, or None for timestamps and types= that forbid it."""
    kind = _columns.value_kind(series)
    if sql_type == TIMESTAMP:
        return None
    if kind in ("number", "bool") and override in (None, NUMERICAL):
        return _columns.key_text(series, table, column)
    if kind == "string" and override in (None, _columns.CATEGORICAL, TEXT):
        return _columns.key_text(series, table, column)
    return None


def _detect_links(
    frames: Frames,
    tables: dict[str, Table],
    overrides: Mapping[str, Mapping[str, str]],
    sql_types: Mapping[str, Mapping[str, str]],
) -> None:
    """Find undeclared links with the core's rule: a fitting name and >= 99% of values found."""
    import pandas as pd

    targets = {name: t for name, t in tables.items() if t.primary_key is not None}
    key_sets = {name: pd.Index(t.columns[t.primary_key or ""].values) for name, t in targets.items()}
    for name in sorted(tables):
        table = tables[name]
        for column_name in sorted(frames[name].columns):
            if column_name in table.columns:
                continue
            refs = [
                ref
                for ref in sorted(targets)
                if ref != name and _name_matches(column_name, ref, targets[ref].primary_key or "")
            ]
            if not refs:
                continue
            found = _detection_text(
                frames[name][column_name],
                name,
                column_name,
                overrides.get(name, {}).get(column_name),
                sql_types.get(name, {}).get(column_name),
            )
            if found is None:
                continue
            texts, kind = found
            present = pd.Series(texts, dtype=object).dropna()
            for ref in refs:
                if kind != targets[ref].columns[targets[ref].primary_key or ""].key_kind or present.empty:
                    continue
                found_count = int(present.isin(key_sets[ref]).sum())
                coverage = float(found_count) / len(present)
                if coverage >= DETECTION_COVERAGE:
                    table.columns.setdefault(
                        column_name,
                        Column(column_name, TEXT, texts, f"detected link to '{ref}': key text", key_kind=kind),
                    )
                    table.links.append(
                        Link(
                            name,
                            column_name,
                            ref,
                            "detected",
                            (column_name,),
                            coverage,
                            unmatched=len(present) - found_count,
                            nulls=len(texts) - len(present),
                        )
                    )


def _add_typed_columns(
    frames: Frames,
    tables: dict[str, Table],
    overrides: Mapping[str, Mapping[str, str]],
    sql_types: Mapping[str, Mapping[str, str]],
    times: Mapping[str, str],
) -> None:
    """Type every column that is not a key column, as asked by types= or by its values.

    The key and link columns are in place already, so a column named as an id here links nowhere; a declared
    time column is read as it is, whatever its name.
    """
    for name, table in tables.items():
        frame = frames[name]
        for column in frame.columns:
            if column in table.columns:
                continue
            wanted = overrides.get(name, {}).get(column)
            if wanted is not None:
                table.columns[column] = _columns.convert_to(frame[column], name, column, wanted)
            else:
                hint = sql_types.get(name, {}).get(column)
                unlinked_id = times.get(name) != column and _columns.names_an_id(column)
                table.columns[column] = _columns.infer_column(frame[column], name, column, hint, unlinked_id)


def _read_small_links_as_categories(tables: Mapping[str, Table]) -> None:
    """A link to a small table without a time column (a genre, a shipper, a country) is also read as a category,
    one per row it refers to: such a table's rows are often only a name, which is text and no feature, so without
    it every row of theirs would look alike."""
    for table in tables.values():
        for link in table.links:
            ref = tables[link.ref_table]
            column = table.columns[link.column]
            small = 2 <= ref.rows <= CATEGORICAL_MAX_DISTINCT and ref.time_column is None
            if not small or link.through or len(link.parts) != 1 or link.column == table.primary_key:
                continue
            if column.type != TEXT:
                continue
            table.columns[link.column] = dataclasses.replace(
                column,
                type=CATEGORICAL,
                reason=f"{column.reason}; also read as a category, one per row of '{ref.name}' (a table of "
                f"{ref.rows} rows)",
            )


def _check_edge_names(tables: Mapping[str, Table]) -> None:
    """Refuse two links whose edge types get the same name: the core would merge or refuse them."""
    owners: dict[str, Link] = {}
    for name in sorted(tables):
        for link in tables[name].links:
            for edge in link.edge_types():
                other = owners.setdefault(edge, link)
                if other is not link:
                    raise TavikError(
                        f"links {other.label()} and {link.label()} both make the edge type "
                        f"'{edge}'; rename a table or column so that the names differ"
                    )


def _parent_static_reason(name: str, stamps: Sequence[str]) -> str:
    return (
        "other tables link to it and it links to none, so it is read as static: each row is seen as of the "
        "sample's time, with what links to it up to then; "
        f"time_columns={{'{name}': '{stamps[0]}'}} or --time-column {name}={stamps[0]} to time it"
    )


def _assign_time_columns(tables: dict[str, Table], times: Mapping[str, str], static: frozenset[str]) -> None:
    """Declared time columns; otherwise a table's only timestamp column, unless the table is static.

    A table that other tables link to and that links to none (players, customers) is static unless its time
    column is declared. Its timestamps (a birth date) tell when each row began, not when it is seen: timed by
    them, a row would be embedded as at its birth, so rows linked to it later (a player's matches) would never
    reach a sample through it. Static, it is seen as of each sample's time, and every way to it runs through
    rows that link to it, which are placed in time themselves. A table that links to others stays timed:
    static, its later rows (orders) would be visible from the tables it links to.
    """
    for name, column in times.items():
        kind = tables[name].columns[column].type
        if kind not in (TIMESTAMP, NUMERICAL):
            raise TavikError(
                f"time_columns: table '{name}', column '{column}' is {kind}; "
                "a time column must be a timestamp or a number"
            )
        tables[name].time_column = column
    referenced = {link.ref_table for table in tables.values() for link in table.links if link.ref_table != table.name}
    for name, table in tables.items():
        table.static = name in static
        stamps = table.timestamp_columns()
        if name in times or table.static or not stamps:
            continue
        if name in referenced and not table.links:
            table.static = True
            table.static_reason = _parent_static_reason(name, stamps)
        elif len(stamps) == 1:
            # Without it a time-consistent model would see this table's future rows.
            table.time_column = stamps[0]
            table.time_reason = f"its only timestamp column; {STATIC_HINT}"


class Database:
    """Tables prepared for training: every column typed, keys turned into text, links resolved.

    Build one with `tavik.from_pandas`, `tavik.from_sql` or `tavik.from_files`.
    """

    def __init__(self, tables: dict[str, Table], source: str = "pandas", notes: Sequence[str] = ()) -> None:
        self.tables = tables
        self.source = source
        # Facts about the source that describe() reports, such as schema links that could not be kept.
        self.notes = list(notes)
        # The SQL database it was read from (a URL or an Engine), for forecasts whose label is a query;
        # kept in memory only, never written to a model file.
        self.sql_source: Any = None

    # ----- construction -------------------------------------------------------------------
    @classmethod
    def _build(
        cls,
        frames: Frames,
        *,
        primary_keys: Mapping[str, KeySpec] | None,
        foreign_keys: Iterable[ForeignKeySpec] | None,
        time_columns: Mapping[str, str] | None,
        types: Mapping[str, Mapping[str, str]] | None,
        source: str,
        sql_types: Mapping[str, Mapping[str, str]] | None = None,
        schema_keys: Iterable[ForeignKeySpec] = (),
        static_tables: Iterable[str] | None = None,
        notes: Sequence[str] = (),
    ) -> Database:
        _check_frames(frames)
        pk_parts = _resolve_primary_keys(frames, primary_keys)
        times, static = _resolve_time_columns(frames, time_columns, static_tables)
        overrides = _resolve_types(frames, types)
        declared_links = _resolve_links(frames, pk_parts, schema_keys, foreign_keys)
        tables = {name: Table(name=name, rows=len(frames[name]), columns={}) for name in sorted(frames)}
        _add_key_columns(frames, {}, tables, pk_parts, declared_links, overrides)
        _detect_links(frames, tables, overrides, sql_types or {})
        _add_typed_columns(frames, tables, overrides, sql_types or {}, times)
        for table in tables.values():  # one order whatever order the links were declared in
            table.links.sort(key=lambda link: (link.column, link.ref_table))
        _check_edge_names(tables)
        _assign_time_columns(tables, times, static)
        _read_small_links_as_categories(tables)
        db = cls(tables, source, notes)
        # Said where the links are made, not only when training builds its graph.
        for note in db.link_notes():
            print(f"Note: {note}", file=sys.stderr, flush=True)
        return db

    # ----- views --------------------------------------------------------------------------
    def table(self, name: str) -> Table:
        """The prepared table of that name (ValueError listing the tables when unknown)."""
        if name not in self.tables:
            raise TavikError(f"unknown table {name!r}; tables: {choices(self.tables)}")
        return self.tables[name]

    def links(self) -> list[Link]:
        """Every link, declared and detected, in table then column order."""
        return [link for name in sorted(self.tables) for link in self.tables[name].links]

    def link_notes(self) -> list[str]:
        """One note per link with non-null values that match no key (nulls refer to no row: not counted)."""
        return [note for link in self.links() if (note := link.unmatched_note()) is not None]

    def edge_types(self) -> list[str]:
        """The edge type names of the core's graph, sorted as the graph lists them."""
        return sorted({edge for link in self.links() for edge in link.edge_types()})

    def linked_tables(self, name: str) -> set[str]:
        """The tables reachable from `name` over links in either direction, `name` included."""
        neighbours: dict[str, set[str]] = {table: set() for table in self.tables}
        for link in self.links():
            neighbours[link.table].add(link.ref_table)
            neighbours[link.ref_table].add(link.table)
        reached = {name}
        pending = [name]
        while pending:
            for other in neighbours[pending.pop()] - reached:
                reached.add(other)
                pending.append(other)
        return reached

    def tables_linking_to(self, name: str) -> list[str]:
        """The tables whose rows link to rows of `name`, directly or through rows of others (an invoice's lines, a
        line's refunds), `name` itself left out, sorted."""
        return sorted(self._referring_closure({name}) - {name})

    def _referring_closure(self, tables: set[str]) -> set[str]:
        """`tables` and every table whose rows link to theirs, directly or through rows of others."""
        reached = set(tables)
        while new := {link.table for link in self.links() if link.ref_table in reached} - reached:
            reached |= new
        return reached

    def inheriting_tables(self, task_table: str) -> list[str]:
        """The tables without a time column whose rows link to rows of timed tables (the task table is one), directly
        or through other such tables: under `inherit_row_times` each row takes the latest of those rows' times."""
        timed = {name for name, table in self.tables.items() if table.time_column is not None} | {task_table}
        return sorted(self._referring_closure(timed) - timed)

    def check_time_columns(self, task_table: str) -> None:
        """Refuse time-consistent training while a table linked to the task has timestamps but no time column.

        Such a table's rows could not be placed in time, so the model would see their future. A table
        with a single timestamp column already took it as its time column when loaded.
        """
        self.table(task_table)
        unclear = []
        for name in sorted(self.linked_tables(task_table) - {task_table}):
            table = self.tables[name]
            stamps = table.timestamp_columns()
            if table.time_column is None and not table.static and stamps:
                unclear.append(
                    f"table '{name}' has the timestamp columns {', '.join(stamps)} and no time column "
                    f"(time_columns={{'{name}': '{stamps[0]}'}} or --time-column {name}={stamps[0]}; "
                    f"static_tables=['{name}'] or --static-table {name} to keep it static)"
                )
        if unclear:
            raise TavikError(
                "time-consistent training cannot place every linked table's rows in time: " + "; ".join(unclear)
            )

    def describe(self, file: Any = None) -> Description:
        """Tables, rows, column types with reasons, keys, links and edge types, as text (shown as such in a
        notebook; `print(db.describe())` in a script); written to `file` as well when one is given."""
        lines = [
            (
                f"Database from {self.source}: {len(self.tables)} tables, "
                f"{sum(t.rows for t in self.tables.values())} rows"
            )
        ]
        for name in sorted(self.tables):
            lines.extend(self._describe_table(self.tables[name]))
        lines.append("")
        lines.append("Links:")
        for link in self.links():
            how = link.origin if link.coverage is None else f"detected, coverage {link.coverage:.3f}"
            if link.through:
                how += f", through {link.ref_table}.{_key_name(link.through)}"
            lines.append(f"  {link.label()} ({how}): {link.matches()}")
        if not self.links():
            lines.append("  none")
        lines.append("Edge types:")
        lines.extend(f"  {edge}" for edge in self.edge_types())
        if not self.edge_types():
            lines.append("  none")
        notes = self.notes + self.link_notes()
        if notes:
            lines.append("Notes:")
            lines.extend(f"  {note}" for note in notes)
        text = Description("\n".join(lines))
        if file is not None:
            print(text, file=file, flush=True)
        return text

    @staticmethod
    def _describe_table(t: Table) -> list[str]:
        lines = ["", f"{t.name} ({t.rows} rows)"]
        if t.primary_key:
            lines.append(f"  primary key: {t.primary_key}")
        if t.time_column:
            lines.append(f"  time column: {t.time_column}" + (f" ({t.time_reason})" if t.time_reason else ""))
        elif t.static:
            lines.append(f"  static: no time column ({t.static_reason or 'static_tables='})")
        width = max(len(c) for c in t.columns) + 2
        for column_name in t.column_names():
            c = t.columns[column_name]
            lines.append(f"  {column_name:<{width}}{c.type:<12} {c.reason}")
        return lines

    def __repr__(self) -> str:
        names = sorted(self.tables)
        shown = ", ".join(f"{n} ({self.tables[n].rows:,} rows)" for n in names[:REPR_TABLES])
        if len(names) > REPR_TABLES:
            shown += f" and {len(names) - REPR_TABLES} more"
        links = len(self.links())
        return f"<tavik.Database from {self.source}: {shown}; {links} link{'' if links == 1 else 's'}>"

    def _repr_html_(self) -> str:
        """The notebook's view: a row per table (rows, columns by type, keys, time column, links out)."""
        escape = html.escape
        head = "".join(
            f"<th style='text-align:left'>{h}</th>"
            for h in ("table", "rows", "columns", "primary key", "time column", "links to")
        )
        body = ""
        for name in sorted(self.tables):
            t = self.tables[name]
            kinds: dict[str, int] = {}
            for column in t.columns.values():
                kinds[column.type] = kinds.get(column.type, 0) + 1
            columns = ", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items()))
            time = t.time_column or ("static" if t.static else "")
            links = ", ".join(f"{link.column} → {link.ref_table}" for link in t.links)
            cells = (name, f"{t.rows:,}", columns, t.primary_key or "", time, links)
            body += "<tr>" + "".join(f"<td style='text-align:left'>{escape(c)}</td>" for c in cells) + "</tr>"
        caption = escape(f"tavik.Database from {self.source}: {len(self.tables)} tables, {len(self.links())} links")
        notes = self.notes + self.link_notes()
        extra = f"<p>{len(notes)} note{'' if len(notes) == 1 else 's'}: see describe()</p>" if notes else ""
        return f"<table><caption style='text-align:left'><b>{caption}</b></caption><tr>{head}</tr>{body}</table>{extra}"

    # ----- the core's form ----------------------------------------------------------------
    def to_core(self) -> dict[str, Any]:
        """The core's db_tables dict: tables and columns in sorted order, links explicit.

        A column's values go as they are: float64 (masked where null) for numerical columns, int64
        seconds (masked where null) for timestamps, object arrays of str/None otherwise. The core reads
        arrays from their memory, with masked entries as null cells, so no Python object is made per
        numeric cell.
        """
        out: dict[str, Any] = {}
        for name in sorted(self.tables):
            t = self.tables[name]
            entry: dict[str, Any] = {
                "columns": [
                    {"name": c, "type": t.columns[c].type, "values": t.columns[c].values} for c in t.column_names()
                ],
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
                "columns": {
                    c: {"type": t.columns[c].type, "width": t.columns[c].vocabulary_width()} for c in t.column_names()
                },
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
