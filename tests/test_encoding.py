"""Encoding: whitespace words looked up whole (WORD), greedy longest matches over bytes (BPE)."""
import collections
import ctypes
import gc
import random
import subprocess
import sys
import textwrap
import warnings

import pytest

import naive
import quorvel
from conftest import SPECIAL_TOKENS, vocab_file_bytes

MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]


def encode_both(model, text):
    return model.encode_as_ids(text), model.encode_as_tokens(text)


@pytest.mark.parametrize("mode", MODES)
def test_empty_text(model_of, mode):
    model = model_of(SPECIAL_TOKENS + ["a"], mode)
    assert encode_both(model, "") == ([], [])
    assert encode_both(model, b"") == ([], [])


@pytest.mark.parametrize("mode", MODES)
def test_special_tokens_are_ordinary_entries(model_of, mode):
    model = model_of(SPECIAL_TOKENS, mode)
    assert encode_both(model, "<sos>") == ([2], ["<sos>"])
    assert encode_both(model, "<unk>") == ([1], ["<unk>"])


def test_new_model_encodes_words_against_the_special_tokens(model):
    assert encode_both(model, "<eos> hello") == ([3, 1], ["<eos>", "<unk>"])


def test_each_training_sets_the_mode_encoding_uses(model, write_file):
    corpus = write_file(b"ab ab cd\n")
    model.train_from_textfile(corpus, 100, [], quorvel.BPE)
    assert model.encode_as_tokens("abcd ab") == ["ab", "cd", "<unk>", "ab"]
    model.train_from_textfile(corpus, 100, [], quorvel.WORD)
    assert model.encode_as_tokens("abcd ab") == ["<unk>", "ab"]
    model.train_from_textfile(corpus, 100, [], quorvel.BPE)
    assert model.encode_as_tokens("abcd") == ["ab", "cd"]


@pytest.mark.parametrize(
    "mode, vocab, text, ids, tokens",
    [
        pytest.param(quorvel.WORD, ["hello", "world"], "hello there world", [0, -1, 1], ["hello", "<unk>", "world"],
                     id="WORD"),
        pytest.param(quorvel.BPE, ["a", "b"], "a?b", [0, -1, 1], ["a", "<unk>", "b"], id="BPE"),
    ],
)
def test_without_unk_entry(model_of, mode, vocab, text, ids, tokens):
    # The unknown id is then -1; the unknown token is still the text "<unk>".
    assert encode_both(model_of(vocab, mode), text) == (ids, tokens)


@pytest.mark.parametrize(
    "mode, vocab, text, ids",
    [
        pytest.param(quorvel.WORD, ["a", "b", "a"], "a b", [2, 1], id="WORD"),
        pytest.param(quorvel.BPE, ["ab", "a", "ab"], "aba", [2, 1], id="BPE"),
    ],
)
def test_repeated_entry_gives_its_last_position(model_of, mode, vocab, text, ids):
    assert model_of(vocab, mode).encode_as_ids(text) == ids


# --- WORD mode ---------------------------------------------------------------

WORD_VOCAB = SPECIAL_TOKENS + ["hello", "a\u00a0b", "a\x00b", "x\x1cy"]


@pytest.mark.parametrize(
    "text, ids, tokens",
    [
        ("  hello \t world\n", [4, 1], ["hello", "<unk>"]),
        (" \t\n\x0b\x0c\r ", [], []),
        ("hello\r\nhello\x0bhello\x0chello", [4, 4, 4, 4], ["hello"] * 4),
        # Only the six separator bytes split: never a no-break space, 0x00, an
        # information separator or another Unicode space (which str.split takes).
        ("a\u00a0b", [5], ["a\u00a0b"]),
        ("a\x00b", [6], ["a\x00b"]),
        ("x\x1cy", [7], ["x\x1cy"]),
        ("hello\u2003hello hello\x85", [1, 1], ["<unk>", "<unk>"]),
        ("Hello hello", [1, 4], ["<unk>", "hello"]),
    ],
    ids=["mixed-separators", "separators-only", "cr-vt-ff", "no-break-space", "nul", "info-separator",
         "unicode-spaces", "case-sensitive"],
)
def test_word_mode(model_of, text, ids, tokens):
    model = model_of(WORD_VOCAB)
    assert encode_both(model, text) == (ids, tokens)
    assert encode_both(model, text.encode()) == (ids, tokens)


