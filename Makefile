# Thin wrapper over CMake presets. `make run` and `make test` do all the set-up.
SHELL := /bin/bash
PRESET ?= $(if $(filter true,$(CI)),ci,release)
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-asan bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	HADREL_DATA_DIR="$${HADREL_DATA_DIR:-$$HOME/.local/share/tolvane}" \
	HADREL_RESOURCE_DIR="$${HADREL_RESOURCE_DIR:-$(CURDIR)/resources}" \
	exec $(BUILD_DIR)/bin/tolvane-core

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails the test.
test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench: build
	$(BUILD_DIR)/bin/stdio_bench
	$(BUILD_DIR)/bin/boot_bench
	$(BUILD_DIR)/bin/llm_stream_bench
	$(BUILD_DIR)/bin/llm_transfer_bench 2>/dev/null
	$(BUILD_DIR)/bin/run_event_latency_bench 2>/dev/null
	$(BUILD_DIR)/bin/file_search_bench
	$(BUILD_DIR)/bin/agent_run_bench 2>/dev/null

clean:
	rm -rf $(BUILD_DIR)
