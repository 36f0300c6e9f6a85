"""Batches and arrays: an engine's batch encoder, quorvel's batch methods shared out
among Python threads, and a corpus's ids written into one .npy file."""
import pathlib
import threading

from engines import ENGINES
from engines.quorvel_engine import quorvel_model
from operation import Operation
from tasks.text import fresh, lines, read_text, total_length


def batch(p, scratch):
    """One call of an engine's batch encoder (`batch_encoder`) on the file's bytes
    (`input` "bytes"), on its lines as new str objects ("lines"), or on its lines as one
    pyarrow string array, made once ("arrow"; the encoder returns (ids, offsets)). An
    encoder with a state of its own has a `renew` method, called with the input before
    each run."""
    encode = ENGINES[p["engine"]].batch_encoder(p, scratch)
    renew = getattr(encode, "renew", None)  # an encoder with a state of its own starts afresh
    whole = p["input"] == "bytes"
    state = {}
    if whole:
        data = pathlib.Path(p["corpus_path"]).read_bytes()
    else:
        text = read_text(p["corpus_path"])
    if p["input"] == "arrow":
        import pyarrow
        column = pyarrow.array(lines(text), type=pyarrow.string())

    def prepare():
        state.pop("out", None)
        state["input"] = data if whole else column if p["input"] == "arrow" else lines(fresh(text))
        if renew:
            renew(state["input"])

    def run():
        state["out"] = encode(state["input"])

    def after():
        if p["input"] == "arrow":
            return {"ids": len(state["out"][0])}
        return {"ids": total_length(state["out"], whole)}
    return Operation(run, after, prepare)


def _share(items, parts):
    """`items` cut into `parts` runs of about equal length, in order."""
    size = -(-len(items) // parts)
    return [items[i:i + size] for i in range(0, len(items), size)] or [items]


def _share_at_lines(data, parts):
    """`data` (bytes) cut into `parts` pieces of about equal length, each cut just after a
    line feed."""
    pieces, start = [], 0
    for k in range(1, parts):
        cut = data.find(b"\n", max(start, len(data) * k // parts)) + 1 or len(data)
        pieces.append(data[start:cut])
        start = cut
    pieces.append(data[start:])
    return pieces


def _in_threads(work, shares):
    """work(share) for every share, each in a Python thread of its own; the results in
    order. A failure in any thread is raised here."""
    results = [None] * len(shares)
    errors = []

    def one(index):
        try:
            results[index] = work(shares[index])
        except BaseException as error:  # handed to the caller below
            errors.append(error)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(shares))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def threads(p, scratch):
    """The corpus encoded by `parts` Python threads, each taking an equal share (of the
    lines with encode_batch, `method` "batch"; of the bytes, cut at line feeds, with
    encode_to_array, "array"); `parts` 1: the calling thread does it all. Every call runs
    on one native thread (num_threads=1), so only the Python threads share the work."""
    model = quorvel_model(p["vocab"], scratch)
    parts = p["parts"]
    state = {}
    if p["method"] == "batch":
        text = read_text(p["corpus_path"])

        def work(share):
            return model.encode_batch(share, num_threads=1)

        def prepare():
            state["shares"] = _share(lines(fresh(text)), parts)
    else:
        data = pathlib.Path(p["corpus_path"]).read_bytes()
        shares = _share_at_lines(data, parts)

        def work(share):
            return model.encode_to_array(share, num_threads=1)

        def prepare():
            state["shares"] = shares

    def run():
        if parts == 1:
            state["out"] = [work(state["shares"][0])]
        else:
            state["out"] = _in_threads(work, state["shares"])

    def after():
        if p["method"] == "batch":
            return {"ids": sum(len(ids) for out in state["out"] for ids in out)}
        return {"ids": sum(len(out) for out in state["out"])}
    return Operation(run, after, prepare)


def npy(p, scratch):
    """A corpus file's lines encoded into one .npy file of all their ids, by an engine's
    `npy_writer` (Python code around the engine's encoder)."""
    write = ENGINES[p["engine"]].npy_writer(p, scratch)
    target = pathlib.Path(scratch) / "ids.npy"
    state = {}

    def prepare():
        target.unlink(missing_ok=True)

    def run():
        state["ids"] = write(p["corpus_path"], target)
    return Operation(run, lambda: {"ids": state["ids"], "out_bytes": target.stat().st_size}, prepare)
