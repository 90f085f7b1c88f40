# The two commands of the README:
#   make demo   sets up everything and runs the driver against the stand-in core
#   make test   sets up everything and runs all the tests
PRESET ?= default
BUILD_DIR := build

.PHONY: deps configure build test demo clean format

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)
	ln -sf $(BUILD_DIR)/compile_commands.json compile_commands.json

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET) -j2

demo: build
	bash scripts/demo.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
