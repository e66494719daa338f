"""Recommendation tasks: for each entity at times t, the items it will link to through a link table in
(t, t + horizon], ranked.

    model = tavik.recommend(db, entity="customers", items="products", through="orders",
                            horizon="30D", every="30D", k=10)
    model.predict(at="2024-06-01")        # (customer, rank, product, score) for every eligible customer
    model.recommend(42, at="2024-06-01")  # one customer's list

A sample is an eligible entity at a task time t (it exists by t and has a link row in the active_within
up to t, as for forecasts) that links to at least one item in (t, t + horizon]. The model ranks in two
stages, both as of t and from rows with time <= t only:

- candidates: the entity's own past items (by frequency, then recency), the items most linked to in the
  last horizon before t, and the two-hop items (the recent items of the entities that recently linked to
  the entity's recent items), each capped, so that serving reads a bounded neighbourhood however many
  items there are;
- a score per (entity, item) pair: a small network over the pair's window features (the entity's past
  links to the item and how recent they are, its two-hop count, the share of the entity's past items
  that share each of the item's categories), the item's (its links in the last windows and all time,
  its age, the means of the link table's numbers over its past rows, its own numbers) and the entity's
  (how much, how recently and how repeatedly it links). It is trained on the training samples'
  candidates, every positive and a seeded sample of the negatives, and the epoch kept is the one with
  the best validation MAP@k.

Every feature of a pair at t is a function of the rows with time <= t alone, computed in the same order
whatever else the database holds, and the network scores each row with a sum of separately rounded
products in a fixed order, so a list as of t is bit-identical however the database grows after t, in a
batch of every entity or alone, cached or not. The split is temporal on the task times with the gaps of
forecasts: no training sample's window reaches into the validation period, nor a validation sample's
into the test period.
"""

from __future__ import annotations

import dataclasses
import math
import os
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from . import model_file
from ._columns import CATEGORICAL, NUMERICAL, TEXT
from ._keys import row_of_key
from ._version import __version__
from .database import Database, Link, Table
from .errors import TavikError, choices
from .tasks.forecast_label import LabelExpression, check_columns, parse_where, row_filter
from .tasks.forecast_rows import (
    DEFAULT_ACTIVE_WITHIN,
    MIN_TIMES,
    _cut_times,
    _matches,
    _paths,
    _time_column,
    _via,
    _ways,
    as_datetimes,
    as_timestamp,
    latest_time,
)
from .tasks.forecast_rows import entity_index as _entity_index
from .tasks.forecast_rows import key_rows as _key_rows
from .tasks.forecast_rows import shown_time as _shown
from .time_split import duration_seconds, time_seconds

if TYPE_CHECKING:
    import pandas as pd

KIND = "recommendation"
DEFAULT_K = 10
DAY = 86_400.0
# The options of the recommender, with their defaults (`RecommendationTask.default_options`).
OPTION_DEFAULTS: dict[str, int | float] = {
    "own_candidates": 100,  # the entity's past items kept as candidates
    "popular_candidates": 50,  # the items most linked to in the last horizon
    "cooc_candidates": 50,  # two-hop items
    "history": 500,  # the entity's latest links read for its own items and its category shares
    "seed_items": 20,  # the entity's latest links whose items start the two-hop walk
    "walk_entities": 20,  # per such item, its latest linking entities
    "walk_items": 10,  # per such entity, its latest links
    "item_rows": 100,  # the item's latest links that its link-table context is read from
    "negatives": 50,  # negative candidates per training sample (all positives are kept)
    "listwise": 0,  # 1: a softmax loss over each sample's rows; 0: the logistic loss of each row
    "ensemble": 3,  # networks trained side by side, scored by their mean logit
    "hidden": 64,
    "epochs": 30,
    "patience": 5,
    "lr": 0.003,
    "batch_size": 1024,
    "seed": 0,
}
_FLOAT_OPTIONS = ("lr",)
# At most this many of each kind of the item table's columns become features.
MAX_CATEGORY_COLUMNS = 8
MAX_NUMBER_COLUMNS = 8
MAX_LINK_NUMBERS = 4
# A link-table column with more values than this is read as an identifier, not as the context of a link.
MAX_CONTEXT_VALUES = 1000
# A categorical column with more values than this per item is an identifier, not a category.
MAX_CATEGORY_SHARE = 0.5
_POPULAR_MEMO = 64


def metric_names(k: int) -> tuple[str, ...]:
    return (f"map@{k}", f"precision@{k}", f"recall@{k}", f"ndcg@{k}")


def ranking_metrics(
    ranked: Sequence[Sequence[object]], relevant: Sequence[Sequence[object]], k: int
) -> dict[str, float]:
    """MAP@k, precision@k, recall@k and NDCG@k (binary gains) over samples: `ranked[i]` is sample i's list
    (its first k count), `relevant[i]` its true items (at least one). AP@k = (1 / min(k, n_true)) * sum
    over ranks r <= k of precision@r * [item r is true]; precision@k divides by k however short the list."""
    if len(ranked) != len(relevant):
        raise TavikError("ranking_metrics: give one list of true items per ranked list")
    names = metric_names(k)
    if not ranked:
        return {name: math.nan for name in names}
    discounts = 1.0 / np.log2(np.arange(2, k + 2))
    sums = np.zeros(4)
    for items, truth in zip(ranked, relevant, strict=True):
        true = set(truth)
        if not true:
            raise TavikError("ranking_metrics: a sample has no true item")
        hits = np.array([item in true for item in list(items)[:k]], dtype=np.float64)
        if len(hits) < k:
            hits = np.concatenate([hits, np.zeros(k - len(hits))])
        cumulative = np.cumsum(hits)
        ideal = min(k, len(true))
        sums[0] += float(np.sum(cumulative / np.arange(1, k + 1) * hits)) / ideal
        sums[1] += cumulative[-1] / k
        sums[2] += cumulative[-1] / len(true)
        sums[3] += float(np.sum(hits * discounts)) / float(np.sum(discounts[:ideal]))
    return {name: float(value / len(ranked)) for name, value in zip(names, sums, strict=True)}


# ----- the task's definition ---------------------------------------------------------------------
@dataclass
class Recommendation:
    """What a recommendation task asks, as given (times and durations in seconds)."""

    entity: str
    items: str
    through: str
    horizon: int
    k: int = DEFAULT_K
    every: int | None = None
    start: int | None = None
    end: int | None = None
    times: tuple[int, ...] | None = None
    active_within: int | None = None
    where: str | None = None
    # The link table's columns that lead to the entity and to the item, when there are several ways.
    via: tuple[str, ...] | None = None
    item_via: tuple[str, ...] | None = None

    def to_dict(self) -> dict[str, Any]:
        out = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        for name in ("times", "via", "item_via"):
            out[name] = list(out[name]) if out[name] is not None else None
        return out

    @classmethod
    def from_dict(cls, saved: object, shown: str) -> Recommendation:
        names = {f.name for f in dataclasses.fields(cls)}
        if not isinstance(saved, Mapping) or set(saved) != names:
            raise TavikError(f"load: {shown} has an unreadable recommendation definition")
        values = dict(saved)
        ints = ("horizon", "k", "every", "start", "end", "active_within")
        texts = ("entity", "items", "through")
        if any(not isinstance(values[n], str) for n in texts) or any(
            values[n] is not None and (isinstance(values[n], bool) or not isinstance(values[n], int)) for n in ints
        ):
            raise TavikError(f"load: {shown} has an unreadable recommendation definition")
        for name in ("times", "via", "item_via"):
            value = values[name]
            if value is None:
                continue
            kind = int if name == "times" else str
            if not isinstance(value, list) or not all(isinstance(v, kind) for v in value):
                raise TavikError(f"load: {shown} has an unreadable recommendation definition ({name}={value!r})")
            values[name] = tuple(value)
        return cls(**values)

    def grid(self, latest: int | None = None) -> list[int]:
        """The task times: the given ones, or start, start + every, ... up to end (or before `latest`)."""
        if self.times is not None:
            times = list(self.times)
            return times if latest is None else [t for t in times if t < latest]
        assert self.every is not None and self.start is not None and self.end is not None
        stop = self.end if latest is None else latest - 1
        return list(range(self.start, stop + 1, self.every))


@dataclass
class Samples:
    """The samples of one part: entity rows, times, and each sample's true items (item rows, ascending)."""

    entity: np.ndarray
    time: np.ndarray
    truth: list[np.ndarray]

    def __len__(self) -> int:
        return len(self.entity)


@dataclass
class Tables:
    """What training reads: the samples of each part and the two cut times."""

    parts: dict[str, Samples]
    first_val: int
    first_test: int


