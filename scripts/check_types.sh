#!/usr/bin/env bash
# The type stubs against the built module, in each virtual environment given (each with
# quorvel installed): mypy.stubtest compares quorvel.pyi with the module, and
# mypy --strict checks the examples and tests/typing/usage.py (calls the stubs must accept
# and calls they must refuse). Installs mypy into those environments.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
for venv in "$@"; do
    python="$root/$venv/bin/python"
    echo "== type stubs under $("$python" -c 'import sys; print(sys.version.split()[0])')"
    "$python" -m pip install --quiet mypy numpy
    # From a directory without sources, so that only the installed module is seen.
    (cd "$root/build" && "$python" -m mypy.stubtest quorvel \
        --allowlist "$root/tests/stubtest_allowlist.txt")
    "$python" -m mypy --strict --cache-dir "$root/build/mypy-cache-${venv##*/}" \
        examples/demo.py examples/workers.py tests/typing/usage.py
done
