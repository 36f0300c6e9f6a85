#!/usr/bin/env bash
# Builds one wheel per CPython minor version into dist/<version>/, each in its own
# virtual environment under .venvs/, with the build tools from the package index.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/venv.sh

for version in $QUORVEL_VERSIONS; do
    venv=".venvs/py$version"
    ensure_venv "$venv" "$(python_for "$version")" "${QUORVEL_BUILD_PACKAGES[@]}" pytest numpy
    echo "== building the $version wheel"
    rm -rf "dist/$version"
    "$venv/bin/python" -m pip wheel . --quiet --no-deps --no-build-isolation -w "dist/$version"
    "$venv/bin/python" -m pip install --quiet --no-deps --force-reinstall dist/"$version"/quorvel-*.whl
done
