# One entry point for people and CI. Every target first makes sure the packages are there.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10

.PHONY: setup test tsan bench fuzz run clean

setup:
	@scripts/setup

test: setup
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

# The runtime and the concurrent collections of the platform layer, under ThreadSanitizer.
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target platform_runtime_tests platform_collections_tests
	ctest --preset tsan -j $(JOBS) -L 'platform_runtime|platform_collections'

bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	scripts/run-benchmarks build/release/bench

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	JOBS=$(JOBS) scripts/run-fuzzers build/fuzz/fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf build
