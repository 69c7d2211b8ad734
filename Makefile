# make (make programs): install what is missing, build every program and the trace decoder
#   stand-in optimised in build/release (programs in build/release/apps, the stand-in in
#   build/release/tools/stand-ins).
# make install PREFIX=DIR: the same, then install the programs into DIR/bin and the
#   stand-in into DIR/libexec/corvalent (PREFIX defaults to /usr/local).
# make demo: install what is missing, build the programs the demo runs (optimised, no tests)
#   in build/demo, then build the demo firmware twice and print what the toolkit finds in it;
#   every output goes to build/demo-out.
# make test: install what is missing, build with ASan+UBSan, run every test; fails when the
#   tests leave anything in the temporary folder.
# make bench: build optimised, run every benchmark under bench/, print one table of figures.
# make fuzz: build the libFuzzer harnesses with clang-16 and run each for FUZZ_SECONDS.
JOBS ?= $(shell nproc)
BUILD_RELEASE ?= build/release
BUILD_TEST ?= build/asan
BUILD_FUZZ ?= build/fuzz
BUILD_DEMO ?= build/demo
DEMO_OUT ?= build/demo-out
# ccache, where the machine has it, makes later builds quick: compiling the sanitizer
# build from cold costs several times the CPU time of its tests.
CCACHE_LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
FUZZ_SECONDS ?= 180
PREFIX ?= /usr/local

.PHONY: all programs install configure-release deps demo test bench fuzz build-release build-test build-fuzz clean

all: programs

deps:
	bash scripts/install-deps.sh

configure-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=ON $(CCACHE_LAUNCHER)

programs: configure-release
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target programs

install: programs
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

build-release: configure-release
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCORVALENT_SANITIZE=ON $(CCACHE_LAUNCHER)
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: deps
	cmake -S . -B $(BUILD_DEMO) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=OFF $(CCACHE_LAUNCHER)
	cmake --build $(BUILD_DEMO) -j $(JOBS) --target corvalent brenna-cli tonsel
	bash scripts/demo.sh $(BUILD_DEMO) $(DEMO_OUT)

test: build-test
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash $(CURDIR)/scripts/no-temp-left.sh ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build-release
	bash scripts/run-benchmarks.sh $(BUILD_RELEASE)

build-fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCORVALENT_SANITIZE=ON -DCORVALENT_FUZZ=ON \
	  -DCORVALENT_TESTS=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_elf fuzz_disasm fuzz_dwarf fuzz_deps_info fuzz_cfg fuzz_maps fuzz_qnx fuzz_diff fuzz_mtts fuzz_config fuzz_ini fuzz_bundle fuzz_decoder fuzz_blocks fuzz_listing fuzz_symmap fuzz_ldmap fuzz_seeds

fuzz: build-fuzz
	bash scripts/fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf build
