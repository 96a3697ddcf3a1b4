# The two commands a new machine needs: `make run` and `make test`.
BUILD ?= build
DATA_DIR ?= ./var/data
LISTEN_ADDR ?= :8080
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTAMSEL_WERROR=ON
endif
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: deps build run test clean fuzz sanitize sanitize-address sanitize-thread

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

run: build
	@mkdir -p $(DATA_DIR)
	@echo "Tamsel: open http://localhost$(LISTEN_ADDR)/ (sign in as one of the users in dev/users.json)"
	@TAMSEL_DATA_DIR=$(DATA_DIR) TAMSEL_LISTEN_ADDR=$(LISTEN_ADDR) TAMSEL_AUTH_MODE=mock \
	  TAMSEL_MOCK_AUTH_FILE=dev/users.json exec $(BUILD)/tamsel serve

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $$(nproc)

clean:
	rm -rf $(BUILD)

# Developer targets beyond the two commands above. Their builds are about what
# happens at run time, so warnings stay warnings there.
CHECK_CMAKE_FLAGS = $(filter-out -DTAMSEL_WERROR=ON,$(CMAKE_FLAGS))

# `make fuzz`: the libFuzzer targets of tests/fuzz, built with clang 19 under
# ASan and UBSan, each run for FUZZ_SECONDS from a copy of its seed corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@TAMSEL_FUZZ_DEPS=1 scripts/install-deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja $(CHECK_CMAKE_FLAGS) -DTAMSEL_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 >/dev/null
	@cmake --build $(FUZZ_BUILD)
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# `make sanitize`: the whole suite under ASan+UBSan (build-asan), then under
# TSan (build-tsan), with g++.
sanitize: sanitize-address sanitize-thread
sanitize-address: deps
	@$(call sanitized,address,build-asan)
sanitize-thread: deps
	@$(call sanitized,thread,build-tsan)
define sanitized
cmake -S . -B $(2) -G Ninja $(CHECK_CMAKE_FLAGS) -DTAMSEL_SANITIZE=$(1) >/dev/null && \
cmake --build $(2) && \
cd $(2) && ctest --output-on-failure -j $$(nproc)
endef
