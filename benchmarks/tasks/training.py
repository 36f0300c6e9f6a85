"""Training: an engine's `train` on a corpus file."""
from engines import ENGINES


def train(p, scratch):
    """`engine` trains a vocabulary of `kind` and `vocab_size` on `corpus_path`, saving it
    to `save` when given (untimed)."""
    return ENGINES[p["engine"]].train(p, scratch)
