"""Shared fixtures: the sample shop database at a test-friendly size."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import shop_db  # noqa: E402

# Small widths keep every training call well under a second.
SMALL = dict(channels=8, gnn_layers=2, hidden=8)


@pytest.fixture(scope="session")
def shop():
    return shop_db.make_shop(n_customers=150, seed=3)
