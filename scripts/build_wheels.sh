#!/usr/bin/env bash
# Builds one wheel per CPython minor version into dist/<version>/, each in its own
# virtual environment under .venvs/, with the build tools from the package index.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

for version in $QUORVEL_VERSIONS; do
    python="$(python_for "$version")"
    venv=".venvs/py$version"
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv with $python"
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja pytest numpy
    echo "== building the $version wheel"
    rm -rf "dist/$version"
    "$venv/bin/python" -m pip wheel . --quiet --no-deps --no-build-isolation -w "dist/$version"
    "$venv/bin/python" -m pip install --quiet --no-deps --force-reinstall dist/"$version"/quorvel-*.whl
done
