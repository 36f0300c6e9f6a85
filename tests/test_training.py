"""train_from_textfile: progress lines, WORD and BPE vocabularies, arguments, failures."""
import os
import random
import re
import subprocess
import sys

import pytest

import naive
import quorvel
from conftest import SPECIAL_TOKENS


@pytest.fixture
def train(model, write_file):
    """Trains `model` on corpus bytes or text and returns its vocabulary."""

    def run(corpus, *args, **kwargs):
        model.train_from_textfile(write_file(corpus), *args, **kwargs)
        return model.get_vocab()

    return run


def assert_vocab(model, expected, tmp_path):
    """The model's vocabulary equals `expected` (byte strings), entry for entry: its
    vocabulary file holds exactly those entries, UTF-8 or not."""
    path = tmp_path / "vocab.txt"
    model.save_model(str(path))
    assert path.read_bytes() == b"".join(token + b"\n" for token in expected)


# ---------------------------------------------------------------- progress lines

PROGRESS_SCRIPT = """
import sys, quorvel
model = quorvel.TokenizerModel()
mode = quorvel.TokenizerMode(int(sys.argv[2]))
try:
    model.train_from_textfile(sys.argv[1], 1000, sys.argv[3:], mode)
except Exception as error:
    sys.stderr.write(type(error).__name__ + ": " + str(error))
"""


def run_in_subprocess(path, mode, *symbols):
    """Trains in a fresh interpreter; returns what the process wrote to its own
    standard output (the C-level stream, so a subprocess is the way to see it)."""
    done = subprocess.run(
        [sys.executable, "-c", PROGRESS_SCRIPT, path, str(mode), *symbols],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True,
    )
    return done.stdout, done.stderr.decode()


@pytest.mark.parametrize(
    "corpus, lines",
    [
        (b"a b\n\nb\n", 3),
        (b"", 0),
        (b"\n", 1),
        (b"word", 1),
        (b"a\nb", 2),
        (b"a\r\nb\r\n", 2),
        (b" \t\x0b\x0c\r\n\n", 2),
    ],
    ids=["three-lines", "empty", "one-empty-line", "no-final-line-feed", "last-line-open", "crlf", "blank"],
)
def test_bpe_prints_start_and_line_count(write_file, corpus, lines):
    out, err = run_in_subprocess(write_file(corpus), 1)
    assert err == ""
    assert out == b"Start train_bpe\nLines read: %d\n" % lines


def test_word_mode_prints_nothing(write_file):
    assert run_in_subprocess(write_file(b"a b\n\nb\n"), 0) == (b"", "")


@pytest.mark.parametrize(
    "mode, symbols, printed, error",
    [
        (1, [], b"Start train_bpe\n", "RuntimeError: Impossible to open file"),
        (0, [], b"", "RuntimeError: Impossible to open file"),
        (7, [], b"", "ValueError"),
        (1, [""], b"", "ValueError"),
    ],
    ids=["bpe-missing-file", "word-missing-file", "bad-mode", "bad-symbol"],
)
def test_output_of_failed_calls(tmp_path, mode, symbols, printed, error):
    out, err = run_in_subprocess(str(tmp_path / "missing.txt"), mode, *symbols)
    assert out == printed
    assert err.startswith(error)


# ---------------------------------------------------------------- WORD mode

@pytest.mark.parametrize(
    "corpus, vocab_size, learned",
    [
        ("b a b d b a", 2, ["b", "a"]),
        ("b a b d b a", 10, ["b", "a", "d"]),
        ("b a b d b a", 0, ["b", "a", "d"]),
        ("<unk> x <unk> <unk> x y", 1, ["x"]),
        ("<unk> <eos> x", 0, ["x"]),
        ("Word word word, word", 0, ["word", "Word", "word,"]),
        ("c b a d d", 2, ["d", "a"]),
        ("b\x00a b", 0, ["b", "b\x00a"]),
        ("  \t\n\r\n", 10, []),
        ("", 0, []),
    ],
    ids=["budget-2", "budget-10", "budget-0-takes-all", "unk-most-frequent", "specials-skipped-free",
         "byte-for-byte", "ties-in-byte-order", "nul-joins", "only-separators", "empty"],
)
def test_word_vocabulary(train, corpus, vocab_size, learned):
    assert train(corpus, vocab_size) == SPECIAL_TOKENS + learned


