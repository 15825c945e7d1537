# Velto desktop: the two everyday commands are `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Builds quietly: progress on the terminal, the compilers' output in <build folder>/build.log (shown on failure).
BUILD := bash scripts/build
# $(call configure,DIR,FLAGS): configures DIR, its output in DIR/configure.log (shown on failure).
configure = mkdir -p $(1) && echo "configure: $(1)" && cmake -S . -B $(1) $(2) >$(1)/configure.log 2>&1 || \
  { cat $(1)/configure.log >&2; echo "configure: $(1) failed" >&2; exit 1; }

.PHONY: all deps test-deps run test tsan bench fuzz format clean install-udev-rule

all: deps
	@$(call configure,build/release,$(CMAKE_FLAGS) -DVELTO_TESTS=OFF)
	@$(BUILD) build/release $(JOBS)

# What building and running need; the tests' harness (keyrings, compositors, a sound server, tracers, test
# libraries) only with test-deps, so `make` and `make run` leave a user's desktop as it was.
deps:
	@bash scripts/install-deps

test-deps:
	@bash scripts/install-deps --tests

run: all
	@bash scripts/run-demo

# The sanitized tests build with clang, which compiles this code base in well under half of GCC's time, and with
# line tables only for debug information (all a sanitizer's report needs).
TEST_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only

test: test-deps
	@$(call configure,build/asan,$(CMAKE_FLAGS) $(TEST_FLAGS))
	@$(BUILD) build/asan $(JOBS)
	@echo "test: build/asan"
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# ThreadSanitizer run of the tests that use real threads (their names contain "Threaded"). A longer history
# than the default keeps the earlier access's stack of a race, which the suppressions are matched against: with
# it lost ("failed to restore the stack"), a race the suppressions name is reported all the same.
tsan: test-deps
	@$(call configure,build/tsan,$(CMAKE_FLAGS) -DVELTO_TSAN=ON)
	@$(BUILD) build/tsan $(JOBS) velto_threaded_tests
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 history_size=4 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS) -R Threaded

bench: test-deps
	@$(call configure,build/bench,$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF -DVELTO_BENCH=ON)
	@$(BUILD) build/bench $(JOBS) velto_benches
	@for b in build/bench/bench/velto_bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

FUZZ_SECONDS ?= 20
fuzz: test-deps
	@export CC=clang CXX=clang++ && $(call configure,build/fuzz,-G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF -DVELTO_FUZZ=ON)
	@$(BUILD) build/fuzz $(JOBS) velto_fuzzers
	@for f in build/fuzz/fuzz/velto_fuzz_*; do \
	  [ -x "$$f" ] || continue; echo "== $$f"; mkdir -p build/fuzz/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz/corpus/$$(basename $$f) || exit 1; done

# For input through uinput: /dev/uinput writable by the user at the seat, and the module loaded at boot.
# Where no udev runs (a container, a system without systemd-udevd) there is nothing to give the rule to: said,
# and nothing is written.
install-udev-rule:
	@command -v udevadm >/dev/null && [ -d /run/udev ] || { echo "install-udev-rule: udev is not running here" \
	  "(no udevadm or no /run/udev), so the rule cannot take effect; nothing was installed. Without udev, make" \
	  "/dev/uinput writable for your user another way, or use the desktop portal or XTest." >&2; exit 1; }
	@sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo install -m 0644 scripts/udev/70-velto-uinput.rules /etc/udev/rules.d/70-velto-uinput.rules && \
	  echo uinput | $$sudo tee /etc/modules-load.d/velto-uinput.conf >/dev/null && \
	  { $$sudo modprobe uinput || true; } && $$sudo udevadm control --reload && \
	  $$sudo udevadm trigger --sysname-match=uinput && echo "install-udev-rule: log in again to use /dev/uinput"

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
