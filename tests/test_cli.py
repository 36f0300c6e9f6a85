"""The `quorvel` command: its results against the module's, on the shipped sample and on
random corpora, for every thread count; count files; every refusal; atomic outputs; Ctrl-C."""
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import naive
import quorvel
from conftest import SPECIAL_TOKENS, vocab_file_bytes

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE.parent / "examples" / "sample_corpus.txt"
# pip installs the command beside the interpreter of the environment.
COMMAND = pathlib.Path(sys.executable).parent / "quorvel"
MODES = {"word": quorvel.WORD, "bpe": quorvel.BPE}
THREADS = [1, 2, 7]


def run(*args, input=None, check=True, **kwargs):
    """Runs the command; returns the finished process (stdout and stderr as bytes)."""
    done = subprocess.run([str(COMMAND), *map(str, args)], input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, **kwargs)
    if check:
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        assert done.stderr == b""  # no progress line when stderr is no terminal
    return done


# ---------------------------------------------------------------- references from the module

def module_vocabulary(corpus_path, mode, vocab_size, symbols, tmp_path):
    """The vocabulary file that train_from_textfile and save_model give."""
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(corpus_path), vocab_size, list(symbols), MODES[mode])
    saved = tmp_path / "module_vocab.txt"
    model.save_model(str(saved))
    return saved.read_bytes()


def model_for(vocab_path, mode, tmp_path):
    """A model that encodes with the vocabulary file in `mode` (only training sets a mode)."""
    model = quorvel.TokenizerModel()
    if mode == "bpe":
        empty = tmp_path / "empty_corpus.txt"
        empty.write_bytes(b"")
        model.train_from_textfile(str(empty), 0, [], quorvel.BPE)
    model.load_model(str(vocab_path))
    return model


def module_ids(vocab_path, mode, corpus, tmp_path):
    """encode_as_ids of every line of the corpus (bytes), as a list of lists."""
    model = model_for(vocab_path, mode, tmp_path)
    return [model.encode_as_ids(line) for line in naive.corpus_lines(corpus)]


def ids_text(lines):
    return b"".join(b" ".join(b"%d" % i for i in ids) + b"\n" for ids in lines)


def concatenation(parts):
    """Several inputs as the command reads them: a line feed after each non-empty part
    that lacks one."""
    return b"".join(part + b"\n" if part and not part.endswith(b"\n") else part for part in parts)


# ---------------------------------------------------------------- corpora

WORDS = [b"a", b"b", b"ab", b"ba", b"abc", b"the", b"cat", b"<unk>", b"<eos>", b"\xc3\xa9t\xc3\xa9",
         b"\xe4\xb8\xad\xe6\x96\x87", b"x\x00y", b"\xff\xfe", b"supercalifragilistic", b"a" * 40]
GAPS = [b" ", b" ", b" ", b"  ", b"\t", b"\r\n", b"\n", b"\n", b"\n\n", b"\x0b", b"\x0c"]


def random_corpus(seed, words=3000):
    rng = random.Random(seed)
    vocabulary = WORDS + [bytes(rng.choice(b"abcdefgh") for _ in range(rng.randint(1, 9))) for _ in range(200)]
    out = bytearray()
    for _ in range(words):
        out += rng.choice(vocabulary) + rng.choice(GAPS)
    if seed % 2:
        out += b"last line without a line feed"
    return bytes(out)


@pytest.fixture(params=["sample", "random1", "random2", "random3"])
def corpus(request, tmp_path):
    """(path, bytes) of the shipped sample or of a random corpus."""
    if request.param == "sample":
        data = SAMPLE.read_bytes()
    else:
        data = random_corpus(int(request.param[-1]))
    path = tmp_path / "corpus.txt"
    path.write_bytes(data)
    return path, data


def trained(tmp_path, corpus_path, mode, vocab_size=300):
    """A vocabulary file the command trained, for the encoding tests."""
    vocab = tmp_path / f"vocab_{mode}.txt"
    run("train", corpus_path, "--mode", mode, "--vocab-size", vocab_size, "-o", vocab)
    return vocab


def write_vocabulary(path, tokens):
    path.write_bytes(vocab_file_bytes(tokens))
    return path


# ---------------------------------------------------------------- the installed command

def test_installed_beside_the_interpreter():
    assert COMMAND.is_file() and os.access(COMMAND, os.X_OK), f"no quorvel command at {COMMAND}"
    top = run("--help").stdout.decode()
    for command in ("train", "count", "encode", "decode"):
        assert command in top
        assert run(command, "--help").stdout.decode().startswith(f"usage: quorvel {command}")


