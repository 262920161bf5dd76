# The two commands of the README:
#   make demo   the main job: a simulated sensor on loopback, a client turning it into frames
#   make test   builds everything and runs every test (C++ and C under ASan/UBSan, then Python)
# Both install what is missing and rebuild what is stale.

PYTHON ?= python3
# Recipes that pipe a build through a filter fail when the build fails.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
JOBS ?= $(shell nproc)
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
FUZZ_BUILD := build/fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
# Test suites whose threads meet: these also run under ThreadSanitizer, built
# from the test files that CMakeLists.txt names in TAMSIO_THREAD_TESTS.
TSAN_FILTER ?= Runtime*:BoundedChannel*:Shutdown*:SignalRegistry*:ReceiverTest*:UdpEndpoints*:TimingTracker*:LatestFrameReader*:LatestFrameSlot*:NimbarClient*:StreamOnLoopback*
# The point-stream client's suites.
TSAN_FILTER := $(TSAN_FILTER):PointsClient*
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# What pip's verbose build shows: Ninja's progress, the bundled libraries, errors.
PROGRESS := grep --line-buffered -E '^ *(\[[0-9]+/[0-9]+\]|-- Bundling|Successfully)|rror'

.PHONY: all deps build-asan build-tsan test test-cpp test-tsan test-python install wheel demo bench \
        build-fuzz fuzz fuzz-seeds clean

all: install

deps:
	@PYTHON="$(PYTHON)" ./scripts/ensure-deps.sh

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSIO_SANITIZE=ON \
	  -DTAMSIO_BUILD_TESTS=ON
	cmake --build $(ASAN_BUILD)

test-cpp: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSIO_SANITIZE=thread \
	  -DTAMSIO_BUILD_TESTS=ON
	cmake --build $(TSAN_BUILD) --target tamsio_thread_tests

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(TSAN_BUILD)/tamsio_thread_tests --gtest_filter='$(TSAN_FILTER)'

# Builds the Python module into build/py (kept between runs, so a rebuild is
# incremental) and installs it into the current Python environment. -v shows
# CMake's and Ninja's progress.
install: deps
	@mkdir -p build
	$(PYTHON) -m pip install --no-build-isolation --no-deps -v . 2>&1 | tee build/install.log | \
	  $(PROGRESS) || { tail -n 40 build/install.log; echo "make install failed: build/install.log"; exit 1; }

# dist/tamsio_api-<version>-<tags>.whl for a machine without a compiler: the
# same build as `make install` (build/py), with the shared libraries it needs
# inside, tagged manylinux by auditwheel for this machine's glibc.
wheel: deps
	rm -rf build/wheel && mkdir -p dist
	$(PYTHON) -m pip wheel --no-build-isolation --no-deps -w build/wheel -v . 2>&1 | tee build/wheel.log | \
	  $(PROGRESS) || { tail -n 40 build/wheel.log; echo "make wheel failed: build/wheel.log"; exit 1; }
	$(PYTHON) -m auditwheel repair -w dist build/wheel/tamsio_api-*.whl
	$(PYTHON) -m auditwheel show dist/$$(basename build/wheel/tamsio_api-*.whl | sed 's/-linux_.*//')-*manylinux*.whl

test-python: install
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-tsan test-python

demo: install
	$(PYTHON) tools/demo.py

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSIO_BUILD_BENCH=ON \
	  -DTAMSIO_BUILD_TESTS=OFF
	cmake --build build/bench
	$(MAKE) install
	./scripts/run-bench.sh build/bench

# Fuzzing is not part of `make test`: it needs clang, and runs each target of
# fuzz/ for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=10), failing on any finding.
build-fuzz: deps
	./scripts/ensure-fuzz-deps.sh
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAMSIO_SANITIZE=ON -DTAMSIO_BUILD_FUZZ=ON \
	  -DTAMSIO_BUILD_TESTS=OFF -DTAMSIO_BUILD_TOOLS=ON
	cmake --build $(FUZZ_BUILD) --target tamsio_fuzz

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/run-fuzz.sh $(FUZZ_BUILD)

# Rewrites the generated seeds of the binary targets (datagrams, messages).
fuzz-seeds: build-fuzz
	$(FUZZ_BUILD)/fuzz/fuzz_make_seeds fuzz/corpus

clean:
	rm -rf build
