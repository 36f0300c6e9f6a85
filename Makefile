# Routine actions. On a fresh machine: `make demo` (the main job) and `make test`.
PYTHON ?= python3

.PHONY: demo test wheels bench clean

# Builds for the default python3 in .venvs/demo and shows what the model does.
demo:
	scripts/demo.sh

# Builds one wheel per CPython 3.8-3.13 and runs every test under each.
test:
	scripts/test_all.sh

# Only the per-version manylinux wheels, into dist/<version>/, and the source
# distribution, into dist/sdist/.
wheels:
	scripts/build_wheels.sh

# Speed and memory beside Hugging Face tokenizers and sentencepiece (20 to 30 minutes):
# writes benchmarks/results.md and benchmarks/chart.png.
bench:
	benchmarks/bench.sh

clean:
	rm -rf build dist .venvs .pytest_cache
