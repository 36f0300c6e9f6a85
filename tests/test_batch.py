"""Batches and arrays: encode_batch, encode_to_array and encode_batch_to_arrays give exactly
what encode_as_ids gives text by text, on any number of threads, while other threads train,
load and encode on the same model."""
import gc
import random
import subprocess
import sys
import threading

import numpy
import pytest

import quorvel
from conftest import model_from_file

MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]
THREADS = [0, 1, 2, 7]

# Short pieces over a small alphabet, so that texts repeat words and BPE matches run long,
# with every separator byte and characters of one to four UTF-8 bytes.
PIECES = ["ab", "ba", "a", "b", "abc", "\u00e9", "\u0416", "\u4e2d", "\U0001f600", "x\x00y"]
SEPARATORS = [" ", "  ", "\t", "\n", "\r\n", "\x0b", "\x0c"]


def random_text(rng, max_words=30):
    words = ["".join(rng.choice(PIECES) for _ in range(rng.randint(1, 4))) for _ in range(rng.randint(0, max_words))]
    return "".join(word + rng.choice(SEPARATORS) for word in words)


@pytest.fixture
def trained(tmp_path):
    """Makes a model trained in `mode` on random text (a space kept as a symbol, so BPE
    entries can span it)."""

    def make(mode, seed=1, vocab_size=300):
        rng = random.Random(seed)
        corpus = tmp_path / f"corpus{seed}.txt"
        corpus.write_text("".join(random_text(rng) + "\n" for _ in range(300)), encoding="utf-8")
        model = quorvel.TokenizerModel()
        model.train_from_textfile(str(corpus), vocab_size, [" ", "ab ab"], mode)
        return model

    return make


def random_batch(rng, size):
    texts = []
    for _ in range(size):
        text = random_text(rng)
        kind = rng.randrange(3)
        texts.append(text if kind == 0 else text.encode() if kind == 1 else bytearray(text.encode()))
    return texts


