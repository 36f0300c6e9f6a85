"""The example programs describe themselves with --help, refuse what they do not take in
one usage line, and run as the README shows them."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
PROGRAMS = sorted(EXAMPLES.glob("*.py")) if EXAMPLES.is_dir() else []
pytestmark = pytest.mark.skipif(not PROGRAMS, reason="examples/ is not beside the tests")


def run(*arguments):
    return subprocess.run([sys.executable, *map(str, arguments)], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("program", PROGRAMS, ids=[p.name for p in PROGRAMS])
def test_help(program):
    result = run(program, "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {program.name}") and result.stderr == ""


@pytest.mark.parametrize("program", PROGRAMS, ids=[p.name for p in PROGRAMS])
def test_an_unknown_option_is_refused_without_a_traceback(program):
    result = run(program, "--no-such-option")
    assert result.returncode == 2
    assert "Traceback" not in result.stderr and result.stderr.splitlines()[-1].endswith(
        "unrecognized arguments: --no-such-option")


def test_demo_runs(tmp_path):
    result = run(EXAMPLES / "demo.py")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for check in ["BPE: decodes to its input", "BPE: loaded back, same entries", "BPE: loaded back, same ids",
                  "WORD: loaded back, same entries"]:
        assert any(line.startswith(check) and line.endswith("True") for line in lines), check
    assert any(line.startswith("BPE: loaded back, mode") and line.endswith("TokenizerMode.BPE") for line in lines)
    # The three pretokenize rules side by side: whitespace loses the spaces, superwords
    # needs the fewest tokens.
    tokens = {rule: int(line.split()[-1]) for line in lines for rule in ["whitespace", "leading_space", "superwords"]
              if line.startswith(f"BPE, {rule}: corpus tokens")}
    assert tokens["superwords"] < tokens["leading_space"] < tokens["whitespace"]
    assert any(line.startswith("BPE, whitespace: decoded") and "<unk>" in line for line in lines)


def test_demo_on_another_corpus(tmp_path):
    corpus = tmp_path / "mine.txt"
    corpus.write_text("The baker counts the boats on the river; der Bäcker zählt die Boote.\n" * 3, encoding="utf-8")
    result = run(EXAMPLES / "demo.py", "--corpus", corpus)
    assert result.returncode == 0, result.stderr
    assert "BPE: decodes to its input" in result.stdout