def test_word_ties_order_by_unsigned_bytes(model, write_file, tmp_path):
    # 0xC3 (in 'é') sorts after every ASCII byte, whatever the platform's char.
    model.train_from_textfile(write_file("é z a"), 0)
    assert_vocab(model, naive.SPECIAL_TOKENS + [b"a", b"z", "é".encode()], tmp_path)


# ---------------------------------------------------------------- BPE mode

@pytest.mark.parametrize(
    "corpus, vocab_size, learned",
    [
        ("zx ya", 8, ["y", "a", "z", "x"]),
        ("zx ya", 0, ["y", "a", "z", "x"]),
        ("aaa", 100, ["a", "aa", "aaa"]),
        ("aaaa", 100, ["a", "aa", "aaaa"]),
        ("ab ab ad", 100, ["a", "b", "d", "ab", "ad"]),
        ("ab ab ad", 8, ["a", "b", "d", "ab"]),
        ("aaa bd", 8, ["a", "b", "d", "aa"]),
        ("ab ab ab de de", 9, ["a", "b", "d", "e", "ab"]),
        ("<unk>", 100, ["<", "u", "n", "k", ">", "<u", "<un", "<unk"]),
        ("a b c", 100, ["a", "b", "c"]),
        ("cd ab", 100, ["a", "b", "c", "d", "ab", "cd"]),
        ("ba ab", 100, ["a", "b", "ab", "ba"]),
        ("abc abc bc", 100, ["a", "b", "c", "bc", "abc"]),
        ("", 100, []),
    ],
    ids=["zx-ya", "zx-ya-size-0", "aaa", "aaaa-no-overlap", "ab-ab-ad", "ab-ab-ad-size-8", "aaa-bd",
         "weighted-by-word-count", "unk-merged-again", "one-byte-words", "tie-smaller-left",
         "tie-smaller-left-first", "tie-count-first", "empty"],
)
def test_bpe_vocabulary(train, corpus, vocab_size, learned):
    assert train(corpus, vocab_size, mode=quorvel.BPE) == SPECIAL_TOKENS + learned


def test_bpe_adds_every_byte_whatever_the_size(model, write_file, tmp_path):
    symbols = [bytes([value]) for value in range(0x21, 0x21 + 60)]
    model.train_from_textfile(write_file(b" ".join(symbols[::-1] * 2)), 10, mode=quorvel.BPE)
    assert model.get_token_size() == 64
    assert model.get_vocab() == SPECIAL_TOKENS + [s.decode() for s in symbols]


def test_bpe_symbols_are_bytes(model, write_file, tmp_path):
    model.train_from_textfile(write_file("éé"), 100, mode=quorvel.BPE)
    assert_vocab(model, naive.SPECIAL_TOKENS + [b"\xc3", b"\xa9", "é".encode(), "éé".encode()], tmp_path)
    with pytest.raises(UnicodeDecodeError):
        model.get_vocab()


@pytest.mark.parametrize("twice_every", [0, 7], ids=["all-count-1", "counts-1-and-2"])
def test_bpe_stops_after_50001_merge_steps(model, write_file, tmp_path, twice_every):
    # Every two-byte word of 250 word bytes: 62500 pairs, each in one word, so
    # each step merges the best pair left by count, then in byte order, and
    # never runs dry. Tens of thousands of pairs tie at the lowest counts right
    # up to the cap.
    word_bytes = [bytes([v]) for v in range(256) if v not in naive.SEPARATOR_BYTES]
    words = [a + b for a in word_bytes for b in word_bytes]
    twice = set(words[::twice_every]) if twice_every else set()
    corpus = b"\n".join(list(reversed(words)) + sorted(twice))
    model.train_from_textfile(write_file(corpus), 2 ** 64 - 1, mode=quorvel.BPE)
    assert model.get_token_size() == 4 + 250 + naive.MAX_MERGE_STEPS
    ranked = sorted(twice) + sorted(set(words) - twice)
    expected = naive.SPECIAL_TOKENS + sorted(word_bytes) + ranked[: naive.MAX_MERGE_STEPS]
    assert_vocab(model, expected, tmp_path)


