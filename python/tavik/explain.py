"""LIME explanations of one prediction: over the row's own columns through the core's perturbed prediction, or over
the rows it is linked to as well (by column or by row), through copies of the database with their cells replaced."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ._columns import TIMESTAMP
from .charts import Plot, bar_chart, check_plot, shown_as_of, shown_key, shown_value, write
from .errors import TavikError, choices
from .perturb import Perturbable, feature_columns, key_value, neighbourhood, reach, rescore, seen, with_values

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

__all__ = ["LINKED", "explain", "feature_columns", "fit_surrogate"]

# The ridge term of the surrogate, as a share of the mean variance of its (weighted, centred)
# inputs: small enough to leave a well-determined fit as it is, large enough to keep collinear
# or constant samples from giving arbitrary weights.
RIDGE = 1e-3
# What `linked=` takes: the groups of cells beyond the row's own that an explanation perturbs.
LINKED = {
    "columns": "each column of each linked table, over the linked rows",
    "rows": "each linked row, all its feature columns",
}


def _check_arguments(model: Perturbable, seed: object, features: object, table: str) -> list[str]:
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
    return chosen


def _check_samples(n_samples: object, groups: int) -> int:
    if isinstance(n_samples, bool) or not isinstance(n_samples, (int, np.integer)) or n_samples < groups + 1:
        raise TavikError(
            f"explain: n_samples must be an integer of at least {groups + 1} (the features "
            f"plus one, to determine the surrogate's weights), got {n_samples!r}"
        )
    return int(n_samples)


def _check_linked(linked: object) -> str | None:
    if linked is None or linked is False:
        return None
    if linked is True:
        return "columns"
    if not isinstance(linked, str) or linked not in LINKED:
        raise TavikError(f"explain: linked={linked!r} is not a way to group linked cells; accepted: {choices(LINKED)}")
    return linked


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


@dataclass(frozen=True)
class Group:
    """Cells that a sample keeps or replaces together: these columns of these rows of one table."""

    table: str
    columns: tuple[str, ...]
    rows: np.ndarray
    key: object  # the key of the one row a group of a row names, else None
    feature: str  # the column, or "*" for all of a row's
    value: object  # the row's own value, for its own columns
    label: str  # as the chart names it


def _groups(model: Perturbable, table: str, row: int, chosen: list[str], linked: str | None) -> list[Group]:
    """The row's own columns, then (linked=) the cells of the rows within reach of its prediction."""
    db = model.database
    own = db.tables[table]
    values = model.core.get_row(table, row)
    key = key_value(own, row)
    groups = [
        Group(
            table,
            (f,),
            np.array([row]),
            key,
            f,
            values[f],
            f"{f} = {shown_value(values[f], own.columns[f].type == TIMESTAMP)}",
        )
        for f in chosen
    ]
    if linked is None:
        return groups
    for name, rows in seen(model, neighbourhood(db, model.target_table, row, reach(model)), row).items():
        rows = rows[rows != row] if name == table else rows
        columns = feature_columns(model, name)
        if not len(rows) or not columns:
            continue
        if linked == "columns":
            count = f"{len(rows)} linked row{'s' if len(rows) != 1 else ''}"
            groups += [Group(name, (c,), rows, None, c, None, f"{name}.{c} ({count})") for c in columns]
        else:
            t = db.tables[name]
            groups += [
                Group(
                    name, tuple(columns), np.array([r]), key_value(t, int(r)), "*", None, f"{name}: {shown_key(t, r)}"
                )
                for r in rows
            ]
    return groups


def _own_predictions(
    model: Perturbable, table: str, row: int, chosen: list[str], z: np.ndarray, rng: np.random.Generator
) -> np.ndarray:
    """Each sample's prediction with the row's own columns replaced where z is 0, through the core's perturbed
    prediction (the database is left as it was)."""
    core = model.core
    pools = {f: core.get_column_values(table, f) for f in chosen}
    predictions = np.empty(len(z))
    for i in range(len(z)):
        overrides = {f: pools[f][int(rng.integers(len(pools[f])))] for j, f in enumerate(chosen) if not z[i, j]}
        predictions[i] = core.predict_row_perturbed(table, row, overrides)
    return predictions


def _linked_predictions(
    model: Perturbable, row: int, groups: list[Group], z: np.ndarray, rng: np.random.Generator, base: float
) -> np.ndarray:
    """Each sample's prediction with the cells of the groups where z is 0 replaced, each cell by the value of a
    random row of its column, scored on a copy of the database."""
    db = model.database
    predictions = np.empty(len(z))
    for i in range(len(z)):
        if z[i].all():
            predictions[i] = base
            continue
        changes: dict[tuple[str, str], np.ndarray] = {}
        for g in np.flatnonzero(z[i] == 0):
            group = groups[int(g)]
            table = db.tables[group.table]
            for column in group.columns:
                original = table.columns[column].values
                if (group.table, column) not in changes:
                    changes[group.table, column] = original.copy()
                changes[group.table, column][group.rows] = original[rng.integers(table.rows, size=len(group.rows))]
        predictions[i] = rescore(model, with_values(db, changes))[row]
    return predictions