def symbol_versions(binary):
    """The newest version the binary asks of each runtime library (GLIBC, GLIBCXX, ...)."""
    table = subprocess.run(["objdump", "-T", str(binary)], capture_output=True, text=True, check=True).stdout
    newest = {}
    for library, version in re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\b", table):
        parsed = tuple(int(part) for part in version.split("."))
        newest[library] = max(newest.get(library, parsed), parsed)
    return newest


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("objdump") is None,
                    reason="ELF symbol versions need Linux and objdump")
def test_command_needs_no_newer_runtime_than_the_module():
    """The wheel's manylinux tag follows the newest C and C++ runtime symbols its files
    ask for; the command must not raise it above what the extension needs. (A program
    linked against glibc 2.34 or later asks for 2.34, where the thread functions and the
    program's start moved into libc; no manylinux tag lies between 2.31 and 2.34.)"""
    command = symbol_versions(COMMAND)
    module = symbol_versions(quorvel.__file__)
    assert command.get("GLIBCXX", ()) <= module.get("GLIBCXX", ()), (command, module)
    assert command.get("GLIBC", ()) <= max(module.get("GLIBC", ()), (2, 34)), (command, module)


def test_without_a_command_shows_usage():
    done = run(check=False)
    assert done.returncode == 2 and done.stderr.startswith(b"usage: quorvel")


# ---------------------------------------------------------------- train

@pytest.mark.parametrize("mode, vocab_size, symbols", [
    ("word", 0, []),
    ("word", 25, ["<mask>", "New York"]),
    ("bpe", 300, []),
    ("bpe", 1000, ["<mask>", "the"]),
    ("bpe", 5, []),
])
def test_train_equals_the_module(corpus, tmp_path, mode, vocab_size, symbols):
    path, _ = corpus
    expected = module_vocabulary(path, mode, vocab_size, symbols, tmp_path)
    symbol_args = [arg for symbol in symbols for arg in ("--symbol", symbol)]
    for threads in THREADS:
        for block in ("4194304", "64"):
            out = tmp_path / f"vocab_{threads}_{block}.txt"
            run("train", path, "--mode", mode, "--vocab-size", vocab_size, *symbol_args, "-o", out,
                "--threads", threads, "--block-size", block)
            assert out.read_bytes() == expected, (threads, block)


def test_train_several_files_as_their_concatenation(tmp_path):
    data = random_corpus(5)
    cuts = sorted(random.Random(5).sample(range(len(data)), 6))
    parts = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])] + [b"", b"tail\n"]
    paths = []
    for i, part in enumerate(parts):
        paths.append(tmp_path / f"part{i}.txt")
        paths[-1].write_bytes(part)
    whole = tmp_path / "whole.txt"
    whole.write_bytes(concatenation(parts))
    for mode in MODES:
        expected = module_vocabulary(whole, mode, 400, [], tmp_path)
        run("train", *paths, "--mode", mode, "--vocab-size", 400, "-o", tmp_path / "v.txt", "--threads", 2)
        assert (tmp_path / "v.txt").read_bytes() == expected


@pytest.mark.parametrize("data", [b"", b"\n\n\n", b" \t\r\n\x0b\x0c", b"x", b"<unk> <eos>\n"],
                         ids=["empty", "empty lines", "separators", "one byte", "special tokens"])
@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_train_on_corpora_with_little_in_them(tmp_path, data, mode):
    (tmp_path / "c.txt").write_bytes(data)
    run("train", tmp_path / "c.txt", "--mode", mode, "--vocab-size", 100, "-o", tmp_path / "v.txt")
    assert (tmp_path / "v.txt").read_bytes() == module_vocabulary(tmp_path / "c.txt", mode, 100, [], tmp_path)


def test_train_from_standard_input(tmp_path):
    data = random_corpus(2)
    (tmp_path / "c.txt").write_bytes(data)
    run("train", "-", "--mode", "bpe", "--vocab-size", 300, "-o", tmp_path / "v.txt", input=data)
    assert (tmp_path / "v.txt").read_bytes() == module_vocabulary(tmp_path / "c.txt", "bpe", 300, [], tmp_path)


# ---------------------------------------------------------------- count

def parse_count_file(data):
    lines = data.split(b"\n")
    assert lines[0] == b"quorvel-counts 1" and lines[1].startswith(b"lines ")
    assert lines[-2:] == [b"end", b""]
    entries = [line.split(b" ") for line in lines[2:-2]]
    words = [word for word, _ in entries]
    assert words == sorted(words) and len(set(words)) == len(words)  # byte order, each once
    return int(lines[1][6:]), {word: int(count) for word, count in entries}


def test_count_file_holds_the_plain_counts(corpus, tmp_path):
    path, data = corpus
    for threads in THREADS:
        out = tmp_path / f"counts{threads}.txt"
        run("count", path, "-o", out, "--threads", threads, "--block-size", 100)
        lines, counts = parse_count_file(out.read_bytes())
        assert counts == naive.count_words(data)
        assert lines == len(naive.corpus_lines(data))
        assert out.read_bytes() == (tmp_path / "counts1.txt").read_bytes()
    run("count", "-", "-o", tmp_path / "piped.txt", "--threads", 2, "--block-size", 100, input=data)
    assert (tmp_path / "piped.txt").read_bytes() == (tmp_path / "counts1.txt").read_bytes()


@pytest.mark.parametrize("shards", [1, 2, 5])
def test_merged_shard_counts_equal_the_counts_of_the_whole(tmp_path, shards):
    data = random_corpus(7, words=6000)
    rng = random.Random(shards)
    cuts = sorted(rng.sample(range(len(data)), shards - 1))
    pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    whole = tmp_path / "whole.txt"
    whole.write_bytes(concatenation(pieces))
    run("count", whole, "-o", tmp_path / "whole.counts")
    shard_counts = []
    for i, piece in enumerate(pieces):
        (tmp_path / f"shard{i}.txt").write_bytes(piece)
        shard_counts.append(tmp_path / f"shard{i}.counts")
        run("count", tmp_path / f"shard{i}.txt", "-o", shard_counts[-1])
    run("count", "--merge", *shard_counts, "-o", tmp_path / "merged.counts")
    assert (tmp_path / "merged.counts").read_bytes() == (tmp_path / "whole.counts").read_bytes()
    # Training from the shards' counts gives the corpus's vocabulary.
    for mode in MODES:
        expected = module_vocabulary(whole, mode, 500, ["<mask>"], tmp_path)
        run("train", "--counts", *shard_counts, "--mode", mode, "--vocab-size", 500, "--symbol", "<mask>",
            "-o", tmp_path / "v.txt")
        assert (tmp_path / "v.txt").read_bytes() == expected


def test_count_files_merged_with_themselves_double(tmp_path):
    data = random_corpus(3)
    (tmp_path / "c.txt").write_bytes(data)
    run("count", tmp_path / "c.txt", "-o", tmp_path / "c.counts")
    run("count", "--merge", tmp_path / "c.counts", tmp_path / "c.counts", "-o", tmp_path / "twice.counts")
    lines, counts = parse_count_file((tmp_path / "twice.counts").read_bytes())
    assert lines == 2 * len(naive.corpus_lines(data))
    assert counts == {word: 2 * count for word, count in naive.count_words(data).items()}


def test_count_of_an_empty_corpus(tmp_path):
    (tmp_path / "empty.txt").write_bytes(b"")
    run("count", tmp_path / "empty.txt", "-o", tmp_path / "c.counts")
    assert (tmp_path / "c.counts").read_bytes() == b"quorvel-counts 1\nlines 0\nend\n"


# ---------------------------------------------------------------- encode

@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_encode_ids_equal_the_module(corpus, tmp_path, mode):
    path, data = corpus
    vocab = trained(tmp_path, path, mode)
    expected = module_ids(vocab, mode, data, tmp_path)
    eos = model_for(vocab, mode, tmp_path).token_to_id("<eos>")
    for threads in THREADS:
        out = tmp_path / f"ids{threads}.txt"
        run("encode", "-m", vocab, "--mode", mode, path, "-o", out, "--threads", threads, "--block-size", 50)
        assert out.read_bytes() == ids_text(expected)
        run("encode", "-m", vocab, "--mode", mode, path, "-o", out, "--threads", threads, "--eos")
        assert out.read_bytes() == ids_text([ids + [eos] for ids in expected])


@pytest.mark.parametrize("fmt", ["npy", "bin"])
@pytest.mark.parametrize("dtype", ["uint16", "uint32", "int32"])
def test_encode_arrays_equal_the_module(corpus, tmp_path, fmt, dtype):
    np = pytest.importorskip("numpy")
    path, data = corpus
    vocab = trained(tmp_path, path, "bpe")
    lines = module_ids(vocab, "bpe", data, tmp_path)
    for eos in (False, True):
        flat = [i for ids in lines for i in ids + ([3] if eos else [])]
        results = []
        for threads in THREADS:
            out = tmp_path / f"ids{threads}.{fmt}"
            run("encode", "-m", vocab, "--mode", "bpe", path, "-o", out, "--format", fmt, "--dtype", dtype,
                "--threads", threads, "--block-size", 77, *(["--eos"] if eos else []))
            if fmt == "npy":
                array = np.load(out, mmap_mode="r")
                assert array.dtype == np.dtype(dtype) and array.shape == (len(flat),)
            else:
                array = np.fromfile(out, dtype=np.dtype(dtype).newbyteorder("<"))
            assert array.tolist() == flat
            results.append(out.read_bytes())
        assert results.count(results[0]) == len(results)


def test_encode_several_inputs_and_standard_input(tmp_path):
    parts = [b"the cat", b"", b"ab ba\nabc", b"a b\n"]
    paths = []
    for i, part in enumerate(parts):
        paths.append(tmp_path / f"in{i}.txt")
        paths[-1].write_bytes(part)
    whole = concatenation(parts)
    (tmp_path / "whole.txt").write_bytes(whole)
    vocab = trained(tmp_path, tmp_path / "whole.txt", "word")
    expected = ids_text(module_ids(vocab, "word", whole, tmp_path))
    run("encode", "-m", vocab, "--mode", "word", *paths, "-o", tmp_path / "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == expected
    assert run("encode", "-m", vocab, "--mode", "word", "-o", "-", input=whole).stdout == expected
    assert run("encode", "-m", vocab, "--mode", "word", "-", "-o", "-", input=whole).stdout == expected


def test_encode_without_unk_gives_minus_one(tmp_path):
    vocab = write_vocabulary(tmp_path / "v.txt", [b"a", b"b", b"<eos>"])
    out = run("encode", "-m", vocab, "--mode", "word", "-o", "-", input=b"a c b\n\nb\n").stdout
    assert out == b"0 -1 1\n\n1\n"


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_cutting_at_line_feeds_changes_nothing(tmp_path, mode):
    """Encoding a text whole gives the lines' ids, with (BPE) the unknown id of each line
    feed between them: no entry holds a line feed, so no match crosses one."""
    data = random_corpus(4) + b"\n"
    (tmp_path / "c.txt").write_bytes(data)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode, vocab_size=500)
    model = model_for(vocab, mode, tmp_path)
    whole = model.encode_as_ids(data)
    for block, source in [(1, "file"), (13, "file"), (4096, "file"), (1, "pipe"), (13, "pipe")]:
        # A file is cut into ranges that threads read; a pipe is read in blocks by one thread.
        out = run("encode", "-m", vocab, "--mode", mode, tmp_path / "c.txt" if source == "file" else "-", "-o", "-",
                  "--block-size", block, "--threads", 3, input=data if source == "pipe" else None).stdout
        lines = [[int(i) for i in line.split()] for line in out.split(b"\n")[:-1]]
        joined = []
        for ids in lines:
            joined += ids + ([model.token_to_id("\n")] if mode == "bpe" else [])
        assert joined == whole, block


# ---------------------------------------------------------------- decode

@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_decode_equals_the_module(tmp_path, mode):
    np = pytest.importorskip("numpy")
    data = random_corpus(6)
    (tmp_path / "c.txt").write_bytes(data)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode)
    model = model_for(vocab, mode, tmp_path)
    lines = module_ids(vocab, mode, data, tmp_path)
    lines[3:3] = [[-5, 99999, 0, 3, 3], []]  # ids outside the vocabulary decode as "<unk>"

    (tmp_path / "ids.txt").write_bytes(ids_text(lines).replace(b" ", b" \t ", 3))  # any blanks between ids
    run("decode", "-m", vocab, "--mode", mode, tmp_path / "ids.txt", "-o", tmp_path / "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == b"".join(decoded(model, vocab, mode, ids) + b"\n"
                                                         for ids in lines)
    flat = [i for ids in lines for i in ids]
    np.array(flat, dtype="<i4").tofile(tmp_path / "ids.bin")
    np.save(tmp_path / "ids.npy", np.array(flat, dtype=np.int32))
    for fmt in ("npy", "bin"):
        run("decode", "-m", vocab, "--mode", mode, tmp_path / f"ids.{fmt}", "--format", fmt, "-o",
            tmp_path / "whole.txt")
        assert (tmp_path / "whole.txt").read_bytes() == decoded(model, vocab, mode, flat)


def decoded(model, vocab_path, mode, ids):
    """decode_ids as bytes. The module returns str, so it can only speak for results that
    are UTF-8; the plain rule covers any bytes and must agree with the module where it can."""
    tokens = [line for line in vocab_path.read_bytes().split(b"\n") if line]
    expected = naive.decode_ids(tokens, naive.WORD if mode == "word" else naive.BPE, ids)
    try:
        assert model.decode_ids(ids).encode() == expected
    except UnicodeDecodeError:
        pass
    return expected


@pytest.mark.parametrize("mode", ["word", "bpe"])
@pytest.mark.parametrize("fmt", ["ids", "npy", "bin"])
def test_encode_then_decode_with_eos_gives_the_lines_back(tmp_path, mode, fmt):
    text = b"the cat sat\n\non the mat\nthe end\n"
    (tmp_path / "c.txt").write_bytes(text)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode, vocab_size=1000)
    run("encode", "-m", vocab, "--mode", mode, tmp_path / "c.txt", "--format", fmt, "--eos", "-o",
        tmp_path / "ids")
    run("decode", "-m", vocab, "--mode", mode, tmp_path / "ids", "--format", fmt, "--eos", "-o",
        tmp_path / "back.txt")
    model = model_for(vocab, mode, tmp_path)
    expected = b"".join(model.decode_ids(model.encode_as_ids(line)).encode() + b"\n"
                        for line in naive.corpus_lines(text))
    assert (tmp_path / "back.txt").read_bytes() == expected


# ---------------------------------------------------------------- refusals

@pytest.fixture
def files(tmp_path):
    """Inputs for the refusals: a corpus, vocabularies of several kinds, bad count files."""
    (tmp_path / "corpus.txt").write_bytes(b"a b c\n")
    write_vocabulary(tmp_path / "vocab.txt", SPECIAL_TOKENS + [b"a", b"b"])
    write_vocabulary(tmp_path / "no_unk.txt", [b"a", b"b", b"<eos>"])
    write_vocabulary(tmp_path / "no_eos.txt", [b"<unk>", b"a"])
    write_vocabulary(tmp_path / "all_bytes.txt", [bytes([b]) for b in range(256) if b != 10])
    write_vocabulary(tmp_path / "big.txt", SPECIAL_TOKENS + [b"w%d" % i for i in range(65533)])
    (tmp_path / "dir").mkdir()
    bad_counts = {
        "not_counts": b"hello 1\n",
        "no_lines": b"quorvel-counts 1\nwords 3\nend\n",
        "no_end": b"quorvel-counts 1\nlines 1\na 1\n",
        "unordered": b"quorvel-counts 1\nlines 1\nb 1\na 1\nend\n",
        "repeated": b"quorvel-counts 1\nlines 1\na 1\na 1\nend\n",
        "zero": b"quorvel-counts 1\nlines 1\na 0\nend\n",
        "not_a_number": b"quorvel-counts 1\nlines 1\na x\nend\n",
        "tab_in_word": b"quorvel-counts 1\nlines 1\na\tb 1\nend\n",
        "after_end": b"quorvel-counts 1\nlines 1\na 1\nend\nb 1\n",
        "overflow": b"quorvel-counts 1\nlines 1\na 18446744073709551615\nend\n",
        "too_big": b"quorvel-counts 1\nlines 1\na 18446744073709551616\nend\n",
    }
    for name, data in bad_counts.items():
        (tmp_path / f"{name}.counts").write_bytes(data)
    (tmp_path / "bad.npy").write_bytes(b"\x93NUMPY\x01\x00")
    (tmp_path / "int32.npy").write_bytes(npy_bytes("<i4", 2, b"\x04\x00\x00\x00\x05\x00\x00\x00"))
    (tmp_path / "short.npy").write_bytes(npy_bytes("<u2", 3, b"\x04\x00\x05\x00"))
    (tmp_path / "long.npy").write_bytes(npy_bytes("<u2", 1, b"\x04\x00\x05\x00"))
    (tmp_path / "matrix.npy").write_bytes(npy_bytes("<u2", "1, 2", b"\x04\x00\x05\x00"))
    (tmp_path / "float.npy").write_bytes(npy_bytes("<f4", 1, b"\x00\x00\x80\x3f"))
    (tmp_path / "odd.bin").write_bytes(b"\x04\x00\x00\x00\x05")
    return tmp_path


def npy_bytes(descr, shape, data):
    """A .npy file written by hand (version 1.0), so that odd ones can be made too."""
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%s,), }" % (descr, shape)
    header = header.ljust(64 - 10 - 1) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + data


TRAIN = ["train", "corpus.txt", "--mode", "bpe", "--vocab-size", "100"]
ENCODE = ["encode", "-m", "vocab.txt", "--mode", "word", "corpus.txt"]


@pytest.mark.parametrize("args, status, message", [
    (["frobnicate"], 2, r"unknown command 'frobnicate'"),
    (["train", "nothere.txt", "--mode", "bpe", "--vocab-size", "10"], 1,
     r"cannot open nothere\.txt: No such file or directory"),
    (["train", "dir", "--mode", "bpe", "--vocab-size", "10"], 1, r"cannot read dir: Is a directory"),
    (TRAIN[:-2], 2, r"missing --vocab-size N \(see 'quorvel train --help'\)"),
    (TRAIN[:2] + ["--vocab-size", "10"], 2, r"missing --mode word\|bpe"),
    (TRAIN[:2] + ["--mode", "char", "--vocab-size", "10"], 2, r"--mode takes one of word, bpe, not 'char'"),
    (TRAIN[:-1] + ["-3"], 2, r"--vocab-size takes a whole number from 0 to \d+, not '-3'"),
    (TRAIN + ["--threads", "0"], 2, r"--threads takes a whole number from 1 to 1024, not '0'"),
    (TRAIN + ["--frobnicate"], 2, r"unknown option --frobnicate"),
    (TRAIN + ["--symbol"], 2, r"option --symbol needs a value"),
    (TRAIN + ["--symbol", ""], 2, r"User-defined symbol must not be empty: ''"),
    (TRAIN + ["--symbol", "a\nb"], 2, r"User-defined symbol must not hold a line feed: 'a\\nb'"),
    (TRAIN + ["--quiet=yes"], 2, r"option --quiet takes no value"),
    (["train", "--mode", "bpe", "--vocab-size", "10"], 2, r"no corpus given"),
    (["train", "--counts", "nothere.counts", "--mode", "bpe", "--vocab-size", "10"], 1,
     r"cannot open nothere\.counts: No such file or directory"),
    (["count", "corpus.txt", "--threads", "2", "--threads", "3"], 2, r"option --threads given more than once"),
    (["count", "--merge", "not_counts.counts"], 1, r"not_counts\.counts: line 1: not a count file"),
    (["count", "--merge", "no_lines.counts"], 1, r"no_lines\.counts: line 2: the second line is not 'lines N'"),
    (["count", "--merge", "no_end.counts"], 1, r"no_end\.counts: line 3: ends without its 'end' line"),
    (["count", "--merge", "unordered.counts"], 1, r"unordered\.counts: line 4: the words are not in byte order"),
    (["count", "--merge", "repeated.counts"], 1, r"repeated\.counts: line 4: the words are not in byte order, or repeat"),
    (["count", "--merge", "zero.counts"], 1, r"zero\.counts: line 3: not an entry 'WORD COUNT'"),
    (["count", "--merge", "not_a_number.counts"], 1, r"not_a_number\.counts: line 3: not an entry"),
    (["count", "--merge", "tab_in_word.counts"], 1, r"tab_in_word\.counts: line 3: a word holds a separator byte"),
    (["count", "--merge", "after_end.counts"], 1, r"after_end\.counts: line 5: holds more after its 'end' line"),
    (["count", "--merge", "too_big.counts"], 1, r"too_big\.counts: line 3: not an entry"),
    (["count", "--merge", "overflow.counts", "overflow.counts"], 1,
     r"overflow\.counts: line 3: the counts of 'a' add up beyond 64 bits"),
    (["encode", "-m", "nothere.txt", "--mode", "word", "corpus.txt"], 1,
     r"cannot open nothere\.txt: No such file or directory"),
    (["encode", "-m", "dir", "--mode", "word", "corpus.txt"], 1, r"cannot read dir: Is a directory"),
    (ENCODE[:-1] + ["nothere.txt"], 1, r"cannot open nothere\.txt: No such file or directory"),
    (ENCODE + ["--format", "csv"], 2, r"--format takes one of ids, npy, bin, not 'csv'"),
    (ENCODE + ["--dtype", "uint16"], 2, r"--dtype is for --format npy and bin"),
    (ENCODE + ["--format", "npy", "--dtype", "int8"], 2, r"--dtype takes one of uint16, uint32, int32, not 'int8'"),
    (["encode", "-m", "big.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "uint16"], 2,
     r"--dtype uint16 holds ids up to 65535, but big\.txt has 65537 entries"),
    (["encode", "-m", "no_unk.txt", "--mode", "word", "corpus.txt", "--format", "bin", "--dtype", "uint32"], 2,
     r"no_unk\.txt has no entry \"<unk>\", so unknown text encodes as -1, which --dtype uint32 cannot hold"),
    (["encode", "-m", "no_unk.txt", "--mode", "bpe", "corpus.txt", "--format", "npy", "--dtype", "uint16"], 2,
     r"no_unk\.txt has no entry \"<unk>\""),
    (["encode", "-m", "no_eos.txt", "--mode", "word", "corpus.txt", "--eos"], 2,
     r"--eos needs an entry \"<eos>\", and no_eos\.txt has none"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "bad.npy", "--format", "npy"], 1,
     r"bad\.npy: its \.npy header is cut short"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt", "--format", "npy"], 1,
     r"corpus\.txt: not an \.npy file"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt"], 1,
     r"corpus\.txt: line 1: 'a' is not an id"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt", "corpus.txt"], 2, r"decode reads one input"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "int32.npy", "--format", "npy", "--dtype", "uint16"], 1,
     r"int32\.npy holds int32 values, not uint16"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "short.npy", "--format", "npy"], 1,
     r"short\.npy: cut short: its header says 3 values, it holds 2"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "long.npy", "--format", "npy"], 1,
     r"long\.npy: holds more values than its header says"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "matrix.npy", "--format", "npy"], 1,
     r"matrix\.npy: its shape \(1, 2,\) is not one dimension"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "float.npy", "--format", "npy"], 1,
     r"float\.npy: its values are '<f4', not uint16, uint32 or int32"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "odd.bin", "--format", "bin"], 1,
     r"odd\.bin: its size is no whole number of int32 values \(1 byte\(s\) left over\)"),
])
def test_refusals(files, args, status, message):
    """Each refusal: its status, one line naming the file or option and the reason, and no output."""
    done = run(args[0], "-o", "out", *args[1:], check=False, cwd=files)
    stderr = done.stderr.decode()
    assert done.returncode == status, stderr
    assert re.fullmatch(r"quorvel: " + message + r".*\n", stderr), stderr
    assert stderr.count("\n") == 1
    assert not (files / "out").exists()
    assert not [name for name in os.listdir(files) if name.startswith(".")]  # no temporary left


@pytest.mark.parametrize("args", [
    ["encode", "-m", "no_unk.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "int32"],
    ["encode", "-m", "all_bytes.txt", "--mode", "bpe", "corpus.txt", "--format", "npy", "--dtype", "uint16"],
    ["encode", "-m", "big.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "uint32"],
])
def test_what_the_dtype_can_hold_is_accepted(files, args):
    """int32 holds -1; a BPE vocabulary with every byte but the line feed never gives -1;
    uint32 holds any vocabulary's ids."""
    run(*args, "-o", "out", cwd=files)
    assert (files / "out").exists()


def test_npy_needs_a_file(files):
    done = run(*ENCODE, "--format", "npy", "-o", "-", check=False, cwd=files)
    assert done.returncode == 2 and b"-o must name a file" in done.stderr and done.stdout == b""


# ---------------------------------------------------------------- atomic outputs

def limit_file_size(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize("command", [
    ["encode", "-m", "vocab.txt", "--mode", "bpe", "big_corpus.txt", "--format", "npy"],
    ["encode", "-m", "vocab.txt", "--mode", "word", "big_corpus.txt"],
    ["count", "big_corpus.txt"],
    ["train", "big_corpus.txt", "--mode", "word", "--vocab-size", "0"],
])
def test_a_failing_write_leaves_the_previous_file(tmp_path, command):
    words = [b"w%d" % i for i in range(40000)]
    (tmp_path / "big_corpus.txt").write_bytes(b" ".join(words) + b"\n")
    write_vocabulary(tmp_path / "vocab.txt", SPECIAL_TOKENS + words[:100])
    (tmp_path / "out").write_bytes(b"previous")
    done = run(*command, "-o", "out", "--block-size", 1000, check=False, cwd=tmp_path,
               preexec_fn=limit_file_size(64 * 1024))
    assert done.returncode == 1
    assert done.stderr == b"quorvel: cannot write out: File too large\n"
    assert (tmp_path / "out").read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["big_corpus.txt", "out", "vocab.txt"]


def test_a_failing_device_is_reported(files):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    done = run(*ENCODE, "-o", "/dev/full", check=False, cwd=files)
    assert done.returncode == 1
    assert done.stderr == b"quorvel: cannot write /dev/full: No space left on device\n"


def test_output_replaces_a_file_keeping_its_permissions_and_links(files):
    target = files / "target.txt"
    target.write_bytes(b"old")
    target.chmod(0o640)
    (files / "link.txt").symlink_to("target.txt")
    run(*ENCODE, "-o", "link.txt", cwd=files)
    assert (files / "link.txt").is_symlink()
    assert target.read_bytes() == b"4 5 1\n"
    assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_an_unwritable_directory_is_refused_before_work(files):
    (files / "locked").mkdir()
    (files / "locked").chmod(0o500)
    try:
        done = run(*ENCODE, "-o", "locked/out.txt", check=False, cwd=files)
        assert done.returncode == 1
        assert done.stderr == b"quorvel: cannot write locked/out.txt: Permission denied\n"
    finally:
        (files / "locked").chmod(0o700)


# ---------------------------------------------------------------- Ctrl-C

def writes_into(pid, directory):
    """Whether the process holds a file of `directory` open (on Linux, where /proc shows
    it; the output's temporary there may have no name yet)."""
    if not os.path.isdir(f"/proc/{pid}/fd"):
        return True
    directory = os.path.realpath(directory) + "/"
    return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(directory) for fd in os.listdir(f"/proc/{pid}/fd"))


def feed_forever(stream, stop):
    """Writes corpus text into the command's standard input until told to stop."""
    chunk = random_corpus(8, words=20000)
    try:
        while not stop.is_set():
            stream.write(chunk)
    except (BrokenPipeError, OSError, ValueError):
        pass


def end_feeding(process, feeder, stop):
    """Stops `feeder` and closes the command's standard input once the command has ended;
    the bytes still buffered for it go nowhere, which is no error here."""
    stop.set()
    if feeder.is_alive():
        feeder.join(timeout=10)
    try:
        process.stdin.close()
    except (BrokenPipeError, OSError):
        pass


@pytest.mark.parametrize("command, sig, status", [
    (["encode", "-m", "vocab.txt", "--mode", "bpe", "-", "--format", "npy"], signal.SIGINT, 130),
    (["encode", "-m", "vocab.txt", "--mode", "word", "-"], signal.SIGTERM, 143),
    (["count", "-"], signal.SIGINT, 130),
    (["train", "-", "--mode", "bpe", "--vocab-size", "1000"], signal.SIGINT, 130),
])
@pytest.mark.parametrize("busy", [False, True], ids=["waiting", "busy"])
def test_a_signal_stops_the_command_and_leaves_no_file(files, command, sig, status, busy):
    """While the command waits for input, or works on a stream of it, a signal ends it
    within a fraction of a second with 128 + the signal, leaving no output or temporary."""
    process = subprocess.Popen([str(COMMAND), *command, "-o", "out", "--threads", "2"], cwd=files,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_forever, args=(process.stdin, stop), daemon=True)
    if busy:
        feeder.start()
    try:
        time.sleep(0.5)
        assert process.poll() is None
        assert writes_into(process.pid, files)  # the work is under way
        started = time.monotonic()
        process.send_signal(sig)
        assert process.wait(timeout=10) == status
        assert time.monotonic() - started < 1.0
    finally:
        stop.set()
        process.kill()
        process.wait()
        end_feeding(process, feeder, stop)
    assert process.stderr.read() == b""
    assert not (files / "out").exists()
    assert not [name for name in os.listdir(files) if name.startswith(".")]


def test_a_second_signal_ends_the_command_at_once(files):
    """A second Ctrl-C, while the first is being honoured, still leaves no file behind."""
    process = subprocess.Popen([str(COMMAND), *ENCODE[:-1], "-", "-o", "out"], cwd=files,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_forever, args=(process.stdin, stop), daemon=True)
    feeder.start()
    try:
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
    finally:
        stop.set()
        process.kill()
        process.wait()
        end_feeding(process, feeder, stop)
    assert not (files / "out").exists()
    assert not [name for name in os.listdir(files) if name.startswith(".")]


def test_a_signal_ignored_by_whoever_started_the_command_stays_ignored(files):
    """Started with SIGINT ignored (a script's background job, nohup), the command keeps
    it so: the interruption goes to whoever it was meant for, and the work finishes."""
    process = subprocess.Popen([str(COMMAND), *ENCODE[:-1], "-", "-o", "out"], cwd=files,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        assert process.poll() is None
        process.stdin.write(b"a b\n")
        process.stdin.close()
        assert process.wait(timeout=10) == 0
    finally:
        process.kill()
        process.wait()
    assert (files / "out").read_bytes() == b"4 5\n"


# ---------------------------------------------------------------- progress line

def on_a_terminal(arguments, cwd):
    """Runs the command with stderr on a terminal; its exit and what the terminal shows."""
    import pty
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([str(COMMAND), *arguments], cwd=cwd, stderr=follower, stdout=subprocess.PIPE,
                              timeout=60)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    return done, shown


def test_progress_line_only_on_a_terminal(files):
    done, shown = on_a_terminal([*ENCODE, "-o", "out"], files)
    assert done.returncode == 0 and done.stdout == b""
    assert b"\rencoding" in shown and shown.endswith(b"\r\x1b[K")
    quiet = subprocess.run([str(COMMAND), *ENCODE, "-o", "out", "--quiet"], cwd=files, stderr=subprocess.PIPE)
    assert quiet.returncode == 0 and quiet.stderr == b""


def test_bpe_training_shows_the_merges_done(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(SAMPLE.read_bytes())
    done, shown = on_a_terminal(["train", str(corpus), "--mode", "bpe", "--vocab-size", "400", "-o", "v.txt"],
                                tmp_path)
    assert done.returncode == 0
    assert re.search(rb"\rlearning merges +\d+% \[[# ]+\] \d+/\d+ merges", shown), shown