# ---------------------------------------------------------------- corpus reading

@pytest.mark.parametrize("mode", [quorvel.WORD, quorvel.BPE], ids=["word", "bpe"])
def test_crlf_corpus_counts_like_line_feeds(train, mode):
    text = "the cat\nthe dog\n\nsat on the mat\n"
    assert train(text.replace("\n", "\r\n"), 0, mode=mode) == train(text, 0, mode=mode)


@pytest.mark.parametrize("mode", [quorvel.WORD, quorvel.BPE], ids=["word", "bpe"])
def test_empty_corpus_keeps_specials_and_symbols(train, mode):
    assert train(b"", 50, ["x", "y"], mode) == SPECIAL_TOKENS + ["x", "y"]


def test_words_across_read_chunks(model, write_file):
    # Words far longer than any read buffer, and many words, stay whole.
    long_word = "ab" * 1_500_000
    corpus = " ".join([long_word, "tail"] + ["w%d" % (i % 97) for i in range(200_000)] + [long_word])
    model.train_from_textfile(write_file(corpus), 3)
    assert model.get_vocab()[4:] == ["w0", "w1", "w10"]  # 2062 each, in byte order
    model.train_from_textfile(write_file(corpus), 0)
    vocab = model.get_vocab()
    assert long_word in vocab and "tail" in vocab and len(vocab) == 4 + 97 + 2


@pytest.mark.parametrize("mode", [quorvel.WORD, quorvel.BPE], ids=["word", "bpe"])
@pytest.mark.parametrize("source", ["fifo", "stdin"])
def test_corpus_from_a_pipe(model, write_file, tmp_path, mode, source):
    # A pipe hands over a few kilobytes per read; a word far longer than that
    # must be counted whole, and everything must count as from a regular file.
    long_word = b"ab" * 400_000
    corpus = b" ".join([b"x y", long_word, b"tail"] + [b"w%d" % (i % 97) for i in range(30_000)] + [long_word, b"x"])
    model.train_from_textfile(write_file(corpus), 40, [], mode)
    expected = model.get_token_size(), [model.id_to_token(i) for i in range(model.get_token_size())]
    if source == "fifo":
        fifo = str(tmp_path / "corpus.fifo")
        os.mkfifo(fifo)
        # Training holds the interpreter lock: the writer is another process.
        writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', write_file(corpus), fifo])
        model.train_from_textfile(fifo, 40, [], mode)
        assert writer.wait(timeout=60) == 0
        assert (model.get_token_size(), [model.id_to_token(i) for i in range(model.get_token_size())]) == expected
    else:
        code = "import sys, quorvel; m = quorvel.TokenizerModel(); " \
               "m.train_from_textfile('/dev/stdin', 40, [], quorvel.TokenizerMode(int(sys.argv[1]))); " \
               "sys.stderr.write(repr([m.id_to_token(i) for i in range(m.get_token_size())]))"
        done = subprocess.run([sys.executable, "-c", code, str(int(mode))], input=corpus,
                              capture_output=True, timeout=120, check=True)
        assert done.stderr.decode() == repr(expected[1])


# ---------------------------------------------------------------- user-defined symbols

@pytest.mark.parametrize(
    "corpus, mode, vocab_size, symbols, expected",
    [
        ("a b", quorvel.WORD, 10, ["<unk>", "x", "x"], SPECIAL_TOKENS + ["a", "b", "x"]),
        ("x y", quorvel.WORD, 10, ["<unk>", "x", "x"], SPECIAL_TOKENS + ["x", "y"]),
        ("a b c", quorvel.WORD, 2, ["p", "q", "r"], SPECIAL_TOKENS + ["a", "b", "p", "q", "r"]),
        ("ab", quorvel.BPE, 5, ["ab", "New York"], SPECIAL_TOKENS + ["a", "b", "ab", "New York"]),
        ("ab ab", quorvel.BPE, 100, ["ab"], SPECIAL_TOKENS + ["a", "b", "ab"]),
        ("x", quorvel.BPE, 100, ["xyz", "z"], SPECIAL_TOKENS + ["x", "xyz", "z"]),
    ],
    ids=["unk-kept-x-once", "learned-x-kept", "not-counted-in-budget", "appended-after-merges",
         "learned-merge-kept", "no-part-in-merging"],
)
def test_user_defined_symbols(train, corpus, mode, vocab_size, symbols, expected):
    assert train(corpus, vocab_size, symbols, mode) == expected


