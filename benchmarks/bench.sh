#!/usr/bin/env bash
# The full benchmark run: a virtual environment of its own (.venvs/bench) with quorvel
# built from the work tree (every run, so the figures are of the current code; with it the
# `quorvel` command, where the build makes one), the peers (Hugging Face tokenizers,
# sentencepiece, rustbpe, bpeasy, tiktoken, gigatoken), numpy (gigatoken returns numpy
# arrays) and matplotlib; the corpora (built once, apt-get installs the fortune packages
# when missing); then every workload. Writes benchmarks/results.md and
# benchmarks/chart.png. Extra arguments go to run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
venv=".venvs/bench"
ensure_venv "$venv" "${PYTHON:-python3}" "${QUORVEL_BUILD_PACKAGES[@]}" \
    tokenizers sentencepiece rustbpe bpeasy tiktoken gigatoken numpy pyarrow matplotlib
# A build directory of its own, so this never collides with the test builds.
"$venv/bin/python" -m pip install --quiet --no-deps --no-build-isolation --force-reinstall \
    -C build-dir=build/bench .
"$venv/bin/python" benchmarks/corpora.py
exec "$venv/bin/python" benchmarks/run.py "$@"
