"""Arrow columns in batch encoding: encode_batch and encode_batch_to_arrays read string and
binary columns (pyarrow arrays, chunked arrays, polars Series) in place and give, row by row,
what encode_as_ids gives for the same text, a null row giving an empty list; other types are
refused; no Python object is made per row; and the flat result becomes an Arrow list array
without a copy."""
import random
import re
import tracemalloc

import pytest

import quorvel

pa = pytest.importorskip("pyarrow")
numpy = pytest.importorskip("numpy")

MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]
THREADS = [0, 1, 2, 7]

# Words of one to four UTF-8 bytes per character, short and long, so that string views
# hold rows both inline (up to 12 bytes) and in their data buffers.
WORDS = ["ab", "ba", "a", "é", "Ж", "中文", "😀", "abcabcabcabcab", "straße", "x\x00y"]
SEPARATORS = [" ", "  ", "\t", "\n"]


def random_text(rng, max_words=12):
    return "".join(rng.choice(WORDS) + rng.choice(SEPARATORS) for _ in range(rng.randint(0, max_words)))


def random_rows(seed, count):
    """Texts with a null now and then, and empty texts."""
    rng = random.Random(seed)
    return [None if rng.random() < 0.1 else "" if rng.random() < 0.05 else random_text(rng) for _ in range(count)]


@pytest.fixture(scope="module", params=MODES)
def model(request, tmp_path_factory):
    """A model trained in each mode on random text, a space kept as a symbol."""
    corpus = tmp_path_factory.mktemp("arrow") / "corpus.txt"
    rng = random.Random(5)
    corpus.write_text("".join(random_text(rng) + "\n" for _ in range(400)), encoding="utf-8")
    trained = quorvel.TokenizerModel()
    trained.train_from_textfile(str(corpus), 200, [" "], request.param)
    return trained


def expected_ids(model, rows):
    return [model.encode_as_ids(row) if row is not None else [] for row in rows]


def flat(ids, offsets):
    return [list(ids[offsets[i]:offsets[i + 1]]) for i in range(len(offsets) - 1)]


def kinds():
    """(id, Arrow type, whether its rows are bytes) for every kind the methods take."""
    table = [("string", "string", False), ("large_string", "large_string", False),
             ("string_view", "string_view", False), ("binary", "binary", True),
             ("large_binary", "large_binary", True), ("binary_view", "binary_view", True)]
    return [pytest.param(name, binary, id=label, marks=pytest.mark.skipif(
        not hasattr(pa, name), reason=f"this pyarrow has no {name}")) for label, name, binary in table]


def column(rows, type_name, binary):
    values = [row.encode() if binary and row is not None else row for row in rows]
    return pa.array(values, type=getattr(pa, type_name)())


def both_methods(model, texts, num_threads=0):
    """What encode_batch gives, after checking that encode_batch_to_arrays gives the same."""
    lists = model.encode_batch(texts, num_threads=num_threads)
    ids, offsets = model.encode_batch_to_arrays(texts, num_threads=num_threads)
    assert flat(ids, offsets) == lists
    return lists


@pytest.mark.parametrize("type_name, binary", kinds())
@pytest.mark.parametrize("num_threads", THREADS)
def test_every_kind_as_encode_as_ids(model, type_name, binary, num_threads):
    rows = random_rows(num_threads, 3000)
    array = column(rows, type_name, binary)
    assert array.null_count > 0
    assert both_methods(model, array, num_threads) == expected_ids(model, rows)


@pytest.mark.parametrize("type_name, binary", kinds())
def test_sliced_arrays(model, type_name, binary):
    """A slice keeps its parent's buffers and starts at `offset`, also mid-byte of the
    validity bitmap."""
    rows = random_rows(11, 200)
    array = column(rows, type_name, binary)
    for start, stop in [(1, 200), (3, 50), (7, 9), (8, 8), (9, 190), (199, 200)]:
        sliced = array[start:stop]
        assert sliced.offset == start
        assert both_methods(model, sliced) == expected_ids(model, rows[start:stop])


@pytest.mark.parametrize("type_name, binary", kinds())
@pytest.mark.parametrize("num_threads", [1, 2, 7])
def test_chunked_arrays(model, type_name, binary, num_threads):
    """Every chunk read in order, empty and sliced chunks included, across the threads'
    tasks."""
    rows = random_rows(21, 6000)
    array = column(rows, type_name, binary)
    cuts = [0, 0, 1, 1000, 1001, 4000, 6000]
    chunked = pa.chunked_array([array[a:b] for a, b in zip(cuts, cuts[1:])], type=array.type)
    assert chunked.num_chunks == 6
    assert both_methods(model, chunked, num_threads) == expected_ids(model, rows)


