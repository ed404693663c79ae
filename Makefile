# make run    installs what is needed, builds, and runs the daemon in the foreground
# make test   installs what is needed, builds the test build (build-test: no
#             optimisation, no debug sections, no benchmarks) and runs every
#             test once: a test that fails is a fault, never rerun
# make bench  the benchmarks, in the optimised build of `make run`
# make bench-build  the benchmark programs compiled in the test build, so they cannot rot
# make sanitize  the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make tsan   the tests of concurrent code under ThreadSanitizer
# make fuzz   the libFuzzer targets built with clang, each run for FUZZ_SECONDS
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps peers configure build test-build test run bench bench-build sanitize tsan fuzz clean

deps:
	@bash scripts/install-deps

peers:
	@bash scripts/install-peers

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Tests to leave out of a run (a ctest regular expression), e.g. UNSTABLE=Serve
UNSTABLE ?= ^$$
# A test that runs longer than this (seconds) has hung: it fails, and the run goes on.
TEST_TIMEOUT ?= 300

test-build: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Test -DTW_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build peers
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnwell
	@$(BUILD)/bin/tarnwell serve

bench: build
	@cd $(BUILD) && ctest -V -L bench

bench-build: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Test -DTW_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (without the panel's WebAssembly build: the normal build tests the panel).
# Line tables are all a sanitizer report needs; full debug info makes the
# build half as large again on disk. Units as in the test build (a fifth of
# the compile time); `make run`'s build still compiles file by file.
SANITIZE_DEBUG_FLAGS ?= -g1
sanitize: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF -DTW_WEB=OFF -DCMAKE_UNITY_BUILD=ON \
	  '-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZE_DEBUG_FLAGS)' '-DCMAKE_C_FLAGS_DEBUG=$(SANITIZE_DEBUG_FLAGS)' >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT)

# The tests that exercise concurrency (runtime, strands and time limits, the
# task locks and channels, the hub, the store's lock, child processes, the
# agent actors and manager) under ThreadSanitizer. No rerun: a race report is a fault. Suppressions, each
# explained, are in scripts/tsan.supp.
TSAN_TESTS ?= ^(Runtime|VirtualClock|EventChannel|Sync[A-Za-z]*|Hub|StoreLock|ChildProc|RunCollect|McpBridge|Actor[A-Za-z]*|AgentManager[A-Za-z]*|ChallengesTest|JobRuns|ShareLogChain|SessionCancel|Sessions|Loop|RunTest|InboundBudget|PairingRaces)\.
TSAN_TARGETS ?= tw-protocol-tests tw-agent-tests tw-daemon-tests
# -O1 and line tables: what ThreadSanitizer's reports need, at half the build time of -O2 -g.
TSAN_FLAGS ?= -O1 -g1 -DNDEBUG
tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON -DTW_BENCH=OFF -DTW_WEB=OFF -DCMAKE_UNITY_BUILD=ON \
	  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(TSAN_FLAGS)' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(TSAN_FLAGS)' >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L unit -R '$(TSAN_TESTS)' -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT)

# The libFuzzer targets (each library's fuzz/ folder) built with clang,
# AddressSanitizer and UBSan in $(BUILD)-fuzz, each run for FUZZ_SECONDS
# from its seeds in the repository, two at a time; a finding fails the run
# (scripts/fuzz says where it was written). FUZZ_TARGETS names some of them.
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?=
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(BUILD)-fuzz JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
