"""recipes/encode_dataset.py: Parquet and JSON Lines files (plain, gzip, zstd) become ids.npy
and offsets.npy whose document i holds, line by line, what encode_as_ids gives for each line
of row i, joined by the line-feed token's id (and "<eos>" when asked); wrong inputs and
arguments are refused in one line with nothing written; a failed run leaves nothing."""
import gzip
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest

import quorvel

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
numpy = pytest.importorskip("numpy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECIPE = ROOT / "recipes" / "encode_dataset.py"
sys.path.insert(0, str(RECIPE.parent))
import encode_dataset as recipe  # noqa: E402

MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]
FORMATS = ["parquet", "jsonl", "jsonl.gz", "jsonl.zst"]
LINE_FEED = "<nl>"

PIECES = ["the", "baker", "中文", "été", "😀", " ", "  ", "\t", "\r", "\n", "\n\n", "x\x00y"]


def random_documents(seed, count):
    """Documents of several lines, empty lines, leading and trailing line feeds, empty
    documents and nulls."""
    rng = random.Random(seed)
    documents = ["", "\n", "\n\n", "a\n", "\nb", None]
    for _ in range(count):
        documents.append(None if rng.random() < 0.05 else "".join(
            rng.choice(PIECES) for _ in range(rng.randint(0, 25))))
    return documents


