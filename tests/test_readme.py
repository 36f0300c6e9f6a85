"""The README's examples do what the README says: the BPE round trip, a vocabulary file
made back into a model, the byte-level views (each `expression  # value` line checked),
and the worker-process pattern."""
import ast
import builtins
import gzip
import json
import pathlib
import re
import shlex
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


# The Arrow examples and the dataset recipe: skipped where pyarrow (or datasets, polars)
# is not installed.


def shell_commands(heading):
    """The commands of the first ```sh block after the heading `heading`, continuation
    lines joined, each split as a shell splits words."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index(heading + "\n"):]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [shlex.split(command) for command in block.replace("\\\n", " ").splitlines()
            if command.strip() and not command.lstrip().startswith("#")]


def arrow_example(in_scratch):
    """The namespace of the Arrow columns example, which the later Arrow examples go on from."""
    pytest.importorskip("pyarrow")
    pytest.importorskip("numpy")
    shutil.copy(SAMPLE_CORPUS, in_scratch / "corpus.txt")
    namespace = {}
    exec(compile(python_block("#### Arrow columns"), "README.md", "exec"), namespace)
    return namespace


def test_arrow_columns_example(in_scratch):
    assert "lists" in arrow_example(in_scratch)


@pytest.mark.parametrize("heading", ["#### Hugging Face datasets", "#### polars"])
def test_arrow_library_examples(in_scratch, heading):
    pytest.importorskip("datasets" if "datasets" in heading else "polars")
    namespace = arrow_example(in_scratch)
    code = python_block(heading)
    assert "assert" in code
    exec(compile(code, "README.md", "exec"), namespace)


def test_dataset_files_example(in_scratch):
    """The recipe's commands as written, on Parquet and JSON Lines files made here, and the
    decoding example giving every document back byte for byte."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    numpy = pytest.importorskip("numpy")
    lines = SAMPLE_CORPUS.read_text(encoding="utf-8").splitlines()[:200]
    documents = ["\n".join(lines[i:i + 7]) for i in range(0, len(lines), 7)] + ["", "\n", "a\n\nb\n"]
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(SAMPLE_CORPUS), 2000, [" ", "\t", "<nl>"], quorvel.BPE)
    model.save_model("vocab.txt")
    (in_scratch / "data").mkdir()
    half = len(documents) // 2
    pq.write_table(pa.table({"text": documents[:half]}), "data/train-0.parquet")
    pq.write_table(pa.table({"text": documents[half:]}), "data/train-1.parquet")
    (in_scratch / "crawl").mkdir()
    records = "".join(json.dumps({"text": d}) + "\n" for d in documents).encode()
    with pa.CompressedOutputStream("crawl/part.jsonl.zst", "zstd") as out:
        out.write(records)
    (in_scratch / "more.jsonl.gz").write_bytes(gzip.compress(records))

    recipe = str(ROOT / "recipes" / "encode_dataset.py")
    for command in shell_commands("## Encoding a dataset's files: Parquet and JSON Lines"):
        assert command[:2] == ["python", "recipes/encode_dataset.py"]
        done = subprocess.run([sys.executable, recipe, *command[2:]], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr

    namespace = {}
    exec(compile(python_block("## Encoding a dataset's files: Parquet and JSON Lines"), "README.md", "exec"),
         namespace)
    assert [namespace["document"](i) for i in range(len(documents))] == [d.encode() for d in documents]
    crawl_offsets = numpy.load(in_scratch / "encoded-crawl" / "offsets.npy")
    assert len(crawl_offsets) == 2 * len(documents) + 1
