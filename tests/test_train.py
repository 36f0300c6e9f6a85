"""TokenizerModel.train and train_from_iterator: the same vocabulary as train_from_textfile
where they overlap, for any thread count and any way the texts arrive; the pretokenize
rules (where spaces go, and that text comes back whole); refusals that leave the model
as it was; progress on standard error only; Ctrl-C."""
import itertools
import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

import quorvel
from cli_support import SAMPLE, random_corpus, run

RULES = ["whitespace", "leading_space", "superwords"]
BPE_RULES = ["leading_space", "superwords"]


def vocabulary(model):
    return model.get_vocab_bytes()


def trained_from_textfile(path, size, mode, symbols=()):
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(path), size, list(symbols), mode)
    return vocabulary(model)


def trained(source, size, *, iterator=False, **keywords):
    model = quorvel.TokenizerModel()
    (model.train_from_iterator if iterator else model.train)(source, size, progress=False, **keywords)
    return vocabulary(model)


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    """Three corpus files: one ends without a line feed, one is empty, one has indentation
    and \\r\\n ends; their concatenation as train() reads it."""
    folder = tmp_path_factory.mktemp("parts")
    contents = [random_corpus(1, 2000), b"", random_corpus(2, 1500).replace(b"\n", b"\n    ")]
    paths = []
    for i, data in enumerate(contents):
        paths.append(folder / f"part{i}.txt")
        paths[-1].write_bytes(data)
    whole = b"".join(data + b"\n" if data and not data.endswith(b"\n") else data for data in contents)
    (folder / "whole.txt").write_bytes(whole)
    return paths, folder / "whole.txt", whole


# ---------------------------------------------------------------- the same vocabulary

@pytest.mark.parametrize("mode, size", [(quorvel.WORD, 0), (quorvel.WORD, 50), (quorvel.BPE, 400)])
@pytest.mark.parametrize("threads", [1, 2, 7])
def test_train_on_files_equals_train_from_textfile_on_their_concatenation(parts, mode, size, threads):
    paths, whole, _ = parts
    expected = trained_from_textfile(whole, size, mode, ["<nl>"])
    assert trained(paths, size, mode=mode, user_defined_symbols=["<nl>"], num_threads=threads) == expected
    # One path alone, as str or os.PathLike.
    assert trained(str(whole), size, mode=mode, user_defined_symbols=["<nl>"]) == expected
    assert trained(whole, size, mode=mode, user_defined_symbols=["<nl>"], num_threads=threads) == expected


def item_kinds():
    """(name, make(lines) -> iterable of items, needs) for every kind of item."""
    def arrow(kind):
        def make(lines):
            pa = pytest.importorskip("pyarrow")
            if kind == "string":
                return [pa.array([line.decode() for line in lines])]
            if kind == "large_binary":
                return [pa.array(lines, type=pa.large_binary())]
            if kind == "sliced":  # offsets that do not start at 0
                padded = pa.array(["skipped"] + [line.decode() for line in lines] + ["skipped"])
                return [padded.slice(1, len(lines))]
            if kind == "chunked":
                half = len(lines) // 2
                return [pa.chunked_array([[l.decode() for l in lines[:half]], [l.decode() for l in lines[half:]]])]
            raise AssertionError(kind)
        return make

    def polars_series(lines):
        polars = pytest.importorskip("polars")
        return [polars.Series([line.decode() for line in lines])]

    return [
        ("str", lambda lines: [line.decode() for line in lines]),
        ("bytes generator", lambda lines: (line for line in lines)),
        ("bytearray", lambda lines: [bytearray(line) for line in lines]),
        ("mixed", lambda lines: [line.decode() if i % 2 else bytes(line) for i, line in enumerate(lines)]),
        ("arrow string", arrow("string")),
        ("arrow large_binary", arrow("large_binary")),
        ("arrow sliced", arrow("sliced")),
        ("arrow chunked", arrow("chunked")),
        ("polars", polars_series),
        # An Arrow column given itself, not inside a list.
        ("arrow chunked itself", lambda lines: arrow("chunked")(lines)[0]),
        ("polars itself", lambda lines: polars_series(lines)[0]),
    ]


