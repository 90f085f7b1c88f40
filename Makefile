# The two commands of the README:
#   make demo   sets up everything and runs the driver against the stand-in core
#   make test   sets up everything and runs all the tests
PRESET ?= default
BUILD_DIR := build

.PHONY: deps configure build test test-default tidy test-asan test-tsan test-fuzz demo bench pass-code fleet soak soak-house fuzz clean format \
	deps-package deps-arm64 package package-arm64 test-packages test-service test-arm64

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)
	ln -sf $(BUILD_DIR)/compile_commands.json compile_commands.json

build: configure
	cmake --build --preset $(PRESET)

# make test runs every test: the default build's (which fails on any
# compiler warning), clang-tidy over the product code (make tidy), the same
# tests built with AddressSanitizer+UBSan (a leak fails too) and with
# ThreadSanitizer, then every fuzz target for TEST_FUZZ_SECONDS (15) each.
# make test-default runs only the first, for a quick check while working.
TEST_FUZZ_SECONDS ?= 15
test: test-default tidy test-asan test-tsan test-fuzz

test-default: build
	ctest --preset $(PRESET) -j2

test-asan test-tsan: test-%: deps
	cmake --preset $*
	cmake --build --preset $*
	ctest --preset $* -j2

test-fuzz: deps
	FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) bash scripts/fuzz.sh

# The checks of .clang-tidy over driver-sdk/ and drivers/ (without tests);
# any finding fails. Reads the default build's compile commands.
tidy: build
	bash scripts/tidy.sh

demo: build
	bash scripts/demo.sh

# Whole-process benchmarks of the driver against dev_core (not part of test).
# BENCH_IDLE_SECONDS (60), BENCH_DESIRED_SAMPLES, BENCH_BUS_SAMPLES,
# BENCH_BATCH_RUNS and BENCH_FLOOR_SAMPLES set the duration and sample counts.
bench: build
	$(BUILD_DIR)/bin/process_bench

# The code lines that one idle light's steady pass runs through, beside the
# floor's bare GET (callgrind; not part of test). PASS_SECONDS (20).
pass-code: build
	bash tools/bench/pass_code.sh

# A house of lights: dev_core and FLEET_DRIVERS (100) real drivers, their
# follow and fan-out latencies, idle CPU and memory beside floors run in the
# same run (not part of test). FLEET_ROUNDS (5), FLEET_IDLE_SECONDS (30) and
# FLEET_LOOKUPS (1000) set the samples and the idle windows.
# FLEET_FAULT=crash runs the house through crashes of dev_core instead:
# SIGKILL, away for each of FLEET_OUTAGES (5,30,120 s), started again with
# its state on the same ports; every driver's recovery and a bus fan-out.
fleet: build
	$(BUILD_DIR)/bin/fleet

# The driver against dev_core while faults are injected (not part of test):
# SOAK_SECONDS (600) sets how long; the driver's output goes to
# $(BUILD_DIR)/soak-driver.log.
SOAK_SECONDS ?= 600
soak: build
	$(BUILD_DIR)/bin/soak --seconds $(SOAK_SECONDS) --driver-log $(BUILD_DIR)/soak-driver.log

# A house of SOAK_HOUSE_DRIVERS (50) drivers against dev_core for
# SOAK_HOUSE_SECONDS (1800) while its faults cycle (core crash, slow and
# garbage lookups, 503s, gRPC down, network weather on the HTTP side):
# every driver's recovery after each, and the drivers' memory, threads and
# descriptors over the run (not part of test). SOAK_HOUSE_SCHEME=https puts
# the core's HTTP side on https.
SOAK_HOUSE_SECONDS ?= 1800
SOAK_HOUSE_DRIVERS ?= 50
SOAK_HOUSE_SCHEME ?= http
soak-house: build
	$(BUILD_DIR)/bin/house_soak --seconds $(SOAK_HOUSE_SECONDS) --drivers $(SOAK_HOUSE_DRIVERS) \
		--scheme $(SOAK_HOUSE_SCHEME)

# The libFuzzer targets of fuzz/, built with clang into build-fuzz/ (not part
# of test): FUZZ_SECONDS (60) per target; any finding fails and names the
# input left in build-fuzz/artifacts/.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# The Debian packages (see "Install on a controller" in the README):
#   make package        build-package/package/light-dimmer-driver_<version>_amd64.deb
#   make package-arm64  build-arm64/package/light-dimmer-driver_<version>_arm64.deb
#                       (cross-built; installs the cross toolchain and the
#                       arm64 libraries beside the native ones first)
# each built from debian/ by dpkg-buildpackage and checked by lintian
# (--pedantic) and hardening-check (scripts/package.sh).
deps-package:
	bash scripts/install-deps.sh --package

deps-arm64:
	bash scripts/install-deps.sh --arm64

package: deps-package
	bash scripts/package.sh amd64

package-arm64: deps-arm64
	bash scripts/package.sh arm64

# Both packages where they are installed (not part of test): the amd64 one
# with apt-get into a minimal Debian 12 root (debootstrap, kept in
# build/pkgroot) and run there, the arm64 one under qemu-aarch64-static; each
# against dev_core on the loopback. Then test-service's checks.
test-packages: package package-arm64
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target dev_core
	bash scripts/test-packages.sh

# The amd64 package's systemd unit under a real systemd (not part of test):
# systemd booted once as PID 1 of its own PID, mount and network namespace
# on a Debian 12 root with systemd and dbus (debootstrap, kept in
# build/svcroot), the package installed there once, then one file per check
# (scripts/service-test/checks/: lights started, killed, stopped and removed
# with systemctl and apt-get against dev_core on the loopback), a summary
# at the end. CHECKS="09 watchdog" runs only the checks whose file names
# contain one of them (scripts/test-service.sh says more). Needs root.
CHECKS ?=
test-service: package
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target dev_core
	bash scripts/test-service.sh $(CHECKS)

# The unit and loopback tests cross-built for arm64 and run under
# qemu-aarch64-static (not part of test). Left out: the tests that start the
# driver or dev_core as a process, which an emulated test cannot do.
test-arm64: deps-arm64
	bash scripts/test-arm64.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf --one-file-system build build-asan build-tsan build-fuzz build-package build-arm64 build-repro