# ----- the link table as interactions, indexed for reads as of a time -------------------------------
def _path(db: Database, through: str, target: str, via: tuple[str, ...] | None, what: str) -> list[Link]:
    """The one way from the link table's rows to `target`: one link, or two through a middle table."""
    paths = _paths(db, through, target)
    if not paths:
        raise TavikError(
            f"{what}: the link table '{through}' does not reach the table '{target}' (by a link of its own, or "
            "through one other table), so its rows link no entity to an item"
        )
    if via is None:
        if len(paths) > 1:
            option = "via=" if what == "entity" else "item_via="
            raise TavikError(
                f"{what}: table '{through}' reaches '{target}' in several ways: {_ways(paths)}; name one with "
                f"{option}..."
            )
        return paths[0]
    chosen = [path for path in paths if _matches(via, path)]
    if len(chosen) != 1:
        shown = via[0] if len(via) == 1 else list(via)
        word = "item_via" if what == "items" else "via"
        raise TavikError(
            f"{word}={shown!r}: {'several' if chosen else 'no'} way(s) from table '{through}' to '{target}' "
            f"match it; the ways: {_ways(paths)}"
        )
    return chosen[0]


def _rows_along(db: Database, path: list[Link], target: Table) -> np.ndarray:
    first = path[0]
    rows = _key_rows(db.tables[first.table].columns[first.column].values, db.tables[first.ref_table])
    if len(path) == 2:
        second = path[1]
        middle = _key_rows(db.tables[first.ref_table].columns[second.column].values, target)
        rows = np.where(rows >= 0, middle[np.maximum(rows, 0)], -1)
    return rows


def _ranges(starts: np.ndarray, ends: np.ndarray) -> np.ndarray:
    """The positions start..end-1 of every range, one range after the other."""
    lengths = np.maximum(ends - starts, 0)
    total = int(lengths.sum())
    if total == 0:
        return np.zeros(0, dtype=np.int64)
    offsets = np.cumsum(lengths) - lengths
    return np.repeat(starts - offsets, lengths) + np.arange(total, dtype=np.int64)


def _numbers(table: Table, name: str) -> np.ndarray:
    masked = np.ma.asarray(table.columns[name].values)
    return np.where(np.ma.getmaskarray(masked), np.nan, np.ma.getdata(masked).astype(np.float64))


def _codes(values: np.ndarray) -> np.ndarray:
    """Integer codes of a column's values (-1 for null); only equality of codes is ever read."""
    import pandas as pd

    codes, _ = pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=True)
    return np.asarray(codes, dtype=np.int64)


@dataclass
class FeatureColumns:
    """The columns whose values become features, chosen on the training database and kept with the model."""

    categories: list[str] = field(default_factory=list)  # item table: share of the entity's past items alike
    numbers: list[str] = field(default_factory=list)  # item table: the item's own numbers
    link_numbers: list[str] = field(default_factory=list)  # link table: means over the item's past rows
    # Link table: how alike the entity's past rows and the item's latest rows are in each of these columns.
    link_categories: list[str] = field(default_factory=list)

    @staticmethod
    def choose(items: Table, through: Table, skip: set[str], paths: set[str]) -> FeatureColumns:
        chosen = FeatureColumns()
        key = items.primary_key
        for name in items.column_names():
            column = items.columns[name]
            if name == key or name == items.time_column:
                continue
            if column.type in (CATEGORICAL, TEXT) or any(link.column == name for link in items.links):
                if column.type == TEXT and not any(link.column == name for link in items.links):
                    continue  # free text: its values are no categories
                values = np.asarray(column.values, dtype=object)
                distinct = len({v for v in values.tolist() if v is not None})
                if 1 < distinct <= max(2, MAX_CATEGORY_SHARE * items.rows):
                    chosen.categories.append(name)
            elif column.type == NUMERICAL:
                chosen.numbers.append(name)
        for name in through.column_names():
            column = through.columns[name]
            if column.type == NUMERICAL and name not in skip and name != through.primary_key:
                chosen.link_numbers.append(name)
            linked = any(link.column == name for link in through.links)
            if name in paths or name == through.primary_key or name == through.time_column:
                continue
            if column.type == CATEGORICAL or linked:
                distinct = len({v for v in np.asarray(column.values, dtype=object).tolist() if v is not None})
                if 1 < distinct <= MAX_CONTEXT_VALUES:
                    chosen.link_categories.append(name)
        chosen.categories = chosen.categories[:MAX_CATEGORY_COLUMNS]
        chosen.numbers = chosen.numbers[:MAX_NUMBER_COLUMNS]
        chosen.link_numbers = chosen.link_numbers[:MAX_LINK_NUMBERS]
        chosen.link_categories = chosen.link_categories[:MAX_LINK_NUMBERS]
        return chosen

    def names(self) -> list[str]:
        return (
            list(BASE_FEATURES)
            + [f"share_like.{c}" for c in self.categories]
            + [f"item.{c}" for c in self.numbers]
            + [f"item_mean.{c}" for c in self.link_numbers]
            + [f"context_like.{c}" for c in self.link_categories]
        )

    def to_dict(self) -> dict[str, list[str]]:
        return {
            "categories": self.categories,
            "numbers": self.numbers,
            "link_numbers": self.link_numbers,
            "link_categories": self.link_categories,
        }


BASE_FEATURES = (
    "pair_links",  # log1p of the entity's links to the item among its latest `history`
    "pair_links_recent",  # log1p of those in the last horizon
    "pair_share",  # their share of the entity's latest links
    "pair_days",  # log1p of the days since the last one (0 when none)
    "pair_never",  # 1 when the entity never linked to the item
    "pair_rank",  # the item's place in the entity's own list, 1 first, 0 when not in it
    "cooc",  # log1p of the two-hop count
    "cooc_share",  # its share of the two-hop walk
    "popular_rank",  # the item's place in the popular list, 1 first, 0 when not in it
    "pair_links_4h",  # log1p of the entity's links to the item in the last four horizons
    "pair_recent_share",  # the share of the entity's links in the last horizon that went to the item
    "pair_age",  # log1p of the days since the first of them (0 when none)
    "item_links_recent",  # log1p of the item's links in the last horizon
    "item_recent_share",  # the item's share of every link in the last horizon
    "item_trend",  # log1p of its links in the last horizon less log1p of a quarter of those in four
    "item_links_4h",  # ... in the last four horizons
    "item_links",  # ... up to t
    "item_days",  # log1p of the days since the item's last link
    "item_age",  # log1p of the days since its first
    "entity_links",  # log1p of the entity's links up to t
    "entity_links_recent",  # ... in the last horizon
    "entity_days",  # log1p of the days since its last link
    "entity_distinct",  # log1p of its distinct items among its latest `history`
    "entity_repeat",  # 1 - distinct / links among its latest `history`
)


