# Welmora: the two set-up commands (`make run`, `make test`) and the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# `make fuzz`: seconds per target, fuzzing processes per target, the targets (all when empty),
# and whether a target starts again after a finding until its time is up (1) or stops (0).
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
FUZZ_KEEP_GOING ?= 0
# Where `make install` puts Welmora; DESTDIR stages it below another root (for packaging).
PREFIX ?= /usr/local
# ThreadSanitizer cannot map its shadow memory on kernels with wide address randomisation; where
# the machine lets a process turn randomisation off, the TSan run does.
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: deps deps-bench deps-fuzz build run install test bench fuzz clean

deps:
	@./scripts/install-deps

deps-bench:
	@./scripts/install-deps bench

deps-fuzz:
	@./scripts/install-deps fuzz

# The programs as users and packagers get them: an optimized (Release) build. `make run`,
# `make install` and the optimized half of `make test` all use this one build folder.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DWELMORA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run-example $(BUILD)/welmora

# Installs the three programs (welmora, welmora-window, welmora-thumbnailer), the resource folder,
# the desktop and thumbnailer entries, the icons and the MIME package below $(PREFIX), then
# refreshes the MIME, icon and desktop caches there (not when staging into DESTDIR: the packaging
# system does that on the target).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ]; then \
		update-mime-database $(PREFIX)/share/mime; \
		if command -v gtk-update-icon-cache >/dev/null; then gtk-update-icon-cache -q -t -f $(PREFIX)/share/icons/hicolor; fi; \
		if command -v update-desktop-database >/dev/null; then update-desktop-database -q $(PREFIX)/share/applications; fi; \
	fi

# The sanitizer builds keep line tables only (-g1): their reports name functions, files and lines,
# and the compiler writes a fraction of the debug information.
SANITIZER_DEBUG_FLAGS := -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1

# Unit tests run in an AddressSanitizer + UndefinedBehaviorSanitizer build. The tests that drive
# the programs as processes (the command line, the servers, the thumbnailer, the window's start)
# run a second time against the optimized programs of $(BUILD) (tests "optimized.*"). The MCP
# client test drives the endpoint with the npm packages of tests/mcp_client, installed first. The
# application model's tests and the server's shared note answers' tests, which cross threads, run
# once more under ThreadSanitizer in a build of their own that holds only what they link.
test: build
	@./scripts/install-mcp-client
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWELMORA_SANITIZE=ON $(SANITIZER_DEBUG_FLAGS) \
		-DWELMORA_OPTIMIZED_PROGRAMS=$(abspath $(BUILD)) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 300
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWELMORA_TSAN=ON $(SANITIZER_DEBUG_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_app_model test_server_threads
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(NO_ASLR) $(TSAN_BUILD)/test_app_model
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(NO_ASLR) $(TSAN_BUILD)/test_server_threads

bench: deps-bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DWELMORA_TESTS=OFF -DWELMORA_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@./bench/run-all $(BENCH_BUILD)

# The fuzz targets of fuzz/, built with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build of their own, each run for FUZZ_SECONDS from its seed
# corpus (scripts/run-fuzz). `make test` replays the same corpora without clang.
fuzz: deps deps-fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWELMORA_TESTS=OFF -DWELMORA_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target welmora_fuzz_targets
	@FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_KEEP_GOING=$(FUZZ_KEEP_GOING) ./scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