def test_user_defined_symbols_accept_any_sequence(train):
    assert train("a", 10, ("s", b"t")) == SPECIAL_TOKENS + ["a", "s", "t"]
    assert train("a", 10, (s for s in ["u"])) == SPECIAL_TOKENS + ["a", "u"]


# ---------------------------------------------------------------- arguments

def test_defaults_are_word_mode_and_10000(model, write_file):
    words = " ".join(f"w{i}" for i in range(10_050))
    model.train_from_textfile(write_file(words))
    assert model.get_token_size() == 4 + 10_000
    assert model.get_vocab()[4:6] == ["w0", "w1"]  # all count 1: byte order


def test_all_arguments_by_keyword(model, write_file):
    model.train_from_textfile(mode=quorvel.BPE, user_defined_symbols=["zz"], vocab_size=8,
                              input_file=write_file("ab ab"))
    assert model.get_vocab() == SPECIAL_TOKENS + ["a", "b", "ab", "zz"]


def test_vocab_size_takes_the_whole_unsigned_range(train):
    assert train("a b", 2 ** 64 - 1) == SPECIAL_TOKENS + ["a", "b"]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"vocab_size": -1},
        {"vocab_size": 2 ** 64},
        {"vocab_size": 1.5},
        {"mode": 1},
        {"mode": "BPE"},
        {"user_defined_symbols": "ab"},
        {"user_defined_symbols": [1]},
        {"user_defined_symbols": None},
    ],
    ids=["negative-size", "size-too-large", "float-size", "int-mode", "str-mode", "str-symbols",
         "int-symbol", "none-symbols"],
)
def test_unconvertible_arguments_raise_type_error(model, write_file, kwargs):
    with pytest.raises(TypeError):
        model.train_from_textfile(write_file("a b"), **kwargs)
    assert model.get_vocab() == SPECIAL_TOKENS


def test_path_is_required(model):
    with pytest.raises(TypeError):
        model.train_from_textfile()
    with pytest.raises(TypeError):
        model.train_from_textfile(None)


def test_bytes_path_is_taken_as_is(model, write_file):
    model.train_from_textfile(os.fsencode(write_file("a")))
    assert model.get_vocab() == SPECIAL_TOKENS + ["a"]


# ---------------------------------------------------------------- failures change nothing
# What Python sees: the exception and message, and the vocabulary kept. That the
# mode is kept as well is checked on the core (tests/cpp/training_test.cpp).

@pytest.fixture
def trained(model, write_file):
    """A model with a learned WORD vocabulary, to check that failures keep it."""
    model.train_from_textfile(write_file("keep these words keep"), 0)
    return model


def corpus_path(tmp_path, write_file, kind):
    if kind == "missing":
        return str(tmp_path / "no-such-file.txt")
    if kind == "directory":
        return str(tmp_path)
    if kind == "nul-in-path":
        return write_file("a b") + "\0.txt"
    if kind == "read-error":
        # The process's own memory file opens, but reading at offset 0 fails.
        return "/proc/self/mem"
    return write_file("new corpus words")


