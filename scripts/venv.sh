# Virtual environments of the build and test scripts; sourced by them.
#
# `ensure_venv DIR PYTHON PACKAGE...` creates DIR with PYTHON when it does not
# exist yet (upgrading pip only then), and installs the packages into it; an
# existing environment keeps its pip and only gets what it lacks.
# `ensure_tools_venv` makes .venvs/tools, the CMake, Ninja and CTest of the C++
# builds, with the default interpreter ($PYTHON, else python3), so those builds
# do not depend on which CPython versions a run builds wheels for; it sets
# CMAKE, CTEST and NINJA to their paths.

# The build requirements of the extension (pyproject.toml), for builds without isolation.
QUORVEL_BUILD_PACKAGES=("scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja)

ensure_venv() {
    local venv="$1" python="$2"
    shift 2
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv with $python"
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    if [ "$#" -gt 0 ]; then
        "$venv/bin/python" -m pip install --quiet "$@"
    fi
}

ensure_tools_venv() {
    ensure_venv .venvs/tools "${PYTHON:-python3}" cmake ninja
    CMAKE="$PWD/.venvs/tools/bin/cmake"
    CTEST="$PWD/.venvs/tools/bin/ctest"
    NINJA="$PWD/.venvs/tools/bin/ninja"
}
