"""Checked with mypy --strict against the installed stubs (scripts/check_types.sh), never
run: calls the module takes must pass, and each call it refuses at run time must be an
error here too. A refused call carries `# type: ignore[code]`; mypy --strict reports an
ignore that no error needs, so a stub that accepts too much fails the check."""
import array
import pathlib
from typing import List

import numpy

import quorvel


class Mine(quorvel.TokenizerModel):
    """A subclass: from_file makes instances of it."""


def accepted(model: quorvel.TokenizerModel) -> None:
    model.train_from_textfile("corpus.txt")
    model.train_from_textfile(b"corpus.txt", 100, [" ", b"\t", bytearray(b"x")], quorvel.BPE)
    model.train_from_textfile(input_file="c", vocab_size=5, user_defined_symbols=("a",),
                              mode=quorvel.TokenizerMode.WORD)
    model.train_from_textfile("c", user_defined_symbols={"a"}, mode=quorvel.TokenizerMode(1))
    model.save_model("v.txt")
    model.load_model(b"v.txt")
    ids: List[int] = model.encode_as_ids("text")
    tokens: List[str] = model.encode_as_tokens(bytearray(b"text"))
    text: str = model.decode_ids(ids)
    text = model.decode_ids(range(3))
    text = model.decode_ids(i for i in ids)
    text = model.decode_ids({1: "a"}.keys())
    text = model.decode_ids(map(int, "12"))
    # Arrays of ids, as encode_to_array gives them or numpy holds them.
    text = model.decode_ids(numpy.array([1, 2], dtype=numpy.int32))
    text = model.decode_ids(memoryview(array.array("i", [1, 2])))
    text = model.decode_ids(model.encode_to_array("a b"))
    text = model.decode_ids(array.array("q", [3]))
    data0: bytes = model.decode_ids_bytes(numpy.arange(3)) + model.decode_ids_bytes(ids=bytearray(b"\x01"))
    text = model.decode_tokens(["a", b"b", bytearray(b"c")])
    size: int = model.token_to_id("a") + model.get_token_size()
    text = model.id_to_token(True)
    vocab: List[str] = model.get_vocab()
    data: bytes = model.decode_ids_bytes(ids=ids) + model.decode_tokens_bytes(tokens=tokens)
    data = model.id_to_bytes(id=3)
    pieces: List[bytes] = model.encode_as_token_bytes(text="a") + model.get_vocab_bytes()
    mode: quorvel.TokenizerMode = quorvel.BPE
    value: int = int(mode) + mode.value + quorvel.TokenizerMode.__members__["WORD"].value
    name: str = quorvel.WORD.name
    batch: List[List[int]] = model.encode_batch(["a", b"b"], num_threads=2) + model.encode_batch(iter(["c"]))
    one_array: memoryview = model.encode_to_array("a b", num_threads=0)
    flat, offsets = model.encode_batch_to_arrays(t for t in ["a", "b"])
    loaded: quorvel.TokenizerModel = quorvel.TokenizerModel.from_file("v.txt", mode=quorvel.BPE)
    loaded = quorvel.TokenizerModel.from_file(pathlib.Path("v.txt"), mode=quorvel.WORD)
    loaded = model.from_file(path=b"v.txt", mode=loaded.mode)
    mine: Mine = Mine.from_file(pathlib.PurePosixPath("v.txt"), mode=quorvel.BPE)
    current: quorvel.TokenizerMode = model.mode
    version: str = quorvel.__version__
    print(tokens, text, size, vocab, data, data0, pieces, value, name, mode == quorvel.WORD, batch, one_array, flat,
          offsets, loaded, mine, current, version)


def refused(model: quorvel.TokenizerModel) -> None:
    quorvel.TokenizerModel(1)  # type: ignore[call-arg]
    model.save_model(path="v.txt")  # type: ignore[call-arg]
    model.train_from_textfile("c", mode=1)  # type: ignore[arg-type]
    model.train_from_textfile("c", 1.5)  # type: ignore[arg-type]
    model.encode_as_ids(None)  # type: ignore[arg-type]
    model.id_to_token(1.5)  # type: ignore[arg-type]
    model.decode_ids(iter([1]))  # type: ignore[arg-type]
    model.decode_tokens([1])  # type: ignore[list-item]
    model.decode_ids(["1"])  # type: ignore[list-item]
    model.decode_ids_bytes(1.5)  # type: ignore[arg-type]
    quorvel.TokenizerModel.from_file("v.txt")  # type: ignore[call-arg]
    quorvel.TokenizerModel.from_file("v.txt", quorvel.BPE)  # type: ignore[call-arg]
    quorvel.TokenizerModel.from_file(1, mode=quorvel.BPE)  # type: ignore[arg-type]
    quorvel.TokenizerModel.from_file("v.txt", mode=1)  # type: ignore[arg-type]
    model.mode = quorvel.BPE  # type: ignore[misc]
    model.get_vocab(1)  # type: ignore[call-arg]
    model.id_to_bytes(token=1)  # type: ignore[call-arg]
    wrong: List[str] = model.get_vocab_bytes()  # type: ignore[assignment]
    model.encode_batch(["a"], 2)  # type: ignore[call-arg]
    model.encode_to_array([1])  # type: ignore[arg-type]
    print(wrong)


class ArrowColumn:
    """A column offered through the Arrow PyCapsule interface, as pyarrow's Array is."""

    def __arrow_c_array__(self, requested_schema: object = None) -> "tuple[object, object]":
        raise NotImplementedError


class ArrowChunks:
    """A stream of arrays, as pyarrow's ChunkedArray and polars' Series offer."""

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        raise NotImplementedError


def arrow_columns(model: quorvel.TokenizerModel) -> None:
    batch: List[List[int]] = model.encode_batch(ArrowColumn()) + model.encode_batch(ArrowChunks(), num_threads=2)
    flat, offsets = model.encode_batch_to_arrays(texts=ArrowChunks())
    print(batch, flat, offsets)
    model.encode_batch(object())  # type: ignore[arg-type]
    model.encode_to_array(ArrowColumn())  # type: ignore[arg-type]
