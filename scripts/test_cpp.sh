#!/usr/bin/env bash
# The C++ tests of the core (tests/cpp, and the fuzz targets' checks replayed on
# their committed inputs), built twice: as they ship (build/cpp) and with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/cpp-asan), where any
# memory error or undefined behaviour fails the test. CMake, Ninja and CTest come
# from .venvs/tools. A failed build shows the compiler's output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
ensure_tools_venv
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# build_and_test DIR [CMAKE OPTION...]: configures, builds and runs ctest in DIR.
build_and_test() {
    local dir="$1" log
    shift
    log="$(mktemp)"
    echo "== C++ tests in $dir"
    if ! { "$CMAKE" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" -DQUORVEL_BUILD_CPP_TESTS=ON "$@" &&
           "$CMAKE" --build "$dir"; } >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "error: the C++ build in $dir failed" >&2
        return 1
    fi
    rm -f "$log"
    "$CTEST" --test-dir "$dir" --output-on-failure
}

failed=""
build_and_test build/cpp || failed="$failed build/cpp"
# Leaks are errors too; UBSan reports carry a stack.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    build_and_test build/cpp-asan -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo || failed="$failed build/cpp-asan"

if [ -n "$failed" ]; then
    echo "FAILED: C++ tests in$failed" >&2
    exit 1
fi
