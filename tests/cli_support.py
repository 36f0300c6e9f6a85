"""What the tests of the `quorvel` command share: running it, the module's results to
compare with, random corpora, and the inputs of the refusals."""
import os
import pathlib
import random
import subprocess
import sys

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


def start(*args, **kwargs):
    """Starts the command without waiting; stdin, stdout and stderr are pipes unless given."""
    for stream in ("stdin", "stdout", "stderr"):
        kwargs.setdefault(stream, subprocess.PIPE)
    return subprocess.Popen([str(COMMAND), *map(str, args)], **kwargs)


def hidden_files(directory):
    """Names starting with a dot: what a temporary output left behind would be called."""
    return [name for name in os.listdir(directory) if name.startswith(".")]


# ---------------------------------------------------------------- references from the module

def module_vocabulary(corpus_path, mode, vocab_size, symbols, tmp_path):
    """The vocabulary file that train_from_textfile and save_model give."""
    model = quorvel.TokenizerModel()
    model.train_from_textfile(str(corpus_path), vocab_size, list(symbols), MODES[mode])
    saved = tmp_path / "module_vocab.txt"
    model.save_model(str(saved))
    return saved.read_bytes()


def model_for(vocab_path, mode, tmp_path):
    """A model that encodes with the vocabulary file in `mode`."""
    return quorvel.TokenizerModel.from_file(vocab_path, mode=MODES[mode])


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


def parse_count_file(data):
    """(lines, {word: count}) of a count file, checking its layout on the way."""
    lines = data.split(b"\n")
    assert lines[0] == b"quorvel-counts 1" and lines[1].startswith(b"lines ")
    assert lines[-2:] == [b"end", b""]
    entries = [line.split(b" ") for line in lines[2:-2]]
    words = [word for word, _ in entries]
    assert words == sorted(words) and len(set(words)) == len(words)  # byte order, each once
    return int(lines[1][6:]), {word: int(count) for word, count in entries}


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


# ---------------------------------------------------------------- inputs of the refusals

def npy_bytes(descr, shape, data):
    """A .npy file written by hand (version 1.0), so that odd ones can be made too."""
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%s,), }" % (descr, shape)
    header = header.ljust(64 - 10 - 1) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + data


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
    (tmp_path / "blank.txt").write_bytes(b"\n\n")  # a vocabulary file without entries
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


# Arguments most refusals start from, run inside `files`.
TRAIN = ["train", "corpus.txt", "--mode", "bpe", "--vocab-size", "100"]
ENCODE = ["encode", "-m", "vocab.txt", "--mode", "word", "corpus.txt"]
