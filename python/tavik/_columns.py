"""Turning one table column (a pandas Series) into a typed NumPy column for the core."""

from __future__ import annotations

import decimal
import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd

Array = npt.NDArray[Any]

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
TIMESTAMP = "timestamp"
TEXT = "text"
COLUMN_TYPES = (NUMERICAL, CATEGORICAL, TIMESTAMP, TEXT)
# Why a column of booleans is numerical: a target of them is a column of classes (False, True).
BOOLEANS = "booleans as 0/1"

# A string column is categorical when it has at most this many distinct values...
CATEGORICAL_MAX_DISTINCT = 200
# ...and they are at most this fraction of its non-null rows (unique labels such as names carry
# no information a one-hot block could use).
CATEGORICAL_MAX_FRACTION = 0.5

# A composite key is one text: its parts joined by this separator, each part with backslashes
# and separators escaped, so that no two distinct tuples give the same text.
KEY_SEPARATOR = "|"

# The model computes in single precision: a larger number would become infinite there and turn
# every loss and prediction into nonsense, so it is refused at loading.
FLOAT32_MAX = float(np.finfo(np.float32).max)


@dataclass
class Column:
    """One prepared column: its core type, its values as a NumPy array, and why the type was chosen."""

    name: str
    type: str
    values: Array
    reason: str
    # "number" or "string" for key columns: the kind of the original values, which decides which
    # columns the link detector may compare with them.
    key_kind: str | None = None

    def vocabulary_width(self) -> int:
        """Number of distinct non-null values (the one-hot width of a categorical column)."""
        if self.type != CATEGORICAL:
            return 0
        return len({v for v in self.values.tolist() if v is not None})


def where(table: str, column: str, row: int | None = None) -> str:
    """The start of a message about a column, or one of its rows (counted from 0)."""
    text = f"table '{table}', column '{column}'"
    return text if row is None else f"{text}, row {row}"


