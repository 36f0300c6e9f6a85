#!/usr/bin/env bash
# Runs each fuzz target of tests/fuzz for SECONDS seconds (default 60):
#   scripts/fuzz.sh [SECONDS [TARGET...]]
# The targets are built with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz; clang and the libFuzzer runtime come
# from the Debian archive when missing. Each target starts from its committed
# seeds and regression inputs and grows its own corpus in build/fuzz/corpus/.
# A crash, a failed check, a leak or a timeout fails the run; the input is kept
# in build/fuzz/artifacts/<target>/. Extra libFuzzer options: $FUZZ_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
seconds="${1:-60}"
shift || true

# clang with the libFuzzer runtime, installed from the Debian archive when missing.
fuzzer_works() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ - -fsanitize=fuzzer,address,undefined -o /dev/null >/dev/null 2>&1
}
if ! fuzzer_works; then
    echo "== installing clang and the libFuzzer runtime (apt-get)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq clang >/dev/null
    major="$(clang++ -dumpversion | cut -d. -f1)"
    apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null 2>&1 ||
        apt-get install -y -qq "libfuzzer-$major-dev" >/dev/null
    fuzzer_works || { echo "error: clang++ cannot link -fsanitize=fuzzer" >&2; exit 1; }
fi

ensure_tools_venv
log="$(mktemp)"
if ! { CC=clang CXX=clang++ "$CMAKE" -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_FUZZERS=ON &&
       CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" "$CMAKE" --build build/fuzz; } >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "error: the fuzz build failed" >&2
    exit 1
fi
rm -f "$log"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for source in tests/fuzz/*_fuzz.cpp; do
        name="$(basename "$source" _fuzz.cpp)"
        targets+=("$name")
    done
fi

failed=""
for target in "${targets[@]}"; do
    corpus="build/fuzz/corpus/$target"
    artifacts="build/fuzz/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    # Seeds and the inputs that once failed (not those still open: they would
    # stop the run before it starts).
    for input in tests/fuzz/corpus/"$target"/* tests/fuzz/regressions/"$target"/*; do
        case "$input" in *.open|*/README.md|*'*') continue ;; esac
        cp "$input" "$corpus/seed-$(basename "$(dirname "$(dirname "$input")")")-$(basename "$input")"
    done
    # Inputs long enough for every path, short enough that the plain rules of
    # the checks (whole recounts for every BPE merge) keep the runs fast.
    case "$target" in
        train) max_len=2048 ;;
        *) max_len=4096 ;;
    esac
    # The .npy reader must make no room for what a header only claims: any
    # allocation above a few megabytes is a failure there.
    malloc_limit=4096
    case "$target" in
        npy) malloc_limit=16 ;;
    esac
    echo "== fuzzing $target for $seconds s"
    run_log="build/fuzz/$target.log"
    # shellcheck disable=SC2086  # FUZZ_ARGS is a list of options
    if build/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -malloc_limit_mb="$malloc_limit" \
            -max_len="$max_len" -dict="tests/fuzz/$target.dict" -artifact_prefix="$artifacts/" \
            -print_final_stats=1 ${FUZZ_ARGS:-} "$corpus" >"$run_log" 2>&1; then
        grep -E "^#[0-9]+.*(DONE|pulse)" "$run_log" | tail -n 1
        grep -E "stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$run_log" | tr '\n' ' '
        echo
    else
        tail -n 60 "$run_log"
        echo "error: fuzz target $target failed; the input is in $artifacts/ (full log: $run_log)." >&2
        echo "  Keep it as a regression case: tests/fuzz/regressions/$target/<name> (<name>.open until fixed)." >&2
        failed="$failed $target"
    fi
done

if [ -n "$failed" ]; then
    echo "FAILED: fuzz targets$failed" >&2
    exit 1
fi
echo "fuzz targets passed: ${targets[*]} ($seconds s each)"
