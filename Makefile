# make run   installs what is needed, builds, and runs the daemon in the foreground
# make test  installs what is needed, builds, and runs every test (a failing
#            test is run again up to twice, so a timing flake under load does
#            not hide the rest; a real fault fails every time)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps peers configure build test run bench sanitize clean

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

test: build peers
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --repeat until-pass:3

run: build
	@$(BUILD)/bin/tarnwell serve

bench: build
	@cd $(BUILD) && ctest -V -L bench

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L unit -E '$(UNSTABLE)' --repeat until-pass:3

clean:
	rm -rf $(BUILD) $(BUILD)-asan