def value_kind(series: pd.Series[Any]) -> str:
    """Classify a Series as number, bool, datetime, string, empty, or an unsupported kind."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return value_kind(series.astype(object))
    if isinstance(dtype, pd.DatetimeTZDtype):
        return "datetime"
    if isinstance(dtype, pd.StringDtype):
        return "string"
    if isinstance(dtype, pd.BooleanDtype):
        return "bool"
    kind = str(getattr(dtype, "kind", "O"))
    simple = {
        "b": "bool",
        "i": "number",
        "u": "number",
        "f": "number",
        "M": "datetime",
        "c": "complex",
        "m": "timedelta",
    }
    if kind in simple:
        return simple[kind]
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
    return TavikError(
        f"{where(table, column)}: unsupported values: {kind}; supported are numbers, booleans, datetimes and strings"
    )


def _out_of_range(table: str, column: str, row: int, shown: str) -> TavikError:
    return TavikError(
        f"{where(table, column, row)}: the value {shown} is not a finite number of magnitude at "
        f"most {FLOAT32_MAX:.8g}, the largest single-precision float (the model computes in single "
        "precision)"
    )


def _first_unconvertible(series: pd.Series[Any], table: str, column: str) -> TavikError:
    """The error for the first value float() cannot take (an integer beyond any float)."""
    for row, value in enumerate(series.tolist()):
        try:
            float(value)
        except OverflowError:
            digits = len(str(abs(int(value))))
            return _out_of_range(table, column, row, f"(an integer of {digits} digits)")
        except (TypeError, ValueError):
            pass
    return TavikError(f"{where(table, column)}: values are not numbers")


def check_number_range(values: npt.NDArray[np.float64], table: str, column: str) -> None:
    """Refuse infinities and numbers beyond single precision; NaN is a null and passes."""
    bad = np.abs(values) > FLOAT32_MAX
    if bad.any():
        row = int(np.flatnonzero(bad)[0])
        raise _out_of_range(table, column, row, repr(float(values[row])))


def _numbers(series: pd.Series[Any], table: str, column: str) -> Array:
    """float64 values, masked where null (None, NaN, pandas NA)."""
    try:
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    except OverflowError:
        raise _first_unconvertible(series, table, column) from None
    except (TypeError, ValueError, ArithmeticError) as error:
        raise TavikError(f"{where(table, column)}: values are not numbers ({error})") from None
    check_number_range(values, table, column)
    mask = np.isnan(values)
    return np.ma.MaskedArray(values, mask=mask) if mask.any() else values


def to_utc_datetimes(series: pd.Series[Any], table: str, column: str) -> pd.Series[Any]:
    """pandas datetimes in UTC, or an error of one line naming the column.

    Strings of no format pandas can infer are parsed one by one; pandas warns about that, but the
    values it cannot read are refused here anyway, so the warning would only add noise.
    """
    import pandas as pd

    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
            return pd.to_datetime(series, utc=True)
    except (TypeError, ValueError, OverflowError) as error:
        # pandas adds lines of advice on its format argument, which the caller does not pass.
        raise TavikError(
            f"{where(table, column)}: values are not datetimes "
            f"({str(error).splitlines()[0] if str(error) else type(error).__name__})"
        ) from None


def _seconds(series: pd.Series[Any], table: str, column: str) -> Array:
    """int64 seconds since the epoch, UTC (aware values converted, naive ones taken as UTC), masked where NaT.

    The values go to seconds from their own unit, never through nanoseconds, so every date that int64
    seconds can hold is kept (nanoseconds end in 2262).
    """
    stamps = to_utc_datetimes(series, table, column)
    raw = stamps.dt.tz_localize(None).to_numpy()
    mask = np.isnat(raw)
    seconds = raw.astype("datetime64[s]").astype(np.int64)
    seconds[mask] = 0
    return np.ma.MaskedArray(seconds, mask=mask) if mask.any() else seconds


def check_text(values: Array, table: str, column: str) -> None:
    """Refuse strings the core cannot take: those that are not valid Unicode (a lone surrogate)."""
    present = [v for v in values.tolist() if v is not None]
    try:
        "".join(present).encode("utf-8")
    except UnicodeEncodeError:
        for row, value in enumerate(values.tolist()):
            if value is not None and not _encodes(value):
                raise TavikError(
                    f"{where(table, column, row)}: the string {value!r} is not valid Unicode "
                    "(it holds a lone surrogate)"
                ) from None


def _encodes(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def objects(series: pd.Series[Any]) -> Array:
    """The values as an object array, with None for every null (None, NaN, NaT, pandas NA)."""
    null: Any = None  # pandas takes None, its type hints do not
    values: Array = series.to_numpy(dtype=object, na_value=null)
    return values


def _strings(series: pd.Series[Any], table: str, column: str) -> Array:
    """Object array of str with None for nulls."""
    values = objects(series).copy()
    check_text(values, table, column)
    return values


def _number_text(values: npt.NDArray[np.float64]) -> Array:
    """Canonical text of float64 numbers: integer values without a fraction (3.0 and 3 give '3')."""
    out = np.empty(len(values), dtype=object)
    finite = np.isfinite(values)
    whole = finite & (np.floor(values) == values) & (np.abs(values) < 2.0**63)
    out[whole] = list(map(str, values[whole].astype(np.int64).tolist()))
    for i in np.flatnonzero(~whole):
        out[i] = repr(float(values[i]))
    return out


def _scalar_number_text(value: Any) -> str | None:
    """The key text of one number; integers keep every digit, whatever their size."""
    import pandas as pd

    if value is None or value is pd.NA:
        return None
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, decimal.Decimal):
        if value.is_nan():
            return None
        if value.is_finite() and value == value.to_integral_value():
            return str(int(value))
        return repr(float(value))
    number = float(value)
    if math.isnan(number):
        return None
    return str(_number_text(np.array([number]))[0])


def _number_key_text(series: pd.Series[Any]) -> Array:
    """Key text of numbers: integer dtypes exactly, floats as today's canonical text, nulls None."""
    dtype = series.dtype
    kind = str(getattr(dtype, "kind", "O"))
    if kind in "iu" and isinstance(dtype, np.dtype):
        return np.array(list(map(str, series.to_numpy().tolist())), dtype=object)
    if kind == "f" and isinstance(dtype, np.dtype):
        numbers = series.to_numpy(dtype=np.float64)
        out = _number_text(numbers)
        out[np.isnan(numbers)] = None
        return out
    return np.array([_scalar_number_text(v) for v in objects(series).tolist()], dtype=object)