@pytest.mark.parametrize(
    "make",
    [
        lambda: pa.array([], type=pa.string()),
        lambda: pa.array([], type=pa.large_binary()),
        lambda: pa.chunked_array([], type=pa.string()),
        lambda: pa.chunked_array([pa.array([], type=pa.large_string())] * 3),
        lambda: pa.array(["x", "y"])[2:],
    ],
    ids=["array", "large-binary", "no-chunks", "empty-chunks", "empty-slice"],
)
def test_empty_columns(model, make):
    ids, offsets = model.encode_batch_to_arrays(make())
    assert (list(ids), list(offsets)) == ([], [0])
    assert model.encode_batch(make()) == []


@pytest.mark.parametrize(
    "rows",
    [[None], [None] * 20, ["", None, ""], ["ab", None, "", "a b"]],
    ids=["one-null", "all-null", "empty-and-null", "mixed"],
)
def test_null_rows_and_empty_texts_give_empty_lists(model, rows):
    for array in (pa.array(rows, type=pa.string()), pa.chunked_array([rows], type=pa.large_string())):
        ids, offsets = model.encode_batch_to_arrays(array)
        assert len(offsets) == len(rows) + 1
        assert flat(ids, offsets) == expected_ids(model, rows)
    assert model.encode_batch(pa.array([None, None], type=pa.string())) == [[], []]


def test_polars_series(model):
    polars = pytest.importorskip("polars")
    rows = random_rows(31, 2000)
    assert both_methods(model, polars.Series(rows), 2) == expected_ids(model, rows)
    # A Series of several chunks streams each one.
    pieces = [polars.Series(rows[:700]), polars.Series(rows[700:701]), polars.Series(rows[701:])]
    chunked = polars.concat(pieces, rechunk=False)
    assert chunked.n_chunks() == 3
    assert both_methods(model, chunked) == expected_ids(model, rows)
    binary = polars.Series([row.encode() if row is not None else None for row in rows])
    assert both_methods(model, binary) == expected_ids(model, rows)


def test_the_same_ids_whatever_the_source(model):
    """A list of str, a pyarrow column and a chunked one give the same arrays, byte for byte."""
    rows = [row or "" for row in random_rows(41, 5000)]
    reference = [bytes(view) for view in model.encode_batch_to_arrays(rows)]
    for texts in (pa.array(rows), pa.chunked_array([rows[:123], rows[123:]])):
        for num_threads in THREADS:
            assert [bytes(view) for view in model.encode_batch_to_arrays(texts, num_threads=num_threads)] == reference


@pytest.mark.parametrize(
    "make, format_shown",
    [
        (lambda: pa.array([1, 2]), '"l"'),
        (lambda: pa.array(["a", "b", "a"]).dictionary_encode(), '"i" (dictionary-encoded)'),
        (lambda: pa.array([["a"], ["b"]]), '"+l"'),
        (lambda: pa.record_batch({"text": ["a"]}), '"+s"'),
        (lambda: pa.table({"text": ["a"]}), '"+s"'),
        (lambda: pa.chunked_array([[1.5]]), '"g"'),
        (lambda: pa.array([None, None]), '"n"'),
    ],
    ids=["int64", "dictionary", "list", "record-batch", "table", "chunked-double", "null-type"],
)
def test_other_types_are_refused_by_format(model, make, format_shown):
    for call in (model.encode_batch, model.encode_batch_to_arrays):
        with pytest.raises(TypeError, match=re.escape("Arrow column of format " + format_shown)):
            call(make())


def test_malformed_offsets_are_refused(model):
    """Offsets that would read outside the data are caught before encoding."""
    decreasing = pa.Array.from_buffers(
        pa.string(), 2, [None, pa.py_buffer(numpy.array([0, 5, 3], dtype=numpy.int32)), pa.py_buffer(b"hello")])
    with pytest.raises(ValueError, match="offsets decrease at row 1"):
        model.encode_batch(decreasing)