@pytest.mark.parametrize("kind, make", [(name, make) for name, make, in item_kinds()], ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("rule", RULES)
def test_train_from_iterator_equals_train_on_the_file_of_its_texts(tmp_path, kind, make, rule):
    lines = random_corpus(3, 2500).decode("utf-8", errors="replace").encode().split(b"\n")
    corpus = tmp_path / "texts.txt"
    corpus.write_bytes(b"".join(line + b"\n" for line in lines))
    mode = quorvel.WORD if rule == "whitespace" else quorvel.BPE
    expected = trained(corpus, 350, mode=mode, pretokenize=rule)
    for threads in (1, 3):
        assert trained(make(lines), 350, iterator=True, mode=mode, pretokenize=rule, num_threads=threads) == expected


def test_a_null_arrow_row_is_an_empty_text():
    pa = pytest.importorskip("pyarrow")
    with_nulls = trained([pa.array(["a b", None, "b c", None])], 0, iterator=True)
    assert with_nulls == trained(["a b", "", "b c", ""], 0, iterator=True)


@pytest.mark.parametrize("rule", RULES)
def test_the_module_the_command_and_merged_shard_counts_give_one_vocabulary(tmp_path, parts, rule):
    paths, whole, _ = parts
    mode = "word" if rule == "whitespace" else "bpe"
    model = quorvel.TokenizerModel()
    model.train(paths, 500, mode=quorvel.WORD if rule == "whitespace" else quorvel.BPE, pretokenize=rule)
    model.save_model(str(tmp_path / "module.vocab"))
    common = ["--mode", mode, "--vocab-size", 500, "--pretokenize", rule, "-q"]
    run("train", *paths, *common, "-o", tmp_path / "command.vocab", "--threads", 2)
    shards = []
    for i, path in enumerate(paths):
        shards.append(tmp_path / f"shard{i}.counts")
        run("count", path, "--pretokenize", rule, "-o", shards[-1], "-q")
    run("count", "--merge", *shards, "-o", tmp_path / "all.counts", "-q")
    # The count files carry their rule: --pretokenize may be left out, or repeated.
    run("train", "--counts", tmp_path / "all.counts", "--mode", mode, "--vocab-size", 500, "-q",
        "-o", tmp_path / "counts.vocab")
    expected = (tmp_path / "module.vocab").read_bytes()
    assert (tmp_path / "command.vocab").read_bytes() == expected
    assert (tmp_path / "counts.vocab").read_bytes() == expected


# ---------------------------------------------------------------- what each rule learns

@pytest.mark.parametrize("rule", BPE_RULES)
def test_pieces_keep_their_spaces_and_never_a_line_feed(rule):
    corpus = ["def f(x):", "    return x", "    return the value", "the cat and the dog", "\tcol\tcol\r"] * 40
    entries = set(trained(corpus, 400, iterator=True, mode=quorvel.BPE, pretokenize=rule))
    # A word takes the space before it; the rest of a whitespace run is a piece of its own.
    assert {b" the", b" return", b"   ", b"\t", b"\r"} <= entries
    assert not any(b"\n" in entry for entry in entries)
    spanning = {entry for entry in entries if b" " in entry.strip(b" ")}
    if rule == "leading_space":
        assert spanning == set()  # no entry spans two words
    else:
        assert b"    return" in entries or any(b" the" in e and len(e) > 4 for e in spanning)
        assert spanning


@pytest.mark.parametrize("rule", BPE_RULES)
def test_random_texts_over_the_training_bytes_come_back_whole(rule):
    rng = random.Random(rule)
    alphabet = [b"a", b"b", b"\xc3\xa9", b" ", b" ", b"  ", b"\t", b"\r", b"x"]
    lines = [b"".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30))) for _ in range(600)]
    model = quorvel.TokenizerModel()
    model.train_from_iterator(lines[:300], 120, mode=quorvel.BPE, pretokenize=rule, progress=False)
    seen = set(b"".join(lines[:300]))
    for line in lines:
        if set(line) <= seen:
            assert model.decode_ids_bytes(model.encode_as_ids(line)) == line


