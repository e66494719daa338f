"""Makes sure the tests run against the module they were pointed at (the sanitized build under `make test-asan`)."""

import os

import pytest


def pytest_configure(config):
    expected = os.environ.get("TAVIK_EXPECT_MODULE_DIR")
    if not expected:
        return
    import _tavik_core

    found = os.path.dirname(os.path.realpath(_tavik_core.__file__))
    if found != os.path.realpath(expected):
        raise pytest.UsageError(f"_tavik_core comes from {found}, not from {expected}")
    with open("/proc/self/maps") as maps:
        if "libasan" not in maps.read():
            raise pytest.UsageError("the sanitizer runtime is not loaded into the interpreter")
