# Set-up, build and test entry points. `make test` and `make demo` work on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
NATIVE := build/native
SANITIZE := build/sanitize
BENCH := build/bench

.PHONY: all setup system-deps venv build build-native build-sanitize install test test-native \
        test-sanitize test-python test-asan demo bench bench-smoke clean check-generated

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

# One sanitized build serves the native tests and the Python tests: ASan and UBSan, plus the
# float-to-integer overflow check that GCC leaves out of "undefined".
build-sanitize: setup
	$(call cmake_build,$(SANITIZE),-DTAVIK_BUILD_TESTS=ON -DTAVIK_BUILD_MODULE=ON -DCMAKE_CXX_FLAGS=-g \
	    "-DTAVIK_SANITIZE=address;undefined;float-cast-overflow")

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

# The sanitized extension module under the Python tests (the pure-Python package and the `tavik` command come
# from the installed wheel). CPython is not sanitized: the ASan runtime,
# and the C++ runtime whose exceptions it intercepts, are preloaded into it, and leak checking stays
# off. A report ends the process, so reports go to files, printed when the run fails.
SANITIZER_REPORT := $(abspath $(SANITIZE))/sanitizer-report

test-asan: build-sanitize install
	@rm -f $(SANITIZER_REPORT).*
	@cxx="$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(SANITIZE)/CMakeCache.txt)"; \
	LD_PRELOAD="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZER_REPORT) UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH="$(abspath $(SANITIZE))" TAVIK_EXPECT_MODULE_DIR="$(abspath $(SANITIZE))" \
	TAVIK_SANITIZER_REPORT=$(SANITIZER_REPORT) $(PY) -m pytest -q; status=$$?; \
	if ls $(SANITIZER_REPORT).* >/dev/null 2>&1; then cat $(SANITIZER_REPORT).*; status=1; fi; exit $$status

# The files written from src/util/train_options.def (stub signatures, the package's option table, the
# options table in docs/options.md) must match it; scripts/gen_options.py rewrites them.
check-generated:
	python3 scripts/gen_options.py --check

test: check-generated test-native test-sanitize test-python test-asan

# Trains on the built-in sample database, saves, reloads and scores.
demo: install
	$(PY) examples/demo.py

bench: install
	$(call cmake_build,$(BENCH),-DTAVIK_BUILD_BENCH=ON -DTAVIK_BUILD_MODULE=OFF)
	@for b in $(BENCH)/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) "$$b" || exit 1; done

# Every benchmark at a tiny size, to show that each still runs; the figures mean nothing. Prints each
# benchmark's wall time and stops at the first that fails.
bench-smoke: install
	$(call cmake_build,$(BENCH),-DTAVIK_BUILD_BENCH=ON -DTAVIK_BUILD_MODULE=OFF)
	@export TAVIK_BENCH_SMOKE=1; start=$$EPOCHREALTIME; \
	for b in $(BENCH)/bench/bench_* bench/bench_*.py; do \
	    case "$$b" in *.py) run=($(PY) "$$b") ;; *) run=("$$b") ;; esac; \
	    echo "== $$b"; begin=$$EPOCHREALTIME; \
	    "$${run[@]}" || { status=$$?; echo "bench-smoke: $$b failed (exit status $$status)" >&2; exit 1; }; \
	    awk -v b="$$b" -v s="$$begin" -v e="$$EPOCHREALTIME" 'BEGIN { printf "-- %s: %.1f s\n", b, e - s }'; \
	done; \
	awk -v s="$$start" -v e="$$EPOCHREALTIME" 'BEGIN { printf "bench-smoke: all benchmarks in %.1f s\n", e - s }'

# Style and type gates: ruff (lint and format), mypy --strict on the package, the package's import layers
# (scripts/check_layers.py), clang-format on the C++ sources.
PY_SOURCES := python tests bench examples scripts
CXX_SOURCES = $(shell git ls-files 'src/*.hpp' 'src/*.cpp' 'tests/cpp/*.hpp' 'tests/cpp/*.cpp' 'bench/*.hpp' 'bench/*.cpp')

lint: setup check-generated
	$(PY) -m ruff check $(PY_SOURCES)
	$(PY) -m ruff format --check $(PY_SOURCES)
	$(PY) -m mypy
	$(PY) scripts/check_layers.py
	@echo "clang-format --dry-run --Werror (C++ sources)"
	@clang-format --dry-run --Werror $(CXX_SOURCES)

format: setup
	$(PY) -m ruff check --fix $(PY_SOURCES)
	$(PY) -m ruff format $(PY_SOURCES)
	clang-format -i $(CXX_SOURCES)

clean:
	rm -rf build
