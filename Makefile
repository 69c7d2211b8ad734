# make demo: install what is missing, build optimised, run the main job on the bundled sample.
# make test: install what is missing, build with ASan+UBSan, run every test.
# make bench: build optimised, run every benchmark under bench/, print one table of figures.
JOBS ?= $(shell nproc)
BUILD_RELEASE ?= build/release
BUILD_TEST ?= build/asan

.PHONY: all deps demo test bench build-release build-test clean

all: build-release

deps:
	bash scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=ON
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCORVALENT_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: build-release
	bash scripts/demo.sh $(BUILD_RELEASE)

test: build-test
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build-release
	bash scripts/run-benchmarks.sh $(BUILD_RELEASE)

clean:
	rm -rf build
