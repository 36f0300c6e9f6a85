"""What the benchmarks measure: every workload, the report's sections, and the goals.

A workload is one operation of one implementation (impls.py) on one input, run in a child
process by ops.py; its id is "section/what/corpus/impl", and the rows of one group
("section/what/corpus") are compared with that group's quorvel row. To add a row, declare
it in `declare` (a new kind of operation also needs a task in ops.py), and state its goal,
if it has one, in `goals`; the runner and the report take both from here.
"""
from __future__ import annotations

import pathlib
from dataclasses import dataclass

from goals import Faster, PeakNoHigher, Scaling, TimeLimit, WithinFloor
from impls import IMPLS, PEERS, vocab_engine

MAIN_CORPORA = ("multilingual", "code")


class Settings:
    def __init__(self, smoke):
        self.smoke = smoke
        self.bpe_sizes = [300, 600] if smoke else [8000, 32000]
        self.big_bpe = self.bpe_sizes[-1]
        self.word_size = 500 if smoke else 50000
        self.cap_size = 10 ** 9


@dataclass
class Workload:
    group: str        # "section/what/corpus"
    impl: str         # a name of impls.IMPLS
    task: str         # the child's operation, a name of ops.TASKS
    params: dict      # the task's parameters
    bytes: int        # the input's size, for the throughput column (0: none)
    fresh: bool = False          # every run in a fresh process, like a user's call (training)
    needs: tuple | None = None   # the vocabulary (engine, kind, size, corpus) it reads
    makes: tuple | None = None   # the vocabulary it saves, in the same terms

    @property
    def id(self):
        return f"{self.group}/{self.impl}"

    @property
    def section(self):
        return self.group.split("/")[0]


def vocab_path(work, engine, kind, size, corpus):
    """Where the vocabulary that `engine` trains (size, or "cap") is kept."""
    suffix = IMPLS[engine].suffix
    return str(pathlib.Path(work) / "vocab" / f"{engine}-{kind}-{size}-{corpus}{suffix}")


# ----------------------------------------------------------------------------
# The report's sections, in order
# ----------------------------------------------------------------------------

@dataclass
class Section:
    key: str          # the first part of its workloads' ids
    title: str
    notes: list       # how the implementations differ in what they do
    chart: str | None = None  # the title of its chart panel; None: not charted
    column: int = 0           # the chart column of that panel


SECTIONS = [
    Section("train", "Training (`train_from_textfile`)", [
        "quorvel merges bytes of whitespace-separated words; HF BPE merges characters of "
        "whitespace-separated words; sentencepiece merges characters of each line with "
        "spaces as `▁`, splits at script and digit changes, keeps 99.95% of characters and "
        "caps pieces at 16 characters. Same file, same vocabulary size.",
        "quorvel, HF WordLevel and sentencepiece `word` all count whitespace-separated "
        "words (sentencepiece keeps a leading `▁`); quorvel's vocab_size counts the words "
        "after its 4 special tokens, the peers got the same total (vocab_size + 4). "
        "Counter only counts (`line.split()` over the file read in binary).",
    ], chart="training", column=0),
    Section("encode", "Encoding (`encode_as_ids`)", [
        "Each engine encodes with its own vocabulary of that size, from a fresh `str` "
        "(the UTF-8 conversion is paid every run); the `bytes` row gives quorvel the file's "
        "bytes instead, its ratio is quorvel's `str` time over its `bytes` time. quorvel BPE covers the whole text, "
        "whitespace included (no quorvel BPE entry holds a space or a line feed, so each "
        "one becomes `<unk>`); HF splits at whitespace first and drops it; sentencepiece "
        "turns spaces into `▁`. Lines: `[encode_as_ids(l) for l in lines]` for quorvel, "
        "`encode_batch` for HF, `encode(list)` for sentencepiece. Floor: `list(range(n))` "
        "for quorvel's number of ids (per line for lines).",
    ], chart="encoding", column=1),
    Section("decode", "Decoding (`decode_ids`)", [
        "Each engine decodes the ids its own encoder gave for the same text: quorvel joins "
        "BPE entries directly (WORD: with one space), HF joins tokens with spaces (no "
        "decoder configured), sentencepiece turns `▁` back into spaces.",
    ], chart="decoding", column=2),
    Section("linear", "Linearity of BPE encoding (whole text in one call)", [
        "quorvel only: a tenth of the multilingual corpus (cut at a line end) and that "
        "tenth ten times over, encoded in one call with the largest BPE vocabulary, "
        "without and with one extra 1024-byte entry (the slice's longest line, repeated "
        "to 1 KB). The floor rows show what `list(range(n))` alone does at those sizes.",
    ]),
    Section("file", "Vocabulary file (`save_model`, `load_model`)", [
        "quorvel writes and reads one entry per line; HF writes and reads its JSON "
        "(vocabulary and merges); sentencepiece: `serialized_model_proto()` written to a "
        "file, and a processor built from the model file.",
    ], chart="vocabulary file", column=0),
]


