# The README's commands: `make run` builds only the program and starts it;
# `make test` installs what the build needs, configures, builds everything and
# runs every test. Both use the same build folder and the same configuration,
# so switching between them rebuilds nothing that is current.
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The formatter is pinned to one version (scripts/install-deps installs it):
# another version may lay the same code out differently.
CLANG_FORMAT ?= clang-format-19
FORMAT_FILES = $(shell find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

.PHONY: deps configure build run test test-sanitize bench fuzz format format-check clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmora
	./$(BUILD)/velmora

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/*_bench; do [ -x "$$b" ] && "$$b"; done

fuzz: deps
	bash scripts/run-fuzz

# Formats every C++ source in place, as .clang-format says.
format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails, naming each place, when a source is not formatted.
format-check: deps
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench build-fuzz
