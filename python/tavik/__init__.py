"""Tavik: predictive models learned straight from a relational database.

import tavik
db = tavik.from_sql("shop.sqlite")          # or from_pandas / from_files
print(db.describe())                        # types, keys, links, edge types
model = tavik.train(db, target="users.churned", task="binary", epochs=10)
model.predict()                             # pandas Series indexed by users' key
model.explain(42, plot="why.png")           # LIME feature weights (linked=True: of the linked rows too)
model.importance()                          # permutation importance of each column and linked table

churn = tavik.forecast(db, entity="customers", label="count(orders) == 0", every="30D", horizon="30D")
churn.predict(at="2024-01-01")              # every active customer's probability of no order in 30 days
"""

from __future__ import annotations

from ._version import __version__
from .api import forecast, load, train
from .database import Database, Link, Table
from .errors import TavikError
from .loaders import from_files, from_pandas, from_sql
from .model import Model
from .options import DEFAULT_OPTIONS, recommended_options, train_options
from .persistence import read_header
from .recommend import recommend, recommend_table
from .tasks.forecast import forecast_table

__all__ = [
    "DEFAULT_OPTIONS",
    "Database",
    "Link",
    "Model",
    "Table",
    "TavikError",
    "__version__",
    "forecast",
    "forecast_table",
    "from_files",
    "from_pandas",
    "from_sql",
    "load",
    "read_header",
    "recommend",
    "recommend_table",
    "recommended_options",
    "train",
    "train_options",
]
