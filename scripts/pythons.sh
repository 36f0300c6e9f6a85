# Locates the CPython interpreters quorvel is built for; sourced by the other scripts.
# Sets QUORVEL_VERSIONS and prints nothing; `python_for 3.X` prints one interpreter's path
# and fails loudly when it is missing, so no run ever tests fewer versions than promised.

QUORVEL_VERSIONS="${QUORVEL_VERSIONS:-3.8 3.9 3.10 3.11 3.12 3.13}"

python_for() {
    local version="$1" candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/"$version".*/bin/python"$version"; do
            if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
        done
    fi
    if candidate="$(command -v "python$version")"; then echo "$candidate"; return 0; fi
    echo "error: no interpreter for CPython $version (looked in pyenv and on PATH)" >&2
    return 1
}
