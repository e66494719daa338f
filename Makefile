# Set-up, build and test entry points. `make test` and `make demo` work on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NATIVE := build/native
SANITIZE := build/sanitize
BENCH := build/bench
ASAN_MODULE := build/asan-module

.PHONY: all setup system-deps venv build build-native build-sanitize install test test-native \
        test-sanitize test-python build-asan-module test-asan bench clean

all: build

system-deps:
	@scripts/install_system_deps.sh

$(VENV)/.deps-stamp: requirements-dev.txt
	@test -x $(PY) || "$$(scripts/find_python313.sh)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.deps-stamp

setup: system-deps venv

# Configures a CMake build directory once; later runs only rebuild what changed.
define cmake_build
	@test -f $(1)/Makefile || cmake -S . -B $(1) -DPython_EXECUTABLE=$(abspath $(PY)) $(2)
	cmake --build $(1) -j $(JOBS)
endef

build-native: setup
	$(call cmake_build,$(NATIVE),-DTAVIK_BUILD_TESTS=ON -DTAVIK_BUILD_MODULE=OFF)

build-sanitize: setup
	$(call cmake_build,$(SANITIZE),-DTAVIK_BUILD_TESTS=ON -DTAVIK_BUILD_MODULE=OFF "-DTAVIK_SANITIZE=address;undefined")

# Builds the extension module and installs it into the virtual environment.
install: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps .

build: build-native install

test-native: build-native
	cd $(NATIVE) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest -q

# The extension module with ASan and UBSan, in a build of its own, under the Python tests. CPython is
# not sanitized: the ASan runtime is preloaded into it and leak checking stays off; absurd sizes must
# still come back as MemoryError, so the allocator returns null instead of aborting.
build-asan-module: setup
	$(call cmake_build,$(ASAN_MODULE),-DTAVIK_BUILD_MODULE=ON -DTAVIK_BUILD_TESTS=OFF "-DTAVIK_SANITIZE=address;undefined")

test-asan: build-asan-module
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH="$(abspath $(ASAN_MODULE))" TAVIK_EXPECT_MODULE_DIR="$(abspath $(ASAN_MODULE))" \
	$(PY) -m pytest -q

test: test-native test-sanitize test-python

bench: setup
	$(call cmake_build,$(BENCH),-DTAVIK_BUILD_BENCH=ON -DTAVIK_BUILD_MODULE=OFF)
	@for b in $(BENCH)/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
