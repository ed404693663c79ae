# make run   installs what is needed, builds, and runs the daemon in the foreground
# make test  installs what is needed, builds, and runs every test (a failing
#            test is run again up to twice, so a timing flake under load does
#            not hide the rest; a real fault fails every time). The run ends
#            with the list of tests that passed only on a rerun.
# make tsan  the tests of concurrent code under ThreadSanitizer
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps peers configure build test run bench sanitize tsan clean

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

test: build peers
	@cd $(BUILD) && bash ../scripts/run-ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT) --repeat until-pass:3

run: build
	@$(BUILD)/bin/tarnwell serve

bench: build
	@cd $(BUILD) && ctest -V -L bench

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (without the panel's WebAssembly build: the normal build tests the panel).
# Line tables are all a sanitizer report needs; full debug info makes the
# build half as large again on disk.
SANITIZE_DEBUG_FLAGS ?= -g1
sanitize: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF -DTW_WEB=OFF \
	  '-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZE_DEBUG_FLAGS)' '-DCMAKE_C_FLAGS_DEBUG=$(SANITIZE_DEBUG_FLAGS)' >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  bash ../scripts/run-ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT) --repeat until-pass:3

# The tests that exercise concurrency (runtime, strands and time limits, the
# task locks and channels, the hub, the store's lock, child processes, the
# agent actors and manager) under ThreadSanitizer. No rerun: a race report is a fault. Suppressions, each
# explained, are in scripts/tsan.supp.
TSAN_TESTS ?= ^(Runtime|VirtualClock|EventChannel|Sync[A-Za-z]*|Hub|StoreLock|ChildProc|RunCollect|McpBridge|Actor[A-Za-z]*|AgentManager[A-Za-z]*|ChallengesTest|JobRuns|ShareLogChain|SessionCancel|Sessions|Loop|RunTest|InboundBudget|PairingRaces)\.
TSAN_TARGETS ?= tw-protocol-tests tw-agent-tests tw-daemon-tests
tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON -DTW_BENCH=OFF -DTW_WEB=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  bash ../scripts/run-ctest --output-on-failure -j $(JOBS) -L unit -R '$(TSAN_TESTS)' -E '$(UNSTABLE)' --timeout $(TEST_TIMEOUT)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