def flat(ids, offsets):
    return [list(ids[offsets[i] : offsets[i + 1]]) for i in range(len(offsets) - 1)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_every_text_as_encode_as_ids(trained, mode, num_threads):
    model = trained(mode)
    rng = random.Random(num_threads)
    for size in [0, 1, 5, 300, 3000]:
        texts = random_batch(rng, size) + ["", b"", bytearray()]
        expected = [model.encode_as_ids(text) for text in texts]
        assert model.encode_batch(texts, num_threads=num_threads) == expected
        ids, offsets = model.encode_batch_to_arrays(texts, num_threads=num_threads)
        assert flat(ids, offsets) == expected


@pytest.fixture(scope="module")
def long_text():
    rng = random.Random(7)
    text = "".join(random_text(rng, 200) for _ in range(3000))
    assert len(text.encode()) > 1 << 20  # long enough to be cut into several pieces
    return text


@pytest.mark.parametrize("mode", MODES)
def test_long_text_as_encode_as_ids(trained, mode, long_text):
    """A long text is cut into pieces for the threads; the cuts never change the ids."""
    model = trained(mode)
    expected = model.encode_as_ids(long_text)
    for num_threads in THREADS:
        for argument in (long_text, long_text.encode(), bytearray(long_text.encode())):
            assert model.encode_to_array(argument, num_threads=num_threads).tolist() == expected


def test_long_text_with_an_entry_across_every_separator(model_of):
    """When entries hold separators, a text is cut only at bytes no long entry holds."""
    model = model_of(["<unk>", "a", "a a", "a\ta", " ", "\t"], quorvel.BPE)
    text = ("a a\ta " * 100000 + "\n") * 3
    assert list(model.encode_to_array(text, num_threads=4)) == model.encode_as_ids(text)


@pytest.mark.parametrize("vocabulary", [["a" * 300, "a"], ["<unk>"], []], ids=["one-long-entry", "unk", "empty"])
def test_texts_that_cannot_be_cut(model_of, vocabulary):
    model = model_of(vocabulary, quorvel.BPE)
    text = "a" * (3 << 20)
    assert list(model.encode_to_array(text, num_threads=3)) == model.encode_as_ids(text)


def by_line(model, text, line_feed_id):
    """Each line's encode_as_ids joined by line_feed_id: the rule transcribed plainly."""
    ids = []
    for k, line in enumerate(bytes(text.encode() if isinstance(text, str) else text).split(b"\n")):
        if k:
            ids.append(line_feed_id)
        ids += model.encode_as_ids(line)
    return ids


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_line_feed_id_joins_each_lines_ids(trained, model_of, mode, num_threads):
    """With line_feed_id, a text's ids are its lines' ids joined by it, whatever the
    vocabulary: entries holding a space, unknown bytes, the text "<unk>" with and without
    a "<unk>" entry, and texts long enough to be walked in several lanes."""
    rng = random.Random(num_threads)
    models = [trained(mode), model_of(["<unk>", "a", "ab", "b a", "<", "\t"], mode), model_of(["a", "ab", " a"], mode)]
    for model in models:
        texts = random_batch(rng, 300) + ["", "\n", "\n\n", "a\n", "\nb", "<unk>\n<unk>", "ab <unk>ab\n\t<unk\n",
                                          random_text(rng, 5000), random_text(rng, 5000).replace("\n", " ")]
        for line_feed_id in (model.token_to_id("a"), 7, -1):
            ids, offsets = model.encode_batch_to_arrays(texts, num_threads=num_threads, line_feed_id=line_feed_id)
            assert flat(ids, offsets) == [by_line(model, text, line_feed_id) for text in texts]


def test_arrays_are_buffers_of_fixed_width_ints(trained):
    model = trained(quorvel.BPE)
    texts = ["ab ab", "", "\u4e2d ab"]
    ids, offsets = model.encode_batch_to_arrays(texts)
    for view, fmt, width in [(ids, "i", 4), (offsets, "q", 8)]:
        assert isinstance(view, memoryview)
        assert (view.format, view.itemsize, view.ndim, view.contiguous) == (fmt, width, 1, True)
    assert len(offsets) == len(texts) + 1 and offsets[0] == 0 and offsets[-1] == len(ids)
    array = model.encode_to_array("ab ab \u4e2d")
    assert (array.format, array.itemsize) == ("i", 4)
    assert array.tolist() == model.encode_as_ids("ab ab \u4e2d")


def test_numpy_shares_the_memory(trained):
    model = trained(quorvel.WORD)
    view = model.encode_to_array("ab ba ab zzz")
    array = numpy.asarray(view)
    assert array.dtype == numpy.int32 and array.tolist() == model.encode_as_ids("ab ba ab zzz")
    array[0] = 12345  # the array is a view of the same buffer
    assert view[0] == 12345
    ids, offsets = (numpy.asarray(part) for part in model.encode_batch_to_arrays(["ab", "ba ab"]))
    assert offsets.dtype == numpy.int64 and offsets.tolist() == [0, 1, 3]


def test_unknown_ids_without_unk_entry_are_minus_one(model_of):
    model = model_of(["a"], quorvel.BPE)
    assert model.encode_batch(["ab", "b"]) == [[0, -1], [-1]]
    assert list(model.encode_to_array("ba")) == [-1, 0]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.encode_batch(["ok", "bad \ud800 text"]),
        lambda m: m.encode_batch_to_arrays(["ok"] * 1000 + ["\udfff"], num_threads=2),
        lambda m: m.encode_to_array("\ud800"),
    ],
    ids=["batch", "arrays", "array"],
)
def test_lone_surrogate_refuses_the_whole_call(model, call):
    with pytest.raises(TypeError, match="lone surrogate"):
        call(model)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.encode_batch("abc"), "iterable of texts"),
        (lambda m: m.encode_batch(b"abc"), "iterable of texts"),
        (lambda m: m.encode_batch(["a", 3]), "text 1 must be str, bytes or bytearray, not int"),
        (lambda m: m.encode_batch([None]), "not NoneType"),
        (lambda m: m.encode_batch(5), "not iterable"),
        (lambda m: m.encode_to_array(5), "must be str, bytes or bytearray"),
        (lambda m: m.encode_batch(["a"], 2), "incompatible function arguments"),
    ],
)
def test_refused_arguments(model, call, message):
    with pytest.raises(TypeError, match=message):
        call(model)


def test_negative_thread_count_is_refused(model):
    with pytest.raises(ValueError, match="num_threads"):
        model.encode_batch(["a"], num_threads=-1)


def test_any_iterable_of_texts(trained):
    model = trained(quorvel.WORD)
    expected = [model.encode_as_ids(t) for t in ["ab", "ba"]]
    assert model.encode_batch(iter(["ab", "ba"])) == expected
    assert model.encode_batch(("ab", "ba")) == expected
    assert model.encode_batch(t for t in ["ab", "ba"]) == expected


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize(
    "no_texts",
    [lambda: [], lambda: (), lambda: iter([]), lambda: (t for t in []), lambda: {}],
    ids=["list", "tuple", "iterator", "generator", "dict"],
)
def test_an_empty_batch_gives_empty_results(trained, mode, num_threads, no_texts):
    model = trained(mode)
    assert model.encode_batch(no_texts(), num_threads=num_threads) == []
    ids, offsets = model.encode_batch_to_arrays(no_texts(), num_threads=num_threads)
    assert (ids.format, ids.tolist()) == ("i", [])
    assert (offsets.format, offsets.tolist()) == ("q", [0])