def explain(
    model: Perturbable,
    key: object,
    *,
    n_samples: int = 200,
    seed: int = 0,
    features: Sequence[str] | None = None,
    plot: Plot = None,
    kernel_width: float = 0.75,
    table: str | None = None,
    row: int | None = None,
    linked: bool | str | None = None,
    attrs: Mapping[str, object] | None = None,
) -> pd.DataFrame | Figure:
    """Explain the prediction for one row of the target table.

    Each sample keeps a random subset of the row's feature values and replaces the others with the
    value of a random other row; the core re-scores the row with those overrides. A linear
    surrogate fitted by kernel-weighted ridge regression (`fit_surrogate`) gives each feature's
    weight: the change in the prediction from keeping the row's own value. n_samples below the
    number of features + 1 is refused (ValueError): the surrogate would be underdetermined and
    report a perfect fit. Returns a pandas DataFrame (feature, value, weight; largest |weight|
    first) with `.attrs` "prediction", "r2" (the surrogate's weighted R^2), "key" and "n_samples".

    linked="columns" (or True) adds a feature for each column of each table the prediction reads (the rows
    within `gnn_layers` links of the row, the row itself left out; a time-consistent model's up to the row's
    time), whose cells over those rows a sample keeps or replaces together; linked="rows" one for each of those
    rows, all its feature columns together. Each sample is then scored on a copy of the database (a full pass:
    about as long as `predict()`), and the DataFrame has the columns table, key, feature ("*" for a row's), rows
    (how many), value (the row's own), weight.

    plot=True returns the bar chart (a matplotlib Figure, shown by a notebook) instead of the DataFrame;
    plot="file.png" writes it (any format of `charts.plot_formats()`) and returns the DataFrame. features is a
    list of the row's own columns. table= and row= perturb that row of another table instead (a forecast's
    entity): the core then reports the task row of the same index. attrs: more `.attrs` ("at": the time a
    forecast's prediction is as of, which the chart's title says).
    """
    import pandas as pd

    chart = check_plot(plot, "explain")
    mode = _check_linked(linked)
    if table is None or row is None:
        table, row = model.target_table, model.row_of(key)
    chosen = _check_arguments(model, seed, features, table)
    groups = _groups(model, table, row, chosen, mode)
    if not groups:
        raise TavikError(
            f"explain: table '{table}' has no feature columns to perturb"
            + ("" if mode else "; linked=True perturbs the rows it is linked to")
        )
    samples = _check_samples(n_samples, len(groups))
    rng = np.random.default_rng(int(seed))
    base = model.core.predict_row_perturbed(table, row, {})

    # z[i, j] = 1 keeps feature j as it is, 0 replaces it with another row's value.
    z = rng.integers(0, 2, size=(samples, len(groups)))
    z[0] = 1
    if mode is None:
        predictions = _own_predictions(model, table, row, chosen, z, rng)
    else:
        predictions = _linked_predictions(model, row, groups, z, rng, base)

    distance = np.sqrt((1 - z).sum(axis=1) / len(groups))
    coef, r2 = fit_surrogate(z.astype(np.float64), predictions, np.exp(-(distance**2) / kernel_width**2))

    features, values = [g.feature for g in groups], [g.value for g in groups]
    if mode is None:
        result = pd.DataFrame({"feature": features, "value": values, "weight": coef[1:]})
    else:
        # Object columns: a key or value stays as it is beside the None of the groups that have none.
        result = pd.DataFrame(
            {
                "table": [g.table for g in groups],
                "key": pd.Series([g.key for g in groups], dtype=object),
                "feature": features,
                "rows": [len(g.rows) for g in groups],
                "value": pd.Series(values, dtype=object),
                "weight": coef[1:],
            }
        )
    order = result["weight"].abs().sort_values(ascending=False, kind="stable").index
    labels = [groups[i].label for i in order]
    result = result.reindex(order).reset_index(drop=True)
    result.attrs.update({"prediction": float(base), "r2": r2, "key": key, "n_samples": samples, **(attrs or {})})
    if chart is False:
        return result
    figure = explanation_chart(result, labels, f"{table}, {shown_key(model.database.tables[table], row)}")
    if chart is True:
        return figure
    write(figure, chart)
    return result


def explanation_chart(result: pd.DataFrame, labels: Sequence[str], subject: str) -> Figure:
    """The bar chart of an explanation: each feature's weight, on its bar; titled with the row (`subject`), its
    prediction, the time it is as of (a forecast's) and the surrogate's fit."""
    attrs = result.attrs
    when = shown_as_of(attrs.get("at"))
    title = f"{subject}: prediction {attrs.get('prediction', 0.0):.4f}" + (f" as of {when}" if when else "")
    title += f"\nsurrogate R\u00b2 {attrs.get('r2', 0.0):.3f} over {attrs.get('n_samples')} samples"
    return bar_chart(
        labels,
        result["weight"].tolist(),
        title=title,
        xlabel="weight (change in the prediction from keeping the row's own values)",
    )
