"""Vocabulary queries of a new model."""
import pytest

import quorvel
from conftest import SPECIAL_TOKENS


def test_new_model_holds_the_special_tokens(model):
    assert model.get_token_size() == 4
    assert model.get_vocab() == SPECIAL_TOKENS


@pytest.mark.parametrize("token, expected", [(t, i) for i, t in enumerate(SPECIAL_TOKENS)] + [
    ("", 1), ("<UNK>", 1), ("hello", 1), ("<unk> ", 1)
])
def test_token_to_id(model, token, expected):
    assert model.token_to_id(token) == expected


@pytest.mark.parametrize(
    "token_id, expected",
    [(0, "<pad>"), (3, "<eos>"), (4, "<unk>"), (-1, "<unk>"), (2**31 - 1, "<unk>"), (-(2**31), "<unk>")],
)
def test_id_to_token(model, token_id, expected):
    assert model.id_to_token(token_id) == expected


def test_get_vocab_returns_a_copy(model):
    vocab = model.get_vocab()
    vocab.append("extra")
    vocab[0] = "changed"
    assert model.get_vocab() == SPECIAL_TOKENS
    assert model.get_token_size() == 4


def test_models_are_independent():
    first, second = quorvel.TokenizerModel(), quorvel.TokenizerModel()
    first.get_vocab().clear()
    assert second.get_vocab() == SPECIAL_TOKENS
