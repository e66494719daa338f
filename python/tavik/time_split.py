"""Temporal splits cut on time boundaries: no time value is split between training, validation and test.

The core orders the labelled task rows by time and cuts them at row counts computed in single precision
from `train_frac` and `val_frac`; rows of equal time fall on either side of a cut in no defined order. The
package chooses the two fractions so that each cut lands exactly between two distinct times: at the times
given as `split_times`, or at the boundaries nearest the fractions asked for.
"""

from __future__ import annotations

import datetime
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


def _nearest_boundary(times: np.ndarray, wanted: float) -> int:
    """The cut (a count of leading samples) nearest `wanted` that does not separate equal times."""
    n = len(times)
    cuts = np.concatenate(([0], np.flatnonzero(times[1:] != times[:-1]) + 1, [n]))
    return int(cuts[np.argmin(np.abs(cuts - wanted))])


def utc_seconds(value: str | datetime.date | np.datetime64) -> int:
    """A time text, Timestamp, datetime or datetime64 as whole seconds since 1970, UTC (naive times are UTC).
    Raises ValueError with pandas' reason (empty for a missing time) when it is not a time."""
    import pandas as pd

    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError) as error:
        raise ValueError(str(error)) from None
    if pd.isna(stamp):
        raise ValueError("")
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize("UTC")
    return int(stamp.value // 1_000_000_000)


def reason_of(error: ValueError) -> str:
    return f" ({error})" if str(error) else ""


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
        n_train = _nearest_boundary(times, train * n)
        n_trainval = max(n_train, _nearest_boundary(times, (train + val) * n))
    if n_train == 0:
        raise TavikError(
            f"temporal split: no training sample: every labelled row of '{table.name}' is at or after the "
            "first cut (the earliest time fills the validation or test part)"
        )
    first = _fraction_for(n_train, n)
    second = _fraction_for(n_trainval, n, base=np.float32(first))
    return first, second
