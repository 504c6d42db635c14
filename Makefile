# The two commands a new user needs: `make run` and `make test`.  Each first installs
# the Debian packages it needs and lacks (packaging/dependencias.sh: as root, or
# through sudo; otherwise it stops with the apt-get line to run).
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
DEPENDENCIAS = packaging/dependencias.sh

.PHONY: all configure build test run asan tsan clean package package-test

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

# The programs; the tests too when GoogleTest is installed.
build:
	$(DEPENDENCIAS) build
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS)

# Configured again with the tests asked for: a folder first configured without
# GoogleTest (by `make run`) gets them now that it is installed.
test:
	$(DEPENDENCIAS) build test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMVL_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The demo site: a host simulator on 127.0.0.1:7001 and the gateway on
# 127.0.0.1:7777 in the foreground, level 2 on standard error.  Ctrl-C ends both.
run: build
	cd examples/site && ./run.sh $(abspath $(BUILD))/bin

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS=-DMVL_SANITIZE=address BUILD_TYPE=Debug

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS=-DMVL_SANITIZE=thread BUILD_TYPE=Debug

clean:
	rm -rf build build-asan build-tsan build-windows

# The Windows build (MinGW-w64, cmake/mingw-w64-x86_64.cmake) in $(WINDOWS_BUILD):
# every program, libmensa.dll with its import library, and the tests, in bin/.
#   make windows          the build
#   make windows-test     its tests under Wine, in a fresh prefix of the build folder
#                         (tests/windows/corre.sh)
#   make windows-package  $(WINDOWS_BUILD)/morvale-px-<version>-win64.zip
WINDOWS_BUILD ?= build-windows

.PHONY: windows windows-test windows-package

windows:
	$(DEPENDENCIAS) windows
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake $(CMAKE_ARGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

windows-test: windows
	$(DEPENDENCIAS) windows-test
	tests/windows/corre.sh $(WINDOWS_BUILD) $(JOBS)

windows-package: windows
	packaging/windows/zip.sh $(WINDOWS_BUILD)

# The Debian packages libmensa52, libmensa-dev and morvale-px in $(BUILD) (CPack),
# and their test: lintian, the units' sandboxing as systemd-analyze rates it, the
# manual pages, the unpacked programs, and, on a machine that has never had the
# packages, an install, a call through its services, a rotation, a reload and a
# purge.
package: build
	$(DEPENDENCIAS) package
	cmake --build $(BUILD) -j $(JOBS) --target mvl_paquete
	rm -f $(BUILD)/morvale-px_*.deb $(BUILD)/libmensa*.deb
	cd $(BUILD) && cpack --config CPackConfig.cmake

package-test: package
	tests/packaging/paquete.sh $(BUILD)

# Figures and robustness, beside the tests (none of them is part of `make test`):
#   make bench        the gateway against HAProxy and a direct connection, every
#                     performance target judged (docs/PERFORMANCE.md); BENCH_ARGS adds
#                     options, e.g. BENCH_ARGS="--relays all" for socat and nginx too
#   make bench-quick  every scenario at small sizes, one round, to show the harness
#                     works (CI runs it)
#   make soak         the long fault soak (SOAK_CALLS calls, seed SOAK_SEED)
#   make bench-logserver  the log server under consoles that would hold it: slow
#                     readers, a long scan, the memory of a large answer (bench/bitasrv.py)
#   make fuzz         the fuzz targets, built with clang, FUZZ_SECONDS each
BENCH_ARGS   ?=
SOAK_CALLS   ?= 20000
SOAK_SEED    ?= 1
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: bench bench-quick soak fuzz bench-logserver

bench: build
	bench/instala_pares.sh
	$(BUILD)/bin/mvlbench --json $(BUILD)/mvlbench.json $(BENCH_ARGS)

bench-quick: build
	$(BUILD)/bin/mvlbench --quick --json $(BUILD)/mvlbench-quick.json

soak: build
	$(BUILD)/bin/mvlbench soak --calls $(SOAK_CALLS) --seed $(SOAK_SEED)

bench-logserver: build
	bench/bitasrv.py --bin $(BUILD)/bin

fuzz:
	$(DEPENDENCIAS) build fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMVL_FUZZ=ON -DMVL_SANITIZE=address \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target mvl_fuzz
	fuzz/corre.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)