def test_results_own_their_objects(trained):
    """Equal ids share one int; every reference is counted, so dropping the results and
    encoding again gives the same values, and the shared ints have the right counts."""
    model = trained(quorvel.BPE)
    texts = ["ab ab ab ab ba ba " * 50] * 200
    first = model.encode_batch(texts)
    again = [list(ids) for ids in first]
    for _ in range(20):
        del first
        gc.collect()
        first = model.encode_batch(texts)
        assert first == again
    large = [x for x in again[0] if x > 256]
    if large:
        shared = first[0][first[0].index(large[0])]
        holders = sum(1 for ids in first for x in ids if x is shared)
        assert holders > 100
        assert sys.getrefcount(shared) >= holders + 1
    ids, offsets = model.encode_batch_to_arrays(texts)
    like = memoryview(bytearray(8)).cast("i")  # the same layers made in Python
    assert sys.getrefcount(ids) == sys.getrefcount(like)
    assert sys.getrefcount(ids.obj) == sys.getrefcount(like.obj)


def test_batches_while_other_threads_train_and_load(tmp_path, trained):
    """Hammer one model from several threads: batches see one whole vocabulary each (their
    results equal encode_as_ids under one of the vocabularies the model held), while
    trainings and loads replace it; nothing deadlocks."""
    model = trained(quorvel.BPE, seed=3)
    rng = random.Random(5)
    corpus = tmp_path / "other.txt"
    corpus.write_text("".join(random_text(rng) + "\n" for _ in range(2000)), encoding="utf-8")
    saved = tmp_path / "vocab.txt"
    model.save_model(str(saved))
    texts = [random_text(rng) for _ in range(400)]

    # The ids under each vocabulary the model will hold: the saved one, and the one trained below.
    reference = model_from_file(saved, quorvel.BPE)
    states = [[reference.encode_as_ids(t) for t in texts]]
    reference.train_from_textfile(str(corpus), 400, [], quorvel.BPE)
    states.append([reference.encode_as_ids(t) for t in texts])

    failures = []
    stop = threading.Event()

    def encode_forever(num_threads):
        try:
            while not stop.is_set():
                batch = model.encode_batch(texts, num_threads=num_threads)
                if batch not in states:
                    failures.append("a batch mixed vocabularies")
                ids, offsets = model.encode_batch_to_arrays(texts, num_threads=num_threads)
                if flat(ids, offsets) not in states:
                    failures.append("arrays mixed vocabularies")
        except Exception as error:  # pragma: no cover - reported below
            failures.append(repr(error))

    workers = [threading.Thread(target=encode_forever, args=(n,)) for n in (1, 2, 3)]
    for worker in workers:
        worker.start()
    try:
        for _ in range(15):
            model.load_model(str(saved))
            model.train_from_textfile(str(corpus), 400, [], quorvel.BPE)
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=60)
    assert not any(worker.is_alive() for worker in workers), "a batch never finished"
    assert failures == []


@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_collector_state_is_kept(model, enabled):
    """Building a batch's lists pauses the garbage collector; whatever state it was in comes
    back, also when the call fails."""
    gc.enable() if enabled else gc.disable()
    try:
        model.encode_batch(["<unk> a"] * 5000)
        assert gc.isenabled() is enabled
        with pytest.raises(TypeError):
            model.encode_batch(["a", 3])
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


@pytest.mark.parametrize("text", ["", "ab ba ab zzz " * 5000], ids=["empty", "long"])
def test_arrays_outlive_the_model_and_their_view(trained, text):
    model = trained(quorvel.BPE)
    expected = model.encode_as_ids(text)
    view = model.encode_to_array(text, num_threads=1)
    ids, offsets = model.encode_batch_to_arrays([text, text], num_threads=2)
    del model
    array = numpy.asarray(view)
    del view
    gc.collect()
    assert array.tolist() == expected and array.flags.writeable
    assert numpy.asarray(ids).tolist() == expected * 2 and list(offsets) == [0, len(expected), 2 * len(expected)]


FIRST_CALLS_AT_ONCE = """
import sys, threading, quorvel
sys.setswitchinterval(1e-6)  # hand the interpreter lock over as often as it can be
model = quorvel.TokenizerModel()
barrier = threading.Barrier(8)
def work():
    barrier.wait()
    model.encode_batch(["a b c"] * 10, num_threads=1)
    model.encode_to_array("a b c", num_threads=1)
    model.encode_batch_to_arrays(["a b"], num_threads=1)
threads = [threading.Thread(target=work) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


def test_the_first_calls_of_a_process_from_many_threads_at_once():
    # What the batch methods set up on their first call (asking Python which thread is
    # the main one, readying the arrays' memory type) runs Python code, which may pass
    # the interpreter lock to a thread that arrives meanwhile: that thread must not wait
    # for the setup while it holds the lock. Each run is a new process, so each is a first.
    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", FIRST_CALLS_AT_ONCE], capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
