"""Held-out token counts: a vocabulary trained on the first lines of a corpus encodes each
of the remaining lines on its own, and, where the engine decodes to bytes, every such line
whose bytes all occurred in the training part must decode back to itself."""
import pathlib

from engines import ENGINES
from operation import Operation


def _lines(path):
    """The file's lines as bytes, cut at line feeds (a final line feed starts no line)."""
    data = pathlib.Path(path).read_bytes()
    found = data.split(b"\n")
    if data.endswith(b"\n"):
        found.pop()
    return found


def _byte_values(path):
    """The set of byte values that occur in the file."""
    data = pathlib.Path(path).read_bytes()
    return {value for value in range(256) if bytes([value]) in data}


def held_out(p, scratch):
    """`engine`'s held-out encoder (its vocabulary `vocab`) on the lines of
    `held_out_path`, given as bytes or as str (`input`), all in one call: the timed run.
    Reports the tokens, the lines' bytes (line feeds excluded) and, with a decoder, the
    lines checked (those whose bytes all occur in `train_path`) and how many of them
    failed to decode back byte for byte."""
    encode, decode = ENGINES[p["engine"]].held_out_encoder(p, scratch)
    renew = getattr(encode, "renew", None)
    byte_lines = _lines(p["held_out_path"])
    state = {}

    def prepare():
        state.pop("ids", None)
        state["input"] = byte_lines if p["input"] == "bytes" else [line.decode("utf-8") for line in byte_lines]
        if renew:
            renew(state["input"])

    def run():
        state["ids"] = encode(state["input"])

    def after():
        ids = state["ids"]
        extra = {"tokens": sum(len(x) for x in ids), "bytes": sum(map(len, byte_lines)), "lines": len(byte_lines)}
        if decode:
            trained = _byte_values(p["train_path"])
            checked = [i for i, line in enumerate(byte_lines) if trained.issuperset(line)]
            extra["checked"] = len(checked)
            extra["failing"] = sum(decode(ids[i]) != byte_lines[i] for i in checked)
        return extra
    return Operation(run, after, prepare)
