"""LIME explanations of one prediction over the core's perturbed prediction."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._columns import TEXT
from .errors import TavikError, choices

if TYPE_CHECKING:
    from .model import Model


def feature_columns(model: Model) -> list[str]:
    """The target table's columns that feed the model (keys, text, target and split time left out)."""
    table = model.database.tables[model.target_table]
    skip = {table.primary_key, model.task["target_column"], model.task.get("time_col")}
    return [c for c in table.column_names() if table.columns[c].type != TEXT and c not in skip]


def explain(model: Model, key: Any, *, n_samples: int = 200, seed: int = 0,
            features: Sequence[str] | None = None, plot: str | os.PathLike[str] | None = None,
            kernel_width: float = 0.75) -> Any:
    """Explain the prediction for one row of the target table.

    Each sample keeps a random subset of the row's feature values and replaces the others with the
    value of a random other row; the core re-scores the row with those overrides. A linear
    surrogate fitted by kernel-weighted least squares gives each feature's weight: the change in
    the prediction from keeping the row's own value. Returns a pandas DataFrame (feature, value,
    weight; largest |weight| first) with `.attrs` "prediction", "r2" (the surrogate's weighted
    R^2), "key" and "n_samples". `plot="file.png"` also writes a bar chart.
    """
    import pandas as pd

    if not isinstance(n_samples, int) or n_samples < 2:
        raise TavikError(f"explain: n_samples must be an integer of at least 2, got {n_samples!r}")
    available = feature_columns(model)
    chosen = list(features) if features is not None else available
    for feature in chosen:
        if feature not in available:
            raise TavikError(f"explain: {feature!r} is not a feature of table '{model.target_table}'; "
                             f"features: {choices(available)}")
    if not chosen:
        raise TavikError(f"explain: table '{model.target_table}' has no feature columns to perturb")
    table, row = model.target_table, model.row_of(key)
    core = model.core
    rng = np.random.default_rng(seed)
    pools = {f: core.get_column_values(table, f) for f in chosen}
    own = core.get_row(table, row)
    base = core.predict_row_perturbed(table, row, {})

    # z[i, j] = 1 keeps feature j as it is, 0 replaces it with another row's value.
    z = rng.integers(0, 2, size=(n_samples, len(chosen)))
    z[0] = 1
    predictions = np.empty(n_samples)
    for i in range(n_samples):
        overrides = {f: pools[f][int(rng.integers(len(pools[f])))] for j, f in enumerate(chosen) if not z[i, j]}
        predictions[i] = core.predict_row_perturbed(table, row, overrides)

    distance = np.sqrt((1 - z).sum(axis=1) / len(chosen))
    weights = np.exp(-(distance**2) / kernel_width**2)
    design = np.hstack([np.ones((n_samples, 1)), z])
    sw = np.sqrt(weights)[:, None]
    coef, *_ = np.linalg.lstsq(design * sw, predictions * sw[:, 0], rcond=None)
    fitted = design @ coef
    mean = np.average(predictions, weights=weights)
    total = float(np.sum(weights * (predictions - mean) ** 2))
    r2 = 1.0 - float(np.sum(weights * (predictions - fitted) ** 2)) / total if total > 0 else 0.0

    result = pd.DataFrame({"feature": chosen, "value": [own[f] for f in chosen], "weight": coef[1:]})
    result = result.reindex(result["weight"].abs().sort_values(ascending=False, kind="stable").index)
    result = result.reset_index(drop=True)
    result.attrs.update({"prediction": float(base), "r2": r2, "key": key, "n_samples": n_samples})
    if plot is not None:
        plot_explanation(result, plot)
    return result


def plot_explanation(result: Any, path: str | os.PathLike[str]) -> None:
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
    axes.set_title(f"key {result.attrs.get('key')!r}: prediction {result.attrs.get('prediction', 0.0):.4f}, "
                   f"surrogate R\u00b2 {result.attrs.get('r2', 0.0):.3f}")
    figure.tight_layout()
    figure.savefig(os.fspath(path))
