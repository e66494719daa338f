"""A key value as a user gives it (3, 3.0, "3", a tuple for a composite key) turned into the key text of a table,
and a table's rows named by their keys."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from ._columns import composite_key_text, key_text
from .database import Table
from .errors import TavikError

if TYPE_CHECKING:
    import pandas as pd


def _part_text(value: object, kind: str, table: str, column: str) -> str:
    """The canonical text of one key part, made by the function that made the table's key texts."""
    import pandas as pd

    if kind == "number" and isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return str(value)  # not a number, so no key of this table: the lookup reports it
    elif kind == "datetime" and not isinstance(value, (int, float, np.number)):
        try:
            value = pd.Timestamp(value)  # type: ignore[call-overload]
        except (TypeError, ValueError):
            return str(value)
    if value is None or isinstance(value, (list, dict, set, tuple)):
        raise TavikError(f"table '{table}', column '{column}': {value!r} is not a key value")
    try:
        text, _ = key_text(pd.Series([value]), table, column)
    except TavikError:
        raise TavikError(f"table '{table}', column '{column}': {value!r} is not a key value") from None
    return str(text[0])


def key_of(table: Table, value: object) -> str:
    """The primary-key text of `table` for a user's key value (a tuple for a composite key)."""
    if table.primary_key is None:
        raise TavikError(f"table '{table.name}' has no primary key")
    column = table.columns[table.primary_key]
    kind = column.key_kind or "string"
    parts = table.primary_key_parts or (table.primary_key,)
    if len(parts) == 1:
        return _part_text(value, kind, table.name, table.primary_key)
    kinds = kind.removeprefix("composite:").split(",")
    if not isinstance(value, tuple) or len(value) != len(parts):
        raise TavikError(f"key of table '{table.name}' has {len(parts)} parts ({', '.join(parts)}), got {value!r}")
    texts = [_part_text(v, k, table.name, p) for v, k, p in zip(value, kinds, parts, strict=False)]
    return str(composite_key_text([np.array([t], dtype=object) for t in texts])[0])


def row_of_key(table: Table, value: object) -> int | None:
    """The row holding that key, or None."""
    text = key_of(table, value)
    rows = np.flatnonzero(table.columns[str(table.primary_key)].values == text)
    return int(rows[0]) if len(rows) else None


def row_number(table: Table, key: object) -> int:
    """The row of a primary-key value (a tuple for a composite key; text works too), or of a row number in a
    table without a key."""
    if not table.index_parts:
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool) and 0 <= key < table.rows:
            return int(key)
        raise TavikError(
            f"table '{table.name}' has no primary key; key must be a row number below {table.rows}, got {key!r}"
        )
    row = row_of_key(table, key)
    if row is None:
        raise TavikError(f"table '{table.name}' has no row with key {key!r}")
    return row


def table_index(table: Table) -> pd.Index:
    """The table's primary key values (a pandas Index; a MultiIndex for a composite key), or row numbers without
    a key."""
    import pandas as pd

    if not table.index_parts:
        return pd.RangeIndex(table.rows, name="row")
    if len(table.index_parts) == 1:
        ((name, values),) = table.index_parts.items()
        single: pd.Index = pd.Index(values, name=name)
        return single
    index: pd.Index = pd.MultiIndex.from_arrays(list(table.index_parts.values()), names=list(table.index_parts))
    return index
