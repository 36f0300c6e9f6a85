"""The str methods raise UnicodeDecodeError for results that are not UTF-8 (a BPE entry can
be part of a character) exactly as decoding the bytes twin's result would, position and
all, and the reason names that twin."""
import pytest

import quorvel

# Entries 0 and 1 are the two bytes of "é", each part of a character; entry 2 is whole.
ENTRIES = [b"\xc3", b"\xa9", b"\xc3\xa9", b"<unk>", b"a"]


@pytest.fixture
def bpe_model(write_file):
    return quorvel.TokenizerModel.from_file(write_file(b"".join(e + b"\n" for e in ENTRIES)), mode=quorvel.BPE)


def first_decode_error(results):
    """The UnicodeDecodeError that decoding the first non-UTF-8 item of `results` raises."""
    for item in results:
        try:
            item.decode("utf-8")
        except UnicodeDecodeError as error:
            return error
    raise AssertionError("every item is UTF-8")


CASES = [
    ("get_vocab", lambda m: m.get_vocab(), lambda m: m.get_vocab_bytes(), "get_vocab_bytes()"),
    ("id_to_token", lambda m: m.id_to_token(1), lambda m: [m.id_to_bytes(1)], "id_to_bytes()"),
    ("encode_as_tokens", lambda m: m.encode_as_tokens(b"a\xc3a"), lambda m: m.encode_as_token_bytes(b"a\xc3a"),
     "encode_as_token_bytes()"),
    ("decode_ids", lambda m: m.decode_ids([4, 2, 0]), lambda m: [m.decode_ids_bytes([4, 2, 0])],
     "decode_ids_bytes()"),
    ("decode_tokens", lambda m: m.decode_tokens([b"a", b"\xa9"]), lambda m: [m.decode_tokens_bytes([b"a", b"\xa9"])],
     "decode_tokens_bytes()"),
]


@pytest.mark.parametrize("call, bytes_call, twin", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_the_error_names_the_bytes_method(bpe_model, call, bytes_call, twin):
    expected = first_decode_error(bytes_call(bpe_model))
    with pytest.raises(UnicodeDecodeError) as raised:
        call(bpe_model)
    error = raised.value
    assert type(error) is UnicodeDecodeError
    assert (error.encoding, error.object, error.start, error.end) == (
        expected.encoding, expected.object, expected.start, expected.end)
    assert error.reason.startswith(expected.reason + " (")
    assert twin in error.reason and "part of a character" in error.reason
    assert error.args == (error.encoding, error.object, error.start, error.end, error.reason)
    assert str(error).endswith(error.reason)


def test_utf8_results_are_untouched(bpe_model):
    assert bpe_model.id_to_token(2) == "é"
    assert bpe_model.decode_ids([0, 1]) == "é"
    assert bpe_model.encode_as_tokens("aé") == ["a", "é"]
