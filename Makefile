# The README's commands: `make run` builds only the program and starts it;
# `make test` installs what the build needs, configures, builds everything and
# runs every test. Both use the same build folder and the same configuration,
# so switching between them rebuilds nothing that is current.
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The formatter is pinned to one version (scripts/install-deps installs it):
# another version may lay the same code out differently.
CLANG_FORMAT ?= clang-format-19
FORMAT_FILES = $(shell find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

.PHONY: deps configure build run test test-sanitize test-thread bench fuzz format format-check clean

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

# The suites `make test-thread` runs under ThreadSanitizer: those that run
# our threads. The chat loop and its tasks in the test process (ChatTest, ChatLoop,
# HostileChat, ModelCommands and the commands that call a chat model:
# ReviewCommands, ReplyPipeline, AskQuestion, ThemeCommands,
# DishCostRecognition, IntakeTest); the bridge, call mode and the task pool
# in `velmora` children, built with ThreadSanitizer too (Shell, BridgeInput,
# ProcessGuard, ReviewImportProcesses, OutsideFiles, and Spreadsheet with the
# .xls child); the review list's writers (Workbench).
TSAN_SUITES = ChatTest ChatLoop HostileChat ModelCommands ReviewCommands ReplyPipeline AskQuestion ThemeCommands
TSAN_SUITES += DishCostRecognition IntakeTest Shell BridgeInput ProcessGuard ReviewImportProcesses OutsideFiles
TSAN_SUITES += Spreadsheet Workbench
space := $(subst ,, )
TSAN_SUITES_ALT = $(subst $(space),|,$(strip $(TSAN_SUITES)))
# Only the test files that hold them are built (with tests/support).
TSAN_TEST_FILES = $(shell grep -lE '^TEST(_F)?.($(TSAN_SUITES_ALT)),' tests/*_test.cpp)
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan-reports
# Every process (the tests and their `velmora` children) writes its reports
# to a file of its own in TSAN_REPORTS; any such file fails the stage, even
# when no test checked that process's exit status. Only uninstrumented
# libraries are suppressed, by name (tests/tsan.supp).
TSAN_OPTIONS_RUN = log_path=$(TSAN_REPORTS)/report exitcode=66 second_deadlock_stack=1 \
  suppressions=$(abspath tests/tsan.supp)

# -O1 compiles fastest under ThreadSanitizer (faster than -O0) and runs
# quickly; line tables (-g1) are all a report's stacks need, inlined frames
# included, and build a fifth faster than full debug information.
test-thread: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g1' -DVELMORA_TSAN=ON \
	  -DVELMORA_TEST_FILES='$(TSAN_TEST_FILES)' $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS='$(TSAN_OPTIONS_RUN)' ctest --output-on-failure --no-tests=error -j $(JOBS) -R '^($(TSAN_SUITES_ALT))[.]'; \
	  status=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
	    for f in $(TSAN_REPORTS)/*; do echo "== $$f"; cat "$$f"; done; \
	    echo "ThreadSanitizer reported the above"; exit 1; \
	  fi; \
	  exit $$status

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
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) build-bench build-fuzz
