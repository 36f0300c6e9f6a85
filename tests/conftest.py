"""Shared fixtures: a fresh model, models from a token list, and files written from bytes."""
import os
import pathlib
import shlex
import signal

import pytest

import quorvel

# A test run started in the background by a script (`cmd &`, nohup) inherits SIGINT
# ignored, and so would every process the tests start, which then could not be
# interrupted by the tests that send it. Catching it here gives those processes the
# default disposition again (a caught signal is reset at exec).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The four entries every new or retrained vocabulary begins with, ids 0 to 3.
SPECIAL_TOKENS = ["<pad>", "<unk>", "<sos>", "<eos>"]


def vocab_file_bytes(tokens):
    """The vocabulary file of `tokens` (str or bytes): each entry's bytes followed by 0x0A."""
    return b"".join((t.encode() if isinstance(t, str) else t) + b"\n" for t in tokens)


@pytest.fixture
def model():
    return quorvel.TokenizerModel()


@pytest.fixture
def write_file(tmp_path):
    """Writes `data` (bytes, or str as UTF-8) to a fresh file and returns its path as str."""
    counter = [0]

    def write(data, name=None):
        counter[0] += 1
        path = tmp_path / (name or f"file{counter[0]}.txt")
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        return str(path)

    return write


def built_wheels():
    """Maps each CPython minor version to its wheel, from the per-version build."""
    dist = os.environ.get("QUORVEL_DIST")
    if not dist:
        return {}
    wheels = {}
    for wheel in pathlib.Path(dist).glob("*/quorvel-*.whl"):
        wheels[wheel.parent.name] = wheel
    return wheels


def interpreters():
    """Maps each CPython minor version to its interpreter's path."""
    pairs = shlex.split(os.environ.get("QUORVEL_INTERPRETERS", ""))
    return dict(pair.split("=", 1) for pair in pairs)


@pytest.fixture
def model_with_vocab(tmp_path):
    """Makes a new model whose vocabulary is `tokens` (str or bytes; none empty, none with
    a line feed), by loading them from a vocabulary file. The mode stays WORD."""

    def make(tokens):
        path = tmp_path / "model_with_vocab.txt"
        path.write_bytes(vocab_file_bytes(tokens))
        loaded = quorvel.TokenizerModel()
        loaded.load_model(str(path))
        return loaded

    return make


@pytest.fixture
def model_in_mode(model_with_vocab, write_file):
    """Makes a model in `mode` (WORD or BPE) whose vocabulary is `tokens`, as
    model_with_vocab does. Only training sets a mode, so a BPE model is first
    trained on an empty corpus in BPE mode, then loads the tokens."""

    def make(tokens, mode=quorvel.WORD):
        if mode == quorvel.WORD:
            return model_with_vocab(tokens)
        made = quorvel.TokenizerModel()
        made.train_from_textfile(write_file(b""), 0, [], mode)
        made.load_model(write_file(vocab_file_bytes(tokens)))
        return made

    return make
