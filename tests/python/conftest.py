"""Shared fixtures (the sample shop database at a test-friendly size), the rewrite of every row later than a
time that the leak tests use, and a check that the tests run against the module they were pointed at (the
sanitized build under `make test-asan`)."""

import ctypes
import os
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import shop_db  # noqa: E402

# Small widths keep every training call well under a second.
SMALL = dict(channels=8, gnn_layers=2, hidden=8)


@pytest.fixture(scope="session")
def shop():
    return shop_db.make_shop(n_customers=150, seed=3)


def shop_frames():
    tables, _ = shop_db.make_shop(n_customers=150, seed=3)
    return shop_db.to_frames(tables)


KEYS = ("order_id", "customerId", "storeId", "product_id", "review_id", "customer_id")


def rewritten_after(frames, t):
    """Every row later than t changed (values and categories), and new orders after t: what a model that
    predicts as of t must not see."""
    out = {name: frame.copy() for name, frame in frames.items()}
    times = {"orders": "ordered_at", "reviews": "reviewed_at", "customers": "signup_at"}
    for name, column in times.items():
        later = out[name][column] > t
        for other in out[name].columns:
            kind = out[name][other].dtype.kind
            if other == column or other in KEYS:
                continue
            if kind == "f":
                out[name].loc[later, other] = out[name].loc[later, other].fillna(1.0) * 3.5 + 7
            elif kind == "O":
                out[name].loc[later, other] = "rewritten"
        out[name].loc[later, column] = out[name].loc[later, column] + pd.Timedelta("3D")
    orders = out["orders"]
    extra = orders.iloc[:40].copy()
    extra["order_id"] = orders["order_id"].max() + 1 + np.arange(40)
    extra["ordered_at"] = t + pd.Timedelta("1s") + pd.to_timedelta(np.arange(40), unit="D")
    out["orders"] = pd.concat([orders, extra], ignore_index=True)
    return out


# Trained until the lines' amounts are learnt: the tests of what an explanation or importance finds need a model
# that found it.
TRAINED = dict(channels=8, gnn_layers=2, hidden=8, epochs=40, lr=0.01, verbose=False)


def invoices_db(n=400, lines=3, seed=0, own_columns=True, timed_lines=False):
    """Invoices whose label (large or not) shows only in the amounts of their lines; the invoices' own columns (none
    but the key and the label without `own_columns`) and the lines' colour and products are noise. With
    `timed_lines`, each line is recorded when its invoice was issued, and both tables take that as their time."""
    import tavik  # here, as in pytest_configure: the module is checked before the package is imported

    rng = np.random.default_rng(seed)
    level = rng.integers(0, 2, n)
    invoices = pd.DataFrame(
        {
            "invoice_id": np.arange(n) + 100,
            "billing_city": rng.choice(["Oslo", "Bergen", "Trondheim"], n),
            "issued_at": pd.Timestamp("2024-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 365, n), unit="D"),
            "noise": rng.normal(0, 1, n),
            "large": level,
        }
    )
    if not own_columns:
        invoices = invoices[["invoice_id", "large"]]
    owner = np.repeat(np.arange(n), lines)
    items = pd.DataFrame(
        {
            "line_id": np.arange(n * lines),
            "invoice_id": owner + 100,
            "amount": rng.normal(20 + 40 * level[owner], 6),
            "colour": rng.choice(["red", "blue"], n * lines),
            "product_id": rng.integers(0, 20, n * lines),
        }
    )
    products = pd.DataFrame({"product_id": np.arange(20), "weight_kg": rng.uniform(1, 5, 20)})
    times = {}
    if timed_lines:
        items["issued_at"] = invoices["issued_at"].to_numpy()[owner]
        times = {"invoices": "issued_at", "lines": "issued_at"}
    return tavik.from_pandas(
        {"invoices": invoices, "lines": items, "products": products},
        primary_keys={"invoices": "invoice_id", "lines": "line_id", "products": "product_id"},
        foreign_keys=[("lines", "invoice_id", "invoices"), ("lines", "product_id", "products")],
        time_columns=times,
    )


@pytest.fixture(scope="module")
def invoices():
    import tavik

    db = invoices_db()
    model = tavik.train(db, target="invoices.large", **TRAINED)
    assert model.metrics["val"]["roc_auc"] > 0.95  # the lines' amounts were learnt
    return db, model


def pytest_configure(config):
    expected = os.environ.get("TAVIK_EXPECT_MODULE_DIR")
    if not expected:
        return
    import _tavik_core

    found = os.path.dirname(os.path.realpath(_tavik_core.__file__))
    if found != os.path.realpath(expected):
        raise pytest.UsageError(f"_tavik_core comes from {found}, not from {expected}")
    with open("/proc/self/maps") as maps:
        runtimes = sorted({line.split()[-1] for line in maps if "san.so" in line.rsplit("/", 1)[-1]})
    if not any("libasan" in path for path in runtimes):
        raise pytest.UsageError("the sanitizer runtime is not loaded into the interpreter")
    # A report ends the process at once; standard error may then be a capture file that nobody reads,
    # so every runtime (UBSan keeps its own, deaf to ASan's log_path) writes its reports to files.
    report = os.environ.get("TAVIK_SANITIZER_REPORT")
    if report:
        for path in runtimes:
            ctypes.CDLL(path).__sanitizer_set_report_path(report.encode())


def without_constant_warning(text):
    """Standard error without the warning that a (tiny, briefly trained) model is no better than a constant."""
    return "".join(
        line for line in text.splitlines(True) if not line.startswith("Warning: the kept model is no better")
    )