class Interactions:
    """The link table's rows as (entity, item, time), indexed by entity and by item in time order, with what
    a pair's features read. Built once per database; `popular` keeps its last results per time."""

    def __init__(self, task: RecommendationTask, db: Database, columns: FeatureColumns) -> None:
        definition = task.definition
        self.entity_table = db.tables[definition.entity]
        self.item_table = db.tables[definition.items]
        through = db.tables[definition.through]
        entity_of_row = _rows_along(db, task.entity_path(db), self.entity_table)
        item_of_row = _rows_along(db, task.item_path(db), self.item_table)
        times, timed = _time_column(through, "through")
        keep = row_filter(parse_where(definition.where, through.name), through)
        placed = timed & (entity_of_row >= 0) & (item_of_row >= 0)
        rows = np.flatnonzero(placed)
        order = np.argsort(times[rows], kind="stable")
        rows = rows[order]
        self.n_entities, self.n_items = self.entity_table.rows, self.item_table.rows
        # In time order (ties in the link table's row order).
        self.entity = entity_of_row[rows].astype(np.int64)
        self.item = item_of_row[rows].astype(np.int64)
        self.time = times[rows].astype(np.int64)
        self.keep = keep[rows]
        self.unique_times = np.unique(self.time)
        self.stride = np.int64(len(self.unique_times) + 1)
        rank = np.searchsorted(self.unique_times, self.time).astype(np.int64)
        by_entity = np.argsort(self.entity, kind="stable")
        self.e_item = self.item[by_entity]
        self.e_time = self.time[by_entity]
        self.e_key = self.entity[by_entity] * self.stride + rank[by_entity]
        self.e_ptr = np.searchsorted(self.entity[by_entity], np.arange(self.n_entities + 1)).astype(np.int64)
        by_item = np.argsort(self.item, kind="stable")
        self.i_entity = self.entity[by_item]
        self.i_time = self.time[by_item]
        self.i_key = self.item[by_item] * self.stride + rank[by_item]
        self.i_ptr = np.searchsorted(self.item[by_item], np.arange(self.n_items + 1)).astype(np.int64)
        # Per item, running sums of the link table's numbers over its rows in time order, each from the
        # item's first row: a mean as of t reads only rows up to t.
        import pandas as pd

        groups = self.item[by_item]
        self.i_sums: list[tuple[np.ndarray, np.ndarray]] = []
        for name in columns.link_numbers:
            values = _numbers(through, name)[rows][by_item]
            present = ~np.isnan(values)
            sums = pd.Series(np.where(present, values, 0.0)).groupby(groups).cumsum().to_numpy(np.float64)
            counts = pd.Series(present.astype(np.int64)).groupby(groups).cumsum().to_numpy(np.int64)
            self.i_sums.append((sums, counts))
        self.item_codes = [_codes(self.item_table.columns[c].values) for c in columns.categories]
        self.link_codes = []
        for name in columns.link_categories:
            codes = _codes(through.columns[name].values)[rows]
            self.link_codes.append((codes[by_entity], codes[by_item], int(codes.max()) + 1 if len(codes) else 1))
        self.item_numbers = (
            np.stack([_numbers(self.item_table, c) for c in columns.numbers], axis=1)
            if columns.numbers
            else np.zeros((self.n_items, 0))
        )
        self.entity_born = self._born(self.entity_table)
        self.item_born = self._born(self.item_table)
        self._popular: dict[int, np.ndarray] = {}

    @staticmethod
    def _born(table: Table) -> np.ndarray | None:
        """Per row, the time it exists from (the minimum int64 when it has none), or None for an untimed table."""
        if table.time_column is None:
            return None
        seconds, present = _time_column(table, "entity")
        return np.where(present, seconds, np.iinfo(np.int64).min)

    def count_before(self, t: int) -> int:
        """How many distinct times are at or before t: a row is visible at t when its rank is below it."""
        return int(np.searchsorted(self.unique_times, t, side="right"))

    def entity_end(self, entities: np.ndarray, q: int) -> np.ndarray:
        return np.asarray(np.searchsorted(self.e_key, entities * self.stride + q, side="left"), dtype=np.int64)

    def item_end(self, items: np.ndarray, q: int) -> np.ndarray:
        return np.asarray(np.searchsorted(self.i_key, items * self.stride + q, side="left"), dtype=np.int64)

    def eligible(self, t: int, active_within: int | None) -> np.ndarray:
        """The entities that count at t: existing by t, with a link row in the active_within up to t."""
        high = int(np.searchsorted(self.time, t, side="right"))
        low = 0 if active_within is None else int(np.searchsorted(self.time, t - active_within, side="right"))
        active = np.bincount(self.entity[low:high], minlength=self.n_entities) > 0
        if self.entity_born is not None:
            active &= self.entity_born <= t
        return np.asarray(active)

    def is_eligible(self, entity: int, t: int, active_within: int | None) -> bool:
        """`eligible(t, active_within)[entity]`, from the entity's own rows."""
        if self.entity_born is not None and self.entity_born[entity] > t:
            return False
        e = np.array([entity], dtype=np.int64)
        end = int(self.entity_end(e, self.count_before(t))[0])
        if active_within is None:
            return end > int(self.e_ptr[entity])
        return end > int(self.entity_end(e, self.count_before(t - active_within))[0])

    def truth(self, t: int, horizon: int) -> dict[int, np.ndarray]:
        """Per entity, the items it links to in (t, t + horizon] (where= applied), ascending."""
        low = int(np.searchsorted(self.time, t, side="right"))
        high = int(np.searchsorted(self.time, t + horizon, side="right"))
        keep = self.keep[low:high]
        pairs = np.unique(self.entity[low:high][keep] * np.int64(self.n_items) + self.item[low:high][keep])
        entities, items = pairs // self.n_items, pairs % self.n_items
        cuts = np.flatnonzero(np.diff(entities)) + 1
        return {
            int(group[0]): items_of
            for group, items_of in zip(np.split(entities, cuts), np.split(items, cuts), strict=True)
            if len(group)
        }

    def popular(self, t: int, horizon: int, size: int) -> np.ndarray:
        """The `size` items linked to most in (t - horizon, t], then most up to t, then by row; existing at t."""
        cached = self._popular.get(t)
        if cached is not None and len(cached) >= size:
            return cached[:size]
        high = int(np.searchsorted(self.time, t, side="right"))
        low = int(np.searchsorted(self.time, t - horizon, side="right"))
        recent = np.bincount(self.item[low:high], minlength=self.n_items)
        seen = np.bincount(self.item[:high], minlength=self.n_items)
        candidates = np.flatnonzero(seen > 0)
        if self.item_born is not None:
            candidates = candidates[self.item_born[candidates] <= t]
        order = np.lexsort((candidates, -seen[candidates], -recent[candidates]))
        result = candidates[order[:size]].astype(np.int64)
        if len(self._popular) >= _POPULAR_MEMO:
            self._popular.pop(next(iter(self._popular)))
        self._popular[t] = result
        return result


class _Window:
    """The positions of the rows visible at t and at the window's bounds, shared by one time's samples."""

    def __init__(self, data: Interactions, t: int, horizon: int) -> None:
        self.t = t
        self.q = data.count_before(t)
        self.q_h = data.count_before(t - horizon)
        self.q_4h = data.count_before(t - 4 * horizon)
        self.links_h = int(
            np.searchsorted(data.time, t, side="right") - np.searchsorted(data.time, t - horizon, side="right")
        )


def _log_days(seconds: np.ndarray) -> np.ndarray:
    return np.asarray(np.log1p(np.maximum(seconds, 0).astype(np.float64) / DAY), dtype=np.float64)


def pair_features(
    task: RecommendationTask, data: Interactions, entity: int, window: _Window, options: Mapping[str, Any]
) -> tuple[np.ndarray, np.ndarray]:
    """The candidate items of one entity at t (ascending) and their raw features, from rows up to t alone."""
    horizon = task.definition.horizon
    t = window.t
    e = np.array([entity], dtype=np.int64)
    start = int(data.e_ptr[entity])
    end = int(data.entity_end(e, window.q)[0])
    n_links = end - start
    recent_start = int(data.entity_end(e, window.q_h)[0])
    first = max(start, end - int(options["history"]))
    history = data.e_item[first:end]
    history_times = data.e_time[first:end]
    own, own_inverse, own_counts = np.unique(history, return_inverse=True, return_counts=True)
    last_position = np.full(len(own), -1, dtype=np.int64)
    np.maximum.at(last_position, own_inverse, np.arange(len(history), dtype=np.int64))
    first_position = np.full(len(own), len(history), dtype=np.int64)
    np.minimum.at(first_position, own_inverse, np.arange(len(history), dtype=np.int64))
    own_recent = np.bincount(own_inverse, weights=(history_times > t - horizon).astype(np.float64), minlength=len(own))
    own_4h = np.bincount(own_inverse, weights=(history_times > t - 4 * horizon).astype(np.float64), minlength=len(own))
    own_order = np.lexsort((-last_position, -own_counts))[: int(options["own_candidates"])]
    own_rank = np.zeros(len(own))
    own_rank[own_order] = 1.0 / (1.0 + np.arange(len(own_order)))

    # The two-hop walk: the latest linkers of the entity's latest items, and their latest items.
    seeds = np.unique(history[-int(options["seed_items"]) :])
    seed_end = data.item_end(seeds, window.q)
    seed_start = np.maximum(data.i_ptr[seeds], seed_end - int(options["walk_entities"]))
    walkers = data.i_entity[_ranges(seed_start, seed_end)]
    walkers = walkers[walkers != entity]
    walk_end = data.entity_end(walkers, window.q)
    walk_start = np.maximum(data.e_ptr[walkers], walk_end - int(options["walk_items"]))
    walked = data.e_item[_ranges(walk_start, walk_end)]
    cooc, cooc_counts = np.unique(walked, return_counts=True)
    if data.item_born is not None:
        alive = data.item_born[cooc] <= t
        cooc, cooc_counts = cooc[alive], cooc_counts[alive]
    cooc_top = cooc[np.lexsort((cooc, -cooc_counts))[: int(options["cooc_candidates"])]]

    popular = data.popular(t, horizon, int(options["popular_candidates"]))
    items = np.unique(np.concatenate([own[own_order], popular, cooc_top]))

    own_at = np.minimum(np.searchsorted(own, items), max(len(own) - 1, 0))
    in_own = (own[own_at] == items) if len(own) else np.zeros(len(items), dtype=bool)
    counts = np.where(in_own, own_counts[own_at] if len(own) else 0, 0).astype(np.float64)
    recent = np.where(in_own, own_recent[own_at] if len(own) else 0, 0.0)
    recent_4h = np.where(in_own, own_4h[own_at] if len(own) else 0, 0.0)
    last_time = np.where(in_own, history_times[last_position[own_at]] if len(own) else t, t)
    first_time = np.where(in_own, history_times[first_position[own_at]] if len(own) else t, t)
    rank = np.where(in_own, own_rank[own_at] if len(own) else 0, 0.0)
    cooc_at = np.minimum(np.searchsorted(cooc, items), max(len(cooc) - 1, 0))
    in_cooc = (cooc[cooc_at] == items) if len(cooc) else np.zeros(len(items), dtype=bool)
    walk_counts = np.where(in_cooc, cooc_counts[cooc_at] if len(cooc) else 0, 0).astype(np.float64)
    popular_rank = np.zeros(len(items))
    popular_rank[np.searchsorted(items, popular)] = 1.0 / (1.0 + np.arange(len(popular)))

    item_end = data.item_end(items, window.q)
    item_start = data.i_ptr[items]
    item_links = (item_end - item_start).astype(np.float64)
    item_recent = (item_end - data.item_end(items, window.q_h)).astype(np.float64)
    item_4h = (item_end - data.item_end(items, window.q_4h)).astype(np.float64)
    seen = item_end > item_start
    item_last = np.where(seen, data.i_time[np.maximum(item_end - 1, 0)], t)
    item_first = np.where(seen, data.i_time[np.minimum(item_start, len(data.i_time) - 1)], t)

    n_history = max(len(history), 1)
    distinct = float(len(own))
    columns: list[np.ndarray] = [
        np.log1p(counts),
        np.log1p(recent),
        counts / n_history,
        np.where(in_own, _log_days(t - last_time), 0.0),
        (~in_own).astype(np.float64),
        rank,
        np.log1p(walk_counts),
        walk_counts / max(len(walked), 1),
        popular_rank,
        np.log1p(recent_4h),
        recent / max(end - recent_start, 1),
        np.where(in_own, _log_days(t - first_time), 0.0),
        np.log1p(item_recent),
        item_recent / max(window.links_h, 1),
        np.log1p(item_recent) - np.log1p(item_4h / 4.0),
        np.log1p(item_4h),
        np.log1p(item_links),
        np.where(seen, _log_days(t - item_last), 0.0),
        np.where(seen, _log_days(t - item_first), 0.0),
    ]
    entity_values = [
        math.log1p(n_links),
        math.log1p(end - recent_start),
        float(_log_days(np.array([t - data.e_time[end - 1]]))[0]) if n_links else 0.0,
        math.log1p(distinct),
        1.0 - distinct / n_history if len(history) else 0.0,
    ]
    columns += [np.full(len(items), value) for value in entity_values]
    for codes in data.item_codes:
        past = codes[history]
        past = past[past >= 0]
        shares = np.bincount(past, minlength=int(codes.max()) + 1 if len(codes) else 1) / n_history
        mine = codes[items]
        columns.append(np.where(mine >= 0, shares[np.maximum(mine, 0)], 0.0))
    for j in range(data.item_numbers.shape[1]):
        columns.append(data.item_numbers[items, j])
    if data.link_codes:
        latest = np.maximum(item_start, item_end - int(options["item_rows"]))
        rows = _ranges(latest, item_end)
        owner = np.repeat(np.arange(len(items)), item_end - latest)
    for entity_codes, item_codes, n_codes in data.link_codes:
        past = entity_codes[first:end]
        past = past[past >= 0]
        shares = np.bincount(past, minlength=n_codes) / max(len(past), 1)
        codes = item_codes[rows]
        known = codes >= 0
        alike = np.bincount(owner[known], weights=shares[codes[known]], minlength=len(items))
        columns.append(alike / np.maximum(item_end - latest, 1))
    last = np.maximum(item_end - 1, 0)
    for sums, present in data.i_sums:
        if len(sums) == 0:
            columns.append(np.full(len(items), np.nan))
            continue
        n = np.where(seen, present[last], 0)
        columns.append(np.where(n > 0, sums[last] / np.maximum(n, 1), np.nan))
    return items, np.stack(columns, axis=1)


