"""The byte-level views: get_vocab_bytes, id_to_bytes, encode_as_token_bytes,
decode_ids_bytes and decode_tokens_bytes give what their str counterparts give, as bytes,
and never raise UnicodeDecodeError."""
import random
import subprocess
import sys
import textwrap

import pytest

import naive
import quorvel

SPECIAL_TOKENS = [b"<pad>", b"<unk>", b"<sos>", b"<eos>"]
MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]

# Entries that are whole UTF-8 text, and ones that are pieces of characters.
TEXT_VOCAB = SPECIAL_TOKENS + [b"a", b"b", b"ab", b"\xc3\xa9", b"caf\xc3\xa9", b" "]
BYTE_VOCAB = SPECIAL_TOKENS + [b"a", b"\xc3", b"\xa9", b"\xe4\xb8", b"\xad", b"a\xc3", b"\xff"]
VOCABS = {"text": TEXT_VOCAB, "pieces": BYTE_VOCAB, "no-unk": [b"a", b"\xc3", b"<pad>", b"b"]}


def random_texts(count, seed):
    rng = random.Random(seed)
    alphabet = ["a", "b", "é", "中", " ", "\n", "<unk>", "\x00", "caf"]
    return ["".join(rng.choice(alphabet) for _ in range(rng.randrange(12))) for _ in range(count)]


@pytest.fixture(params=sorted(VOCABS), ids=sorted(VOCABS))
def vocab(request):
    return VOCABS[request.param]


@pytest.mark.parametrize("mode", MODES)
def test_views_match_plain_rules(model_of, vocab, mode):
    model = model_of(vocab, mode)
    assert model.get_vocab_bytes() == vocab
    for token_id in [-(2**31), -1, 0, 1, len(vocab) - 1, len(vocab), 2**31 - 1]:
        # Outside the vocabulary: the "<unk>" entry, or the same bytes when there is none.
        expected = vocab[token_id] if 0 <= token_id < len(vocab) else b"<unk>"
        assert model.id_to_bytes(token_id) == expected
    naive_mode = naive.BPE if mode == quorvel.BPE else naive.WORD
    for text in random_texts(200, seed=int(mode)):
        data = text.encode()
        pieces = naive.encode_as_tokens(vocab, naive_mode, data)
        assert model.encode_as_token_bytes(text) == pieces
        assert model.encode_as_token_bytes(data) == pieces
        ids = naive.encode_as_ids(vocab, naive_mode, data)
        assert model.decode_ids_bytes(ids) == naive.decode_ids(vocab, naive_mode, ids)
        assert model.decode_tokens_bytes(pieces) == naive.decode_tokens(vocab, naive_mode, pieces)


@pytest.mark.parametrize("mode", MODES)
def test_views_equal_the_str_methods_where_those_answer(model_of, mode):
    model = model_of(TEXT_VOCAB, mode)
    assert model.get_vocab_bytes() == [token.encode() for token in model.get_vocab()]
    for token_id in range(-2, len(TEXT_VOCAB) + 2):
        assert model.id_to_bytes(token_id) == model.id_to_token(token_id).encode()
    for text in random_texts(100, seed=7):
        assert model.encode_as_token_bytes(text) == [t.encode() for t in model.encode_as_tokens(text)]
        ids = model.encode_as_ids(text)
        assert model.decode_ids_bytes(ids) == model.decode_ids(ids).encode()
        tokens = model.encode_as_tokens(text)
        assert model.decode_tokens_bytes(tokens) == model.decode_tokens(tokens).encode()


