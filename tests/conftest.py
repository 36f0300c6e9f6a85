"""Shared fixtures: a fresh model, a model of given tokens in a mode, and files written from bytes."""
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


def model_from_file(path, mode=quorvel.WORD):
    """A new model holding the vocabulary file at `path` (str, bytes or a path), encoding
    and decoding in `mode`."""
    return quorvel.TokenizerModel.from_file(path, mode=mode)


@pytest.fixture
def model_of(write_file):
    """Makes a new model whose vocabulary is `tokens` (str or bytes; none empty, none with
    a line feed, since they go through a vocabulary file), in `mode` (WORD unless given)."""

    def make(tokens, mode=quorvel.WORD):
        return model_from_file(write_file(vocab_file_bytes(tokens)), mode)

    return make
