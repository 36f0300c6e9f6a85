"""Decoding: each id's or token's piece, joined by one space (WORD) or directly (BPE)."""
import random

import pytest

import naive
import quorvel
from conftest import SPECIAL_TOKENS

VOCAB = SPECIAL_TOKENS + ["hello", "world", "hel", "lo"]
MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]


@pytest.mark.parametrize(
    "mode, ids, expected",
    [
        (quorvel.WORD, [], ""),
        (quorvel.WORD, [4, 5], "hello world"),
        (quorvel.WORD, [-1, 8], "<unk> <unk>"),
        (quorvel.WORD, [2, 4, 3], "<sos> hello <eos>"),
        (quorvel.WORD, [-(2**31), 2**31 - 1], "<unk> <unk>"),
        (quorvel.BPE, [], ""),
        (quorvel.BPE, [6, 7], "hello"),
        (quorvel.BPE, [-1, 8], "<unk><unk>"),
        (quorvel.BPE, [0, 6, 1, 7], "<pad>hel<unk>lo"),
    ],
    ids=["word-empty", "word-join", "word-unknown-ids", "word-special", "word-extreme-ids",
         "bpe-empty", "bpe-join", "bpe-unknown-ids", "bpe-special"],
)
def test_decode_ids(model_of, mode, ids, expected):
    assert model_of(VOCAB, mode).decode_ids(ids) == expected


@pytest.mark.parametrize(
    "mode, tokens, expected",
    [
        (quorvel.WORD, [], ""),
        (quorvel.WORD, ["hello", "zzz"], "hello <unk>"),
        (quorvel.WORD, ["<pad>", "<eos>"], "<pad> <eos>"),
        (quorvel.WORD, ["Hello", "", "hello "], "<unk> <unk> <unk>"),
        (quorvel.BPE, ["hel", "lo", "x"], "hello<unk>"),
        (quorvel.BPE, [b"hel", "lo"], "hello"),
    ],
    ids=["word-empty", "word-unknown", "word-special", "word-exact-bytes", "bpe-unknown", "bpe-bytes-element"],
)
def test_decode_tokens(model_of, mode, tokens, expected):
    assert model_of(VOCAB, mode).decode_tokens(tokens) == expected


@pytest.mark.parametrize("mode", MODES)
def test_unknown_piece_is_the_literal_without_unk_entry(model_of, mode):
    model = model_of(["a", "b"], mode)
    separator = " " if mode == quorvel.WORD else ""
    assert model.decode_ids([0, 2, 1]) == separator.join(["a", "<unk>", "b"])
    assert model.decode_tokens(["a", "<unk>"]) == separator.join(["a", "<unk>"])


def test_new_model_decodes_in_word_mode(model):
    assert model.decode_ids([2, 4, 3]) == "<sos> <unk> <eos>"


def test_byte_level_entries(model_of):
    model = model_of(SPECIAL_TOKENS + [b"\xc3", b"\xa9"], quorvel.BPE)
    assert model.decode_ids([4, 5]) == "\u00e9"
    with pytest.raises(UnicodeDecodeError):
        model.decode_ids([4])
    assert model.decode_ids([4, 5]) == "\u00e9"  # the model is unchanged


@pytest.mark.parametrize(
    "ids",
    [[4, 5], (4, 5), range(4, 6), (i for i in (4, 5))],
    ids=["list", "tuple", "range", "generator"],
)
def test_decode_ids_accepts_sequences(model_of, ids):
    assert model_of(VOCAB).decode_ids(ids) == "hello world"


def test_decode_ids_takes_bools_as_ids(model_of):
    assert model_of(VOCAB).decode_ids([False, True]) == "<pad> <unk>"


@pytest.mark.parametrize(
    "method, argument",
    [
        ("decode_ids", "45"),
        ("decode_ids", [4, 5.0]),
        ("decode_ids", [4, "5"]),
        ("decode_ids", [2**31]),
        ("decode_ids", None),
        ("decode_tokens", "hello"),
        ("decode_tokens", ["hello", 5]),
        ("decode_tokens", ["\ud800"]),
    ],
    ids=["ids-str", "ids-float", "ids-str-element", "ids-too-large", "ids-none",
         "tokens-str", "tokens-int-element", "tokens-lone-surrogate"],
)
def test_rejected_arguments(model, method, argument):
    with pytest.raises(TypeError):
        getattr(model, method)(argument)


# --- round trips -----------------------------------------------------------------


BPE_ROUND_TRIP_VOCAB = SPECIAL_TOKENS + ["a", "b", " ", "\t", "ab a", "\u00e9"]


@pytest.mark.parametrize(
    "mode, vocab, text, decoded",
    [
        pytest.param(quorvel.WORD, ["hello", "world"], "\t hello  there\r\nworld \x0b", "hello <unk> world",
                     id="WORD-normalises-whitespace"),
        pytest.param(quorvel.BPE, BPE_ROUND_TRIP_VOCAB, "ab ab\ta\u00e9 b", "ab ab\ta\u00e9 b", id="BPE-text-back"),
        pytest.param(quorvel.BPE, BPE_ROUND_TRIP_VOCAB, "a?b", "a<unk>b", id="BPE-unknown-byte"),
    ],
)
def test_round_trip(model_of, mode, vocab, text, decoded):
    model = model_of(vocab, mode)
    assert model.decode_ids(model.encode_as_ids(text)) == decoded
    assert model.decode_tokens(model.encode_as_tokens(text)) == decoded


# --- random arguments: the module against the plain rules ------------------------
# The rules themselves are checked on many more inputs by the C++ tests; here,
# what the binding adds, on random arguments: ids from Python ints (out-of-range
# ones included), tokens from str, the result back to str.


@pytest.mark.parametrize("mode", MODES)
def test_matches_plain_rules_on_random_inputs(model_of, mode):
    rng = random.Random(1211 + int(mode))
    pieces = ["a", "b", " ", "\u00e9", "<unk>", "\x00"]
    for _ in range(100):
        vocab = ["".join(rng.choices(pieces, k=rng.randint(1, 3))) for _ in range(rng.randint(0, 12))]
        vocab += rng.sample(vocab, min(len(vocab), 2))
        model = model_of(vocab, mode)
        encoded = [token.encode() for token in vocab]
        for _ in range(5):
            ids = [rng.randint(-2, len(vocab) + 1) for _ in range(rng.randint(0, 8))]
            tokens = ["".join(rng.choices(pieces, k=rng.randint(0, 3))) for _ in range(rng.randint(0, 8))]
            assert model.decode_ids(ids) == naive.decode_ids(encoded, int(mode), ids).decode()
            assert model.decode_tokens(tokens) == naive.decode_tokens(
                encoded, int(mode), [token.encode() for token in tokens]).decode()