# ----- the network -------------------------------------------------------------------------------
Weights = dict[str, np.ndarray]
# Rows scored at once: small enough for one block's buffers to stay in cache; no row's bits depend on it.
_CHUNK = 2048


def _network_logits(x: np.ndarray, weights: Mapping[str, np.ndarray]) -> np.ndarray:
    w1, b1, w2, b2 = weights["w1"], weights["b1"], weights["w2"], weights["b2"]
    hidden = np.empty((x.shape[0], w1.shape[1]))
    hidden[:] = b1
    product = np.empty_like(hidden)
    for j in range(w1.shape[0]):
        np.multiply(x[:, j : j + 1], w1[j], out=product)
        hidden += product
    np.maximum(hidden, 0.0, out=hidden)
    out = np.full(x.shape[0], float(b2[0]))
    for j in range(w2.shape[0]):
        out += hidden[:, j] * w2[j]
    return out


def exact_scores(x: np.ndarray, members: Sequence[Mapping[str, np.ndarray]]) -> np.ndarray:
    """The mean logit of the networks, each row a sum of separately rounded products in a fixed order: a
    row's bits depend on that row alone, whatever else is scored with it."""
    out = np.empty(x.shape[0])
    for low in range(0, x.shape[0], _CHUNK):
        block = x[low : low + _CHUNK]
        total = np.zeros(block.shape[0])
        for weights in members:
            total += _network_logits(block, weights)
        out[low : low + _CHUNK] = total / len(members)
    return out


def _standardised(raw: np.ndarray, mean: np.ndarray, scale: np.ndarray) -> np.ndarray:
    x = np.asarray((raw - mean) / scale, dtype=np.float64)
    x[np.isnan(x)] = 0.0  # a missing number reads as the training mean
    return x


@dataclass
class Candidates:
    """Every sample's candidates (stacked) with their raw features and labels."""

    offsets: np.ndarray  # sample i owns rows offsets[i]:offsets[i + 1]
    items: np.ndarray
    features: np.ndarray
    labels: np.ndarray


def _all_candidates(
    task: RecommendationTask, data: Interactions, samples: Samples, options: Mapping[str, Any]
) -> Candidates:
    items, features, labels, sizes = [], [], [], []
    windows: dict[int, _Window] = {}
    for entity, t, truth in zip(samples.entity.tolist(), samples.time.tolist(), samples.truth, strict=True):
        window = windows.get(t)
        if window is None:
            window = windows[t] = _Window(data, t, task.definition.horizon)
        candidates, raw = pair_features(task, data, entity, window, options)
        items.append(candidates)
        features.append(raw)
        labels.append(np.isin(candidates, truth))
        sizes.append(len(candidates))
    width = len(task.columns.names())
    return Candidates(
        np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64),
        np.concatenate(items) if items else np.zeros(0, dtype=np.int64),
        np.concatenate(features) if features else np.zeros((0, width)),
        np.concatenate(labels) if labels else np.zeros(0, dtype=bool),
    )


def _top(items: np.ndarray, scores: np.ndarray, k: int) -> np.ndarray:
    """Positions of the k best scores, ties by item row."""
    return np.asarray(np.lexsort((items, -scores))[:k], dtype=np.int64)


def _evaluate(
    candidates: Candidates, samples: Samples, x: np.ndarray, members: Sequence[Weights], k: int
) -> dict[str, float]:
    scores = exact_scores(x, members)
    ranked = []
    for i in range(len(samples)):
        low, high = candidates.offsets[i], candidates.offsets[i + 1]
        ranked.append(candidates.items[low:high][_top(candidates.items[low:high], scores[low:high], k)].tolist())
    return ranking_metrics(ranked, [truth.tolist() for truth in samples.truth], k)


