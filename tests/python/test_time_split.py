"""Temporal splits cut on time boundaries: the fractions handed to the core give exactly the cuts wanted."""

import numpy as np
import pandas as pd
import pytest

import tavik
from tavik import time_split


def core_cuts(n, train_frac, val_frac):
    """The core's cut points: single-precision products truncated toward zero."""
    n32 = np.float32(n)
    first = int(np.float32(np.float32(train_frac) * n32))
    second = int(np.float32(np.float32(np.float32(train_frac) + np.float32(val_frac)) * n32))
    return first, second


def test_fractions_give_exactly_the_counts_asked_for():
    rng = np.random.default_rng(0)
    for n in [1, 2, 3, 7, 10, 97, 1000, 33_331, 336_776, 16_777_217]:
        for _ in range(30):
            a, b = sorted(rng.integers(0, n + 1, 2).tolist())
            first = time_split._fraction_for(a, n)
            second = time_split._fraction_for(b, n, base=np.float32(first))
            assert core_cuts(n, first, second) == (a, b), (n, a, b)
            assert np.float32(first) + np.float32(second) <= np.float32(1.0)


def seasons_db(seasons):
    """One row per player and season; several rows share each season's start."""
    frame = pd.DataFrame(
        {
            "pid": np.arange(len(seasons)),
            "start": pd.to_datetime([f"{2000 + s}-04-01" for s in seasons]),
            "games": np.arange(len(seasons), dtype=float),
        }
    )
    return tavik.from_pandas({"ps": frame}, primary_keys={"ps": "pid"})


@pytest.mark.parametrize(
    "kwargs, train, trainval",
    [
        ({}, 6, 9),  # 0.7 * 10 = 7 falls inside season 2 (rows 6-8): the nearest boundary is 6; 8.5 gives 9
        ({"split_times": ("2002-01-01", "2003-01-01")}, 6, 9),
        ({"split_times": (pd.Timestamp("2001-01-01"), "2004-01-01")}, 3, 10),
        ({"train_frac": 0.5, "val_frac": 0.3}, 6, 9),
    ],
)
def test_no_season_is_split_between_parts(kwargs, train, trainval):
    seasons = [0, 0, 0, 1, 1, 1, 2, 2, 2, 3]
    db = seasons_db(seasons)
    task = tavik.model.build_task(db, "ps.games", "regression", split="temporal", time_column="start", **kwargs)
    got = core_cuts(10, task["train_frac"], task["val_frac"])
    assert got == (train, trainval)
    boundaries = {0, 3, 6, 9, 10}
    assert set(got) <= boundaries


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"split_times": ("2000-01-01", "2002-01-01")}, "no training sample"),
        ({"split_times": ("2003-01-01", "2002-01-01")}, "must not be later than the second"),
        ({"split_times": ("2002-01-01",)}, "split_times must be two times"),
        ({"split_times": ("soon", "later")}, "is not a time"),
        ({"split_times": (True, 3)}, "must be a time"),
        ({"split_times": ("2002-01-01", "2003-01-01"), "train_frac": 0.5}, "not both"),
    ],
)
def test_bad_split_times_are_refused(kwargs, message):
    db = seasons_db([0, 0, 1, 1, 2, 2])
    with pytest.raises(ValueError, match=message):
        tavik.model.build_task(db, "ps.games", "regression", split="temporal", time_column="start", **kwargs)
    with pytest.raises(ValueError, match="split_times= needs split='temporal'"):
        tavik.model.build_task(db, "ps.games", "regression", split_times=(1, 2))


def test_the_command_line_takes_split_times(tmp_path, capsys):
    from tavik.cli import main

    frame = pd.DataFrame(
        {
            "pid": range(40),
            "start": pd.to_datetime([f"{2000 + i // 10}-04-01" for i in range(40)]),
            "games": np.arange(40.0),
        }
    )
    folder = tmp_path / "db"
    folder.mkdir()
    frame.to_csv(folder / "ps.csv", index=False)
    args = [
        "train",
        str(folder),
        "--target",
        "ps.games",
        "--task",
        "regression",
        "--split",
        "temporal",
        "--primary-key",
        "ps=pid",
        "--time-column",
        "ps=start",
        "--epochs",
        "1",
        "--channels",
        "4",
        "--hidden",
        "4",
        "--out",
        str(tmp_path / "m.tavik"),
    ]
    assert main([*args, "--split-times", "2002-01-01,2003-01-01"]) == 0
    task = tavik.read_header(tmp_path / "m.tavik")["task"]
    assert core_cuts(40, task["train_frac"], task["val_frac"]) == (20, 30)
    capsys.readouterr()
    assert main([*args, "--split-times", "2002-01-01"]) == 1
    assert "split_times must be two times" in capsys.readouterr().err


def test_beyond_single_precision_counts_the_nearest_cut_is_taken():
    n = 50_000_000  # single precision steps over some counts of this size
    for count in (33_333_333, 42_500_001, 1):
        first = time_split._fraction_for(count, n)
        assert abs(core_cuts(n, first, 0.0)[0] - count) <= 4