def write_documents(path, documents, column="text", column_type=None):
    """Writes the documents as the file's suffix says, beside another field."""
    path = str(path)
    if path.endswith(".parquet"):
        table = pa.table({"id": pa.array(range(len(documents))),
                          column: pa.array(documents, type=column_type or pa.string())})
        pq.write_table(table, path, row_group_size=max(1, len(documents) // 3))
        return path
    data = "".join(json.dumps({"id": i, column: d}) + "\n" for i, d in enumerate(documents)).encode()
    if path.endswith(".gz"):
        data = gzip.compress(data)
    elif path.endswith(".zst"):
        with pa.CompressedOutputStream(path, "zstd") as out:
            out.write(data)
        return path
    pathlib.Path(path).write_bytes(data)
    return path


@pytest.fixture(scope="module", params=MODES)
def vocabulary(request, tmp_path_factory):
    """(a model, its vocabulary file, the mode's name): trained on the documents' words in
    each mode, with a space and the line-feed token as user-defined symbols."""
    folder = tmp_path_factory.mktemp("vocabulary")
    corpus = folder / "corpus.txt"
    corpus.write_text("".join((d or "") + "\n" for d in random_documents(1, 300)), encoding="utf-8")
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(corpus), 120, [" ", LINE_FEED], request.param)
    path = folder / "vocab.txt"
    model.save_model(str(path))
    return model, str(path), request.param.name.lower()


def expected_document(model, document, eos):
    """A document's ids as the recipe promises them, the rule transcribed plainly."""
    ids = []
    for k, line in enumerate((document or "").split("\n")):
        if k:
            ids.append(model.token_to_id(LINE_FEED))
        ids += model.encode_as_ids(line)
    if eos:
        ids.append(model.token_to_id("<eos>"))
    return ids


def documents_written(out):
    ids = numpy.load(os.path.join(out, "ids.npy"), mmap_mode="r")
    offsets = numpy.load(os.path.join(out, "offsets.npy"), mmap_mode="r")
    assert offsets.dtype == numpy.int64 and offsets[0] == 0 and offsets[-1] == len(ids)
    return ids, [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


@pytest.fixture
def run(vocabulary, tmp_path, capsys):
    """Runs the recipe in this process on `inputs` with the fixture's vocabulary; returns
    (exit status, stderr)."""
    _, vocab_file, mode = vocabulary

    def run_recipe(inputs, *options, out=None, vocab=vocab_file):
        out = str(out or tmp_path / "out")
        status = recipe.main([*map(str, inputs), "--vocab", vocab, "--mode", mode, "--out", out, *options])
        return status, capsys.readouterr().err

    return run_recipe


@pytest.fixture
def small_batches(monkeypatch):
    """Record batches of a few rows and JSON blocks of a few lines, so that every input
    takes many batches through the reading, encoding and writing threads (and ids.npy's
    disk writes are started along the way)."""
    monkeypatch.setattr(recipe, "BATCH_BYTES", 200)
    monkeypatch.setattr(recipe, "JSON_BLOCK_BYTES", 300)
    monkeypatch.setattr(recipe, "WRITEBACK_BYTES", 64)


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("eos", [False, True], ids=["", "eos"])
def test_documents_as_encode_as_ids_line_by_line(vocabulary, run, tmp_path, small_batches, suffix, eos):
    model = vocabulary[0]
    documents = random_documents(2, 300)
    source = write_documents(tmp_path / f"docs.{suffix}", documents)
    status, _ = run([source], "--line-feed-token", LINE_FEED, *(["--eos"] if eos else []))
    assert status == 0
    ids, written = documents_written(tmp_path / "out")
    assert ids.dtype == numpy.int32
    assert written == [expected_document(model, d, eos) for d in documents]


def test_inputs_in_order_globs_included(vocabulary, run, tmp_path, small_batches):
    """Several inputs of every format, one given by a glob (its matches sorted), are one
    sequence of documents."""
    model = vocabulary[0]
    documents = random_documents(3, 200)
    parts = tmp_path / "parts"
    parts.mkdir()
    write_documents(parts / "part-1.parquet", documents[50:100])
    write_documents(parts / "part-0.parquet", documents[:50])
    other = [write_documents(tmp_path / f"more.{suffix}", documents[100 + 25 * k:125 + 25 * k])
             for k, suffix in enumerate(FORMATS)]
    empty = write_documents(tmp_path / "empty.jsonl", [])
    status, _ = run([parts / "part-*.parquet", *other, empty], "--line-feed-token", LINE_FEED)
    assert status == 0
    assert documents_written(tmp_path / "out")[1] == [expected_document(model, d, False) for d in documents[:200]]


@pytest.mark.parametrize(
    "column_type",
    [pa.string(), pa.large_string(), pa.binary(), pa.large_binary()],
    ids=["string", "large_string", "binary", "large_binary"],
)
def test_every_parquet_text_type(vocabulary, run, tmp_path, column_type):
    model = vocabulary[0]
    documents = random_documents(4, 100)
    binary = pa.types.is_binary(column_type) or pa.types.is_large_binary(column_type)
    values = [d.encode() if binary and d is not None else d for d in documents]
    source = write_documents(tmp_path / "docs.parquet", values, column_type=column_type)
    assert run([source], "--line-feed-token", LINE_FEED)[0] == 0
    assert documents_written(tmp_path / "out")[1] == [expected_document(model, d, False) for d in documents]


def test_documents_of_one_line_need_no_line_feed_token(vocabulary, run, tmp_path):
    model = vocabulary[0]
    documents = ["the baker", "", None, "中文 été"]
    assert run([write_documents(tmp_path / "docs.jsonl", documents)], "--eos")[0] == 0
    assert documents_written(tmp_path / "out")[1] == [expected_document(model, d, True) for d in documents]


@pytest.mark.parametrize("dtype", ["uint16", "uint32", "int32"])
def test_dtype(vocabulary, run, tmp_path, dtype):
    model = vocabulary[0]
    documents = random_documents(5, 50)
    assert run([write_documents(tmp_path / "d.parquet", documents)], "--line-feed-token", LINE_FEED,
               "--dtype", dtype)[0] == 0
    ids, written = documents_written(tmp_path / "out")
    assert ids.dtype == numpy.dtype(dtype)
    assert written == [expected_document(model, d, False) for d in documents]


def nothing_left(tmp_path):
    """No output folder, and no staging folder beside it."""
    return sorted(p.name for p in tmp_path.iterdir() if p.name == "out" or p.name.startswith(".out."))


@pytest.mark.parametrize(
    "make_inputs, options, message",
    [
        (lambda d: [write_documents(d / "a.parquet", ["x"], column="body")], [],
         "a.parquet: no column 'text' (columns: id, body)"),
        (lambda d: [write_documents(d / "a.jsonl", ["x"], column="body")], [],
         "a.jsonl: no column 'text' in its first record (id, body)"),
        (lambda d: [write_documents(d / "a.parquet", [1, 2], column_type=pa.int64())], [],
         "a.parquet: column 'text' holds int64, not text"),
        (lambda d: [write_documents(d / "a.jsonl.gz", [[1], [2]])], [],
         "a.jsonl.gz: column 'text' holds list, not text"),
        (lambda d: [write_documents(d / "a.jsonl", ["x"])], ["--line-feed-token", "<none>"],
         "--line-feed-token '<none>' is not an entry of the vocabulary"),
        (lambda d: [write_documents(d / "a.jsonl", ["x"])], ["--line-feed-token", "<unk>x"],
         "--line-feed-token '<unk>x' is not an entry of the vocabulary"),
        (lambda d: [d / "missing.parquet"], [], "missing.parquet: no such file"),
        (lambda d: [d / "none-*.parquet"], [], "no file matches"),
        (lambda d: [write_documents(d / "a.csv", [])], [], "a.csv: not a .parquet, .jsonl, .jsonl.gz or .jsonl.zst"),
    ],
    ids=["parquet-column", "jsonl-column", "parquet-int", "jsonl-list", "token", "unk-token", "missing-file",
         "empty-glob", "suffix"],
)
def test_refusals(run, tmp_path, make_inputs, options, message):
    status, error = run(make_inputs(tmp_path), *options)
    assert status == 2
    assert error.count("\n") == 1 and error.startswith("encode_dataset.py: ") and message in error, error
    assert nothing_left(tmp_path) == []


@pytest.mark.parametrize("existing", ["folder", "file"])
def test_an_existing_output_is_refused(run, tmp_path, existing):
    out = tmp_path / "out"
    out.mkdir() if existing == "folder" else out.write_text("keep")
    status, error = run([write_documents(tmp_path / "a.jsonl", ["x"])])
    assert (status, error) == (2, f"encode_dataset.py: {out} exists already\n")
    assert out.exists() and (existing == "folder" or out.read_text() == "keep")


def test_vocabularies_that_cannot_serve(run, tmp_path, vocabulary):
    model = vocabulary[0]
    source = write_documents(tmp_path / "a.jsonl", ["x"])
    entries = [e for e in model.get_vocab_bytes() if e not in (b"<eos>", b"<unk>")]
    small = tmp_path / "small.txt"
    small.write_bytes(b"".join(e + b"\n" for e in entries))
    large = tmp_path / "large.txt"
    large.write_bytes(b"<unk>\n" + b"".join(b"w%d\n" % i for i in range(70000)))
    for vocab, options, message in [
        (small, ["--eos"], "--eos needs '<eos>' is not an entry of the vocabulary"),
        (small, ["--dtype", "uint32"], "cannot hold -1"),
        (large, ["--dtype", "uint16"], "cannot hold the ids of a vocabulary of 70001 entries"),
        (tmp_path / "absent.txt", [], "absent.txt"),
    ]:
        status, error = run([source], *options, vocab=str(vocab))
        assert status == 2 and message in error, error
        assert nothing_left(tmp_path) == []


@pytest.mark.parametrize("suffix", ["parquet", "jsonl.zst"])
def test_a_line_feed_without_its_token_fails_the_run(run, tmp_path, small_batches, suffix):
    documents = ["one line"] * 30 + ["two\nlines"] + ["one line"] * 5
    status, error = run([write_documents(tmp_path / f"a.{suffix}", documents)])
    assert status == 1
    assert f"a.{suffix}: document 30 holds a line feed; give --line-feed-token" in error
    assert nothing_left(tmp_path) == []


def test_a_value_that_is_no_string_fails_the_run(run, tmp_path):
    source = tmp_path / "a.jsonl"
    source.write_text('{"text": "fine"}\n' * 10 + '{"text": 12}\n')
    status, error = run([source], "--line-feed-token", LINE_FEED)
    assert status == 1 and "a.jsonl: " in error and "changed from string to number" in error
    assert nothing_left(tmp_path) == []


def test_an_interrupted_run_leaves_nothing(run, tmp_path, small_batches, monkeypatch):
    calls = []

    def encode_then_stop(self, lines):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return real_encode(self, lines)

    real_encode = recipe.DocumentEncoder.encode
    monkeypatch.setattr(recipe.DocumentEncoder, "encode", encode_then_stop)
    with pytest.raises(KeyboardInterrupt):
        run([write_documents(tmp_path / "a.parquet", random_documents(6, 100))], "--line-feed-token", LINE_FEED)
    assert nothing_left(tmp_path) == []


def test_a_long_json_record(vocabulary, run, tmp_path, monkeypatch):
    """A record longer than pyarrow's parsing block is read all the same."""
    model = vocabulary[0]
    monkeypatch.setattr(recipe, "JSON_BLOCK_BYTES", 64 << 20)
    documents = ["a", "the baker " * 600_000, "b"]
    assert run([write_documents(tmp_path / "a.jsonl", documents)])[0] == 0
    assert documents_written(tmp_path / "out")[1] == [expected_document(model, d, False) for d in documents]


def test_the_command_line(vocabulary, tmp_path):
    """As users run it: a progress line only on a terminal, the result's summary."""
    _, vocab_file, mode = vocabulary
    source = write_documents(tmp_path / "a.parquet", random_documents(7, 100))
    command = [sys.executable, str(RECIPE), source, "--vocab", vocab_file, "--mode", mode,
               "--line-feed-token", LINE_FEED, "--out", str(tmp_path / "out")]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1].startswith("106 documents, ")
    assert "MB/s" not in done.stderr
    again = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert again.returncode == 2 and again.stderr.endswith("exists already\n")
    # The command's spellings of the vocabulary and the output.
    spelled = [sys.executable, str(RECIPE), source, "-m", vocab_file, "--mode", mode,
               "--line-feed-token", LINE_FEED, "-o", str(tmp_path / "spelled")]
    assert subprocess.run(spelled, capture_output=True, timeout=300).returncode == 0
    for name in ("ids.npy", "offsets.npy"):
        assert (tmp_path / "spelled" / name).read_bytes() == (tmp_path / "out" / name).read_bytes()

    # On a terminal, the progress line.
    import pty
    primary, secondary = pty.openpty()
    command[-1] = str(tmp_path / "out2")
    try:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=secondary, timeout=300)
    finally:
        os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(primary, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(primary)
    assert done.returncode == 0
    assert b"MB/s, 106 documents" in shown


def test_npy_files_are_what_numpy_writes(vocabulary, run, tmp_path):
    """The headers written last hold the final lengths; numpy reads them plainly too."""
    model = vocabulary[0]
    documents = random_documents(8, 40)
    run([write_documents(tmp_path / "a.parquet", documents)], "--line-feed-token", LINE_FEED, "--dtype", "uint16")
    ids = numpy.load(tmp_path / "out" / "ids.npy")
    offsets = numpy.load(tmp_path / "out" / "offsets.npy")
    assert ids.dtype == numpy.uint16 and offsets.shape == (len(documents) + 1,)
    assert ids.tolist() == sum((expected_document(model, d, False) for d in documents), [])
    assert (tmp_path / "out" / "ids.npy").stat().st_size == 128 + 2 * len(ids)