def key_text(series: pd.Series[Any], table: str, column: str) -> tuple[Array, str]:
    """Canonical key text of a column (object array of str/None) and the kind of its values."""
    import pandas as pd

    kind = value_kind(series)
    if kind in ("number", "bool", "empty"):
        return _number_key_text(series), "number"
    if kind == "string":
        return _strings(series, table, column), "string"
    if kind == "datetime":
        seconds = _seconds(series, table, column)
        text = np.ma.getdata(seconds).astype("datetime64[s]").astype(str).astype(object)
        text[np.ma.getmaskarray(seconds)] = None
        return text, "datetime"
    if kind.startswith("mixed"):
        # Keys of mixed numbers and strings are linked by their text.
        out = np.array([None if pd.isna(v) else _scalar_text(v) for v in series.tolist()], dtype=object)
        check_text(out, table, column)
        return out, "string"
    raise _unsupported(table, column, kind)


def _scalar_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    text = _scalar_number_text(value) if isinstance(value, (int, float, np.number, decimal.Decimal)) else None
    return str(value) if text is None else text


def composite_key_text(parts: list[Array]) -> Array:
    """One text per row from several key parts; None when any part is null."""
    n = len(parts[0])
    out = np.empty(n, dtype=object)
    escaped = [
        [
            None if v is None else v.replace("\\", "\\\\").replace(KEY_SEPARATOR, "\\" + KEY_SEPARATOR)
            for v in part.tolist()
        ]
        for part in parts
    ]
    for i, row in enumerate(zip(*escaped, strict=True)):
        out[i] = None if any(v is None for v in row) else KEY_SEPARATOR.join(row)
    return out


def _distinct(values: Array) -> tuple[int | None, int]:
    """The number of distinct non-null values (None when more than CATEGORICAL_MAX_DISTINCT) and of
    non-null values."""
    import pandas as pd

    present = pd.Series(values, dtype=object).dropna()
    # A first slice with too many distinct values settles it without hashing the whole column.
    if pd.unique(present.iloc[:20_000]).size > CATEGORICAL_MAX_DISTINCT:
        return None, len(present)
    return int(present.nunique()), len(present)


def _one_hot_fits(distinct: int | None, present: int) -> bool:
    return distinct is not None and distinct <= min(CATEGORICAL_MAX_DISTINCT, CATEGORICAL_MAX_FRACTION * present)


def string_rule(values: Array) -> tuple[str, str]:
    """Categorical or text for a string column, with the reason."""
    distinct, present = _distinct(values)
    if distinct is None:
        return TEXT, f"strings, more than {CATEGORICAL_MAX_DISTINCT} distinct values (too many to one-hot)"
    if _one_hot_fits(distinct, present):
        return CATEGORICAL, f"strings, {distinct} distinct values"
    return TEXT, f"strings, {distinct} distinct values of {present} (too many to one-hot)"


def names_an_id(name: str) -> bool:
    """Whether a column name says it identifies something: "id", a name ending in "_id", "_key" (also with
    "-" or a space) or in "Id"/"ID" after a lower-case letter or digit (storeId, customerID), or starting
    with "id_". Words that merely end in "id" (paid, valid, PAID) or start with it (idle) do not."""
    lower = name.lower()
    if lower == "id":
        return True
    if any(lower.endswith(sep + word) for sep in "_- " for word in ("id", "key")):
        return True
    if any(lower.startswith("id" + sep) for sep in "_- "):
        return True
    return len(name) > 2 and name[-2:] in ("Id", "ID") and (name[-3].islower() or name[-3].isdigit())


