#!/usr/bin/env bash
# The main job: builds quorvel for the default python3 in .venvs/demo and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python="${PYTHON:-python3}"
venv=".venvs/demo"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja
"$venv/bin/python" -m pip install --quiet --no-deps --no-build-isolation --force-reinstall .
"$venv/bin/python" examples/demo.py
