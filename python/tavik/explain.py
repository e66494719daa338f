"""LIME explanations of one prediction over the core's perturbed prediction."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Protocol

import numpy as np

import _tavik_core

from ._columns import TEXT
from .database import Database
from .errors import TavikError, choices

if TYPE_CHECKING:
    import pandas as pd


class Explained(Protocol):
    """What an explanation reads of a model (a tavik.Model has it)."""

    @property
    def core(self) -> _tavik_core.TrainedModel: ...
    @property
    def database(self) -> Database: ...
    @property
    def task(self) -> Mapping[str, object]: ...
    @property
    def target_table(self) -> str: ...
    def overridable_columns(self, table_name: str) -> list[str]: ...
    def row_of(self, key: object) -> int: ...


# The ridge term of the surrogate, as a share of the mean variance of its (weighted, centred)
# inputs: small enough to leave a well-determined fit as it is, large enough to keep collinear
# or constant samples from giving arbitrary weights.
RIDGE = 1e-3


def feature_columns(model: Explained, table_name: str | None = None) -> list[str]:
    """The columns of the target table (or of `table_name`) that feed the model and can be perturbed
    (keys, links, text, target and time columns left out)."""
    table = model.database.tables[table_name or model.target_table]
    allowed = set(model.overridable_columns(table.name))
    skip = {model.task.get("time_col") if table.name == model.target_table else table.time_column}
    return [c for c in table.column_names() if table.columns[c].type != TEXT and c in allowed and c not in skip]


def plot_formats() -> dict[str, str]:
    """The chart formats matplotlib can write: extension -> description."""
    from matplotlib.backend_bases import FigureCanvasBase

    return dict(FigureCanvasBase.get_supported_filetypes())


def _check_plot(plot: object) -> str | None:
    if plot is None:
        return None
    if not isinstance(plot, (str, os.PathLike)):
        raise TypeError(f"explain: plot must be a file path, got {type(plot).__name__}")
    path = os.fspath(plot)
    if not isinstance(path, str):
        raise TypeError(f"explain: plot must be a text path, got {path!r}")
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    formats = plot_formats()
    if extension not in formats:
        raise TavikError(f"explain: plot={path!r}: unknown chart format {extension!r}; supported: {choices(formats)}")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, f"explain: no folder {folder!r} for plot={path!r}", path)
    return path


def _check_arguments(model: Explained, n_samples: object, seed: object, features: object, table: str) -> list[str]:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise TavikError(f"explain: seed must be an integer of at least 0, got {seed!r}")
    if isinstance(features, (str, bytes)) or not (features is None or isinstance(features, Sequence)):
        raise TypeError(f"explain: features must be a list of column names, got {features!r}")
    available = feature_columns(model, table)
    chosen = list(features) if features is not None else available
    for feature in chosen:
        if feature not in available:
            raise TavikError(
                f"explain: {feature!r} is not a feature of table '{table}'; features: {choices(available)}"
            )
    if not chosen:
        raise TavikError(f"explain: table '{table}' has no feature columns to perturb")
    if isinstance(n_samples, bool) or not isinstance(n_samples, (int, np.integer)) or n_samples < len(chosen) + 1:
        raise TavikError(
            f"explain: n_samples must be an integer of at least {len(chosen) + 1} (the features "
            f"plus one, to determine the surrogate's weights), got {n_samples!r}"
        )
    return chosen


def fit_surrogate(z: np.ndarray, y: np.ndarray, weights: np.ndarray) -> tuple[np.ndarray, float]:
    """Weighted ridge regression of y on z with an unpenalised intercept: ([intercept, weights...], R²).

    The penalty is RIDGE times the mean weighted variance of the columns of z, so it scales with the
    design; the R² is that of the weighted fit on the samples."""
    w = weights / weights.sum()
    z_mean = w @ z
    y_mean = float(w @ y)
    zc = z - z_mean
    gram = zc.T @ (w[:, None] * zc)
    penalty = RIDGE * max(float(np.trace(gram)) / z.shape[1], np.finfo(np.float64).tiny)
    coef = np.linalg.solve(gram + penalty * np.eye(z.shape[1]), zc.T @ (w * (y - y_mean)))
    fitted = y_mean + zc @ coef
    total = float(w @ (y - y_mean) ** 2)
    r2 = 1.0 - float(w @ (y - fitted) ** 2) / total if total > 0 else 0.0
    return np.concatenate([[y_mean - float(z_mean @ coef)], coef]), r2


def explain(
    model: Explained,
    key: object,
    *,
    n_samples: int = 200,
    seed: int = 0,
    features: Sequence[str] | None = None,
    plot: str | os.PathLike[str] | None = None,
    kernel_width: float = 0.75,
    table: str | None = None,
    row: int | None = None,
) -> pd.DataFrame:
    """Explain the prediction for one row of the target table.

    Each sample keeps a random subset of the row's feature values and replaces the others with the
    value of a random other row; the core re-scores the row with those overrides. A linear
    surrogate fitted by kernel-weighted ridge regression (`fit_surrogate`) gives each feature's
    weight: the change in the prediction from keeping the row's own value. n_samples below the
    number of features + 1 is refused (ValueError): the surrogate would be underdetermined and
    report a perfect fit. Returns a pandas DataFrame (feature, value, weight; largest |weight|
    first) with `.attrs` "prediction", "r2" (the surrogate's weighted R^2), "key" and "n_samples".
    `plot="file.png"` also writes a bar chart (any format of `plot_formats()`); features is a list.
    table= and row= perturb that row of another table instead (a forecast's entity): the core then reports
    the task row of the same index.
    """
    import pandas as pd

    plot_path = _check_plot(plot)
    if table is None or row is None:
        table, row = model.target_table, model.row_of(key)
    chosen = _check_arguments(model, n_samples, seed, features, table)
    core = model.core
    rng = np.random.default_rng(int(seed))
    pools = {f: core.get_column_values(table, f) for f in chosen}
    own = core.get_row(table, row)
    base = core.predict_row_perturbed(table, row, {})

    # z[i, j] = 1 keeps feature j as it is, 0 replaces it with another row's value.
    z = rng.integers(0, 2, size=(int(n_samples), len(chosen)))
    z[0] = 1
    predictions = np.empty(int(n_samples))
    for i in range(int(n_samples)):
        overrides = {f: pools[f][int(rng.integers(len(pools[f])))] for j, f in enumerate(chosen) if not z[i, j]}
        predictions[i] = core.predict_row_perturbed(table, row, overrides)

    distance = np.sqrt((1 - z).sum(axis=1) / len(chosen))
    coef, r2 = fit_surrogate(z.astype(np.float64), predictions, np.exp(-(distance**2) / kernel_width**2))

    result = pd.DataFrame({"feature": chosen, "value": [own[f] for f in chosen], "weight": coef[1:]})
    result = result.reindex(result["weight"].abs().sort_values(ascending=False, kind="stable").index)
    result = result.reset_index(drop=True)
    result.attrs.update({"prediction": float(base), "r2": r2, "key": key, "n_samples": int(n_samples)})
    if plot_path is not None:
        plot_explanation(result, plot_path)
    return result


def plot_explanation(result: pd.DataFrame, path: str | os.PathLike[str]) -> None:
    """Write a horizontal bar chart of the feature weights (no display needed)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(7, 0.45 * len(result) + 1.6))
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    ordered = result.iloc[::-1]
    colours = ["tab:red" if w > 0 else "tab:blue" for w in ordered["weight"]]
    axes.barh(ordered["feature"].astype(str), ordered["weight"], color=colours)
    axes.axvline(0.0, color="black", linewidth=0.8)
    axes.set_xlabel("weight (change in prediction from keeping the row's value)")
    axes.set_title(
        f"key {result.attrs.get('key')!r}: prediction {result.attrs.get('prediction', 0.0):.4f}, "
        f"surrogate R\u00b2 {result.attrs.get('r2', 0.0):.3f}"
    )
    figure.tight_layout()
    figure.savefig(os.fspath(path))
