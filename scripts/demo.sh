#!/usr/bin/env bash
# The main job: builds quorvel for the default python3 (or $PYTHON) in .venvs/demo
# and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
venv=".venvs/demo"
ensure_venv "$venv" "${PYTHON:-python3}" "${QUORVEL_BUILD_PACKAGES[@]}"
"$venv/bin/python" -m pip install --quiet --no-deps --no-build-isolation --force-reinstall .
"$venv/bin/python" examples/demo.py
