# The commands README.md tells a user to run.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-sanitize demo fuzz clean

all: build

build:
	@tools/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DMQ_WERROR=$${MQ_WERROR:-OFF} >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test:
	@tools/ensure-deps.sh build test
	@cmake -S . -B $(BUILD) -G Ninja -DMQ_WERROR=$${MQ_WERROR:-OFF} -DMQ_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) 2>&1 | tee ctest.log; exit $${PIPESTATUS[0]}

test-sanitize:
	@tools/ensure-deps.sh build test sanitize
	@CXX=clang++ cmake -S . -B $(SAN_BUILD) -G Ninja -DMQ_WERROR=ON -DMQ_SANITIZE=ON -DMQ_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) 2>&1 \
	  | tee ctest.log; exit $${PIPESTATUS[0]}

fuzz:
	@tools/ensure-deps.sh build fuzz
	@CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMQ_FUZZ=ON -DMQ_WERROR=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run-all.sh $(FUZZ_BUILD)

# The demo builds the program and the test server alone, not the tests.
demo:
	@tools/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DMQ_WERROR=$${MQ_WERROR:-OFF} >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target marrowquill mmsh_server
	@tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) demo-out

# Benchmark, installation and the Debian package. BENCH_ARGS goes to
# bench/run.py, e.g. BENCH_ARGS="--client-cpu 9 --sender-cpu 8 --swarm-cpus 2-7"
# to pin the processes with taskset.
BENCH_BUILD ?= build-bench
BENCH_ARGS  ?=
PKG_BUILD   ?= build-package
PREFIX      ?= /usr/local
PYTHON      ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)

.PHONY: bench install package package-check image

bench:
	@tools/ensure-deps.sh build bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target marrowquill mmsh_server mmst_server rtsp_server ring_floor
	@$(PYTHON) bench/run.py --build $(BENCH_BUILD) --results bench/RESULTS.md $(BENCH_ARGS)

# make install [PREFIX=/usr/local] [DESTDIR=/staging]
install:
	@tools/ensure-deps.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DMQ_WERROR=$${MQ_WERROR:-OFF} >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target marrowquill compressed_docs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package:
	@tools/ensure-deps.sh build
	@cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(PKG_BUILD) -j $(JOBS) --target marrowquill compressed_docs
	@cd $(PKG_BUILD) && cpack -G DEB
	@ls $(PKG_BUILD)/*.deb

# The package as Debian's lintian sees it; fails on an error.
package-check: package
	@tools/ensure-deps.sh package
	@lintian --fail-on error --display-info $(PKG_BUILD)/marrowquill_*.deb

# The container image of packaging/container/Containerfile, with podman (or
# docker where only a Docker engine is there); tools/image.sh says how.
image:
	@tools/ensure-deps.sh image
	@tools/image.sh build
