# Routine actions. On a fresh machine: `make demo` (the main job) and `make test`.
# PYTHON: the interpreter of the demo, benchmark and build-tool environments.
PYTHON ?= python3
export PYTHON
# How long `make fuzz` runs each fuzz target, in seconds.
SECONDS ?= 60

.PHONY: demo test test-cpp fuzz wheels bench clean

# Builds for the default python3 in .venvs/demo and shows what the model does.
demo:
	scripts/demo.sh

# Builds one wheel per CPython 3.8-3.13 and runs every test under each, and the
# C++ tests as built and under AddressSanitizer + UndefinedBehaviorSanitizer.
test:
	scripts/test_all.sh

# Only the C++ tests, in build/cpp and build/cpp-asan.
test-cpp:
	scripts/test_cpp.sh

# Each fuzz target of tests/fuzz for $(SECONDS) seconds (libFuzzer, clang from apt-get).
fuzz:
	scripts/fuzz.sh $(SECONDS)

# Only the per-version manylinux wheels, into dist/<version>/, and the source
# distribution, into dist/sdist/.
wheels:
	scripts/build_wheels.sh

# Speed and memory beside the peers, and on hostile inputs (about an hour):
# writes benchmarks/results.md and benchmarks/chart.png.
bench:
	benchmarks/bench.sh

clean:
	rm -rf build dist .venvs .pytest_cache
