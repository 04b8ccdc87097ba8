# The two commands of the README, plus benchmarks and screenshots. Each one installs what it needs first.
BUILD_DIR ?= build
# The everyday build (and CI's) carries no debug information: with full -g the build folder of a fresh clone came to
# 23 GB and filled a CI machine's disk, and compiles took a third longer. Backtraces still name functions (they come
# from the unwind tables and the symbol table). `make BUILD_TYPE=RelWithDebInfo` or `BUILD_TYPE=Debug` for gdb.
BUILD_TYPE ?= Release
RELEASE_OPT_FLAGS ?= -O2 -DNDEBUG
WERROR ?= ON
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Sanitizer builds and fuzzing, each in a folder of its own so that the plain build stays as it is.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# Labels of the tests the sanitizer runs build and run, as ctest takes them ('unit|interop'; empty: the whole
# suite), and further ctest arguments. With labels, only the programs of those tests are built (tests_<label>).
SANITIZER_LABELS ?=
# The ASan+UBSan build compiles at -O1 with line tables only: a quarter less compile time than -O2 -g, and the
# reports still name file and line. The line tables are stored compressed (-gz): the sanitizers' own data already
# makes each replay program tens of megabytes, and the runtime's symbolizer reads compressed sections.
ASAN_OPT_FLAGS ?= -O1 -g1 -gz -DNDEBUG
SANITIZER_CTEST_ARGS ?=
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?=

SANITIZER_BUILD_TARGETS = $(if $(SANITIZER_LABELS),--target $(addprefix tests_,$(subst |, ,$(SANITIZER_LABELS))))
SANITIZER_LABEL_ARGS = $(if $(SANITIZER_LABELS),-L '$(SANITIZER_LABELS)')

.PHONY: all deps configure build run test test-repeat bench screenshots asan tsan fuzz clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVELMORA_WERROR=$(WERROR) \
	  -DCMAKE_CXX_FLAGS_RELEASE="$(RELEASE_OPT_FLAGS)" -DCMAKE_C_FLAGS_RELEASE="$(RELEASE_OPT_FLAGS)" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-app.sh $(BUILD_DIR)/bin/Velmora

# Every test runs once: a test that fails on a busy machine is a test to mend (its own clock, bounded waits on
# events, ports from the kernel), not one to run again until it passes.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# For hunting races, never for CI: each test of the suite (or of TEST_ARGS='-R name') is run up to ten times, until
# its first failure, whose output is printed (TEST_REPEAT as ctest's --repeat takes it).
TEST_REPEAT ?= until-fail:10
TEST_ARGS ?=
test-repeat: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --repeat $(TEST_REPEAT) $(TEST_ARGS)

bench: build
	bash scripts/run-benchmarks.sh $(BUILD_DIR)/bench

screenshots: build
	bash scripts/screenshots.sh $(BUILD_DIR)

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer (undefined behaviour ends the test).
# GCC 12's runtime is told not to follow __tls_get_addr: for some block addresses it guesses the bounds of a
# dlopen'ed library's thread-local block from a header glibc no longer writes, and LeakSanitizer's tracer then faults
# at exit reading that range (every test that loads the stand-in core did). Those blocks are still scanned: glibc
# allocates them on the heap, reachable from each thread's own TLS.
asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(WERROR) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_OPT_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(ASAN_OPT_FLAGS)" \
	  -DVELMORA_SANITIZE=address,undefined -DVELMORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS) $(SANITIZER_BUILD_TARGETS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) $(SANITIZER_LABEL_ARGS) $(SANITIZER_CTEST_ARGS)

# The suite under ThreadSanitizer. GLib is told to take its small blocks from malloc, which TSan follows, instead of
# its own per-thread caches, which hand memory from one thread to another out of its sight.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(WERROR) \
	  -DVELMORA_SANITIZE=thread -DVELMORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) $(SANITIZER_BUILD_TARGETS)
	G_SLICE=always-malloc \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) $(SANITIZER_LABEL_ARGS) $(SANITIZER_CTEST_ARGS)

# The decoders' fuzz targets, built by clang with libFuzzer, ASan and UBSan, each run for FUZZ_SECONDS
# (FUZZ_TARGETS picks some by name). Not part of CI; crashes are kept under $(FUZZ_DIR)/crashes/.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(WERROR) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVELMORA_FUZZ=ON \
	  -DVELMORA_SANITIZE=address,undefined -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
