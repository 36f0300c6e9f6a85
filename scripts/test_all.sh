#!/usr/bin/env bash
# Builds the extension for every CPython minor version, then runs the whole test
# suite under each one. Exits non-zero if any build or any version's tests fail.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

scripts/build_wheels.sh

# Tests that load one version's build into another interpreter find them here.
export QUORVEL_DIST="$PWD/dist"
interpreters=""
for version in $QUORVEL_VERSIONS; do
    interpreters="$interpreters $version=$(python_for "$version")"
done
export QUORVEL_INTERPRETERS="${interpreters# }"

failed=""

# The C++ tests link the core directly, without Python.
if compgen -G "tests/cpp/*_test.cpp" >/dev/null; then
    echo "== C++ tests of the core"
    cmake_bin=".venvs/py3.11/bin/cmake"
    if ! { "$cmake_bin" -S . -B build/cpp-tests -G Ninja -DQUORVEL_BUILD_CPP_TESTS=ON \
                -DCMAKE_MAKE_PROGRAM="$PWD/.venvs/py3.11/bin/ninja" >/dev/null &&
           "$cmake_bin" --build build/cpp-tests >/dev/null &&
           (cd build/cpp-tests && "$PWD/../../.venvs/py3.11/bin/ctest" --output-on-failure); }; then
        failed="$failed C++"
    fi
fi
for version in $QUORVEL_VERSIONS; do
    echo "== testing under CPython $version"
    if ! ".venvs/py$version/bin/python" -m pytest -q tests "$@"; then
        failed="$failed $version"
    fi
done

# The source distribution, built and tested from an empty directory.
if ! scripts/check_sdist.sh 3.11; then
    failed="$failed sdist"
fi

# The type stubs against two of the builds (stubtest, mypy --strict).
if ! scripts/check_types.sh .venvs/py3.11 .venvs/py3.13; then
    failed="$failed types"
fi

# A smoke run of the benchmark harness on tiny generated corpora, so it cannot rot.
echo "== benchmark harness (smoke run)"
if ! smoke_output="$(.venvs/py3.11/bin/python benchmarks/run.py --smoke 2>&1)"; then
    echo "$smoke_output"
    failed="$failed benchmarks"
fi

if [ -n "$failed" ]; then
    echo "FAILED:$failed" >&2
    exit 1
fi
echo "all tests passed under CPython $QUORVEL_VERSIONS"
