"""The vocabulary file: an engine saving or loading its own, quorvel loading a generated
one into a new model, and reading a file's bytes as the yardstick of touching them."""
import os
import pathlib

from engines import ENGINES
from operation import Operation


def save_or_load(p, scratch):
    """`engine` saves (`action` "save") or loads ("load") its vocabulary file `vocab`."""
    vocab = p["vocab"]
    target = str(pathlib.Path(scratch) / ("saved" + pathlib.Path(vocab).suffix))
    call = ENGINES[p["engine"]].vocab_file(vocab, target, scratch)[p["action"]]
    measured = target if p["action"] == "save" else vocab
    return Operation(call, lambda: {"file_bytes": os.path.getsize(measured)})


def load(p, scratch):
    """load_model of a vocabulary file into a new model (WORD mode, as a new model is)."""
    import quorvel
    state = {}

    def prepare():
        state.pop("model", None)
        state["model"] = quorvel.TokenizerModel()

    def run():
        state["model"].load_model(p["vocab"])
    return Operation(run, lambda: {"entries": state["model"].get_token_size()}, prepare)


def read(p, scratch):
    """Reading a file's bytes into one bytes object: what touching every byte costs."""
    path = pathlib.Path(p["path"])
    return Operation(path.read_bytes, lambda: {"file_bytes": path.stat().st_size})
