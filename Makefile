# One entry point for people and CI. Every target first makes sure the packages are there.
JOBS ?= $(shell nproc)
# Most tests spend much of their time waiting on sockets, timers and child processes, so
# twice as many tests as build jobs run at once, so the cores keep working while tests wait.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
FUZZ_SECONDS ?= 10

SOAK_SECONDS ?= 1800

STRESS_RUNS ?= 5
STRESS_CPUS ?= 16

.PHONY: setup setup-tests run demo soak check test tsan test-clang test-stress bench fuzz clean

# The Debian packages. The browser suite's node packages (from the npm registry) come only with
# the targets that run it, so `make run` needs nothing from the network beyond Debian's archive.
setup:
	@scripts/setup

setup-tests:
	@scripts/setup --browser-suite

# The host on this machine in the foreground (release build), its page on 127.0.0.1:58443 and
# the first-run setup address printed once the page answers; Ctrl+C stops it.
run: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vantorel-host
	scripts/run-host build/release/host-packaging/vantorel-host

# As root, for its network namespaces: the test home network, the test relay, the host service
# and a paired test device on this machine; the device fetches the home's web page with curl
# through the relay, each step printed, and the host's page on 127.0.0.1:58443 shows the
# device until Ctrl+C stops it. Under sudo the build is given back to the user, so a later
# `make run` can build in it.
demo: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vantorel-demo
	@if [ -n "$$SUDO_UID" ]; then chown "$$SUDO_UID:$$SUDO_GID" build && chown -R "$$SUDO_UID:$$SUDO_GID" build/release; fi
	build/release/testing/demo/vantorel-demo

# As root, for its namespaces: the main road under a steady load for SOAK_SECONDS: the test
# device fetches from the home's web server ten times a second (a new connection each), looks a
# home name up every second and keeps a bulk download going, then floods the host's resolver
# over TCP three times. It prints the host's, the relay's and its own resident size per 1,000
# connections and per hour, the host's at checkpoints beside the goal, and every failed fetch
# and lookup with its time; the parties' logs go to build/release/soak.
soak: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vantorel-soak
	build/release/testing/soak/vantorel-soak --seconds $(SOAK_SECONDS) --logs build/release/soak

# What CI runs: `make test` and then `make tsan`, the tsan preset built at the lowest
# priority while the test suite runs, so it takes the core time the tests leave idle. Both
# suites run to the end; it fails naming each step that failed (scripts/run-check).
check: setup-tests
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) scripts/run-check

# Every library, test and fuzz target with g++, ASan and UBSan; each fuzz target replays
# its committed corpus as a test.
test: setup-tests
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(TEST_JOBS)

# Every test binary marked THREADED in its library's vantorel_tests(), built by clang with
# ThreadSanitizer.
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

# The suites of `make test` and `make tsan`, STRESS_RUNS times each while `stress` keeps
# STRESS_CPUS workers busy: tests that depend on a quiet machine fail here. Lists the
# failing tests of every run; the load stops at the end, also on failure.
test-stress: setup-tests
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	RUNS=$(STRESS_RUNS) CPUS=$(STRESS_CPUS) JOBS=$(TEST_JOBS) scripts/run-stress

# The platform layer's tests and fuzz corpora built by clang with ASan and UBSan, whose
# coroutine code differs from g++'s; not part of CI, which already builds the platform twice.
test-clang: setup
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(TEST_JOBS)

# Every benchmark binary of the release build, then the QUIC matrix. As root: the host
# program's idle measure (60 s), its live streams from the LAN and the main road against its
# baselines over impaired paths make network namespaces, and without root they report that
# they were skipped. The main road makes a quick pass here; scripts/road-bench runs it in full.
bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	scripts/run-benchmarks build/release/bench

# libFuzzer on every fuzz target for FUZZ_SECONDS each, starting from the committed seeds.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	JOBS=$(JOBS) scripts/run-fuzzers build/fuzz/fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf build