# --- BPE mode ----------------------------------------------------------------


@pytest.mark.parametrize(
    "vocab, text, expected",
    [
        (["a", "ab", "abc"], "abcab", ["abc", "ab"]),
        (["a", "ab", "abc"], "abd", ["ab", None]),
        # The longest match wins even where a shorter one would leave fewer unknowns.
        (["x", "xy", "yz"], "xyz", ["xy", None]),
        (["a", "b"], "a b", ["a", None, "b"]),
        (["a", "b", "a b"], "a b a  b", ["a b", None, "a", None, None, "b"]),
        (["a", "b", "\t", "\r"], "a\tb\r\nb", ["a", "\t", "b", "\r", None, "b"]),
        (["a", "\x00"], "a\x00\x00a", ["a", "\x00", "\x00", "a"]),
        # A three-byte character none of whose bytes begins an entry: three unknowns.
        (["a"], "\u20ac", [None, None, None]),
        (["\u20ac", "\u20ac\u20ac"], "\u20ac\u20ac\u20ac", ["\u20ac\u20ac", "\u20ac"]),
        (["<eos>", "e"], "<eos>e<eos", ["<eos>", "e", None, "e", None, None]),
    ],
    ids=["abcab", "abd", "xyz", "space-unmatched", "entry-with-space", "control-bytes", "nul",
         "multibyte-unknown", "multibyte-entries", "special-token-text"],
)
def test_bpe_greedy_longest_match(model_of, vocab, text, expected):
    model = model_of(SPECIAL_TOKENS + vocab, quorvel.BPE)
    ids = [1 if unit is None else model.token_to_id(unit) for unit in expected]
    tokens = ["<unk>" if unit is None else unit for unit in expected]
    assert encode_both(model, text) == (ids, tokens)


def test_bpe_split_character_fails_only_in_str_conversion(model_of):
    # Byte-level entries: the two bytes of U+00E9 as separate entries.
    model = model_of(SPECIAL_TOKENS + [b"\xc3", b"\xa9"], quorvel.BPE)
    assert model.encode_as_ids("\u00e9") == [4, 5]
    with pytest.raises(UnicodeDecodeError):
        model.encode_as_tokens("\u00e9")
    assert model.encode_as_ids("\u00e9") == [4, 5]  # the model is unchanged


# --- str arguments: the UTF-8 bytes of the text, whatever its storage -------------

