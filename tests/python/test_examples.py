"""The example scripts run end to end on a small database, so they cannot rot."""

import pathlib
import re
import subprocess
import sys

import tavik

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(script, *args):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True,
        text=True,
        check=True,
        timeout=300,
    ).stdout


def test_lime_explanation_ranks_every_feature():
    out = run("explain_lime.py", 150, 3, 40)
    assert re.search(r"^Customer 3: churn probability 0\.\d{4}$", out, re.M)
    ranked = re.findall(r"^  (\w+) +([+-]\d\.\d{4})$", out, re.M)
    assert sorted(f for f, _ in ranked) == sorted(["age", "loyalty_points", "country", "segment", "signup_at"])
    weights = [abs(float(w)) for _, w in ranked]
    assert weights == sorted(weights, reverse=True)


def test_demo_runs_the_package_then_the_core(tmp_path):
    out = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo.py"), "150"], capture_output=True, text=True, check=True, cwd=tmp_path
    ).stdout
    assert out.index("== The tavik package") < out.index("== The core's own entry points")
    assert "customers (150 rows)" in out and "\nTest metrics: {" in out
    assert re.search(r"^Loaded on build/demo/shop_grown\.sqlite \(60 new orders\): \d+ of 150 customers", out, re.M)
    demo = tmp_path / "build" / "demo"
    # The package's model file and the core's weights file, each under a name of its own.
    assert tavik.read_header(demo / "churn.tavik")["task"]["target_column"] == "churned"
    assert (demo / "why.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (demo / "churn_weights.bin").stat().st_size > 0
    assert "Reloaded with load_model: predict_all agrees on all 150 rows: True" in out
    assert len(re.findall(r"^ +\d+ +0\.\d{4} +[01?]$", out, re.M)) == 8


def test_flights_slice_trains_through_the_composite_weather_key():
    out = run("flights.py", "--limit", 2000, "--epochs", 2)
    assert "flights.origin+time_hour -> weather (declared)" in out
    assert "  weather__rev_origin+time_hour__flights" in out
    assert not re.search(r"^  (dep_time|dep_delay|arr_time|air_time) ", out, re.M)
    auc = float(
        re.search(r"^Test ROC AUC \(arrival more than 15 minutes late, \d+ flights\): (\d\.\d{4})$", out, re.M).group(1)
    )
    assert 0.0 <= auc <= 1.0
