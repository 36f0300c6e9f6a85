"""The wheel of this interpreter's version, as a user gets it: tagged manylinux, and
installed into a fresh virtual environment with no compiler in reach, it imports and
works. Runs on the per-version builds of scripts/test_all.sh (QUORVEL_DIST)."""
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

from conftest import built_wheels

VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"

SMOKE = textwrap.dedent("""
    import os, tempfile, quorvel
    with tempfile.TemporaryDirectory() as scratch:
        corpus = os.path.join(scratch, "corpus.txt")
        with open(corpus, "w") as f:
            f.write("the baker counts the boats\\n")
        model = quorvel.TokenizerModel()
        model.train_from_textfile(corpus, 40, [" "], quorvel.BPE)
        text = "the boats"
        assert model.decode_ids(model.encode_as_ids(text)) == text
    print(os.path.dirname(quorvel.__file__))
    """)


@pytest.fixture
def wheel():
    found = built_wheels().get(VERSION)
    if found is None:
        pytest.skip(f"no {VERSION} wheel (run the suite through scripts/test_all.sh)")
    return found


def test_wheel_is_tagged_manylinux(wheel):
    tag = wheel.name[:-len(".whl")].split("-")[-1]
    assert tag.startswith("manylinux_") and tag.endswith("_x86_64"), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        (info,) = [n for n in archive.namelist() if n.endswith(".dist-info/WHEEL")]
        assert f"Tag: cp{VERSION.replace('.', '')}-cp{VERSION.replace('.', '')}-{tag}" in archive.read(info).decode()
        names = archive.namelist()
    assert "quorvel.pyi" in names and "quorvel-stubs/__init__.pyi" in names


def test_wheel_installs_and_imports_without_a_compiler(tmp_path, wheel):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    # Only the environment's own programs are on PATH, and no compiler is among them.
    env = {"PATH": str(venv / "bin"), "HOME": str(tmp_path), "CC": "false", "CXX": "false",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    for compiler in ["cc", "gcc", "c++", "g++", "clang", "cmake"]:
        assert shutil.which(compiler, path=env["PATH"]) is None, compiler
    python = str(venv / "bin" / "python")
    install = subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--no-index", "--only-binary", ":all:", str(wheel)],
        env=env, capture_output=True, text=True, cwd=str(tmp_path),
    )
    assert install.returncode == 0, install.stderr
    run = subprocess.run([python, "-c", SMOKE], env=env, capture_output=True, text=True, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    # The last line (after BPE training's progress lines) is where quorvel came from.
    assert run.stdout.splitlines()[-1].startswith(str(venv)), run.stdout
