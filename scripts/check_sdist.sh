#!/usr/bin/env bash
# The source distribution (dist/sdist/, from scripts/build_wheels.sh) as a user without
# this repository meets it: unpacked into an empty directory, built and installed by pip
# into a fresh environment (build requirements from the package index, in pip's own
# isolated build), then the Python tests run from the unpacked sources.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
version="${1:-3.11}"

sdist="$(ls "$PWD"/dist/sdist/quorvel-*.tar.gz)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tar -xzf "$sdist" -C "$work"
unpacked="$(echo "$work"/quorvel-*/)"
echo "== the source distribution, built and tested in $unpacked under CPython $version"
"$(python_for "$version")" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --upgrade pip
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
    "$work/venv/bin/python" -m pip install --quiet "$unpacked" pytest
# The per-version builds of this repository are none of this run's business.
cd "$unpacked"
env -u QUORVEL_DIST -u QUORVEL_INTERPRETERS "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests
