# Velto desktop: the two everyday commands are `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Builds quietly: progress on the terminal, the compilers' output in <build folder>/build.log (shown on failure).
BUILD := bash scripts/build

.PHONY: all deps run test tsan bench fuzz format clean

all: deps
	@cmake -S . -B build/release $(CMAKE_FLAGS) -DVELTO_TESTS=OFF >/dev/null
	@$(BUILD) build/release $(JOBS)

deps:
	@bash scripts/install-deps

run: all
	@bash scripts/run-demo

test: deps
	@cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON >/dev/null
	@$(BUILD) build/asan $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# ThreadSanitizer run of the tests that use real threads (their names contain "Threaded"). This build compiles
# without precompiled headers, so a file that leans on them for an include it forgot fails here.
tsan: deps
	@cmake -S . -B build/tsan $(CMAKE_FLAGS) -DVELTO_TSAN=ON -DVELTO_PCH=OFF >/dev/null
	@$(BUILD) build/tsan $(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS) -R Threaded

bench: deps
	@cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF -DVELTO_BENCH=ON >/dev/null
	@$(BUILD) build/bench $(JOBS)
	@for b in build/bench/bench/velto_bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

FUZZ_SECONDS ?= 20
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF -DVELTO_FUZZ=ON >/dev/null
	@$(BUILD) build/fuzz $(JOBS) velto_fuzzers
	@for f in build/fuzz/fuzz/velto_fuzz_*; do \
	  [ -x "$$f" ] || continue; echo "== $$f"; mkdir -p build/fuzz/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz/corpus/$$(basename $$f) || exit 1; done

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