def test_superwords_use_fewer_tokens_than_leading_space():
    lines = SAMPLE.read_bytes().split(b"\n")
    counts = {}
    for rule in BPE_RULES:
        model = quorvel.TokenizerModel()
        model.train_from_iterator(lines, 600, mode=quorvel.BPE, pretokenize=rule, progress=False)
        counts[rule] = sum(len(model.encode_as_ids(line)) for line in lines)
    assert counts["superwords"] < counts["leading_space"]


# ---------------------------------------------------------------- refusals

REFUSALS = [
    # (arguments of train, exception, words of the message)
    (dict(files="missing.txt"), FileNotFoundError, "missing.txt"),
    (dict(files=["corpus.txt", "missing.txt"]), FileNotFoundError, "missing.txt"),
    (dict(files="."), IsADirectoryError, "."),
    (dict(files="corpus.txt", mode=quorvel.WORD, pretokenize="leading_space"), ValueError, "WORD mode"),
    (dict(files="corpus.txt", mode=quorvel.BPE, pretokenize="bytes"), ValueError, "pretokenize must be"),
    (dict(files="corpus.txt", num_threads=-1), ValueError, "num_threads must be 0 or more"),
    (dict(files="corpus.txt", user_defined_symbols=["a\nb"]), ValueError, "line feed"),
    (dict(files="corpus.txt", user_defined_symbols=[""]), ValueError, "empty"),
    (dict(files=3), TypeError, "int"),
    (dict(iterator=["ok", 3]), TypeError, "items must be str, bytes"),
    (dict(iterator=["ok", "\ud800"]), TypeError, "lone surrogate"),
    (dict(iterator=3), TypeError, "not iterable"),
    # One text where a collection belongs: a str would train on its characters.
    (dict(iterator="corpus.txt"), TypeError,
     "iterator must be an iterable of texts, not one str (for one text, pass [text])"),
    (dict(iterator=b"a b"), TypeError, "not one bytes"),
    (dict(files="corpus.txt", user_defined_symbols="<nl>"), TypeError,
     "user_defined_symbols must be a sequence of str or bytes, not one str (for one symbol, pass [symbol])"),
    (dict(files="corpus.txt", user_defined_symbols=[1]), TypeError, "user_defined_symbols must be a sequence"),
    (dict(files="corpus.txt", progress="yes"), TypeError, "progress must be None, True or False, not 'yes'"),
]


@pytest.mark.parametrize("arguments, error, words", REFUSALS)
def test_refusals_leave_the_model_as_it_was(tmp_path, monkeypatch, arguments, error, words):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "corpus.txt").write_bytes(b"a b c\n")
    model = quorvel.TokenizerModel()
    model.train(["corpus.txt"], 0, mode=quorvel.BPE, progress=False)
    before = vocabulary(model)
    arguments = dict(arguments)
    method = model.train_from_iterator if "iterator" in arguments else model.train
    source = arguments.pop("iterator", None) or arguments.pop("files")
    with pytest.raises(error, match=None) as raised:
        method(source, 10, **{"mode": quorvel.BPE, "progress": False, **arguments})
    assert words in str(raised.value)
    assert vocabulary(model) == before and model.mode == quorvel.BPE


def test_an_iterators_own_error_goes_through_and_changes_nothing(model):
    def failing():
        yield "a b"
        raise LookupError("from the iterator")

    with pytest.raises(LookupError, match="from the iterator"):
        model.train_from_iterator(failing(), 10, mode=quorvel.BPE)
    assert model.get_vocab() == ["<pad>", "<unk>", "<sos>", "<eos>"] and model.mode == quorvel.WORD


# ---------------------------------------------------------------- output, progress, Ctrl-C

PROGRESS_SCRIPT = textwrap.dedent("""
    import sys, quorvel
    model = quorvel.TokenizerModel()
    progress = {"none": None, "true": True, "false": False}[sys.argv[2]]
    model.train(sys.argv[1], 300, mode=quorvel.BPE, pretokenize="leading_space", progress=progress)
    model.train_from_iterator(["a b"], 300, mode=quorvel.BPE, progress=progress)
""")