UNLINKED_ID = "an id that links to no table"


def _unlinked_id_column(series: pd.Series[Any], table: str, column: str) -> Column:
    """An id column that is no key and no link: its numbers are labels, never quantities. A category when
    they repeat enough to be one, else left out as text."""
    texts, _ = key_text(series, table, column)
    distinct, present = _distinct(texts)
    if _one_hot_fits(distinct, present):
        return Column(column, CATEGORICAL, texts, f"{UNLINKED_ID}: read as a category ({distinct} distinct values)")
    if distinct is None:
        detail = f"more than {CATEGORICAL_MAX_DISTINCT} distinct values (too many to one-hot)"
    elif distinct > CATEGORICAL_MAX_DISTINCT:
        detail = f"{distinct} distinct values (too many to one-hot)"
    else:
        detail = f"its values barely repeat ({distinct} distinct of {present})"
    return Column(column, TEXT, texts, f"{UNLINKED_ID}: left out, {detail}")


def infer_column(
    series: pd.Series[Any], table: str, column: str, sql_type: str | None = None, unlinked_id: bool = False
) -> Column:
    """Choose the core type of an ordinary (non-key) column and convert its values; unlinked_id: its name
    says it is an id (names_an_id), and it is no key and no link, so numbers in it are no quantity."""
    kind = value_kind(series)
    if sql_type == TIMESTAMP and kind in ("datetime", "string", "empty"):
        kind = "datetime"
    if kind == "number" and unlinked_id:
        return _unlinked_id_column(series, table, column)
    if kind == "number":
        return Column(column, NUMERICAL, _numbers(series, table, column), f"numbers ({series.dtype})")
    if kind == "bool":
        return Column(column, NUMERICAL, _numbers(series.astype(object), table, column), BOOLEANS)
    if kind == "empty":
        values = np.ma.MaskedArray(np.zeros(len(series)), mask=np.ones(len(series), dtype=bool))
        return Column(column, NUMERICAL, values, "every value is null")
    if kind == "datetime":
        reason = "SQL date/time" if sql_type == TIMESTAMP else "datetimes"
        return Column(column, TIMESTAMP, _seconds(series, table, column), f"{reason}, seconds since 1970 UTC")
    if kind == "string":
        strings = _strings(series, table, column)
        chosen, reason = string_rule(strings)
        return Column(column, chosen, strings, reason)
    raise _unsupported(table, column, kind)


def convert_to(series: pd.Series[Any], table: str, column: str, wanted: str) -> Column:
    """Convert a column to the type the caller asked for in `types=`."""
    if wanted not in COLUMN_TYPES:
        raise TavikError(f"{where(table, column)}: unknown column type {wanted!r}; accepted: {choices(COLUMN_TYPES)}")
    reason = "set by types="
    kind = value_kind(series)
    if wanted == NUMERICAL:
        return Column(column, NUMERICAL, _numbers(_numeric_source(series, table, column, kind), table, column), reason)
    if wanted == TIMESTAMP:
        return Column(column, TIMESTAMP, _seconds(series, table, column), reason)
    if kind == "string":
        return Column(column, wanted, _strings(series, table, column), reason)
    text, _ = key_text(series, table, column)
    return Column(column, wanted, text, reason)


def _numeric_source(series: pd.Series[Any], table: str, column: str, kind: str) -> pd.Series[Any]:
    """The Series `types=` numerical reads numbers from: booleans as objects, strings parsed."""
    import pandas as pd

    if kind not in ("number", "bool", "empty", "string"):
        raise _unsupported(table, column, kind)
    if kind == "bool":
        return series.astype(object)
    if kind == "string":
        try:
            return pd.to_numeric(series)
        except (TypeError, ValueError) as error:
            raise TavikError(f"{where(table, column)}: cannot read as numbers ({error})") from None
    return series
