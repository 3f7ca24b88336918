# Welmora: the two set-up commands (`make run`, `make test`) and the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench

.PHONY: deps deps-bench build run test bench clean

deps:
	@./scripts/install-deps

deps-bench:
	@./scripts/install-deps bench

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWELMORA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run-example $(BUILD)/welmora

# Unit tests run in an AddressSanitizer + UndefinedBehaviorSanitizer build. The MCP client test
# drives the endpoint with the npm packages of tests/mcp_client, installed first.
test: deps
	@./scripts/install-mcp-client
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWELMORA_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 300

bench: deps-bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DWELMORA_TESTS=OFF -DWELMORA_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@./bench/run-all $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD)