@pytest.mark.parametrize("progress, shown", [("none", False), ("true", True), ("false", False)])
def test_progress_goes_to_standard_error_only(parts, progress, shown):
    _, whole, _ = parts
    done = subprocess.run([sys.executable, "-c", PROGRESS_SCRIPT, str(whole), progress],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""  # stderr is no terminal here: None shows nothing
    assert (b"counting" in done.stderr) == shown


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_ctrl_c_stops_a_training_and_keeps_the_model(model):
    model.train_from_iterator(["a b"], 0, mode=quorvel.BPE)
    before = vocabulary(model)

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):  # an endless corpus: only Ctrl-C ends it
            model.train_from_iterator(itertools.cycle(["some words here"]), 100, mode=quorvel.BPE, num_threads=2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert vocabulary(model) == before


# ---------------------------------------------------------------- count files of pieces and lines

COUNT_FILE_REFUSALS = [
    # (count files, extra arguments of train --counts, words of the message)
    ({"a": b"quorvel-counts 2\npretokenize leading_space\nlines 1\n1  a\nend\n",
      "b": b"quorvel-counts 2\npretokenize superwords\nlines 1\n1 a b\nend\n"}, [],
     "count files cut differently cannot be merged"),
    ({"a": b"quorvel-counts 1\nlines 1\na 1\nend\n",
      "b": b"quorvel-counts 2\npretokenize leading_space\nlines 1\n1  a\nend\n"}, [],
     "count files cut differently cannot be merged"),
    ({"a": b"quorvel-counts 2\npretokenize leading_space\nlines 1\n1  a\nend\n"}, ["--pretokenize", "superwords"],
     "was counted with --pretokenize leading_space, not superwords"),
    ({"a": b"quorvel-counts 2\npretokenize whitespace\nlines 1\n1 a\nend\n"}, [], "the second line is not"),
    ({"a": b"quorvel-counts 2\nlines 1\n1 a\nend\n"}, [], "the second line is not"),
    ({"a": b"quorvel-counts 2\npretokenize superwords\n1 a\nend\n"}, [], "the third line is not 'lines N'"),
    ({"a": b"quorvel-counts 2\npretokenize leading_space\nlines 1\n1 a b\nend\n"}, [],
     "an entry is not one leading_space piece"),
    ({"a": b"quorvel-counts 2\npretokenize superwords\nlines 1\nx a\nend\n"}, [], "not an entry 'COUNT UNIT'"),
    ({"a": b"quorvel-counts 2\npretokenize superwords\nlines 1\n2 \nend\n"}, [], "not an entry 'COUNT UNIT'"),
    ({"a": b"quorvel-counts 2\npretokenize superwords\nlines 1\n1 b\n1 a\nend\n"}, [], "not in byte order"),
]


@pytest.mark.parametrize("files, extra, words", COUNT_FILE_REFUSALS)
def test_count_files_cut_differently_or_malformed_are_refused(tmp_path, files, extra, words):
    paths = []
    for name, data in files.items():
        paths.append(tmp_path / f"{name}.counts")
        paths[-1].write_bytes(data)
    for command in (["count", "--merge", *paths], ["train", "--counts", *paths, "--mode", "bpe", "--vocab-size", 10]):
        done = run(*command, *extra, "-o", tmp_path / "out", check=False)
        assert done.returncode != 0 and words in done.stderr.decode(), done.stderr
        assert not (tmp_path / "out").exists()


def test_a_count_file_of_pieces_reads_back_what_was_counted(tmp_path):
    (tmp_path / "c.txt").write_bytes(b"  the cat\r\n\tthe cat\n")
    run("count", tmp_path / "c.txt", "--pretokenize", "leading_space", "-o", tmp_path / "c.counts")
    assert (tmp_path / "c.counts").read_bytes() == (
        b"quorvel-counts 2\npretokenize leading_space\nlines 2\n"
        b"1 \t\n1 \r\n1  \n2  cat\n1  the\n1 the\nend\n")
