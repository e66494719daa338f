"""Turning one table column (a pandas Series) into a typed NumPy column for the core."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
TIMESTAMP = "timestamp"
TEXT = "text"
COLUMN_TYPES = (NUMERICAL, CATEGORICAL, TIMESTAMP, TEXT)

# A string column is categorical when it has at most this many distinct values...
CATEGORICAL_MAX_DISTINCT = 200
# ...and they are at most this fraction of its non-null rows (unique labels such as names carry
# no information a one-hot block could use).
CATEGORICAL_MAX_FRACTION = 0.5

# A composite key is one text: its parts joined by this separator, each part with backslashes
# and separators escaped, so that no two distinct tuples give the same text.
KEY_SEPARATOR = "|"


@dataclass
class Column:
    """One prepared column: its core type, its values as a NumPy array, and why the type was chosen."""

    name: str
    type: str
    values: np.ndarray
    reason: str
    # "number" or "string" for key columns: the kind of the original values, which decides which
    # columns the link detector may compare with them.
    key_kind: str | None = None

    def vocabulary_width(self) -> int:
        """Number of distinct non-null values (the one-hot width of a categorical column)."""
        if self.type != CATEGORICAL:
            return 0
        return len({v for v in self.values.tolist() if v is not None})


def _where(table: str, column: str) -> str:
    return f"table '{table}', column '{column}'"


def _kind(series: pd.Series) -> str:
    """Classify a Series as number, bool, datetime, string, empty, or an unsupported kind."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return _kind(series.astype(object))
    if isinstance(dtype, pd.DatetimeTZDtype):
        return "datetime"
    if isinstance(dtype, pd.StringDtype):
        return "string"
    if isinstance(dtype, pd.BooleanDtype):
        return "bool"
    kind = getattr(dtype, "kind", "O")
    if kind == "b":
        return "bool"
    if kind in "iuf":
        return "number"
    if kind == "M":
        return "datetime"
    if kind == "c":
        return "complex"
    if kind == "m":
        return "timedelta"
    if kind != "O":
        return f"dtype {dtype}"
    inferred = pd.api.types.infer_dtype(series, skipna=True)
    return {
        "string": "string",
        "integer": "number",
        "floating": "number",
        "mixed-integer-float": "number",
        "decimal": "number",
        "boolean": "bool",
        "datetime": "datetime",
        "datetime64": "datetime",
        "date": "datetime",
        "empty": "empty",
        "bytes": "bytes",
        "complex": "complex",
        "timedelta": "timedelta",
        "timedelta64": "timedelta",
    }.get(inferred, f"mixed values ({inferred})")


def _unsupported(table: str, column: str, kind: str) -> TavikError:
    return TavikError(f"{_where(table, column)}: unsupported values: {kind}; "
                      "supported are numbers, booleans, datetimes and strings")


def _numbers(series: pd.Series, table: str, column: str) -> np.ndarray:
    """float64 values, masked where null (None, NaN, pandas NA)."""
    try:
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError) as error:
        raise TavikError(f"{_where(table, column)}: values are not numbers ({error})") from None
    mask = np.isnan(values)
    return np.ma.MaskedArray(values, mask=mask) if mask.any() else values


def _seconds(series: pd.Series, table: str, column: str) -> np.ndarray:
    """int64 seconds since the epoch, UTC (aware values converted, naive ones taken as UTC), masked where NaT."""
    import pandas as pd

    try:
        stamps = pd.to_datetime(series, utc=True)
    except (TypeError, ValueError, OverflowError) as error:
        raise TavikError(f"{_where(table, column)}: values are not datetimes ({error})") from None
    raw = stamps.dt.tz_localize(None).to_numpy(dtype="datetime64[ns]")
    mask = np.isnat(raw)
    seconds = raw.astype("datetime64[s]").astype(np.int64)
    seconds[mask] = 0
    return np.ma.MaskedArray(seconds, mask=mask) if mask.any() else seconds


def _strings(series: pd.Series) -> np.ndarray:
    """Object array of str with None for nulls."""
    values = series.to_numpy(dtype=object, na_value=None).copy()
    return values


def _number_text(values: np.ndarray) -> np.ndarray:
    """Canonical text of float64 numbers: integer values without a fraction (3.0 and 3 give '3')."""
    out = np.empty(len(values), dtype=object)
    finite = np.isfinite(values)
    whole = finite & (np.floor(values) == values) & (np.abs(values) < 2.0**63)
    out[whole] = list(map(str, values[whole].astype(np.int64).tolist()))
    for i in np.flatnonzero(~whole):
        out[i] = repr(float(values[i]))
    return out