# CPython stores a str at 1, 2 or 4 bytes per character, by its widest character;
# one character of each class forces each storage.
WIDEST = {"ascii": "a", "latin-1": "\u00e9", "ucs-2": "\u20ac", "ucs-4": "\U0001f600"}
CHARACTERS = ["a", " ", "\t", "\x00", "\x7f", "\x80", "\u00a0", "\u00e9", "\u00ff", "\u0100", "\u07ff", "\u0800",
              "\u20ac", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"]


@pytest.fixture
def byte_model(model_of):
    """A BPE model holding every byte but the line feed as an entry of its own:
    a text's ids are then its bytes, one by one."""
    return model_of([bytes([b]) for b in range(256) if b != 0x0A], quorvel.BPE)


def byte_ids(data):
    return [b if b < 0x0A else b - 1 for b in data]


@pytest.mark.parametrize("widest", WIDEST.values(), ids=WIDEST.keys())
def test_str_is_encoded_as_its_utf8_bytes(byte_model, widest):
    rng = random.Random(ord(widest))
    narrow = [c for c in CHARACTERS if ord(c) <= ord(widest)]
    for _ in range(300):
        # Runs of ASCII of every length around the blocks copied at once, with
        # wider characters before, between and after them.
        parts = [rng.choice(["a", "b c"]) * rng.randint(0, 20) + rng.choice(narrow) for _ in range(rng.randint(0, 5))]
        text = "".join(parts) + widest + "x" * rng.randint(0, 17)
        assert byte_model.encode_as_ids(text) == byte_ids(text.encode()), text


@pytest.mark.parametrize("text", ["\ud800", "ab\udfff", "x" * 20 + "\ud83d" + "\u20ac", "\U0001f600\udc00 a"],
                         ids=["alone", "after-ascii", "after-ascii-run", "in-ucs-4"])
def test_str_with_lone_surrogate_is_refused(byte_model, text):
    for encode in (byte_model.encode_as_ids, byte_model.encode_as_tokens):
        with pytest.raises(TypeError):
            encode(text)


def legacy_str(text):
    """A str in the form the old wide-character API leaves it: made empty of the
    right length and then filled in place, not yet in compact form."""
    api = ctypes.pythonapi
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.c_void_p
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        made = api.PyUnicode_FromUnicode(None, len(text))
    units = (ctypes.c_wchar * len(text)).from_address(api.PyUnicode_AsUnicode(made))
    for i, character in enumerate(text):
        units[i] = character
    return made


@pytest.mark.skipif(sys.version_info >= (3, 12) or ctypes.sizeof(ctypes.c_wchar) != 4,
                    reason="the wide-character str API is gone from 3.12; 4-byte wchar_t assumed")
@pytest.mark.parametrize("text", ["\u00e9t\u00e9 \U0001f600", "plain ascii", "ab\ud800"],
                         ids=["non-ascii", "ascii", "lone-surrogate"])
def test_str_not_yet_in_compact_form(byte_model, text):
    if "\ud800" in text:
        with pytest.raises(TypeError):
            byte_model.encode_as_ids(legacy_str(text))
    else:
        assert byte_model.encode_as_ids(legacy_str(text)) == byte_ids(text.encode())


def test_str_and_bytearray_give_the_same_ids_as_bytes(model_of):
    model = model_of(SPECIAL_TOKENS + ["\u00e9t\u00e9", "\u20ac", "\U0001f600", "plain"])
    text = "\u00e9t\u00e9 \u20ac plain \U0001f600 other"
    expected = [4, 5, 7, 6, 1]
    assert model.encode_as_ids(text) == expected
    assert model.encode_as_ids(text.encode()) == expected
    assert model.encode_as_ids(bytearray(text.encode())) == expected
    assert model.encode_as_tokens(text)[:4] == ["\u00e9t\u00e9", "\u20ac", "plain", "\U0001f600"]


# --- random texts: the module against the plain rules -------------------------
# The rules themselves are checked on many more inputs by the C++ tests (and the
# fuzz targets); here, what the binding adds, on random texts and vocabularies:
# the text's UTF-8 bytes in, ids as ints, tokens as str, and UnicodeDecodeError
# exactly when a token is not UTF-8 on its own.

# Entries and texts are made of these pieces. The raw bytes 0xC3 and 0xA9 are
# the halves of U+00E9: entries made of them match inside that character.
PIECES = [b"a", b"b", b"ab", b" ", b"\t", b"\r", b"\x0b", b"\x00", "\u00e9".encode(), "\u20ac".encode(),
          b"\xc3", b"\xa9", b"<unk>", b"<", b"\xc2\xa0"]
TEXT_ONLY_PIECES = [b"\n", b"\x0c", b"  "]


def random_bytes(rng, pieces, count):
    return b"".join(rng.choice(pieces) for _ in range(count))


def random_vocab(rng):
    vocab = [random_bytes(rng, PIECES, rng.randint(1, 4)) for _ in range(rng.randint(0, 30))]
    vocab += rng.sample(vocab, min(len(vocab), rng.randint(0, 3)))  # repeated entries
    if rng.random() < 0.5:
        vocab.insert(rng.randint(0, len(vocab)), b"<unk>")
    rng.shuffle(vocab)
    return vocab


def utf8_or_error(tokens):
    try:
        return [token.decode() for token in tokens]
    except UnicodeDecodeError:
        return UnicodeDecodeError


@pytest.mark.parametrize("mode", MODES)
def test_matches_plain_rules_on_random_inputs(model_of, mode):
    rng = random.Random(20261211 + int(mode))
    for _ in range(150):
        vocab = random_vocab(rng)
        model = model_of(vocab, mode)
        for _ in range(8):
            text = random_bytes(rng, PIECES + TEXT_ONLY_PIECES, rng.randint(0, 25))
            assert model.encode_as_ids(text) == naive.encode_as_ids(vocab, int(mode), text), (vocab, text)
            expected_tokens = utf8_or_error(naive.encode_as_tokens(vocab, int(mode), text))
            if expected_tokens is UnicodeDecodeError:
                with pytest.raises(UnicodeDecodeError):
                    model.encode_as_tokens(text)
            else:
                assert model.encode_as_tokens(text) == expected_tokens, (vocab, text)


# --- long texts ----------------------------------------------------------------


def test_bpe_megabyte_text_with_short_matches(model_of):
    # The search that tries every candidate from the end of the text down would
    # never finish here; the result must still be exactly the greedy cut. No
    # entry holds "?", so no match crosses one, and the text's cut is the cuts
    # of its "?"-separated segments, each taken by the plain rule once.
    rng = random.Random(7)
    vocab = [token.encode() for token in SPECIAL_TOKENS + ["a", "b", "c", "ab", "bc", "cab", "a" * 1024]]
    model = model_of(vocab, quorvel.BPE)
    index = naive.vocabulary_index(vocab)
    segments = [b"", b"a", b"ab", b"abcab", b"bcabc", b"cc", b"a" * 1500, b"\xe2\x82\xac"]
    weights = [20, 20, 20, 20, 20, 20, 1, 5]
    cut = {segment: [1 if token_id is None else token_id for _, token_id in naive.greedy_cut(index, segment)]
           for segment in segments}
    chosen = rng.choices(segments, weights, k=200_000)
    text = b"".join(segment + b"?" for segment in chosen)
    assert len(text) > 1_000_000
    expected = [token_id for segment in chosen for token_id in cut[segment] + [1]]
    assert model.encode_as_ids(text) == expected


LONG_AB = b"a" * 10000 + b"b"


@pytest.mark.parametrize(
    "vocab, segment, segment_ids, times",
    [
        # The long entry is never completed: every 'a' is one unit.
        ([b"<unk>", b"a", LONG_AB], b"a", [1], 1_000_000),
        # Completed every 10001 bytes.
        ([b"<unk>", b"a", LONG_AB], LONG_AB, [2], 100),
        # One 'a' short each time: 'x', then every 'a' on its own.
        ([b"x", b"a", b"x" + LONG_AB], b"x" + b"a" * 9999, [0] + [1] * 9999, 100),
        # Every run of up to 2000 'a' is an entry: the longest wins; 'b' is no entry.
        ([b"a" * k for k in range(1, 2001)], b"a" * 5000 + b"b", [1999, 1999, 999, -1], 200),
    ],
    ids=["never-completed", "completed", "one-short", "every-run"],
)
def test_bpe_megabyte_against_long_entries(model_of, vocab, segment, segment_ids, times):
    # A walk from every position that reads on as far as a longer entry might
    # still match would take minutes here; each byte is read once instead.
    # The cut of the repeated segment is the segment's cut repeated: no match
    # reaches across a segment's end ('x' and 'b' end every long match).
    model = model_of(vocab, quorvel.BPE)
    text = segment * times
    assert len(text) >= 1_000_000
    assert model.encode_as_ids(text) == segment_ids * times


def test_word_megabyte_text(model_of):
    model = model_of(SPECIAL_TOKENS + ["w", "ww"])
    text = "w ww\tzz\n" * 150_000
    assert model.encode_as_ids(text) == [4, 5, 1] * 150_000


# --- the ids list: equal ids may share one int object ---------------------------

# A long result hands out one int object for many slots holding the same id,
# each slot owning a reference of its own. These tests count the references:
# one too few frees an int that other slots (or other lists) still hold, one
# too many leaks it. CPython caches the ints -5 to 256 itself, so the ids that
# tell are above 256.


def test_repeated_ids_are_equal_ints(model_of):
    model = model_of(SPECIAL_TOKENS + ["w"] + [f"t{i}" for i in range(2000)])
    text = " ".join(f"t{i % 2000}" for i in range(10_000))
    ids = model.encode_as_ids(text)
    assert ids == [5 + i % 2000 for i in range(10_000)]
    assert all(type(token_id) is int for token_id in ids)


NUMBERED_ENTRIES = 140_000


@pytest.fixture
def numbered_model(model_of):
    """A model whose entry i is the word "t<i>" and which has no "<unk>", so that
    an unknown word ("?") encodes as -1."""
    return model_of([f"t{i}" for i in range(NUMBERED_ENTRIES)])


def text_of(ids):
    """The text the numbered model encodes as `ids`."""
    return " ".join("?" if i == -1 else f"t{i}" for i in ids)


def python_list(values):
    """`values` as a list built in Python, equal values sharing one fresh int object."""
    made = {}
    return [made.setdefault(value, int(str(value))) for value in values]


def extra_references(values):
    """For each distinct int object above the small-int cache in the list `values`:
    its reference count less the number of slots holding it. A list that owns one
    reference per slot gives the same single figure as any other such list."""
    slots = collections.Counter(map(id, values))
    objects = {id(value): value for value in values if value > 256}
    return {sys.getrefcount(value) - slots[key] for key, value in objects.items()}


def one_object_per_value(values):
    """Whether equal values in `values` are all the same object."""
    objects = {}
    return all(objects.setdefault(value, value) is value for value in values)


# Ids that fall on the same place of any direct-mapped cache of up to 65536
# places: -1 (all bits set), 65535 and 131071; 300 and 65836; 257 and 65793.
COLLIDING = [-1, 65535, 131071, 300, 65836, 257, 65793]


def hot_and_cold(rng, count):
    """Mostly a few ids above 256, repeated; the rest anything, unknown included."""
    hot = rng.sample(range(257, NUMBERED_ENTRIES), 30)
    return [rng.choice(hot) if rng.random() < 0.8 else rng.randrange(-1, NUMBERED_ENTRIES) for _ in range(count)]


@pytest.mark.parametrize(
    "make_ids, shared",
    [
        pytest.param(lambda rng: hot_and_cold(rng, 200), False, id="short"),
        # At most 256 distinct, consecutive ids: a cache of any size >= 256 keeps them all.
        pytest.param(lambda rng: [300 + i % 256 for i in range(20_000)], True, id="few-ids-many-times"),
        pytest.param(lambda rng: hot_and_cold(rng, 50_000), False, id="hot-and-cold"),
        pytest.param(lambda rng: [rng.choice(COLLIDING) for _ in range(30_000)], False, id="colliding-ids"),
        pytest.param(lambda rng: [rng.randrange(-1, 257) for _ in range(10_000)], False, id="cached-small-ints"),
    ],
)
def test_each_slot_owns_one_reference(numbered_model, make_ids, shared):
    expected = make_ids(random.Random(31))
    text = text_of(expected)
    ids = numbered_model.encode_as_ids(text)
    assert ids == expected
    assert extra_references(ids) == extra_references(python_list(expected))
    if shared:
        assert one_object_per_value(ids)
    # An int taken out of the list outlives it, held by one name only.
    position = max(range(len(expected)), key=lambda i: expected[i])
    survivor = ids[position]
    del ids
    gc.collect()
    fresh = int(str(expected[position]))
    assert survivor == fresh
    assert sys.getrefcount(survivor) == sys.getrefcount(fresh)
    assert numbered_model.encode_as_ids(text) == expected


def random_ids(rng):
    count = rng.choice([0, 1, 100, 255, 256, 257, 1000, 3000])
    pick = rng.choice([lambda: rng.choice(COLLIDING), lambda: rng.randrange(-1, NUMBERED_ENTRIES),
                       lambda: rng.randrange(250, 600)])
    return [pick() for _ in range(count)]


def test_lists_stay_whole_over_many_encodings(numbered_model):
    # Lists are made, kept for a while and dropped in random order; one whose
    # ints were freed too early would show other values, or crash the run.
    rng = random.Random(97)
    kept = []
    for round_number in range(200):
        expected = random_ids(rng)
        ids = numbered_model.encode_as_ids(text_of(expected))
        assert ids == expected
        kept.append((ids, expected))
        if len(kept) > 6:
            del kept[rng.randrange(len(kept))]
        if round_number % 20 == 0:
            gc.collect()
    for ids, expected in kept:
        assert ids == expected
        assert extra_references(ids) == extra_references(python_list(expected))


CHURN_SCRIPT = """
    import gc, random, sys
    import quorvel
    model = quorvel.TokenizerModel()
    model.load_model(sys.argv[1])
    hot = [int(token_id) for token_id in sys.argv[2:]]
    rng = random.Random(5)
    kept = []
    for round_number in range(300):
        expected = [rng.choice(hot) for _ in range(rng.choice([10, 300, 5000]))]
        ids = model.encode_as_ids(" ".join("?" if i == -1 else "t%d" % i for i in expected))
        kept.append((ids, expected, ids[-1]))
        if len(kept) > 5:
            del kept[rng.randrange(len(kept))]
        gc.collect()
        for ids, expected, last in kept:
            assert ids == expected and last == expected[-1]
    print("ok")
"""


def test_lists_stay_whole_under_the_debug_allocator(write_file):
    # In development mode the interpreter fills freed memory with a pattern and
    # checks each free, so an int freed while a slot still holds it reads back
    # wrong or stops the process; in a subprocess, so a crash fails this test
    # only.
    vocab = write_file(vocab_file_bytes(f"t{i}" for i in range(NUMBERED_ENTRIES)))
    hot = COLLIDING + random.Random(5).sample(range(257, NUMBERED_ENTRIES), 40)
    done = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(CHURN_SCRIPT), vocab, *map(str, hot)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("mode", [quorvel.WORD, quorvel.BPE], ids=["word", "bpe"])
@pytest.mark.parametrize("unk_entry", [True, False], ids=["with-unk-entry", "without-unk-entry"])
@pytest.mark.parametrize("length", [50, 30_000], ids=["short", "long"])
def test_equal_tokens_are_one_object(model_of, mode, unk_entry, length):
    # As equal ids share one int, equal tokens share one str: a long result
    # repeats a few tokens, and one str per unit would cost far more than the text.
    entries = ["w", "ww"] + [f"t{i}" for i in range(3000)] + (["<unk>"] if unk_entry else [])
    model = model_of(entries, mode)
    rng = random.Random(length)
    pieces = ["w", "ww", "<unk>", "zz", "\u00e9"] + [f"t{rng.randrange(3000)}" for _ in range(20)]
    text = " ".join(rng.choice(pieces) for _ in range(length))
    tokens = model.encode_as_tokens(text)
    vocab = [e.encode() for e in entries]
    if mode == quorvel.WORD:
        units = naive.encode_units(vocab, naive.WORD, text.encode())
    else:  # the plain rule, looking no further than the longest entry
        units = naive.greedy_cut(naive.vocabulary_index(vocab), text.encode(), max(map(len, vocab)))
    assert tokens == [(b"<unk>" if token_id is None else unit).decode() for unit, token_id in units]
    first = {}
    for token in tokens:
        assert first.setdefault(token, token) is token
