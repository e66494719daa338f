"""Temporal splits cut on time boundaries: no time value is split between training, validation and test.

The core orders the labelled task rows by time and cuts them at row counts computed in single precision
from `train_frac` and `val_frac`; rows of equal time fall on either side of a cut in no defined order. The
package chooses the two fractions so that each cut lands exactly between two distinct times: at the times
given as `split_times`, or at the boundaries nearest the fractions asked for.
"""

from __future__ import annotations

import datetime
import warnings
from collections.abc import Sequence

import numpy as np

from ._columns import TIMESTAMP
from .database import Table
from .errors import TavikError

DEFAULT_TRAIN_FRAC = 0.7
DEFAULT_VAL_FRAC = 0.15


def sample_times(table: Table, target_column: str, time_column: str) -> np.ndarray:
    """Sorted times of the rows the core turns into samples: a label and a time, both present."""
    target = np.ma.asarray(table.columns[target_column].values)
    column = table.columns[time_column]
    times = np.ma.asarray(column.values)
    keep = ~np.ma.getmaskarray(target) & ~np.ma.getmaskarray(times)
    data = np.ma.getdata(times)[keep]
    if column.type == TIMESTAMP:
        values = data.astype(np.int64)
    else:
        # Numerical times are truncated toward zero, as the core reads them.
        values = np.trunc(data.astype(np.float64))
    return np.sort(values, kind="stable")


def nearest_boundary(times: np.ndarray, wanted: float) -> int:
    """The cut (a count of leading samples) nearest `wanted` that does not separate equal times."""
    n = len(times)
    cuts = np.concatenate(([0], np.flatnonzero(times[1:] != times[:-1]) + 1, [n]))
    return int(cuts[np.argmin(np.abs(cuts - wanted))])


_EPOCH = datetime.datetime(1970, 1, 1)
_SECOND = datetime.timedelta(seconds=1)
# Seconds in one step of each fixed unit of numpy's datetime64, and steps in a second of the finer ones.
_UNIT_SECONDS = {"W": 604_800, "D": 86_400, "h": 3_600, "m": 60, "s": 1}
_UNITS_PER_SECOND = {"ms": 10**3, "us": 10**6, "ns": 10**9, "ps": 10**12, "fs": 10**15, "as": 10**18}
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _days_from_civil(year: int, month: int, day: int) -> int:
    """Days from 1970-01-01 to a proleptic Gregorian date, for any year (exact integer arithmetic)."""
    year -= month <= 2
    era = year // 400
    of_era = year - era * 400
    of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    return era * 146_097 + of_era * 365 + of_era // 4 - of_era // 100 + of_year - 719_468


def _datetime64_seconds(value: np.datetime64) -> int:
    """Whole seconds (floored) of a datetime64 of any unit, computed on Python integers."""
    if np.isnat(value):
        raise ValueError("")
    unit, step = np.datetime_data(value.dtype)
    count = int(value.astype(np.int64)) * step
    if unit in _UNITS_PER_SECOND:
        return count // _UNITS_PER_SECOND[unit]
    if unit in _UNIT_SECONDS:
        return count * _UNIT_SECONDS[unit]
    if unit in ("M", "Y"):
        year, month = divmod(count if unit == "M" else count * 12, 12)
        return _days_from_civil(1970 + year, month + 1, 1) * 86_400
    raise ValueError(f"a datetime64 of unit {unit!r} is not a time")


def _datetime_seconds(value: datetime.datetime) -> int:
    offset = value.utcoffset() or datetime.timedelta(0)
    return (value.replace(tzinfo=None) - _EPOCH - offset) // _SECOND


def _text_seconds(text: str) -> int:
    """An ISO 8601 text of any year, else whatever pandas parses (within the years it holds)."""
    stripped = text.strip()
    try:
        return _datetime_seconds(datetime.datetime.fromisoformat(stripped))
    except ValueError:
        pass
    try:
        # Years past 9999 or before 1, and digits below microseconds. numpy only warns on a time zone
        # or a null text, which pandas reads below.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return _datetime64_seconds(np.datetime64(stripped))
    except (ValueError, OverflowError, Warning):
        pass
    try:
        import pandas as pd
    except ImportError:
        raise ValueError("not an ISO 8601 date or time, such as 2024-01-31 or 2024-01-31T12:00:00+02:00") from None
    try:
        stamp = pd.Timestamp(stripped)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(str(error).splitlines()[0] if str(error) else "") from None
    return utc_seconds(stamp)


def utc_seconds(value: str | datetime.date | np.datetime64) -> int:
    """A time text, Timestamp, datetime, date or datetime64 (of any unit) as whole seconds since 1970, UTC,
    floored; naive times are UTC. Any year that int64 seconds hold is kept: nothing goes through pandas'
    nanoseconds, which end in 1677 and 2262. Raises ValueError with the reason (empty for a missing time)
    when it is not a time."""
    if isinstance(value, str):
        seconds = _text_seconds(value)
    elif isinstance(value, np.datetime64):
        seconds = _datetime64_seconds(value)
    elif isinstance(value, datetime.datetime):
        moment = getattr(value, "asm8", None)  # a pandas Timestamp (or NaT): its UTC instant, in its own unit
        seconds = _datetime64_seconds(moment) if isinstance(moment, np.datetime64) else _datetime_seconds(value)
    elif isinstance(value, datetime.date):
        seconds = (value - _EPOCH.date()).days * 86_400
    else:
        raise ValueError(f"a value of type {type(value).__name__} is not a time")
    if not _INT64_MIN <= seconds <= _INT64_MAX:
        raise ValueError("beyond the times that 64-bit seconds since 1970 hold")
    return seconds