def key_text(series: pd.Series, table: str, column: str) -> tuple[np.ndarray, str]:
    """Canonical key text of a column (object array of str/None) and the kind of its values."""
    import pandas as pd

    kind = _kind(series)
    nulls = series.isna().to_numpy()
    if kind in ("number", "bool", "empty"):
        values = _numbers(series.astype(object) if kind == "bool" else series, table, column)
        out = _number_text(np.ma.getdata(values).astype(np.float64))
        out[nulls] = None
        return out, "number"
    if kind == "string":
        return _strings(series), "string"
    if kind == "datetime":
        seconds = _seconds(series, table, column)
        text = np.ma.getdata(seconds).astype("datetime64[s]").astype(str).astype(object)
        text[nulls] = None
        return text, "datetime"
    if kind.startswith("mixed"):
        # Keys of mixed numbers and strings are linked by their text.
        out = np.array([None if pd.isna(v) else _scalar_text(v) for v in series.tolist()], dtype=object)
        return out, "string"
    raise _unsupported(table, column, kind)


def _scalar_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)) and math.isfinite(value) and float(value).is_integer():
        return str(int(value))
    return str(value)


def composite_key_text(parts: list[np.ndarray]) -> np.ndarray:
    """One text per row from several key parts; None when any part is null."""
    n = len(parts[0])
    out = np.empty(n, dtype=object)
    escaped = [
        [None if v is None else v.replace("\\", "\\\\").replace(KEY_SEPARATOR, "\\" + KEY_SEPARATOR)
         for v in part.tolist()]
        for part in parts
    ]
    for i, row in enumerate(zip(*escaped)):
        out[i] = None if any(v is None for v in row) else KEY_SEPARATOR.join(row)
    return out


def string_rule(values: np.ndarray) -> tuple[str, str]:
    """Categorical or text for a string column, with the reason."""
    import pandas as pd

    present = pd.Series(values, dtype=object).dropna()
    # A first slice with too many distinct values settles it without hashing the whole column.
    if pd.unique(present.iloc[:20_000]).size > CATEGORICAL_MAX_DISTINCT:
        return TEXT, f"strings, more than {CATEGORICAL_MAX_DISTINCT} distinct values (too many to one-hot)"
    distinct = int(present.nunique())
    limit = min(CATEGORICAL_MAX_DISTINCT, CATEGORICAL_MAX_FRACTION * len(present))
    if distinct <= limit:
        return CATEGORICAL, f"strings, {distinct} distinct values"
    return TEXT, f"strings, {distinct} distinct values of {len(present)} (too many to one-hot)"


def infer_column(series: pd.Series, table: str, column: str, sql_type: str | None = None) -> Column:
    """Choose the core type of an ordinary (non-key) column and convert its values."""
    kind = _kind(series)
    if sql_type == TIMESTAMP and kind in ("datetime", "string", "empty"):
        kind = "datetime"
    if kind == "number":
        return Column(column, NUMERICAL, _numbers(series, table, column), f"numbers ({series.dtype})")
    if kind == "bool":
        return Column(column, NUMERICAL, _numbers(series.astype(object), table, column), "booleans as 0/1")
    if kind == "empty":
        values = np.ma.MaskedArray(np.zeros(len(series)), mask=np.ones(len(series), dtype=bool))
        return Column(column, NUMERICAL, values, "every value is null")
    if kind == "datetime":
        reason = "SQL date/time" if sql_type == TIMESTAMP else "datetimes"
        return Column(column, TIMESTAMP, _seconds(series, table, column), f"{reason}, seconds since 1970 UTC")
    if kind == "string":
        values = _strings(series)
        chosen, reason = string_rule(values)
        return Column(column, chosen, values, reason)
    raise _unsupported(table, column, kind)


def convert_to(series: pd.Series, table: str, column: str, wanted: str) -> Column:
    """Convert a column to the type the caller asked for in `types=`."""
    if wanted not in COLUMN_TYPES:
        raise TavikError(f"{_where(table, column)}: unknown column type {wanted!r}; "
                         f"accepted: {choices(COLUMN_TYPES)}")
    reason = "set by types="
    kind = _kind(series)
    if wanted == NUMERICAL:
        if kind not in ("number", "bool", "empty", "string"):
            raise _unsupported(table, column, kind)
        import pandas as pd

        source = series.astype(object) if kind == "bool" else series
        if kind == "string":
            try:
                source = pd.to_numeric(series)
            except (TypeError, ValueError) as error:
                raise TavikError(f"{_where(table, column)}: cannot read as numbers ({error})") from None
        return Column(column, NUMERICAL, _numbers(source, table, column), reason)
    if wanted == TIMESTAMP:
        return Column(column, TIMESTAMP, _seconds(series, table, column), reason)
    if kind == "string":
        return Column(column, wanted, _strings(series), reason)
    text, _ = key_text(series, table, column)
    return Column(column, wanted, text, reason)
