"""How decode_ids and decode_ids_bytes take their ids: lists, tuples and one-dimensional
integer buffers (numpy arrays, memoryviews, array.array, bytearray) are read directly;
they decode as the plain rules say, and whatever they hold, they give the same result or
the same error as the generic conversion of the same elements."""
import array
import collections.abc
import random
import warnings

import numpy
import pytest

import naive
import quorvel
from conftest import SPECIAL_TOKENS

MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]
METHODS = ["decode_ids", "decode_ids_bytes"]


class Plain(collections.abc.Sequence):
    """The same elements behind a sequence that has no buffer and is no list, so that
    only the generic conversion reads it."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


def random_vocab(rng):
    """ASCII entries from one byte to beyond the width decoding copies at once."""
    letters = "ab <>\t"
    words = {"".join(rng.choices(letters, k=rng.choice([1, 2, 3, 7, 15, 16, 17, 40]))) for _ in range(60)}
    return SPECIAL_TOKENS + sorted(words - set(SPECIAL_TOKENS))


@pytest.fixture(params=MODES)
def decoding(request, model_of):
    """A model of a random vocabulary and the plain rules' decode_ids for it."""
    rng = random.Random(5 + int(request.param))
    vocab = random_vocab(rng)
    encoded = [token.encode() for token in vocab]
    return model_of(vocab, request.param), lambda ids: naive.decode_ids(encoded, int(request.param), ids)


def numpy_array(dtype):
    return lambda ids: numpy.array(ids, dtype=dtype)


def strided(dtype, step):
    """Every `step`-th element of a larger array: a view with a stride of its own."""
    def make(ids):
        whole = numpy.zeros(len(ids) * abs(step), dtype=dtype)
        view = whole[::step]
        view[:] = ids
        return view
    return make


def unaligned_int32(ids):
    data = numpy.array(ids, dtype=numpy.int32).tobytes()
    return numpy.frombuffer(b"\x00" + data, dtype=numpy.int32, offset=1)


# Every kind of argument read directly, with the ids it can hold.
DIRECT = {
    "list": list,
    "tuple": tuple,
    "list-of-bools-and-ints": lambda ids: [bool(i) if i in (0, 1) else i for i in ids],
    "numpy-int32": numpy_array(numpy.int32),
    "numpy-int64": numpy_array(numpy.int64),
    "numpy-int16": numpy_array(numpy.int16),
    "numpy-uint16": numpy_array(numpy.uint16),
    "numpy-uint32": numpy_array(numpy.uint32),
    "numpy-uint64": numpy_array(numpy.uint64),
    "numpy-int8": numpy_array(numpy.int8),
    "numpy-uint8": numpy_array(numpy.uint8),
    "numpy-little-endian-int32": numpy_array("<i4"),
    "numpy-int32-every-other": strided(numpy.int32, 2),
    "numpy-int32-reversed": strided(numpy.int32, -1),
    "numpy-int64-every-third": strided(numpy.int64, 3),
    "numpy-int32-unaligned": unaligned_int32,
    "memoryview-int32": lambda ids: memoryview(numpy.array(ids, dtype=numpy.int32)),
    "memoryview-cast-uint16": lambda ids: memoryview(array.array("H", ids).tobytes()).cast("H"),
    "memoryview-every-other": lambda ids: memoryview(array.array("i", [v for i in ids for v in (i, -7)]))[::2],
    "bytearray": bytearray,
    **{f"array-{code}": (lambda code: lambda ids: array.array(code, ids))(code) for code in "bBhHiIlLqQ"},
}
UNSIGNED = {"numpy-uint16", "numpy-uint32", "numpy-uint64", "numpy-uint8", "memoryview-cast-uint16", "bytearray",
            "array-B", "array-H", "array-I", "array-L", "array-Q"}
NARROW = {"numpy-int8", "numpy-uint8", "bytearray", "array-b", "array-B"}


def random_ids(rng, kind, size):
    """Ids inside and just outside the vocabulary, negative ones where the kind holds them."""
    low = 0 if kind in UNSIGNED else -3
    high = 127 if kind in NARROW else size + 3
    return [rng.randint(low, high) for _ in range(rng.choice([0, 1, 2, 5, 40, 1000]))]


