"""Encoding a corpus: an engine's encoder on the whole text or its lines, quorvel on
bytes, the floor of handing ids to Python, linearity, and one call on a generated file."""
import pathlib

from engines import ENGINES
from engines.quorvel_engine import quorvel_model
from operation import Operation
from tasks.text import fresh, lines, read_text, total_length


def encode(p, scratch):
    """`engine` encodes `corpus_path` with its vocabulary `vocab`, whole or by lines as
    `shape` says, from a fresh str; "quorvel-bytes" is quorvel given the file's bytes. An
    encoder with a state of its own (a cache) has a `renew` method, called with the input
    before each run."""
    shape = p["shape"]
    as_bytes = p["engine"] == "quorvel-bytes"
    engine = "quorvel" if as_bytes else p["engine"]
    encode_call, _ = ENGINES[engine].encoder(p["kind"], p["vocab"], shape, scratch)
    renew = getattr(encode_call, "renew", None)
    state = {}
    if as_bytes:
        # quorvel's own input: bytes are taken as they are, no conversion.
        data = pathlib.Path(p["corpus_path"]).read_bytes()

        def prepare():
            state["input"] = data if shape == "whole" else data.split(b"\n")
            state.pop("ids", None)
    else:
        text = read_text(p["corpus_path"])

        def prepare():
            state["input"] = fresh(text) if shape == "whole" else lines(fresh(text))
            state.pop("ids", None)
            if renew:
                renew(state["input"])

    def run():
        state["ids"] = encode_call(state["input"])
    return Operation(run, lambda: {"ids": total_length(state["ids"], shape == "whole")}, prepare)


def floor(p, scratch):
    """Python's own cost of handing over the same number of ids as quorvel: whole, one
    list of n ints; lines, one list per line."""
    text = read_text(p["corpus_path"])
    encode_call, _ = ENGINES["quorvel"].encoder(p["kind"], p["vocab"], p["shape"], scratch)
    if p["shape"] == "whole":
        n = len(encode_call(text))

        def run():
            return list(range(n))
    else:
        counts = [len(x) for x in encode_call(lines(text))]

        def run():
            return [list(range(k)) for k in counts]
    return Operation(run)


def linear(p, scratch):
    """Whole-text BPE encoding of a slice of the corpus (a tenth, cut at a line end; with
    `whole`, all of it) repeated `times` times, with or without one extra 1 KB vocabulary
    entry; with `floor`, list(range(n)) for the same number of ids instead."""
    data = pathlib.Path(p["corpus_path"]).read_bytes()
    cut = len(data) if p.get("whole") else data.find(b"\n", len(data) // 10) + 1 or len(data)
    base = data[:cut]
    vocab = p["vocab"]
    if p["long_entry"]:
        longest = max(base.split(b"\n"), key=len)
        entry = (longest * (1024 // max(1, len(longest)) + 1))[:1024]
        vocab = pathlib.Path(scratch) / "vocab_long_entry.txt"
        vocab.write_bytes(pathlib.Path(p["vocab"]).read_bytes() + entry + b"\n")
    model = quorvel_model(vocab, scratch)
    text = (base * p["times"]).decode("utf-8")
    if p.get("floor"):
        n = len(model.encode_as_ids(text))
        return Operation(lambda: list(range(n)), lambda: {"ids": n})
    state = {}

    def prepare():
        state["input"] = fresh(text)

    def run():
        model.encode_as_ids(state["input"])
    return Operation(run, lambda: {"text_bytes": len(base) * p["times"]}, prepare)


def encode_file(p, scratch):
    """One call of a quorvel encoding method (`method`) on the bytes of a file."""
    model = quorvel_model(p["vocab"], scratch, p.get("kind", "bpe"))
    method = getattr(model, p["method"])
    data = pathlib.Path(p["text_path"]).read_bytes()
    state = {}

    def prepare():
        state.pop("out", None)

    def run():
        state["out"] = method(data)
    return Operation(run, lambda: {"ids": len(state["out"])}, prepare)
