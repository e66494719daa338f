"""Temporal splits cut on time boundaries: the fractions handed to the core give exactly the cuts wanted;
the one parser of times, for every year."""

import datetime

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


UTC = datetime.UTC
PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))
MINUS_5 = datetime.timezone(datetime.timedelta(hours=-5))


@pytest.mark.parametrize(
    "value, expected",
    [
        ("1000-01-01", "1000-01-01T00:00:00"),
        ("1500-06-30 12:34:56", "1500-06-30T12:34:56"),
        ("2300-01-01T00:00:00+02:00", "2299-12-31T22:00:00"),
        ("5138-11-16T09:46:40Z", "5138-11-16T09:46:40"),
        ("12000-03-01", "12000-03-01T00:00:00"),  # past year 9999
        ("-0100-01-01", "-0100-01-01T00:00:00"),
        ("2024-01-01T00:00:00.999999999", "2024-01-01T00:00:00"),  # floored to the second
        ("1969-12-31T23:59:59.5", "1969-12-31T23:59:59"),
        ("Jan 5 2024", "2024-01-05T00:00:00"),  # not ISO: pandas reads it
        (datetime.date(1500, 3, 1), "1500-03-01T00:00:00"),
        (datetime.datetime(2999, 1, 1, tzinfo=MINUS_5), "2999-01-01T05:00:00"),
        (datetime.datetime(1, 1, 1), "0001-01-01T00:00:00"),
        (datetime.datetime(2024, 5, 1, 2, 0, 0, 999999, tzinfo=PLUS_2), "2024-05-01T00:00:00"),
        (pd.Timestamp(np.datetime64("2300-01-01T03:00:00", "s")).tz_localize("Etc/GMT-3"), "2300-01-01T00:00:00"),
        (pd.Timestamp(np.datetime64("1500-01-01", "s")), "1500-01-01T00:00:00"),
        (pd.Timestamp("2024-06-01 12:00:00.7"), "2024-06-01T12:00:00"),
        (np.datetime64("1500-01", "M"), "1500-01-01T00:00:00"),
        (np.datetime64("2300", "Y"), "2300-01-01T00:00:00"),
        (np.datetime64(3, "W"), "1970-01-22T00:00:00"),
        (np.datetime64("5138-11-16T09", "h"), "5138-11-16T09:00:00"),
        (np.datetime64(-1500, "ms"), "1969-12-31T23:59:58"),
        (np.datetime64("2024-01-01T00:00:00.5", "ns"), "2024-01-01T00:00:00"),
        (np.datetime64("1200-01-01T00:00:01", "us"), "1200-01-01T00:00:01"),
    ],
)
def test_utc_seconds_reads_every_year_in_whole_seconds(value, expected):
    assert time_split.utc_seconds(value) == np.datetime64(expected, "s").astype(np.int64)


@pytest.mark.parametrize(
    "value, reason",
    [
        ("soon", "soon"),
        ("2024-13-45", "."),
        ("", "^$"),
        ("NaT", "^$"),
        (pd.NaT, "^$"),
        (np.datetime64("NaT", "s"), "^$"),
        (5, "of type int is not a time"),
        (np.datetime64(10**17, "Y"), "beyond the times that 64-bit seconds"),
    ],
)
def test_utc_seconds_refuses_what_is_not_a_time(value, reason):
    with pytest.raises(ValueError, match=reason):
        time_split.utc_seconds(value)


def stamp(text):
    return pd.Timestamp(np.datetime64(text, "s"))


def seasons_db(seasons, first_year=2000):
    """One row per player and season; several rows share each season's start."""
    frame = pd.DataFrame(
        {
            "pid": np.arange(len(seasons)),
            "start": np.array([f"{first_year + s}-04-01" for s in seasons], dtype="datetime64[s]"),
            "games": np.arange(len(seasons), dtype=float),
        }
    )
    return tavik.from_pandas({"ps": frame}, primary_keys={"ps": "pid"})


@pytest.mark.parametrize("first_year", [2000, 1500, 2300])
@pytest.mark.parametrize(
    "kwargs, train, trainval",
    [
        ({}, 6, 9),  # 0.7 * 10 = 7 falls inside season 2 (rows 6-8): the nearest boundary is 6; 8.5 gives 9
        ({"split_times": ("{2}-01-01", "{3}-01-01")}, 6, 9),
        ({"split_times": ((stamp, "{1}-01-01"), "{4}-01-01")}, 3, 10),
        ({"train_frac": 0.5, "val_frac": 0.3}, 6, 9),
    ],
)
def test_no_season_is_split_between_parts(kwargs, train, trainval, first_year):
    seasons = [0, 0, 0, 1, 1, 1, 2, 2, 2, 3]
    db = seasons_db(seasons, first_year)
    if "split_times" in kwargs:
        years = [first_year + k for k in range(5)]
        given = [item if isinstance(item, tuple) else (str, item) for item in kwargs["split_times"]]
        kwargs = {"split_times": tuple(kind(text.format(*years)) for kind, text in given)}
    task = tavik.core_task.build_task(db, "ps.games", "regression", split="temporal", time_column="start", **kwargs)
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
        tavik.core_task.build_task(db, "ps.games", "regression", split="temporal", time_column="start", **kwargs)
    with pytest.raises(ValueError, match="split_times= needs split='temporal'"):
        tavik.core_task.build_task(db, "ps.games", "regression", split_times=(1, 2))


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


@pytest.mark.parametrize(
    "seconds, shown",
    [
        (2_592_000, "30 days"),
        (86_400, "1 day"),
        (129_600, "36 hours"),
        (5_400, "90 minutes"),
        (61, "61 seconds"),
        (1, "1 second"),
        (0, "0 seconds"),
        (np.int64(3_600), "1 hour"),
        (None, "None"),
    ],
)
def test_a_duration_is_shown_in_its_largest_whole_unit(seconds, shown):
    assert time_split.shown_duration(seconds) == shown
