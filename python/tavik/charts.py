"""Bar charts of explanations and importances: matplotlib figures that a notebook shows as the value of a cell and
that write to any format matplotlib knows, each bar with its value on it, timestamps as UTC dates and keys as the
data holds them. matplotlib (the `plot` extra) is imported only when a chart is asked for."""

from __future__ import annotations

import datetime
import functools
import io
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .database import Table
from .errors import TavikError, choices

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# What `plot=` takes: True for a figure, a path to write one to, None or False for none.
Plot = bool | str | os.PathLike[str] | None

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)
DAY = 86_400


def plot_formats() -> dict[str, str]:
    """The chart formats matplotlib can write: extension -> description."""
    from matplotlib.backend_bases import FigureCanvasBase

    return dict(FigureCanvasBase.get_supported_filetypes())


def check_plot(plot: object, what: str) -> bool | str:
    """What `plot=` asks for: False (no chart), True (a figure) or the path of a file to write, checked."""
    if plot is None or plot is False:
        return False
    if plot is not True and not isinstance(plot, (str, os.PathLike)):
        raise TypeError(f"{what}: plot must be True or a file path, got {type(plot).__name__}")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError(
            f"{what}: plot= draws with matplotlib, which is not installed (pip install 'tavik[plot]')"
        ) from None
    if plot is True:
        return True
    path = os.fspath(plot)
    if not isinstance(path, str):
        raise TypeError(f"{what}: plot must be a text path, got {path!r}")
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    formats = plot_formats()
    if extension not in formats:
        raise TavikError(f"{what}: plot={path!r}: unknown chart format {extension!r}; supported: {choices(formats)}")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, f"{what}: no folder {folder!r} for plot={path!r}", path)
    return path


# ----- values as a chart shows them -------------------------------------------------------------
def shown_time(seconds: int) -> str:
    """A time in seconds since 1970 as a UTC date, with the time of day when it is not midnight."""
    try:
        when = EPOCH + datetime.timedelta(seconds=int(seconds))
    except OverflowError:  # beyond the years datetime holds
        return f"{int(seconds)} s"
    return when.strftime("%Y-%m-%d" if int(seconds) % DAY == 0 else "%Y-%m-%d %H:%M:%S")


def _seconds(value: object) -> int | None:
    """The seconds since 1970 of a datetime of any library, or None for another value."""
    if isinstance(value, np.datetime64):
        return None if np.isnat(value) else int(value.astype("datetime64[s]").astype(np.int64))
    if isinstance(value, datetime.datetime):
        when = value if value.tzinfo is not None else value.replace(tzinfo=datetime.UTC)  # naive: UTC, as loaded
        return int((when - EPOCH).total_seconds() // 1)
    return None


def shown_value(value: object, timestamp: bool = False) -> str:
    """A cell as a chart shows it: a timestamp column's seconds (`timestamp`) or a datetime as a date, a number
    without trailing digits, null as 'null'."""
    if value is None:
        return "null"
    seconds = _seconds(value)
    if seconds is not None:
        return shown_time(seconds)
    if timestamp and isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return shown_time(int(value))
    if isinstance(value, (float, np.floating)):
        number = float(value)
        return str(int(number)) if number.is_integer() and abs(number) < 1e15 else f"{number:.6g}"
    return str(value.item() if isinstance(value, np.generic) else value)


def shown_key(table: Table, row: int) -> str:
    """A row's key as the chart names it: the key column and the user's value ('customer_id 42', dates as
    dates; 'origin=JFK, time_hour=2013-01-01 05:00:00' for a composite key; 'row 7' without a key)."""
    if not table.index_parts:
        return f"row {row}"
    parts = [(name, shown_value(values[row])) for name, values in table.index_parts.items()]
    if len(parts) == 1:
        return f"{parts[0][0]} {parts[0][1]}"
    return ", ".join(f"{name}={value}" for name, value in parts)


def shown_as_of(at: object) -> str | None:
    """A forecast's time (a pandas Timestamp or seconds), as a date; None when there is none."""
    if at is None:
        return None
    if isinstance(at, (int, np.integer)) and not isinstance(at, bool):
        return shown_time(int(at))
    seconds = _seconds(at)
    return shown_time(seconds) if seconds is not None else str(at)


# ----- figures ----------------------------------------------------------------------------------
@functools.cache
def _chart_type() -> type[Figure]:
    from matplotlib.figure import Figure

    class Chart(Figure):
        """A figure that a notebook shows as the value of a cell (its PNG), with or without pyplot."""

        def _repr_png_(self) -> bytes:
            buffer = io.BytesIO()
            self.savefig(buffer, format="png")
            return buffer.getvalue()

    # Found again by name when a figure is unpickled (this module's __getattr__ makes it).
    Chart.__module__ = __name__
    Chart.__qualname__ = "Chart"
    return Chart


def __getattr__(name: str) -> Any:
    if name == "Chart":
        return _chart_type()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def bar_chart(
    labels: Sequence[str],
    values: Sequence[float],
    *,
    title: str,
    xlabel: str,
    errors: Sequence[float] | None = None,
    signed: bool = True,
) -> Figure:
    """Horizontal bars, the first label on top, each with its value written at its end (`signed`: with a sign,
    bars above zero red and below blue)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = _chart_type()(figsize=(8, 0.42 * len(labels) + 1.8))
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    shown = list(reversed(labels))
    heights = np.asarray(list(reversed(values)), dtype=np.float64)
    colours = [("tab:red" if v > 0 else "tab:blue") if signed else "tab:green" for v in heights]
    spread = None if errors is None else np.asarray(list(reversed(errors)), dtype=np.float64)
    bars = axes.barh(range(len(shown)), heights, xerr=spread, color=colours, capsize=3 if spread is not None else 0)
    axes.set_yticks(range(len(shown)), shown)
    axes.bar_label(bars, labels=[f"{v:+.4g}" if signed else f"{v:.4g}" for v in heights], padding=4, fontsize=8)
    axes.axvline(0.0, color="black", linewidth=0.8)
    # Room beyond the longest bar for its label.
    low, high = min(0.0, float(np.min(heights, initial=0.0))), max(0.0, float(np.max(heights, initial=0.0)))
    pad = 0.25 * (high - low) or 1.0
    axes.set_xlim(low - (pad if low < 0 else 0.05 * pad), high + pad)
    axes.set_xlabel(xlabel)
    axes.set_title(title, fontsize=10)
    figure.tight_layout()
    return figure


def write(figure: Figure, path: str) -> None:
    """Write the figure to `path`, in the format its extension names."""
    figure.savefig(path)
