# The two commands a new machine needs: `make run` and `make test`.
BUILD ?= build
DATA_DIR ?= ./var/data
LISTEN_ADDR ?= :8080
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTAMSEL_WERROR=ON
endif
# ccache is one of the packages deps installs, so it is looked for when a
# recipe runs (after deps), not when make reads this file: the first build of a
# new machine is configured as every later one is, and `make run` after
# `make test` (or the other way round) reuses the same build.
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps configure build run test format-check format clean fuzz sanitize sanitize-address sanitize-thread

# The fuzz targets build apart, with clang 19 under ASan and UBSan. That build,
# like the sanitizer builds below, is about what happens at run time, so its
# warnings stay warnings.
CHECK_CMAKE_FLAGS = $(filter-out -DTAMSEL_WERROR=ON,$(CMAKE_FLAGS))
FUZZ_BUILD ?= build-fuzz
define fuzz_build
cmake -S . -B $(FUZZ_BUILD) -G Ninja $(CHECK_CMAKE_FLAGS) $(LAUNCHER) -DTAMSEL_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 >/dev/null && \
cmake --build $(FUZZ_BUILD)
endef

deps:
	@scripts/install-deps

# One build directory and one build type (CMake's RelWithDebInfo: optimised,
# with symbols) for both commands; `make run` builds only the executable.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(LAUNCHER) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: configure
	@cmake --build $(BUILD) --target tamsel
	@mkdir -p $(DATA_DIR)
	@echo "Tamsel: open http://localhost$(LISTEN_ADDR)/ (sign in as one of the users in dev/users.json)"
	@TAMSEL_DATA_DIR=$(DATA_DIR) TAMSEL_LISTEN_ADDR=$(LISTEN_ADDR) TAMSEL_AUTH_MODE=mock \
	  TAMSEL_MOCK_AUTH_FILE=dev/users.json exec $(BUILD)/tamsel serve

# The suite, then a short run of every fuzz target (FUZZ_TEST_SECONDS each,
# from a fresh copy of its seeds).
FUZZ_TEST_SECONDS ?= 15
test: format-check build
	@cd $(BUILD) && ctest --output-on-failure -j $$(nproc)
	@$(call fuzz_build)
	@scripts/run-fuzzers --check $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS)

# Every tracked C++ file formatted as .clang-format says (a few seconds).
# `make format` rewrites them so.
CXX_FILES = git ls-files -z '*.cpp' '*.hpp'
format-check: deps
	@$(CXX_FILES) | xargs -0 -P $$(nproc) -n 40 clang-format --dry-run -Werror
format: deps
	@$(CXX_FILES) | xargs -0 -P $$(nproc) -n 40 clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)

# Developer targets beyond the two commands above.

# `make fuzz`: the long run of the libFuzzer targets of tests/fuzz, each for
# FUZZ_SECONDS from a corpus begun from its seeds that grows from run to run.
FUZZ_SECONDS ?= 60
fuzz: deps
	@$(call fuzz_build)
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# `make sanitize`: the whole suite under ASan+UBSan (build-asan), then under
# TSan (build-tsan), with g++.
sanitize: sanitize-address sanitize-thread
sanitize-address: deps
	@$(call sanitized,address,build-asan)
sanitize-thread: deps
	@$(call sanitized,thread,build-tsan)
define sanitized
cmake -S . -B $(2) -G Ninja $(CHECK_CMAKE_FLAGS) $(LAUNCHER) -DTAMSEL_SANITIZE=$(1) >/dev/null && \
cmake --build $(2) && \
cd $(2) && ctest --output-on-failure -j $$(nproc)
endef
