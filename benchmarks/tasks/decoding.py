"""Decoding: an engine's decoder on the ids its own encoder gave for the corpus."""
from engines import ENGINES
from operation import Operation
from tasks.text import lines, read_text, total_length


def decode(p, scratch):
    """`engine` decodes its own ids of `corpus_path` (encoded untimed), whole or by lines
    as `shape` says."""
    text = read_text(p["corpus_path"])
    shape = p["shape"]
    engine = ENGINES[p["engine"]]
    encode, handle = engine.encoder(p["kind"], p["vocab"], shape, scratch)
    data = text if shape == "whole" else lines(text)
    if hasattr(encode, "renew"):
        encode.renew(data)
    ids = encode(data)
    decode_call = engine.decoder(handle, shape)
    state = {}

    def run():
        state["out"] = decode_call(ids)
    return Operation(run, lambda: {"chars": total_length(state["out"], shape == "whole")})