@pytest.mark.parametrize("kind", DIRECT)
def test_direct_arguments_decode_as_the_plain_rules(decoding, kind):
    model, plain = decoding
    rng = random.Random(kind)
    for _ in range(20):
        ids = random_ids(rng, kind, model.get_token_size())
        expected = plain(ids)
        assert model.decode_ids_bytes(DIRECT[kind](ids)) == expected
        assert model.decode_ids(DIRECT[kind](ids)) == expected.decode()


# Arguments the direct reading must hand on to the generic conversion: elements that
# are no ints, ids beyond int32, other element types, byte orders and shapes.
INT32_EDGES = [-(2**31), 2**31 - 1]
with warnings.catch_warnings():
    # The "u" type code is deprecated from 3.13; an array of it is one of the refusals.
    warnings.simplefilter("ignore", DeprecationWarning)
    UNICODE_ARRAY = array.array("u", "ab")

HANDED_ON = {
    "list-float": [4, 5.0],
    "list-str": [4, "5"],
    "list-beyond-int32": [4, 2**31],
    "list-below-int32": [-(2**31) - 1],
    "list-beyond-64-bits": [2**64],
    "list-numpy-scalars": [numpy.int64(4), numpy.int32(5)],
    "list-int32-edges": INT32_EDGES,
    "tuple-beyond-int32": (4, 2**40),
    "list-subclass": type("Ids", (list,), {})([4, 5]),
    "numpy-int64-beyond-int32": numpy.array([4, 2**31], dtype=numpy.int64),
    "numpy-int64-below-int32": numpy.array([-(2**31) - 1], dtype=numpy.int64),
    "numpy-int64-int32-edges": numpy.array(INT32_EDGES, dtype=numpy.int64),
    "numpy-uint32-beyond-int32": numpy.array([2**31], dtype=numpy.uint32),
    "numpy-uint64-huge": numpy.array([2**64 - 1], dtype=numpy.uint64),
    "numpy-big-endian-int32": numpy.array([4, 5], dtype=">i4"),
    "numpy-float32": numpy.array([4, 5], dtype=numpy.float32),
    "numpy-float64": numpy.array([4, 5], dtype=numpy.float64),
    "numpy-bool": numpy.array([True, False]),
    "numpy-2d": numpy.array([[4, 5], [6, 7]], dtype=numpy.int32),
    "numpy-1x1": numpy.array([[4]], dtype=numpy.int32),
    "numpy-0d": numpy.array(4, dtype=numpy.int32),
    "numpy-2d-column": numpy.arange(8, dtype=numpy.int32).reshape(4, 2)[:, 0],
    "memoryview-2d": memoryview(numpy.arange(6, dtype=numpy.int32).reshape(2, 3)),
    "memoryview-char": memoryview(b"ab").cast("c"),
    "memoryview-float": memoryview(array.array("d", [4.0])),
    "array-float": array.array("f", [4.0, 5.0]),
    "array-unicode": UNICODE_ARRAY,
}


def outcome(call):
    """The result of `call`, or its exception's type and message without the line that
    shows the arguments (which names the argument object itself)."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - any error must be the same
        return type(error), str(error).split("\n\nInvoked with")[0]


# numpy warns that some of these (a bool scalar, an array of more than one dimension) will
# one day stop converting to an index: the generic conversion meets them as it is told to.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "argument",
    [*HANDED_ON.values(), *(make([4, 5, 1] if kind in UNSIGNED else [4, 5, -1]) for kind, make in DIRECT.items())],
    ids=[*HANDED_ON, *DIRECT])
def test_same_outcome_as_the_generic_conversion(decoding, method, argument):
    model, _ = decoding
    decode = getattr(model, method)
    assert outcome(lambda: decode(argument)) == outcome(lambda: decode(Plain(argument)))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("argument", [[4, 2**31], numpy.array([2**40]), numpy.array([1.5]), b"\x04", "45", 4, None],
                         ids=["list-beyond-int32", "numpy-beyond-int32", "numpy-float", "bytes", "str", "int", "none"])
def test_refused_ids_raise_the_argument_type_error(model, method, argument):
    with pytest.raises(TypeError, match=f"^{method}\\(\\): incompatible function arguments"):
        getattr(model, method)(argument)


def test_buffer_is_released_after_the_call(model):
    ids = bytearray([2, 3])
    assert model.decode_ids_bytes(memoryview(ids)) == b"<sos> <eos>"
    ids.extend([1])  # a buffer still exported could not be resized
    assert model.decode_ids(ids) == "<sos> <eos> <unk>"
