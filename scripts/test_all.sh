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

# The C++ tests link the core directly, without Python; they run as built and
# under the sanitizers, with build tools of their own (scripts/test_cpp.sh).
if ! scripts/test_cpp.sh; then
    failed="$failed C++"
fi
# The Dask recipe's tests start a local cluster, which takes seconds; they run under
# one version, whose environment gets dask, and must not be skipped there.
dask_version="3.11"
case " $QUORVEL_VERSIONS " in
    *" $dask_version "*) ".venvs/py$dask_version/bin/python" -m pip install --quiet "dask[distributed]" ;;
    *) dask_version="" ;;
esac
# The Arrow tests (tests/test_arrow.py, tests/test_encode_dataset.py, the README's Arrow
# examples) need pyarrow, polars and datasets from the package index; under an interpreter
# they are not published for, those tests skip.
arrow_versions=""
for version in $QUORVEL_VERSIONS; do
    if ".venvs/py$version/bin/python" -m pip install --quiet pyarrow polars datasets; then
        arrow_versions="$arrow_versions $version"
    else
        echo "pyarrow, polars or datasets not available for CPython $version: its Arrow tests skip"
    fi
done
echo "== the Arrow tests run under CPython${arrow_versions:- (none)}"
for version in $QUORVEL_VERSIONS; do
    echo "== testing under CPython $version"
    venv=".venvs/py$version"
    # pip install puts the `quorvel` command beside the interpreter.
    if ! "$venv/bin/quorvel" --help >/dev/null; then
        echo "the wheel did not install the quorvel command into $venv/bin" >&2
        failed="$failed $version"
        continue
    fi
    require_dask=""
    if [ "$version" = "$dask_version" ]; then require_dask=1; fi
    if ! QUORVEL_REQUIRE_DASK="$require_dask" "$venv/bin/python" -m pytest -q tests "$@"; then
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
# It runs in the environment of the default python3's version when this run built
# that one, else in the newest version's.
smoke_version="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
case " $QUORVEL_VERSIONS " in
    *" $smoke_version "*) ;;
    *) read -ra versions <<<"$QUORVEL_VERSIONS"; smoke_version="${versions[-1]}" ;;
esac
echo "== benchmark harness (smoke run, CPython $smoke_version)"
if ! smoke_output="$(".venvs/py$smoke_version/bin/python" benchmarks/run.py --smoke 2>&1)"; then
    echo "$smoke_output"
    failed="$failed benchmarks"
fi

if [ -n "$failed" ]; then
    echo "FAILED:$failed" >&2
    exit 1
fi
echo "all tests passed under CPython $QUORVEL_VERSIONS"
