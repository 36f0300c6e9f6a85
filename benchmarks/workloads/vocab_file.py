"""Vocabulary file rows: each engine saving and loading its own largest BPE vocabulary."""
from engines import peers, vocab_engine
from workloads.common import Section

SECTIONS = [
    Section("file", "Vocabulary file (`save_model`, `load_model`)", [
        "quorvel writes and reads one entry per line; HF writes and reads its JSON "
        "(vocabulary and merges); sentencepiece: `serialized_model_proto()` written to a "
        "file, and a processor built from the model file.",
    ], chart="vocabulary file", column=0),
]


def declare(rows):
    big = rows.settings.big_bpe
    for action in ("save", "load"):
        group = f"file/{action}-bpe-{big}/multilingual"
        for impl in ("quorvel",) + peers("file"):
            if vocab_engine(impl) != impl:
                continue  # the same files as another row's
            needs = (impl, "bpe", big, "multilingual")
            rows.add(group, impl, "file", dict(engine=impl, action=action, vocab=rows.vocab(needs)), needs=needs)