def _train_rows(candidates: Candidates, negatives: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Every positive of the samples that have one among their candidates, and a seeded sample of negatives;
    also where each sample's rows start among them."""
    keep = []
    for i in range(len(candidates.offsets) - 1):
        low, high = int(candidates.offsets[i]), int(candidates.offsets[i + 1])
        labels = candidates.labels[low:high]
        if not labels.any():
            continue
        negative = np.flatnonzero(~labels) + low
        if len(negative) > negatives:
            negative = np.sort(rng.choice(negative, size=negatives, replace=False))
        keep.append(np.sort(np.concatenate([np.flatnonzero(labels) + low, negative])))
    starts = np.concatenate([[0], np.cumsum([len(rows) for rows in keep])]).astype(np.int64)
    return (np.concatenate(keep) if keep else np.zeros(0, dtype=np.int64)), starts


def _batches(starts: np.ndarray, size: int, rng: np.random.Generator) -> list[tuple[np.ndarray, np.ndarray]]:
    """Whole samples in a seeded order, about `size` rows a batch: each batch's rows and its samples' starts."""
    out, rows, firsts, count = [], [], [], 0
    for group in rng.permutation(len(starts) - 1):
        firsts.append(count)
        rows.append(np.arange(starts[group], starts[group + 1]))
        count += int(starts[group + 1] - starts[group])
        if count >= size:
            out.append((np.concatenate(rows), np.array(firsts, dtype=np.int64)))
            rows, firsts, count = [], [], 0
    if rows:
        out.append((np.concatenate(rows), np.array(firsts, dtype=np.int64)))
    return out


def _listwise(logit: np.ndarray, y: np.ndarray, firsts: np.ndarray) -> tuple[float, np.ndarray]:
    """The softmax loss of each sample's true items among its rows, averaged over samples, and its gradient."""
    sizes = np.diff(np.concatenate([firsts, [len(logit)]]))
    group = np.repeat(np.arange(len(firsts)), sizes)
    top = np.maximum.reduceat(logit, firsts)
    exp = np.exp(logit - top[group])
    total = np.add.reduceat(exp, firsts)
    positives = np.add.reduceat(y, firsts)
    log_p = logit - top[group] - np.log(total)[group]
    loss = -float(np.sum(np.add.reduceat(y * log_p, firsts) / positives))
    grad = (exp / total[group] - y / positives[group]) / len(firsts)
    return loss, grad


def _epoch(
    weights: Weights,
    moments: dict[str, tuple[np.ndarray, np.ndarray]],
    step: int,
    x: np.ndarray,
    y: np.ndarray,
    starts: np.ndarray,
    rng: np.random.Generator,
    options: Mapping[str, Any],
) -> tuple[float, int]:
    """One epoch of one network: its mean training loss and its step count after it."""
    lr, beta1, beta2, eps = float(options["lr"]), 0.9, 0.999, 1e-8
    total = 0.0
    for part, firsts in _batches(starts, int(options["batch_size"]), rng):
        xb, yb = x[part], y[part]
        pre = xb @ weights["w1"] + weights["b1"]
        act = np.maximum(pre, 0.0)
        logit = act @ weights["w2"] + weights["b2"][0]
        if options["listwise"]:
            loss, grad_logit = _listwise(logit, yb, firsts)
            total += loss * len(firsts) / (len(starts) - 1)
        else:
            prob = 1.0 / (1.0 + np.exp(-logit))
            total += float(np.sum(np.logaddexp(0.0, logit) - yb * logit)) / len(y)
            grad_logit = (prob - yb) / len(yb)
        grad_act = np.outer(grad_logit, weights["w2"]) * (pre > 0)
        grads = {
            "w1": xb.T @ grad_act,
            "b1": grad_act.sum(axis=0),
            "w2": act.T @ grad_logit,
            "b2": np.array([grad_logit.sum()]),
        }
        step += 1
        for name, grad in grads.items():
            m, v = moments[name]
            m *= beta1
            m += (1 - beta1) * grad
            v *= beta2
            v += (1 - beta2) * grad * grad
            weights[name] -= lr * (m / (1 - beta1**step)) / (np.sqrt(v / (1 - beta2**step)) + eps)
    return total, step


def fit(
    task: RecommendationTask,
    train: Candidates,
    val: Candidates,
    val_samples: Samples,
    options: Mapping[str, Any],
    verbose: bool,
) -> tuple[list[Weights], dict[str, np.ndarray], list[dict[str, Any]], int]:
    """`ensemble` networks trained side by side by Adam (each from its own seeded start and batch order), scored
    by their mean logit; the weights of the epoch whose mean has the best validation MAP@k are kept. Returns
    the networks' weights, the feature statistics, the epochs' records and the epoch kept."""
    rng = np.random.default_rng(int(options["seed"]))
    rows, starts = _train_rows(train, int(options["negatives"]), rng)
    if len(rows) == 0:
        raise TavikError(
            "recommend: no training sample has a true item among its candidates; raise own_candidates=, "
            "popular_candidates= or cooc_candidates=, or change the horizon"
        )
    raw = train.features[rows]
    mean = np.nanmean(np.where(np.isnan(raw), np.nan, raw), axis=0)
    mean = np.where(np.isnan(mean), 0.0, mean)
    scale = np.nanstd(raw, axis=0)
    scale = np.where(np.isnan(scale) | (scale < 1e-12), 1.0, scale)
    stats = {"mean": mean, "scale": scale}
    x = _standardised(raw, mean, scale)
    y = train.labels[rows].astype(np.float64)
    x_val = _standardised(val.features, mean, scale)
    width, hidden = x.shape[1], int(options["hidden"])
    seed = int(options["seed"])
    members: list[Weights] = []
    generators = []
    for member in range(int(options["ensemble"])):
        generator = np.random.default_rng([seed, member])
        generators.append(generator)
        members.append(
            {
                "w1": generator.uniform(-1.0, 1.0, size=(width, hidden)) * math.sqrt(6.0 / width),
                "b1": np.zeros(hidden),
                "w2": generator.uniform(-1.0, 1.0, size=hidden) * math.sqrt(6.0 / hidden),
                "b2": np.zeros(1),
            }
        )
    moments = [{name: (np.zeros_like(w), np.zeros_like(w)) for name, w in weights.items()} for weights in members]
    k = task.definition.k
    best_map, best_epoch, best = -1.0, 0, [{n: w.copy() for n, w in weights.items()} for weights in members]
    history: list[dict[str, Any]] = []
    steps, stale = [0] * len(members), 0
    for epoch in range(1, int(options["epochs"]) + 1):
        began = time.perf_counter()
        total = 0.0
        for member, weights in enumerate(members):
            loss, steps[member] = _epoch(
                weights, moments[member], steps[member], x, y, starts, generators[member], options
            )
            total += loss / len(members)
        val_metrics = _evaluate(val, val_samples, x_val, members, k)
        record = {
            "epoch": epoch,
            "train_loss": total,
            "val": val_metrics,
            "seconds": time.perf_counter() - began,
        }
        history.append(record)
        score = val_metrics[f"map@{k}"]
        if verbose:
            shown = "  ".join(f"{name} {value:.4f}" for name, value in val_metrics.items())
            print(f"epoch {epoch:3d}  train loss {record['train_loss']:.4f}  val {shown}", flush=True)
        if score > best_map:
            best_map, best_epoch, stale = score, epoch, 0
            best = [{n: w.copy() for n, w in weights.items()} for weights in members]
        else:
            stale += 1
            if int(options["patience"]) and stale >= int(options["patience"]):
                break
    return best, stats, history, best_epoch


# ----- the task ----------------------------------------------------------------------------------
class RecommendationTask:
    """The recommendation kind: its definition checked against a database, its tables, defaults and metrics."""

    name = KIND

    def __init__(self, definition: Recommendation, columns: FeatureColumns | None = None) -> None:
        self.definition = definition
        self.columns = columns if columns is not None else FeatureColumns()

    # -- the definition --
    @classmethod
    def define(
        cls,
        db: Database,
        *,
        entity: object,
        items: object,
        through: object,
        horizon: object,
        every: object = None,
        start: object = None,
        end: object = None,
        times: object = None,
        k: object = DEFAULT_K,
        active_within: object = DEFAULT_ACTIVE_WITHIN,
        where: object = None,
        via: object = None,
        item_via: object = None,
    ) -> RecommendationTask:
        """The task checked against the database: every bad value is a ValueError naming it."""
        if not isinstance(db, Database):
            raise TavikError(f"recommend: expected a tavik.Database, got {type(db).__name__}")
        for what, value in (("entity", entity), ("items", items), ("through", through)):
            if not isinstance(value, str):
                raise TavikError(f"{what} must be a table name, got {value!r}")
            if value not in db.tables:
                raise TavikError(f"{what}: unknown table {value!r}; tables: {choices(db.tables)}")
            if what != "through" and db.tables[value].primary_key is None:
                raise TavikError(f"{what}: table '{value}' has no primary key to name its rows")
        assert isinstance(entity, str) and isinstance(items, str) and isinstance(through, str)
        if through in (entity, items):
            raise TavikError(
                f"through: the link table must be another table than the entity's and the items', got {through!r}"
            )
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise TavikError(f"k must be a whole number of at least 1 (the length of each list), got {k!r}")
        if where is not None and not isinstance(where, str):
            raise TypeError(f'where must be a text such as "amount > 100", got {type(where).__name__}')
        definition = Recommendation(
            entity=entity,
            items=items,
            through=through,
            horizon=duration_seconds(horizon, "horizon"),
            k=int(k),
            active_within=None if active_within is None else duration_seconds(active_within, "active_within"),
            where=where,
            via=_via(via),
            item_via=_via(item_via),
        )
        task = cls(definition)
        table = db.tables[through]
        conditions = parse_where(where, through)
        check_columns(LabelExpression("count", through, None, None, None), conditions, table)
        seconds, timed = _time_column(table, "through")
        task.entity_path(db)
        task.item_path(db)
        placed = np.sort(seconds[timed])
        if len(placed) == 0:
            raise TavikError(f"through: table '{through}' has no row with a time")
        task._set_grid(int(placed[0]), int(placed[-1]), every, start, end, times)
        skip = {link.column for link in table.links} | {str(table.time_column)}
        paths = {task.entity_path(db)[0].column, task.item_path(db)[0].column}
        task.columns = FeatureColumns.choose(db.tables[items], table, skip, paths)
        return task

    def entity_path(self, db: Database) -> list[Link]:
        d = self.definition
        return _path(db, d.through, d.entity, self._own_via(db, d.via, d.item_via, d.items, d.entity), "entity")

    def item_path(self, db: Database) -> list[Link]:
        d = self.definition
        return _path(db, d.through, d.items, self._own_via(db, d.item_via, d.via, d.entity, d.items), "items")

    def _own_via(
        self, db: Database, own: tuple[str, ...] | None, other: tuple[str, ...] | None, other_table: str, table: str
    ) -> tuple[str, ...] | None:
        """An entity table that is also the item table: the way not taken by the other side, when one is named."""
        if own is not None or other is None or other_table != table:
            return own
        rest = [p for p in _paths(db, self.definition.through, table) if not _matches(other, p)]
        return tuple(link.column for link in rest[0]) if len(rest) == 1 else None

    def _set_grid(self, first: int, last: int, every: object, start: object, end: object, times: object) -> None:
        d = self.definition
        if times is not None:
            if every is not None or start is not None or end is not None:
                raise TavikError("recommend: give times= or every= (with start=, end=), not both")
            if isinstance(times, (str, bytes)) or not isinstance(times, Sequence):
                raise TavikError(f"times must be a list of times, got {times!r}")
            d.times = tuple(sorted({time_seconds(t, "times") for t in times}))
        else:
            if every is None:
                raise TavikError("recommend: give every= (such as '30D') or times=")
            d.every = duration_seconds(every, "every")
            d.start = first if start is None else time_seconds(start, "start")
            d.end = last - d.horizon if end is None else time_seconds(end, "end")
        grid = d.grid()
        if len(grid) < MIN_TIMES:
            raise TavikError(
                f"recommend: the task times hold {len(grid)} point(s); at least {MIN_TIMES} are needed "
                "(a longer period, a smaller every=, or more times=)"
            )
        late = [t for t in grid if t + d.horizon > last]
        if late:
            raise TavikError(
                f"recommend: the window of the time {_shown(late[0])} ends after the last row of '{d.through}' "
                f"({_shown(last)}): its true items would be incomplete; end the task times by "
                f"{_shown(last - d.horizon)}"
            )

    @staticmethod
    def default_options() -> dict[str, int | float]:
        return dict(OPTION_DEFAULTS)

    @staticmethod
    def check_options(options: Mapping[str, object]) -> dict[str, int | float]:
        merged = RecommendationTask.default_options()
        for name, value in options.items():
            if name not in merged:
                raise TavikError(f"recommend: unknown option {name!r}; accepted: {choices(merged)}")
            if name in _FLOAT_OPTIONS:
                if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < float(value) < 1:
                    raise TavikError(f"recommend: {name} must be a number between 0 and 1, got {value!r}")
                merged[name] = float(value)
                continue
            low = (
                0
                if name in ("patience", "seed", "cooc_candidates", "popular_candidates", "own_candidates", "listwise")
                else 1
            )
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low:
                raise TavikError(f"recommend: {name} must be a whole number of at least {low}, got {value!r}")
            merged[name] = int(value)
        if merged["listwise"] not in (0, 1):
            raise TavikError(f"recommend: listwise must be 0 or 1, got {merged['listwise']!r}")
        if not merged["own_candidates"] + merged["popular_candidates"] + merged["cooc_candidates"]:
            raise TavikError("recommend: own_candidates, popular_candidates and cooc_candidates are all 0")
        return merged

    def metric_names(self) -> tuple[str, ...]:
        return metric_names(self.definition.k)

    # -- the tables --
    def interactions(self, db: Database) -> Interactions:
        """The database's link rows, indexed for reads as of any time (the database to score as of a time)."""
        for what, name in (("entity", self.definition.entity), ("items", self.definition.items)):
            if name not in db.tables:
                raise TavikError(f"{what}: the database has no table {name!r}; tables: {choices(db.tables)}")
        through = self.definition.through
        if through not in db.tables:
            raise TavikError(f"through: the database has no table {through!r}; tables: {choices(db.tables)}")
        for name, table in ((c, self.definition.items) for c in self.columns.categories + self.columns.numbers):
            if name not in db.tables[table].columns:
                raise TavikError(f"the model reads column {name!r} of table '{table}', which the database lacks")
        for name in self.columns.link_categories:
            if name not in db.tables[through].columns:
                raise TavikError(f"the model reads column {name!r} of table '{through}', which the database lacks")
        for name in self.columns.link_numbers:
            if name not in db.tables[through].columns or db.tables[through].columns[name].type != NUMERICAL:
                raise TavikError(f"the model reads the numbers of column {name!r} of table '{through}', which it lacks")
        return Interactions(self, db, self.columns)

    def samples_at(self, data: Interactions, t: int) -> tuple[np.ndarray, list[np.ndarray]]:
        """The samples at t: the eligible entities with at least one true item, and those items."""
        eligible = data.eligible(t, self.definition.active_within)
        truth = data.truth(t, self.definition.horizon)
        entities = np.array(sorted(e for e in truth if eligible[e]), dtype=np.int64)
        return entities, [truth[int(e)] for e in entities]

    def build_tables(
        self,
        db: Database,
        split_times: Sequence[object] | None = None,
        train_frac: float | None = None,
        val_frac: float | None = None,
        data: Interactions | None = None,
    ) -> Tables:
        """The samples of training, validation and test, without those of the gap of one horizon before
        the validation and the test period; a part without a sample is refused."""
        data = data if data is not None else self.interactions(db)
        entity_parts, time_parts, truth = [], [], []
        for t in self.definition.grid():
            entities, items = self.samples_at(data, t)
            entity_parts.append(entities)
            time_parts.append(np.full(len(entities), t, dtype=np.int64))
            truth += items
        entities = np.concatenate(entity_parts)
        times = np.concatenate(time_parts)
        if len(entities) == 0:
            raise TavikError(
                f"recommend: no eligible entity of '{self.definition.entity}' links to an item of "
                f"'{self.definition.items}' in any window (check active_within=, where= and the horizon)"
            )
        first_val, first_test = _cut_times(times, split_times, train_frac, val_frac)
        h = self.definition.horizon
        masks = {
            "train": (times < first_val) & (times <= first_val - h),
            "val": (times >= first_val) & (times < first_test) & (times <= first_test - h),
            "test": times >= first_test,
        }
        words = {"train": "training", "val": "validation", "test": "test"}
        parts = {}
        for part, mask in masks.items():
            if not mask.any():
                raise TavikError(
                    f"recommend: the {words[part]} part has no sample with a true item (validation from "
                    f"{_shown(first_val)}, test from {_shown(first_test)}, with a gap of one horizon before "
                    "each); widen the period, move split_times= or change where="
                )
            rows = np.flatnonzero(mask)
            parts[part] = Samples(entities[rows], times[rows], [truth[i] for i in rows])
        return Tables(parts, first_val, first_test)

    # -- persistence --
    def to_dict(self) -> dict[str, Any]:
        return {"definition": self.definition.to_dict(), "columns": self.columns.to_dict()}

    @classmethod
    def from_dict(cls, saved: object, shown: str) -> RecommendationTask:
        if not isinstance(saved, Mapping) or set(saved) != {"definition", "columns"}:
            raise TavikError(f"load: {shown} has an unreadable recommendation task")
        columns = saved["columns"]
        names = ("categories", "numbers", "link_numbers", "link_categories")
        if (
            not isinstance(columns, Mapping)
            or set(columns) != set(names)
            or not all(isinstance(columns[n], list) and all(isinstance(c, str) for c in columns[n]) for n in names)
        ):
            raise TavikError(f"load: {shown} has an unreadable list of feature columns")
        return cls(
            Recommendation.from_dict(saved["definition"], shown),
            FeatureColumns(*(list(columns[n]) for n in names)),
        )


# ----- the trained model -------------------------------------------------------------------------
class RecommendationModel:
    """A trained recommender: ranked lists as of any time, its training record, save/load."""

    def __init__(
        self,
        task: RecommendationTask,
        members: list[Weights],
        stats: dict[str, np.ndarray],
        options: Mapping[str, Any],
        record: dict[str, Any],
        source: Database | None,
    ) -> None:
        self.task = task
        self.members = members
        self.stats = stats
        self.options = dict(options)
        self.record = record
        self.source = source
        self.loader: dict[str, Any] | None = None
        self._served: tuple[Database, Interactions] | None = None

    @property
    def definition(self) -> Recommendation:
        return self.task.definition

    # -- the record --
    @property
    def history(self) -> pd.DataFrame:
        """One row per epoch trained: epoch, train_loss, the validation metrics (val_map@k, ...), seconds."""
        import pandas as pd

        names = self.task.metric_names()
        rows = [
            {
                "epoch": e["epoch"],
                "train_loss": e["train_loss"],
                **{f"val_{n}": e["val"][n] for n in names},
                "seconds": e["seconds"],
            }
            for e in self.record["epochs"]
        ]
        return pd.DataFrame(rows, columns=["epoch", "train_loss", *(f"val_{n}" for n in names), "seconds"])

    @property
    def best_epoch(self) -> int:
        """The epoch whose weights the model kept (the best validation MAP@k)."""
        return int(self.record["best_epoch"])

    @property
    def metrics(self) -> dict[str, dict[str, float]]:
        """MAP@k, precision@k, recall@k and NDCG@k of the kept weights: {"val": {...}, "test": {...}}."""
        return {part: dict(self.record[part]) for part in ("val", "test")}

    # -- scoring --
    def _data(self, db: Database | None, cache: bool) -> tuple[Database, Interactions]:
        source = db if db is not None else self.source
        if source is None:
            raise TavikError("predict: give db=, the database to recommend from")
        if not isinstance(source, Database):
            raise TavikError(f"predict: db must be a tavik.Database, got {type(source).__name__}")
        if cache and self._served is not None and self._served[0] is source:
            return self._served
        served = (source, self.task.interactions(source))
        if cache:
            self._served = served
        return served

    def _k(self, k: object) -> int:
        if k is None:
            return self.definition.k
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise TavikError(f"k must be a whole number of at least 1, got {k!r}")
        return int(k)

    def _when(self, db: Database, at: object) -> int:
        return latest_time(db) if at is None else time_seconds(at, "at")

    def _ranked(self, data: Interactions, entity: int, window: _Window, k: int) -> tuple[np.ndarray, np.ndarray]:
        items, raw = pair_features(self.task, data, entity, window, self.options)
        x = _standardised(raw, self.stats["mean"], self.stats["scale"])
        logits = exact_scores(x, self.members)
        best = _top(items, logits, k)
        return items[best], 1.0 / (1.0 + np.exp(-logits[best]))

    def _frame(
        self, data: Interactions, entities: list[int], lists: list[tuple[np.ndarray, np.ndarray]], when: int
    ) -> pd.DataFrame:
        import pandas as pd

        sizes = [len(items) for items, _ in lists]
        entity_rows = np.repeat(np.array(entities, dtype=np.int64), sizes)
        item_rows = np.concatenate([items for items, _ in lists]) if lists else np.zeros(0, dtype=np.int64)
        scores = np.concatenate([s for _, s in lists]) if lists else np.zeros(0)
        entity_index = _entity_index(data.entity_table, entity_rows)
        item_index = _entity_index(data.item_table, item_rows)
        frame = pd.DataFrame({})
        for position, name in enumerate(entity_index.names):
            frame[str(name)] = entity_index.get_level_values(position).to_numpy()
        frame["rank"] = np.concatenate([np.arange(1, n + 1) for n in sizes]) if sizes else np.zeros(0, dtype=np.int64)
        for position, name in enumerate(item_index.names):
            column = str(name) if str(name) not in frame.columns else f"item_{name}"
            frame[column] = item_index.get_level_values(position).to_numpy()
        frame["score"] = scores
        frame.attrs["at"] = as_timestamp(when)
        return frame

    def predict(
        self, at: object = None, *, k: object = None, db: Database | None = None, cache: bool = True
    ) -> pd.DataFrame:
        """Every eligible entity's top k as of `at` (default: the latest time in the database): a DataFrame
        of the entity's key, rank (1 first), the item's key and score, with the time in `.attrs["at"]`.
        db: a database with the same tables (a grown one); the index of its rows is kept for the next call
        unless cache=False (a database changed in place needs cache=False or a new Database)."""
        k = self._k(k)
        source, data = self._data(db, cache)
        when = self._when(source, at)
        window = _Window(data, when, self.definition.horizon)
        entities = np.flatnonzero(data.eligible(when, self.definition.active_within)).tolist()
        lists = [self._ranked(data, e, window, k) for e in entities]
        return self._frame(data, entities, lists, when)

    def recommend(
        self, key: object, at: object = None, *, k: object = None, db: Database | None = None, cache: bool = True
    ) -> pd.DataFrame:
        """One entity's top k as of `at`: rank, the item's key and score (the rows `predict` gives it)."""
        k = self._k(k)
        source, data = self._data(db, cache)
        when = self._when(source, at)
        row = row_of_key(data.entity_table, key)
        if row is None:
            raise TavikError(f"recommend: table '{data.entity_table.name}' has no row with key {key!r}")
        if not data.is_eligible(row, when, self.definition.active_within):
            raise TavikError(
                f"recommend: the entity {key!r} of '{data.entity_table.name}' is not eligible at {_shown(when)} "
                "(created later, or no link row within active_within=)"
            )
        window = _Window(data, when, self.definition.horizon)
        frame = self._frame(data, [row], [self._ranked(data, row, window, k)], when)
        return frame.drop(columns=list(data.entity_table.index_parts)).reset_index(drop=True)

    # -- persistence --
    def save(self, path: str | os.PathLike[str]) -> str:
        """Write the model to one file (the model file's layout, under a checksum): the task's definition,
        the feature columns and statistics, the options, the training record and the weights."""
        path = os.fspath(path)
        tensors, blobs, offset = [], [], 0
        named = [(f"member{i}.{n}", v) for i, weights in enumerate(self.members) for n, v in weights.items()]
        for name, value in [*named, *(("stats." + n, v) for n, v in self.stats.items())]:
            array = np.ascontiguousarray(value, dtype="<f8")
            tensors.append({"name": name, "shape": list(array.shape), "offset": offset})
            blobs.append(array.tobytes())
            offset += array.size
        header = {
            "format": model_file.FORMAT,
            "kind": KIND,
            "package_version": __version__,
            "task": self.task.to_dict(),
            "options": self.options,
            "training": _finite(self.record),
            "loader": self.loader,
            "tensors": tensors,
        }
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise FileNotFoundError(2, f"save: the folder {folder!r} does not exist", path)
        model_file.write(path, header, b"".join(blobs))
        return path

    @classmethod
    def from_saved(cls, header: Mapping[str, Any], weights: bytes, db: Database, shown: str) -> RecommendationModel:
        for key in ("task", "options", "training", "tensors"):
            if key not in header:
                raise TavikError(f"load: {shown} lacks {key!r} in its header")
        task = RecommendationTask.from_dict(header["task"], shown)
        options = RecommendationTask.check_options(header["options"])
        values = np.frombuffer(weights, dtype="<f8")
        arrays: dict[str, np.ndarray] = {}
        for entry in header["tensors"]:
            if not isinstance(entry, Mapping) or set(entry) != {"name", "shape", "offset"}:
                raise TavikError(f"load: {shown} has an unreadable tensor list")
            size = int(np.prod(entry["shape"]))
            if entry["offset"] + size > len(values):
                raise TavikError(f"load: {shown} is truncated: tensor {entry['name']!r} lies beyond its weights")
            arrays[str(entry["name"])] = values[entry["offset"] : entry["offset"] + size].reshape(entry["shape"]).copy()
        count = int(options["ensemble"])
        parts = ("w1", "b1", "w2", "b2")
        needed = {f"member{i}.{n}" for i in range(count) for n in parts} | {"stats.mean", "stats.scale"}
        if set(arrays) != needed:
            raise TavikError(f"load: {shown} holds tensors {choices(arrays)}; its recommender has {choices(needed)}")
        width = len(task.columns.names())
        members = [{n: arrays[f"member{i}.{n}"] for n in parts} for i in range(count)]
        hidden = int(options["hidden"])
        shapes = {"w1": (width, hidden), "b1": (hidden,), "w2": (hidden,), "b2": (1,)}
        if any(weights[n].shape != shapes[n] for weights in members for n in parts) or arrays["stats.mean"].shape != (
            width,
        ):
            raise TavikError(f"load: {shown} has weights of other shapes than its task's {width} features need")
        record = _restored(header["training"])
        stats = {"mean": arrays["stats.mean"], "scale": arrays["stats.scale"]}
        model = cls(task, members, stats, options, record, db)
        model.loader = header.get("loader")
        task.interactions(db)  # the database must have what the model reads
        return model


def _finite(value: Any) -> Any:
    """The record with NaN as None, which JSON holds."""
    if isinstance(value, float):
        return None if math.isnan(value) else value
    if isinstance(value, Mapping):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _restored(value: Any) -> Any:
    if value is None:
        return math.nan
    if isinstance(value, Mapping):
        return {k: _restored(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_restored(v) for v in value]
    return value


def is_recommendation_header(header: Mapping[str, Any]) -> bool:
    return header.get("kind") == KIND


def load_file(path: str | os.PathLike[str], db: Database) -> RecommendationModel | None:
    """The recommender saved at `path`, or None when the file holds a model of another kind."""
    path = os.fspath(path)
    if not model_file.is_model_file(path):
        return None
    header, weights = model_file.read(path)
    if not is_recommendation_header(header):
        return None
    return RecommendationModel.from_saved(header, weights, db, repr(path))


# ----- the two calls -------------------------------------------------------------------------------
_DEFINITION_ARGUMENTS = (
    "entity",
    "items",
    "through",
    "horizon",
    "every",
    "start",
    "end",
    "times",
    "k",
    "active_within",
    "where",
    "via",
    "item_via",
)


def recommend_table(
    db: Database,
    *,
    split_times: Sequence[object] | None = None,
    train_frac: float | None = None,
    val_frac: float | None = None,
    **definition: Any,
) -> pd.DataFrame:
    """The true pairs `tavik.recommend` trains and judges on, without training: one row per (entity, time,
    item) with the entity's key, the time, the item's key and the part ("train", "val" or "test"). A sample
    is an eligible entity at a task time that links to at least one item in the window after it; the times
    within one horizon before the validation and the test period have no sample. Takes the definition and
    split arguments of `tavik.recommend`."""
    import pandas as pd

    _check_arguments(definition)
    task = RecommendationTask.define(db, **definition)
    data = task.interactions(db)
    tables = task.build_tables(db, split_times, train_frac, val_frac, data=data)
    frames = []
    for part, samples in tables.parts.items():
        sizes = [len(t) for t in samples.truth]
        entities = np.repeat(samples.entity, sizes)
        entity_index = _entity_index(data.entity_table, entities)
        item_index = _entity_index(data.item_table, np.concatenate(samples.truth))
        frame = pd.DataFrame({})
        for position, name in enumerate(entity_index.names):
            frame[str(name)] = entity_index.get_level_values(position).to_numpy()
        frame["time"] = as_datetimes(np.repeat(samples.time, sizes))
        for position, name in enumerate(item_index.names):
            column = str(name) if str(name) not in frame.columns else f"item_{name}"
            frame[column] = item_index.get_level_values(position).to_numpy()
        frame["part"] = part
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


def _check_arguments(definition: Mapping[str, Any]) -> None:
    unknown = set(definition) - set(_DEFINITION_ARGUMENTS)
    if unknown:
        raise TypeError(
            f"recommend_table: unknown argument(s) {choices(unknown)}; accepted: {choices(_DEFINITION_ARGUMENTS)}"
        )


def recommend(
    db: Database,
    *,
    entity: object,
    items: object,
    through: object,
    horizon: object,
    every: object = None,
    start: object = None,
    end: object = None,
    times: object = None,
    k: object = DEFAULT_K,
    active_within: object = DEFAULT_ACTIVE_WITHIN,
    where: object = None,
    via: object = None,
    item_via: object = None,
    split_times: Sequence[object] | None = None,
    train_frac: float | None = None,
    val_frac: float | None = None,
    verbose: bool = True,
    **options: object,
) -> RecommendationModel:
    """Train a model that ranks, for each entity at a time t, the rows of `items` it will link to through
    the table `through` in (t, t + horizon]; everything it reads is as of t.

    entity, items: tables with a primary key (they may be the same table); through: a timed table whose rows
    reach both, each by a link or through one other table (via=, item_via= name the link table's column, or
    [that column, the middle table's column], when there are several ways). horizon, every, active_within:
    durations ("30D"); the task times are start, start + every, ... up to end (default: the link table's
    first time to its last minus the horizon), or times=. An entity counts at t when it exists by t and has a
    link row in the active_within up to t (None: at any time up to t); where= ("amount > 100") filters the
    link rows that make the true items. k: the length of each list, and of the metrics (MAP@k, precision@k,
    recall@k, NDCG@k). The split is temporal on the task times (split_times=(first validation time, first
    test time), or train_frac=/val_frac=) with no sample within one horizon before the next part.
    options: see `RecommendationTask.default_options()` (candidate caps, network width, epochs, seed, ...).
    Returns a RecommendationModel: predict(at=...), recommend(key, at=...), metrics, history, save.
    """
    task = RecommendationTask.define(
        db,
        entity=entity,
        items=items,
        through=through,
        horizon=horizon,
        every=every,
        start=start,
        end=end,
        times=times,
        k=k,
        active_within=active_within,
        where=where,
        via=via,
        item_via=item_via,
    )
    merged = RecommendationTask.check_options(options)
    data = task.interactions(db)
    tables = task.build_tables(db, split_times, train_frac, val_frac, data=data)
    candidates = {part: _all_candidates(task, data, samples, merged) for part, samples in tables.parts.items()}
    weights, stats, epochs, best_epoch = fit(
        task, candidates["train"], candidates["val"], tables.parts["val"], merged, bool(verbose)
    )
    k_ = task.definition.k
    scored = {
        part: _evaluate(
            candidates[part],
            tables.parts[part],
            _standardised(candidates[part].features, stats["mean"], stats["scale"]),
            weights,
            k_,
        )
        for part in ("val", "test")
    }
    record = {
        "epochs": epochs,
        "best_epoch": best_epoch,
        "val": scored["val"],
        "test": scored["test"],
        "split_times": [tables.first_val, tables.first_test],
        "samples": {part: len(samples) for part, samples in tables.parts.items()},
        "features": task.columns.names(),
    }
    if verbose:
        shown = "  ".join(f"{name} {value:.4f}" for name, value in scored["test"].items())
        print(f"kept epoch {best_epoch}; test {shown}", flush=True)
    return RecommendationModel(task, weights, stats, merged, record, db)


# ----- the command line (called from tavik.cli) ------------------------------------------------------
# The core's training flags that the recommender reads, under its own names.
_CLI_OPTIONS = {
    "epochs": "epochs",
    "lr": "lr",
    "hidden": "hidden",
    "batch_size": "batch_size",
    "patience": "patience",
    "shuffle_seed": "seed",
}


def add_train_arguments(parser: Any) -> None:
    """The flags of `tavik train` for a recommendation (it also reads --entity, --where, --via, --horizon,
    --every, --start, --end and --active-within)."""
    group = parser.add_argument_group("recommendation: the items each entity links to through a table after each time")
    group.add_argument("--items", metavar="TABLE", help="the table of the items to rank (with --entity, --through)")
    group.add_argument("--through", metavar="TABLE", help="the timed table whose rows link an entity to an item")
    group.add_argument(
        "--item-via",
        type=lambda text: text.split(","),
        metavar="COLUMN[,COLUMN]",
        help="the link table's link to the items when it has several (then the middle table's, after a comma)",
    )
    group.add_argument("--k", type=int, metavar="K", help="the length of each list (default 10)")


def add_predict_arguments(parser: Any) -> None:
    parser.add_argument(
        "--k", type=int, metavar="K", help="a recommendation: items per entity (default: the model's k)"
    )


def is_cli_training(args: Any) -> bool:
    return args.items is not None or args.through is not None


def usage_problem(args: Any, given: Mapping[str, object]) -> str | None:
    """What is wrong with a recommendation's command line (the command line's UsageError), or None."""
    if args.items is None or args.through is None or args.entity is None:
        return "a recommendation needs --entity, --items and --through"
    if args.target is not None or args.label is not None or args.label_sql is not None:
        return "a recommendation takes no --target, --label or --label-sql"
    for name in given:
        if name not in _CLI_OPTIONS:
            accepted = ", ".join("--" + n.replace("_", "-") for n in _CLI_OPTIONS)
            return f"--{name.replace('_', '-')} is not an option of a recommendation; it takes {accepted}"
    for flag, value in (("--threshold", args.threshold), ("--buckets", args.buckets), ("--task", args.task)):
        if value is not None:
            return f"{flag} is not for a recommendation"
    return None


def cli_train(
    args: Any, db: Database, loader: dict[str, Any], given: Mapping[str, object], verbose: bool = True
) -> RecommendationModel:
    """`tavik train SOURCE --entity E --items I --through L --horizon H --every S --out FILE` on the database
    the command line opened, its flags checked by `usage_problem`: the model to save."""
    options: dict[str, Any] = {_CLI_OPTIONS[name]: value for name, value in given.items()}
    model = recommend(
        db,
        entity=args.entity,
        items=args.items,
        through=args.through,
        horizon=args.horizon,
        every=args.every,
        start=args.start,
        end=args.end,
        k=DEFAULT_K if args.k is None else args.k,
        active_within=None if args.active_within.lower() == "none" else args.active_within,
        where=args.where,
        via=args.via,
        item_via=args.item_via,
        split_times=args.split_times,
        verbose=verbose,
        **options,
    )
    model.loader = loader
    return model


def saved_loader(path: str) -> dict[str, Any] | None:
    """The loader options a recommender's file keeps (empty when none), or None when the file holds a model of
    another kind."""
    if not model_file.is_model_file(path):
        return None
    header, _ = model_file.read(path)
    if not is_recommendation_header(header):
        return None
    loader = header.get("loader")
    return dict(loader) if isinstance(loader, Mapping) else {}


def cli_predict(args: Any, db: Database) -> pd.DataFrame:
    """`tavik predict SOURCE --model FILE [--at TIME] [--k K] --out recs.csv`: the rows to write."""
    model = load_file(args.model, db)
    assert model is not None
    table = model.predict(at=args.at, k=args.k)
    table.insert(len(table.columns), "time", table.attrs["at"])
    return table


def cli_info(path: str) -> bool:
    """`tavik info FILE` for a recommender: what it ranks, its options and record; False for another model."""
    if not model_file.is_model_file(path):
        return False
    header, weights = model_file.read(path)
    if not is_recommendation_header(header):
        return False
    task = RecommendationTask.from_dict(header["task"], repr(path))
    d = task.definition
    where = f" where {d.where}" if d.where else ""
    print(f"{path}: {header['format']} ({KIND}), written by tavik {header.get('package_version')}")
    print(
        f"recommendation: {d.entity} -> {d.items} through {d.through}{where}, top {d.k} over {d.horizon} s after "
        f"each time, active within {d.active_within} s"
    )
    print("options: " + ", ".join(f"{k}={v!r}" for k, v in sorted(header["options"].items())))
    print("features: " + ", ".join(task.columns.names()))
    training = header["training"]
    if isinstance(training, Mapping) and isinstance(training.get("test"), Mapping):
        shown = ", ".join(f"{n} {v:.4f}" for n, v in training["test"].items() if isinstance(v, float))
        print(f"kept epoch {training.get('best_epoch')}; test {shown}")
    print(f"tensors: {len(header['tensors'])}, {len(weights) // 8} floats")
    return True