# ----------------------------------------------------------------------------
# The workloads
# ----------------------------------------------------------------------------

def declare(settings, corpora, work):
    """Every workload, in the report's order, peers included whether installed or not."""
    loads = []

    def add(group, impl, task, params, nbytes=0, **more):
        loads.append(Workload(group, impl, task, params, nbytes, **more))

    def size_of(corpus):
        return corpora[corpus]["bytes"]

    def path_of(corpus):
        return str(corpora[corpus]["path"])

    def vocab(key):
        return vocab_path(work, *key)

    def trainer(group, impl, kind, corpus, vocab_size, saved_as=None, **params):
        """A training row; it keeps its vocabulary under the size `saved_as` when given."""
        made = (impl, kind, saved_as, corpus) if saved_as is not None else None
        if made:
            params["save"] = vocab(made)
        add(group, impl, "train", dict(engine=impl, kind=kind, vocab_size=vocab_size,
            corpus_path=path_of(corpus), **params), size_of(corpus), fresh=True, makes=made)

    # Training
    for kind, sizes in (("bpe", settings.bpe_sizes), ("word", [settings.word_size])):
        for size in sizes:
            for corpus in MAIN_CORPORA:
                group = f"train/{kind}-{size}/{corpus}"
                # WORD: quorvel's vocab_size counts the words after the special tokens,
                # the peers' the whole vocabulary; the peers get the same total.
                peer_size = size + 4 if kind == "word" else size
                trainer(group, "quorvel", kind, corpus, size, saved_as=size)
                for impl in PEERS:
                    # A peer that reads another's vocabulary (HF on one thread) keeps none.
                    keeps = size if vocab_engine(impl) == impl else None
                    trainer(group, impl, kind, corpus, peer_size, saved_as=keeps, soft=settings.smoke)
                if kind == "word":
                    trainer(group, "counter", kind, corpus, size)
                add(group, "original", "original", dict(kind=kind, vocab_size=size, corpus=corpus),
                    size_of(corpus))
    group = f"train/bpe-{settings.big_bpe}/large"
    trainer(group, "quorvel", "bpe", "large", settings.big_bpe)
    for impl in PEERS:
        trainer(group, impl, "bpe", "large", settings.big_bpe, soft=settings.smoke)
    add(group, "original", "original", dict(kind="bpe", vocab_size=settings.big_bpe, corpus="large"),
        size_of("large"))
    group = "train/bpe-cap/code"
    trainer(group, "quorvel", "bpe", "code", settings.cap_size, saved_as="cap")
    add(group, "original", "original", dict(kind="bpe", vocab_size="cap", corpus="code"), size_of("code"))

    # Encoding and decoding, with the vocabularies trained above
    vocabs = [("bpe", s) for s in settings.bpe_sizes] + [("word", settings.word_size)]
    for task in ("encode", "decode"):
        for corpus in MAIN_CORPORA:
            for kind, size in vocabs:
                for shape in ("whole", "lines"):
                    group = f"{task}/{kind}-{size}-{shape}/{corpus}"
                    own = ("quorvel", "quorvel-bytes") if task == "encode" else ("quorvel",)
                    for impl in own + PEERS:
                        if impl == "hf-1" and shape == "whole":
                            continue  # one text is encoded on one thread anyway
                        needs = (vocab_engine(impl), kind, size, corpus)
                        add(group, impl, task, dict(engine=impl, kind=kind, shape=shape,
                            corpus_path=path_of(corpus), vocab=vocab(needs)), size_of(corpus), needs=needs)
                    if task == "encode":
                        needs = ("quorvel", kind, size, corpus)
                        add(group, "floor", "floor", dict(kind=kind, shape=shape, corpus_path=path_of(corpus),
                            vocab=vocab(needs)), size_of(corpus), needs=needs)
                        add(group, "original", "original", dict(kind=kind, vocab_size=size, corpus=corpus,
                            shape=shape), size_of(corpus))

    # Linearity of BPE encoding: a tenth of the corpus, then that tenth ten times over.
    needs = ("quorvel", "bpe", settings.big_bpe, "multilingual")
    for long_entry in (False, True):
        for times in (1, 10):
            group = f"linear/bpe-{settings.big_bpe}{'+1KB-entry' if long_entry else ''}/x{times}"
            for impl in ("quorvel", "floor"):
                add(group, impl, "linear", dict(corpus_path=path_of("multilingual"), vocab=vocab(needs),
                    times=times, long_entry=long_entry, floor=impl == "floor"),
                    size_of("multilingual") // 10 * times, needs=needs)

    # The vocabulary file
    for action in ("save", "load"):
        group = f"file/{action}-bpe-{settings.big_bpe}/multilingual"
        for impl in ("quorvel",) + PEERS:
            if vocab_engine(impl) != impl:
                continue  # the same files as another row's
            needs = (impl, "bpe", settings.big_bpe, "multilingual")
            add(group, impl, "file", dict(engine=impl, action=action, vocab=vocab(needs)), needs=needs)
    return loads


# ----------------------------------------------------------------------------
# The goals, in the order the Goals section lists them
# ----------------------------------------------------------------------------

def goals(settings):
    big, word = settings.big_bpe, settings.word_size
    bpe_whole = f"encode/bpe-{big}-whole/multilingual"
    train_bpe = f"train/bpe-{big}/multilingual"
    found = [
        WithinFloor(f"{bpe_whole}/floor", f"BPE encode, whole multilingual text, {big} entries", 2),
        Faster(f"{bpe_whole}/hf", "BPE encode, same text", 5, f"HF `encode` ({big} BPE)"),
    ]
    found += [WithinFloor(f"encode/word-{word}-whole/{corpus}/floor", f"WORD encode, whole {corpus} text", 1.5)
              for corpus in MAIN_CORPORA]
    for tag, name in (("", f"{big}-entry vocabulary"), ("+1KB-entry", "plus one 1 KB entry")):
        found.append(Scaling(f"linear/bpe-{big}{tag}/x10/quorvel", f"Linearity, {name}",
                             base=f"linear/bpe-{big}{tag}/x1/quorvel", longer=10, limit=12))
    found += [
        Faster(f"{train_bpe}/hf", f"BPE training {big} on multilingual", 3, "HF BpeTrainer (default threads)"),
        PeakNoHigher(f"{train_bpe}/hf", f"BPE training {big} on multilingual"),
        TimeLimit("train/bpe-cap/code/quorvel",
                  "BPE training on the code corpus, vocab_size 10**9 (the 50001-step cap)", 60),
    ]
    found += [Faster(f"train/word-{word}/{corpus}/counter", f"WORD training {word} on {corpus}", 5,
                     "`collections.Counter`") for corpus in MAIN_CORPORA]
    return found


def unknown_rows(goal_list, loads):
    """The workload ids that goals name but no workload has: a goal with a mistyped row
    would otherwise never be measured."""
    ids = {load.id for load in loads}
    return sorted({row for g in goal_list for row in g.named_rows} - ids)
