"""The README's examples do what the README says: the BPE round trip, a vocabulary file
made back into a model, the byte-level views (each `expression  # value` line checked),
and the worker-process pattern."""
import ast
import builtins
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quorvel

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
SAMPLE_CORPUS = ROOT / "examples" / "sample_corpus.txt"

if not README.is_file() or not SAMPLE_CORPUS.is_file():
    pytest.skip("README.md and examples/ are not beside the tests", allow_module_level=True)


def python_block(heading):
    """The first ```python block after the heading `heading`."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index(heading + "\n"):]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    return match.group(1)


@pytest.fixture
def in_scratch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_bpe_round_trip_example(in_scratch):
    shutil.copy(SAMPLE_CORPUS, in_scratch / "corpus.txt")
    code = python_block("### BPE text that comes back whole")
    assert "assert" in code
    exec(compile(code, "README.md", "exec"), {})


def test_vocabulary_file_example(in_scratch):
    shutil.copy(SAMPLE_CORPUS, in_scratch / "corpus.txt")
    code = python_block("### Vocabulary file")
    assert "from_file" in code and "assert" in code
    exec(compile(code, "README.md", "exec"), {})


def test_byte_level_views_example(in_scratch):
    (in_scratch / "accents.txt").write_text("é\n", encoding="utf-8")
    namespace = {"quorvel": quorvel}
    checked = 0
    for line in python_block("### Byte-level views").splitlines():
        code, _, comment = (part.strip() for part in line.partition("  # "))
        if not code:
            continue
        error = re.match(r"(\w+Error)\b", comment)
        if error:
            with pytest.raises(getattr(builtins, error.group(1))):
                eval(code, namespace)
            checked += 1
            continue
        try:
            expected = ast.literal_eval(comment)
        except (ValueError, SyntaxError):  # no value given: a statement
            exec(code, namespace)
            continue
        assert eval(code, namespace) == expected, line
        checked += 1
    assert checked >= 4


def test_worker_processes_example(in_scratch):
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(SAMPLE_CORPUS), 300, [" "], quorvel.BPE)
    model.save_model("bpe.vocab")
    code = python_block("## Using quorvel in worker processes")
    code += "\n    print(ids)\n"
    (in_scratch / "workers_example.py").write_text(code, encoding="utf-8")
    result = subprocess.run([sys.executable, "workers_example.py"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    texts = ["the baker counts", "the boats on the river"]
    assert result.stdout.splitlines()[-1] == str([model.encode_as_ids(text) for text in texts])
