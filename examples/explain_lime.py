"""Explain one churn prediction of the sample shop database with tavik's LIME explanation.

Trains the churn model through the tavik package, picks one customer and asks
model.explain for it: the package perturbs the customer's columns by resampling them from
the column's other values, re-scores the customer with the core's predict_row_perturbed and
fits a kernel-weighted linear surrogate whose weights say which columns moved the prediction.

Usage: python examples/explain_lime.py [n_customers] [customer_id] [samples] [chart.png]
"""

import pathlib
import sys

import tavik

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import shop_db  # noqa: E402


def main():
    n_customers = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    customer = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    chart = sys.argv[4] if len(sys.argv) > 4 else None
    db_tables, tasks = shop_db.make_shop(n_customers=n_customers)
    frames, keys = shop_db.to_frames(db_tables)
    db = tavik.from_pandas(frames, **keys)
    model = tavik.train(db, task=tasks["churn"])
    sys.stdout.flush()

    result = model.explain(customer, n_samples=samples, seed=0, plot=chart)
    print(f"\nCustomer {customer}: churn probability {result.attrs['prediction']:.4f}")
    print("  " + ", ".join(f"{f}={v!r}" for f, v in zip(result["feature"], result["value"], strict=False)))
    print(
        f"LIME surrogate over {samples} perturbations (weighted R^2 {result.attrs['r2']:.3f}); "
        "weight = change in probability from keeping the customer's own value:"
    )
    for feature, weight in zip(result["feature"], result["weight"], strict=False):
        print(f"  {feature:16s} {weight:+.4f}")
    if chart:
        print(f"Chart written to {chart}")


if __name__ == "__main__":
    main()
