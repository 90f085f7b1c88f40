# The two commands of the README:
#   make demo   sets up everything and runs the driver against the stand-in core
#   make test   sets up everything and runs all the tests
PRESET ?= default
BUILD_DIR := build

.PHONY: deps configure build test test-default test-asan test-tsan test-fuzz demo bench fleet soak fuzz clean format

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)
	ln -sf $(BUILD_DIR)/compile_commands.json compile_commands.json

build: configure
	cmake --build --preset $(PRESET)

# make test runs every test: the default build's, the same tests built with
# AddressSanitizer+UBSan (a leak fails too) and with ThreadSanitizer, then
# every fuzz target for TEST_FUZZ_SECONDS (15) each. make test-default runs
# only the first, for a quick check while working.
TEST_FUZZ_SECONDS ?= 15
test: test-default test-asan test-tsan test-fuzz

test-default: build
	ctest --preset $(PRESET) -j2

test-asan test-tsan: test-%: deps
	cmake --preset $*
	cmake --build --preset $*
	ctest --preset $* -j2

test-fuzz: deps
	FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) bash scripts/fuzz.sh

demo: build
	bash scripts/demo.sh

# Whole-process benchmarks of the driver against dev_core (not part of test).
# BENCH_IDLE_SECONDS (60), BENCH_DESIRED_SAMPLES, BENCH_BUS_SAMPLES,
# BENCH_BATCH_RUNS and BENCH_FLOOR_SAMPLES set the duration and sample counts.
bench: build
	$(BUILD_DIR)/bin/process_bench

# A house of lights: dev_core and FLEET_DRIVERS (100) real drivers, their
# follow and fan-out latencies, idle CPU and memory beside floors run in the
# same run (not part of test). FLEET_ROUNDS (5), FLEET_IDLE_SECONDS (30) and
# FLEET_LOOKUPS (1000) set the samples and the idle windows.
fleet: build
	$(BUILD_DIR)/bin/fleet

# The driver against dev_core while faults are injected (not part of test):
# SOAK_SECONDS (600) sets how long; the driver's output goes to
# $(BUILD_DIR)/soak-driver.log.
SOAK_SECONDS ?= 600
soak: build
	$(BUILD_DIR)/bin/soak --seconds $(SOAK_SECONDS) --driver-log $(BUILD_DIR)/soak-driver.log

# The libFuzzer targets of fuzz/, built with clang into build-fuzz/ (not part
# of test): FUZZ_SECONDS (60) per target; any finding fails and names the
# input left in build-fuzz/artifacts/.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
