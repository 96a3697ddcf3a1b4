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

.PHONY: deps build run test clean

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
