"""`quorvel train`: byte for byte the vocabulary file of train_from_textfile and
save_model, for every thread count and block size, from files, standard input and
count files."""
import random

import pytest

from cli_support import MODES, THREADS, concatenation, corpus, module_vocabulary, random_corpus, run  # noqa: F401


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


@pytest.mark.parametrize("data", [b"", b"\n\n\n", b" \t\r\n\x0b\x0c", b"x", b"<unk> <eos>\n", b"a b \t"],
                         ids=["empty", "empty lines", "separators", "one byte", "special tokens",
                              "ends with blanks"])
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


def test_train_on_one_long_line(tmp_path):
    """A corpus without line feeds is still counted in blocks: a block may end after any
    separator, so none waits for the line to end."""
    rng = random.Random(3)
    data = b" ".join(rng.choice([b"ab", b"ba", b"abc", b"c" * 30]) for _ in range(40000))
    (tmp_path / "c.txt").write_bytes(data)
    for threads in (1, 3):
        run("train", tmp_path / "c.txt", "--mode", "bpe", "--vocab-size", 300, "-o", tmp_path / "v.txt",
            "--threads", threads, "--block-size", 1000)
        assert (tmp_path / "v.txt").read_bytes() == module_vocabulary(tmp_path / "c.txt", "bpe", 300, [], tmp_path)
