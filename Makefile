# Thin wrapper over the CMake presets (CMakePresets.json). `make run` and `make test` are the two
# set-up commands of a fresh Debian 12 machine (as root): both install what they need first, and
# each builds only what it runs. This may be a GPU node: only the targets that run tests, benchmarks,
# fuzzing or the demo install the test services (nfs-ganesha, nginx, docker-registry, wrk).
# Each target's "## " note is its line in `make help` (and in the README's list).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
# Hits survive a new clone path or build directory (compile lines are relative under the base).
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

# `make install` / `make uninstall`: the binary, the systemd unit and an example manifest.
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR := $(PREFIX)/bin
UNITDIR := $(PREFIX)/lib/systemd/system
EXAMPLEDIR := $(PREFIX)/share/gpu-zorvane-worker
# The binary `make install` copies (the release build unless another is named).
WORKER ?= build/release/gpu-zorvane-worker
RELEASE_WORKER := build/release/gpu-zorvane-worker
UNIT := gpu-zorvane-worker.service
INSTALLED := $(BINDIR)/gpu-zorvane-worker $(UNITDIR)/$(UNIT) $(EXAMPLEDIR)/manifest.example.json
# Only on a host whose init is systemd, and never into a staging directory.
SYSTEMD_LIVE = $(if $(DESTDIR),,$(wildcard /run/systemd/system))

.PHONY: all help deps build run demo test test-build test-run test-dev test-asan services bench \
        fuzz install uninstall clean $(RELEASE_WORKER)

all: build ## the same as `make build`

help: ## list the targets, one line each
	@awk -F ':[^#]*## ' '/^[a-z][a-z-]*:[^#]*## /{printf "  %-11s %s\n", $$1, $$2}' $(MAKEFILE_LIST)

deps: ## install what `make build` needs: the worker's build and node packages, GoogleTest
	scripts/install-deps build

build: deps ## the unsanitized debug build of the worker and its tests (preset dev)
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The worker alone, optimised: what runs on a node.
$(RELEASE_WORKER):
	scripts/install-deps run
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target gpu-zorvane-worker

run: $(RELEASE_WORKER) ## install what a node needs, build the release worker, run it in the foreground
	$(RELEASE_WORKER) run

# A small model staged from a local peer, with the test controller and fake GPUs: only the worker
# and the fake NVML library are built (release preset).
demo: ## stage a small model with the test controller and fake GPUs (installs test packages)
	scripts/install-deps demo
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target gpu-zorvane-worker fake_nvml
	scripts/demo build/release

install: $(WORKER) ## install the worker, its systemd unit and the example manifest (PREFIX, DESTDIR)
	install -D -m 0755 $(WORKER) $(DESTDIR)$(BINDIR)/gpu-zorvane-worker
	install -d -m 0755 $(DESTDIR)$(UNITDIR)
	sed 's|@BINDIR@|$(BINDIR)|g' packaging/$(UNIT) > $(DESTDIR)$(UNITDIR)/$(UNIT)
	chmod 0644 $(DESTDIR)$(UNITDIR)/$(UNIT)
	install -D -m 0644 packaging/manifest.example.json $(DESTDIR)$(EXAMPLEDIR)/manifest.example.json
	$(if $(SYSTEMD_LIVE),systemctl daemon-reload)

uninstall: ## stop the service and remove the files `make install` put in place
	-$(if $(SYSTEMD_LIVE),systemctl disable --now $(UNIT))
	rm -f $(addprefix $(DESTDIR),$(INSTALLED))
	-rmdir $(DESTDIR)$(EXAMPLEDIR) 2>/dev/null
	$(if $(SYSTEMD_LIVE),systemctl daemon-reload)

services: ## start the test services (needs the test packages)
	scripts/test-services start

# Every test (unit, integration, end-to-end) runs once, in one build under AddressSanitizer and
# UndefinedBehaviorSanitizer: compiling the same code a second time without them would double the
# cost of a cold CI run for no test that the sanitized build does not already run.
test: ## install the test packages, build under ASan/UBSan, start the services, run every test
	$(MAKE) --no-print-directory test-build
	$(MAKE) --no-print-directory test-run

test-build: ## install the test packages and build under ASan/UBSan (preset asan)
	scripts/install-deps test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

test-run: ## start the test services and run every test of the asan build
	scripts/test-services start
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --preset asan -j $(JOBS)

test-asan: test ## the same as `make test`

# The unsanitized debug build (`make build`), for a quicker edit-compile-test loop.
test-dev: build ## install the test packages and run the tests of `make build`
	scripts/install-deps test
	scripts/test-services start
	ctest --preset dev -j $(JOBS)

bench: ## build and run the benchmarks beside peer tools (installs test and bench packages, starts the services)
	scripts/install-deps bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	scripts/test-services start
	scripts/run-benchmarks build/bench

fuzz: ## run every fuzz target for FUZZ_SECONDS, JOBS at once (installs test and fuzz packages)
	scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz-all build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean: ## remove the build folders
	rm -rf build
