# Two entry points: `make run` and `make test`. Both install what is missing first.
# `make windows` / `make test-windows` cross-build the engine for 64-bit Windows and run its
# unit tests under Wine.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
SAN_BUILD ?= build-asan
WIN_BUILD ?= build-windows
JOBS ?= $(shell nproc)
# CI treats warnings as errors.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test test-sanitize package fuzz windows test-windows windows-package format check-format tidy clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DDROVELIN_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/drovelin $(ARGS)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

# The engine's suites (no window, page or namespace lab) built with ASan and UBSan; any report
# fails the run.
SAN_SUITES = core_test platform_test protocol_test crypto_test relay_test connect_test \
	discovery_test transfer_test
test-sanitize: setup
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DDROVELIN_SANITIZE=ON -DDROVELIN_WERROR=$(WERROR) \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_SUITES)
	@for suite in $(SAN_SUITES); do \
		echo "sanitized $$suite"; $(SAN_BUILD)/bin/$$suite --gtest_brief=1 || exit 1; \
	done

# Debian packages drovelin, drovelin-gui and drovelin-relay (+ -dbgsym) in $(BUILD)/packages.
package: build
	@cd $(BUILD) && cpack -G DEB

# libFuzzer targets built with clang; each one replays its seed corpus briefly.
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DDROVELIN_FUZZ=ON \
		-DDROVELIN_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@bash tests/fuzz/run_all.sh $(FUZZ_BUILD)

# The toolchain and the Windows builds of OpenSSL, libsodium, libdeflate, ISA-L and GoogleTest are cached under
# ~/.cache/drovelin; the script prints the folder CMake finds them in.
windows:
	@deps=$$(bash scripts/setup-windows.sh | tail -n1) && \
		cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DDROVELIN_WIN_DEPS="$$deps" -DDROVELIN_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

# drovelin.exe with its README and licences, as a zip and an NSIS installer, in
# $(WIN_BUILD)/packages; the same sources give the same bytes.
windows-package: windows
	@bash scripts/package-windows.sh $(WIN_BUILD)

# The unit tests and the packages under Wine (contents; installer and uninstaller run
# silently), then drovelin.exe and the Linux drovelin sending to each other.
test-windows: windows-package configure
	@cmake --build $(BUILD) -j $(JOBS) --target drovelin
	@bash scripts/test-windows.sh $(WIN_BUILD) $(BUILD)/bin/drovelin

SOURCES = find src tests bench -name '*.cc' -o -name '*.h'

format:
	@$(SOURCES) | xargs clang-format -i

# Fails on any file that `make format` would change.
check-format:
	@$(SOURCES) | xargs clang-format --dry-run --Werror

# clang-tidy (.clang-tidy) over src/ and bench/ in $(BUILD)/compile_commands.json, $(JOBS) at
# once; headers are checked through the files that include them. TIDY_PATHS narrows it down.
tidy: configure
	@bash scripts/tidy.sh $(BUILD) $(JOBS) $(TIDY_PATHS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