def reason_of(error: ValueError) -> str:
    return f" ({error})" if str(error) else ""


def time_seconds(value: object, what: str) -> int:
    """A time (a date text, a pandas Timestamp, a datetime, a datetime64) of any year as seconds since 1970,
    UTC; naive times are UTC."""
    if isinstance(value, bool) or not isinstance(value, (str, datetime.date, np.datetime64)):
        raise TavikError(f"{what} must be a time such as '2024-01-01' or a Timestamp, got {value!r}")
    try:
        return utc_seconds(value)
    except ValueError as error:
        raise TavikError(f"{what}={value!r} is not a time{reason_of(error)}") from None


def _as_time(value: object, column_type: str, what: str) -> float:
    if isinstance(value, bool) or value is None:
        raise TavikError(f"split_times: {what} must be a time, got {value!r}")
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    if column_type == TIMESTAMP:
        if not isinstance(value, (str, np.datetime64, datetime.date)):
            raise TavikError(f"split_times: {what} {value!r} is not a time")
        try:
            return float(utc_seconds(value))
        except ValueError as error:
            raise TavikError(f"split_times: {what} {value!r} is not a time{reason_of(error)}") from None
    raise TavikError(f"split_times: {what} must be a number for a numerical time column, got {value!r}")


def _fraction_for(count: int, n: int, base: np.float32 | None = None) -> float:
    """A fraction f (widened from single precision) with trunc(f * n) == count in the core's arithmetic,
    where f is added to `base` first when given. Every count is reachable up to 2^24 samples; beyond, single
    precision may skip a count, and the nearest cut it can express is taken."""
    n32 = np.float32(n)
    candidate = np.float32(count / n if n else 0.0)
    if base is not None:
        candidate = np.float32(candidate - base)
    best, best_gap = candidate, None
    for _ in range(64):
        total = candidate if base is None else np.float32(base + candidate)
        product = np.float32(total * n32)
        got = int(product) if product >= 0 else 0
        if best_gap is None or abs(got - count) < best_gap:
            best, best_gap = candidate, abs(got - count)
        if got == count:
            break
        candidate = np.nextafter(candidate, np.float32(np.inf if got < count else -np.inf), dtype=np.float32)
    return float(best)


def boundary_fractions(
    table: Table,
    target_column: str,
    time_column: str,
    split_times: Sequence[object] | None,
    train_frac: float | None,
    val_frac: float | None,
) -> tuple[float, float]:
    """train_frac and val_frac for the core that cut the samples on time boundaries."""
    times = sample_times(table, target_column, time_column)
    n = len(times)
    if n == 0:
        raise TavikError(f"temporal split: table '{table.name}' has no row with both a label and a time")
    if split_times is not None:
        if train_frac is not None or val_frac is not None:
            raise TavikError("temporal split: give split_times= or train_frac=/val_frac=, not both")
        if isinstance(split_times, (str, bytes)) or len(split_times) != 2:
            raise TavikError(f"split_times must be two times (end of training, end of validation), got {split_times!r}")
        column_type = table.columns[time_column].type
        t1, t2 = (_as_time(v, column_type, w) for v, w in zip(split_times, ("the first", "the second"), strict=True))
        if not t1 <= t2:
            raise TavikError(f"split_times: the first time must not be later than the second, got {split_times!r}")
        n_train = int(np.searchsorted(times, t1, side="left"))
        n_trainval = int(np.searchsorted(times, t2, side="left"))
    else:
        train = DEFAULT_TRAIN_FRAC if train_frac is None else float(train_frac)
        val = DEFAULT_VAL_FRAC if val_frac is None else float(val_frac)
        n_train = nearest_boundary(times, train * n)
        n_trainval = max(n_train, nearest_boundary(times, (train + val) * n))
    if n_train == 0:
        raise TavikError(
            f"temporal split: no training sample: every labelled row of '{table.name}' is at or after the "
            "first cut (the earliest time fills the validation or test part)"
        )
    first = _fraction_for(n_train, n)
    second = _fraction_for(n_trainval, n, base=np.float32(first))
    return first, second


def duration_seconds(value: object, what: str) -> int:
    """A positive duration ("30D", "7D", "1h", a Timedelta) as whole seconds."""
    import pandas as pd

    if isinstance(value, bool) or not isinstance(value, (str, datetime.timedelta, np.timedelta64)):
        raise TavikError(f"{what} must be a duration such as '30D' or '1h', got {value!r}")
    try:
        delta = pd.Timedelta(value)
    except (TypeError, ValueError) as error:
        raise TavikError(f"{what}={value!r} is not a duration such as '30D' or '1h' ({error})") from None
    if pd.isna(delta) or delta <= pd.Timedelta(0):
        raise TavikError(f"{what}={value!r} must be a positive duration")
    if delta % pd.Timedelta(seconds=1) != pd.Timedelta(0):
        raise TavikError(f"{what}={value!r} must be a whole number of seconds")
    return int(delta // pd.Timedelta(seconds=1))


_DURATION_UNITS = (("day", 86_400), ("hour", 3_600), ("minute", 60), ("second", 1))


def shown_duration(seconds: object) -> str:
    """A duration in seconds as a person reads it: in the largest unit it is a whole number of ("30 days",
    "36 hours", "90 seconds"); anything but a whole number of seconds as it is."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, np.integer)):
        return repr(seconds)
    count = int(seconds)
    for unit, size in _DURATION_UNITS:
        if count % size == 0 and count != 0 or size == 1:
            amount = count // size
            return f"{amount} {unit}" + ("" if abs(amount) == 1 else "s")
    raise AssertionError("unreachable")
