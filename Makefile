# The two commands a new user needs: `make run` and `make test`.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all configure build test run asan tsan clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo site: a host simulator on 127.0.0.1:7001 and the gateway on
# 127.0.0.1:7777 in the foreground, level 2 on standard error.  Ctrl-C ends both.
run: build
	cd examples/site && ./run.sh $(abspath $(BUILD))/bin

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS=-DMVL_SANITIZE=address BUILD_TYPE=Debug

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS=-DMVL_SANITIZE=thread BUILD_TYPE=Debug

clean:
	rm -rf build build-asan build-tsan
