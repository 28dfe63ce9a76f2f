# Thin wrapper over the CMake presets (CMakePresets.json). `make run` and `make test` are the two
# set-up commands of a fresh Debian 12 machine (as root): both install what they need first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
# Hits survive a new clone path or build directory (compile lines are relative under the base).
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: all deps build run demo test test-build test-run test-dev test-asan services bench fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	build/release/gpu-zorvane-worker run

# The test controller with its own CA, a worker enrolled against it with a token (fake GPUs, this
# machine's Docker when it runs), its registration and a few command round trips.
demo: build
	scripts/demo build/dev

services:
	scripts/test-services start

# Every test (unit, integration, end-to-end) runs once, in one build under AddressSanitizer and
# UndefinedBehaviorSanitizer: compiling the same code a second time without them would double the
# cost of a cold CI run for no test that the sanitized build does not already run.
test: deps
	$(MAKE) --no-print-directory test-build
	$(MAKE) --no-print-directory test-run

test-build: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-run:
	scripts/test-services start
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --preset asan -j $(JOBS)

test-asan: test

# The unsanitized debug build (`make build`), for a quicker edit-compile-test loop.
test-dev: build
	scripts/test-services start
	ctest --preset dev -j $(JOBS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	scripts/run-benchmarks build/bench

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz-all build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