@pytest.mark.parametrize("method", ["encode_as_tokens", "encode_as_token_bytes"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("unk", [True, False], ids=["unk-entry", "no-unk-entry"])
@pytest.mark.parametrize("extra_entries", [0, 5000], ids=["small-vocabulary", "large-vocabulary"])
def test_equal_pieces_share_one_object(model_of, method, mode, unk, extra_entries):
    """A long text repeats a few pieces: each distinct piece is one object, so the result
    costs a pointer per piece, not an object per piece (an unknown piece included)."""
    vocab = [b"a", b"b", b" ", b"ab"] + ([b"<unk>"] if unk else []) + [b"x%d" % i for i in range(extra_entries)]
    model = model_of(vocab, mode)
    text = "a b \u4e2d\u4e2d ab a ab b " * 100
    pieces = getattr(model, method)(text)
    assert len(pieces) > 500
    assert len({id(piece) for piece in pieces}) == len(set(pieces))
    if method == "encode_as_token_bytes":
        assert pieces == [token.encode() for token in model.encode_as_tokens(text)]


def test_a_byte_level_vocabulary_is_visible(model_of):
    # The str methods refuse these entries; the byte views show them.
    model = model_of(BYTE_VOCAB, quorvel.BPE)
    with pytest.raises(UnicodeDecodeError):
        model.get_vocab()
    with pytest.raises(UnicodeDecodeError):
        model.encode_as_tokens("aé")
    assert model.encode_as_token_bytes("aé") == [b"a\xc3", b"\xa9"]
    assert model.encode_as_token_bytes("中x") == [b"\xe4\xb8", b"\xad", b"<unk>"]
    assert model.id_to_bytes(10) == b"\xff"
    assert model.decode_ids_bytes([10, 5]) == b"\xff\xc3"
    assert model.decode_tokens_bytes([b"\xff", "é"]) == b"\xff<unk>"


def test_trained_multilingual_vocabulary_round_trips(model, write_file, tmp_path):
    corpus = write_file("der Bäcker zählt die Boote\n中文字符 中文\nпривет мир\n" * 20)
    model.train_from_textfile(corpus, 60, [" "], quorvel.BPE)
    path = tmp_path / "vocab.txt"
    model.save_model(str(path))
    assert model.get_vocab_bytes() == path.read_bytes().split(b"\n")[:-1]
    text = "der Bäcker zählt 中文 привет"
    ids = model.encode_as_ids(text)
    assert model.decode_ids_bytes(ids) == text.encode()
    assert b"".join(model.encode_as_token_bytes(text)) == text.encode()
    assert model.decode_tokens_bytes(model.encode_as_token_bytes(text)) == text.encode()


def test_arguments_by_keyword_and_by_position(model):
    assert model.id_to_bytes(id=3) == model.id_to_bytes(3) == b"<eos>"
    assert model.encode_as_token_bytes(text="<sos> x") == [b"<sos>", b"<unk>"]
    assert model.decode_ids_bytes(ids=[2, 3]) == b"<sos> <eos>"
    assert model.decode_tokens_bytes(tokens=["<sos>", b"<eos>", bytearray(b"<pad>")]) == b"<sos> <eos> <pad>"


@pytest.mark.parametrize(
    "ids", [(2, 3), range(2, 4), (i for i in (2, 3))], ids=["tuple", "range", "generator"]
)
def test_decode_ids_bytes_takes_any_iterable_like_decode_ids(model, ids):
    assert model.decode_ids_bytes(ids) == b"<sos> <eos>"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda m: m.id_to_bytes(2**31), id="id-2**31"),
        pytest.param(lambda m: m.id_to_bytes("1"), id="id-str"),
        pytest.param(lambda m: m.encode_as_token_bytes("\ud800"), id="lone-surrogate"),
        pytest.param(lambda m: m.encode_as_token_bytes(None), id="text-None"),
        pytest.param(lambda m: m.decode_ids_bytes(["1"]), id="ids-str-element"),
        pytest.param(lambda m: m.decode_ids_bytes("12"), id="ids-str"),
        pytest.param(lambda m: m.decode_tokens_bytes([1]), id="tokens-int-element"),
        pytest.param(lambda m: m.get_vocab_bytes(1), id="extra-argument"),
        pytest.param(lambda m: m.id_to_bytes(token=1), id="wrong-keyword"),
    ],
)
def test_bad_arguments_raise_type_error(model, call):
    with pytest.raises(TypeError):
        call(model)


VIEWS = ["get_vocab_bytes", "id_to_bytes", "encode_as_token_bytes", "decode_ids_bytes", "decode_tokens_bytes"]


@pytest.mark.parametrize("name", VIEWS)
def test_each_view_has_a_docstring(name):
    # pybind11 puts the signature first; the description follows it.
    signature, description = getattr(quorvel.TokenizerModel, name).__doc__.split("\n", 1)
    assert signature.startswith(f"{name}(self: quorvel.TokenizerModel")
    assert "bytes" in description


def test_views_refuse_an_unconstructed_instance():
    # In a subprocess, so that a crash cannot take the test run down.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import quorvel
        raw = quorvel.TokenizerModel.__new__(quorvel.TokenizerModel)
        for call in (raw.get_vocab_bytes, lambda: raw.id_to_bytes(0), lambda: raw.encode_as_token_bytes("a"),
                     lambda: raw.decode_ids_bytes([0]), lambda: raw.decode_tokens_bytes(["a"])):
            try:
                call()
            except TypeError:
                print("TypeError")
        """)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["TypeError"] * 5
