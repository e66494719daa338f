"""Explain one churn prediction of the sample shop database with a small LIME loop.

Trains the churn model, picks one customer, perturbs a few of its columns by
resampling them from the column's other values, re-scores the customer with
TrainedModel.predict_row_perturbed, and fits a kernel-weighted linear surrogate
(numpy least squares) whose coefficients say which columns moved the prediction.

Usage: python examples/explain_lime.py [n_customers] [row] [samples]
"""

import pathlib
import sys

import numpy as np

import _tavik_core as tavik

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shop_db  # noqa: E402

FEATURES = ["age", "loyalty_points", "country", "segment", "signup_at"]


def explain(model, table, row, features, samples=200, seed=0, kernel_width=0.75):
    """Returns (base prediction, [(feature, weight)] sorted by |weight|, surrogate R^2)."""
    rng = np.random.default_rng(seed)
    values = {f: model.get_column_values(table, f) for f in features}
    original = model.get_row(table, row)
    base = model.predict_row_perturbed(table, row, {})

    # z[i, j] = 1 keeps feature j as it is, 0 replaces it with another row's value.
    z = rng.integers(0, 2, size=(samples, len(features)))
    z[0] = 1
    preds = np.empty(samples)
    for i in range(samples):
        overrides = {}
        for j, feature in enumerate(features):
            if not z[i, j]:
                candidates = values[feature]
                overrides[feature] = candidates[int(rng.integers(len(candidates)))]
        preds[i] = model.predict_row_perturbed(table, row, overrides)
    assert model.get_row(table, row) == original  # every perturbation was undone

    distance = np.sqrt((1 - z).sum(axis=1) / len(features))
    weights = np.exp(-(distance ** 2) / kernel_width ** 2)
    design = np.hstack([np.ones((samples, 1)), z])
    sw = np.sqrt(weights)[:, None]
    coef, *_ = np.linalg.lstsq(design * sw, preds * sw[:, 0], rcond=None)
    fitted = design @ coef
    mean = np.average(preds, weights=weights)
    total = np.sum(weights * (preds - mean) ** 2)
    r2 = 1.0 - np.sum(weights * (preds - fitted) ** 2) / total if total > 0 else 0.0
    ranked = sorted(zip(features, coef[1:]), key=lambda fw: -abs(fw[1]))
    return base, ranked, r2


def main():
    n_customers = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    row = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    db_tables, tasks = shop_db.make_shop(n_customers=n_customers)
    model = tavik.train(db_tables, tasks["churn"])
    sys.stdout.flush()

    base, ranked, r2 = explain(model, "customers", row, FEATURES, samples=samples)
    customer = model.get_row("customers", row)
    print(f"\nCustomer row {row}: churn probability {base:.4f}")
    print("  " + ", ".join(f"{f}={customer[f]!r}" for f in FEATURES))
    print(f"LIME surrogate over {samples} perturbations (weighted R^2 {r2:.3f}); "
          "weight = change in probability from keeping the customer's own value:")
    for feature, weight in ranked:
        print(f"  {feature:16s} {weight:+.4f}")


if __name__ == "__main__":
    main()