def test_malformed_views_are_refused(model):
    """A view that would read outside its data buffer is caught before encoding."""
    if not hasattr(pa, "string_view"):
        pytest.skip("this pyarrow has no string views")
    # One row of 20 bytes said to lie in a data buffer of 10.
    views = numpy.array([20, 0, 0, 0], dtype=numpy.int32).tobytes()
    try:
        outside = pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(views), pa.py_buffer(b"x" * 10)])
    except ValueError:
        pytest.skip("this pyarrow makes no view array from buffers")
    with pytest.raises(ValueError, match="row 0 lies outside its data buffer"):
        model.encode_batch_to_arrays(outside)


class Offering:
    """An object offering whatever its interface methods return."""

    def __init__(self, array=None, stream=None):
        if array is not None:
            self.__arrow_c_array__ = lambda requested_schema=None: array
        if stream is not None:
            self.__arrow_c_stream__ = lambda requested_schema=None: stream


@pytest.mark.parametrize(
    "offering, error, message",
    [
        (lambda: Offering(array=None, stream=12), TypeError, 'not a capsule named "arrow_array_stream"'),
        (lambda: Offering(array=("a", "b")), TypeError, 'not a capsule named "arrow_schema"'),
        (lambda: Offering(array=pa.array(["a"]).__arrow_c_array__()[::-1]), TypeError,
         'not a capsule named "arrow_schema"'),
        (lambda: Offering(array=(1, 2, 3)), TypeError, r"no \(schema, array\) pair"),
    ],
    ids=["stream-not-capsule", "array-not-capsules", "capsules-swapped", "not-a-pair"],
)
def test_a_broken_interface_is_refused(model, offering, error, message):
    with pytest.raises(error, match=message):
        model.encode_batch(offering())


def test_a_foreign_producer_through_the_interface(model):
    """Any object offering the capsules works, not only pyarrow's own classes."""
    rows = ["ab ba", None, "中文"]
    array = pa.array(rows)
    assert model.encode_batch(Offering(array=array.__arrow_c_array__())) == expected_ids(model, rows)
    chunked = pa.chunked_array([rows[:1], rows[1:]])
    assert model.encode_batch(Offering(stream=chunked.__arrow_c_stream__())) == expected_ids(model, rows)


def test_every_array_is_released(model):
    """After the call nothing of the column stays allocated: the arrays taken from the
    capsules and from a stream were all released."""
    base = pa.total_allocated_bytes()
    rows = random_rows(51, 20000)
    chunked = pa.chunked_array([rows[:5000], rows[5000:]], type=pa.large_string())
    array = pa.array(rows, type=pa.string())
    assert pa.total_allocated_bytes() > base
    model.encode_batch_to_arrays(chunked, num_threads=2)
    model.encode_batch(array)
    with pytest.raises(TypeError):
        model.encode_batch(pa.chunked_array([[1, 2]]))
    del chunked, array
    assert pa.total_allocated_bytes() == base


def test_no_python_object_per_row(model):
    """A million rows: what the call allocates through Python's allocator is about the
    result arrays, while the same column through to_pylist() makes a str per row."""
    rows = 1_000_000
    words = pa.array(["ab", "é ba", "中文", "", None, "a b a"], type=pa.string())
    array = words.take(pa.array(numpy.arange(rows) % len(words)))

    def peak_allocated(call):
        tracemalloc.start()
        try:
            result = call()
            return tracemalloc.get_traced_memory()[1], result
        finally:
            tracemalloc.stop()

    arrow_peak, (ids, offsets) = peak_allocated(lambda: model.encode_batch_to_arrays(array))
    result_bytes = ids.nbytes + offsets.nbytes
    assert len(offsets) == rows + 1
    assert arrow_peak < result_bytes + (1 << 20)
    # The measure would see a str per row: through to_pylist, tens of bytes each.
    list_peak, _ = peak_allocated(lambda: model.encode_batch_to_arrays(array.fill_null("").to_pylist()))
    assert list_peak > result_bytes + 30 * rows


def test_the_result_becomes_a_large_list_array_without_copying(model):
    rows = random_rows(61, 500)
    ids, offsets = model.encode_batch_to_arrays(pa.array(rows))
    lists = pa.LargeListArray.from_arrays(numpy.asarray(offsets), numpy.asarray(ids))
    assert lists.type == pa.large_list(pa.int32())
    assert lists.to_pylist() == expected_ids(model, rows)
    assert lists.offsets.buffers()[1].address == numpy.asarray(offsets).ctypes.data
    assert lists.values.buffers()[1].address == numpy.asarray(ids).ctypes.data