@pytest.mark.parametrize("mode", [quorvel.WORD, quorvel.BPE], ids=["word", "bpe"])
@pytest.mark.parametrize(
    "kind, message",
    [
        ("missing", "Impossible to open file"),
        ("directory", "Impossible to open file"),
        ("nul-in-path", "Impossible to open file"),
        # Reported, not taken as a short corpus.
        pytest.param("read-error", "Cannot read file", marks=pytest.mark.skipif(
            not os.path.exists("/proc/self/mem"), reason="needs a file that fails to read")),
    ],
    ids=["missing", "directory", "nul-in-path", "read-error"],
)
def test_unreadable_corpus(trained, tmp_path, write_file, kind, message, mode):
    before = trained.get_vocab()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        trained.train_from_textfile(corpus_path(tmp_path, write_file, kind), 100, ["s"], mode)
    assert trained.get_vocab() == before
    assert [trained.token_to_id(t) for t in SPECIAL_TOKENS] == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "symbols, message",
    [
        ([""], "User-defined symbol must not be empty: ''"),
        (["ok", "New\nYork"], r"User-defined symbol must not hold a line feed: 'New\nYork'"),
        (["\n"], r"User-defined symbol must not hold a line feed: '\n'"),
        ([b"\xff\n"], r"User-defined symbol must not hold a line feed: '\xff\n'"),
    ],
    ids=["empty", "line-feed-inside", "only-line-feed", "not-utf8"],
)
def test_symbols_the_vocabulary_file_cannot_hold(trained, tmp_path, write_file, symbols, message):
    before = trained.get_vocab()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        trained.train_from_textfile(corpus_path(tmp_path, write_file, "corpus"), 100, symbols, quorvel.BPE)
    assert trained.get_vocab() == before


@pytest.mark.parametrize("value", [2, 7, -1, 2 ** 31 - 1])
def test_mode_other_than_word_or_bpe(trained, tmp_path, write_file, value):
    before = trained.get_vocab()
    with pytest.raises(ValueError, match=f"^Tokenizer mode must be WORD or BPE, not {value}$"):
        trained.train_from_textfile(corpus_path(tmp_path, write_file, "corpus"), 100, [], quorvel.TokenizerMode(value))
    assert trained.get_vocab() == before


# ---------------------------------------------------------------- retraining

def test_each_training_starts_from_scratch(model, write_file):
    model.train_from_textfile(write_file("one two two"), 0, ["sym"], quorvel.BPE)
    model.train_from_textfile(write_file("x y y"), 0)
    assert model.get_vocab() == SPECIAL_TOKENS + ["y", "x"]
    model.train_from_textfile(write_file("x y y"), 0, [], quorvel.BPE)
    first = model.get_vocab()
    model.train_from_textfile(write_file("x y y"), 0, [], quorvel.BPE)
    assert model.get_vocab() == first == SPECIAL_TOKENS + ["x", "y"]


# ---------------------------------------------------------------- hash keys

HASH_KEY_SCRIPT = """
import hashlib, os, sys, quorvel
corpus, text, out = sys.argv[1:4]
digest = hashlib.sha256()
for mode in (quorvel.WORD, quorvel.BPE):
    model = quorvel.TokenizerModel()
    model.train_from_textfile(corpus, 300, ["<mask>"], mode)
    model.save_model(out)
    digest.update(open(out, "rb").read())
    data = open(text, "rb").read()
    digest.update(repr(model.encode_as_ids(data)).encode())
    digest.update(repr(model.encode_as_tokens(data)).encode())
    model.load_model(out)
    digest.update(repr(model.encode_as_ids(data)).encode())
sys.stderr.write(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_hash_key(write_file, tmp_path):
    # Every hash table fed by corpus words or vocabulary entries is keyed at
    # random per process; QUORVEL_TEST_HASH_KEY fixes the key for a test.
    rng = random.Random(5)
    words = ["".join(rng.choice("abcdeé ") for _ in range(rng.randint(1, 9))) for _ in range(3000)]
    corpus = write_file(" ".join(words) + "\n" + "aaaaaaaaaaa abababab")
    text = write_file(" ".join(rng.choice(words) for _ in range(2000)) + " unknown-word")
    outputs = set()
    for key in [None, "0", "1", "0x9e3779b97f4a7c15", str(2 ** 64 - 1)]:
        env = dict(os.environ)
        env.pop("QUORVEL_TEST_HASH_KEY", None)
        if key is not None:
            env["QUORVEL_TEST_HASH_KEY"] = key
        done = subprocess.run([sys.executable, "-c", HASH_KEY_SCRIPT, corpus, text, str(tmp_path / "vocab.txt")],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        outputs.add(done.stderr.decode())
    assert len(outputs) == 1
