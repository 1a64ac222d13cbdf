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

# Every test binary marked THREADED in its library's vantorel_tests(), under ThreadSanitizer.
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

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
