"""Training rows: quorvel beside the peers that train, on the main corpora, the large
corpus and up to the merge cap, with the yardsticks (Counter, the plain rules' estimate)."""
from engines import IMPLS, peers, vocab_engine
from goals import Faster, FastestPeer, PeakBelowPeers, PeakLimit, TimeLimit, WithinRow
from workloads.common import MAIN_CORPORA, Section

SECTIONS = [
    Section("train", "Training (`train_from_textfile`)", [
        "quorvel merges bytes of whitespace-separated words; HF BPE merges characters of "
        "whitespace-separated words; sentencepiece merges characters of each line with "
        "spaces as `▁`, splits at script and digit changes, keeps 99.95% of characters and "
        "caps pieces at 16 characters; gigatoken `train_bpe` merges bytes of GPT-2's pieces "
        "(its byte-level split, the file's lines as documents). Same file, same vocabulary size. "
        "The goals compare quorvel with the fastest peer measured (and its peak RSS with the "
        "lowest peer's).",
        "quorvel, HF WordLevel and sentencepiece `word` all count whitespace-separated "
        "words (sentencepiece keeps a leading `▁`); quorvel's vocab_size counts the words "
        "after its 4 special tokens, the peers got the same total (vocab_size + 4). "
        "Counter only counts (`line.split()` over the file read in binary).",
    ], chart="training", column=0),
]


def trainer(rows, group, impl, kind, corpus, vocab_size, saved_as=None, **params):
    """A training row; it keeps its vocabulary under the size `saved_as` when given."""
    made = (impl, kind, saved_as, corpus) if saved_as is not None else None
    if made:
        params["save"] = rows.vocab(made)
    rows.add(group, impl, "train", dict(engine=impl, kind=kind, vocab_size=vocab_size,
             corpus_path=rows.path_of(corpus), **params), rows.size_of(corpus), fresh=True, makes=made)


def keeps(impl, size):
    """A peer that reads another's vocabulary (HF on one thread), or whose vocabulary
    no row reads, keeps none."""
    return size if vocab_engine(impl) == impl and IMPLS[impl].suffix else None


def declare(rows):
    settings = rows.settings
    for kind, sizes in (("bpe", settings.bpe_sizes), ("word", [settings.word_size])):
        for size in sizes:
            for corpus in MAIN_CORPORA:
                group = f"train/{kind}-{size}/{corpus}"
                # WORD: quorvel's vocab_size counts the words after the special tokens,
                # the peers' the whole vocabulary; the peers get the same total.
                peer_size = size + 4 if kind == "word" else size
                trainer(rows, group, "quorvel", kind, corpus, size, saved_as=size)
                for impl in peers(f"train-{kind}"):
                    trainer(rows, group, impl, kind, corpus, peer_size, saved_as=keeps(impl, size),
                            soft=settings.smoke)
                if kind == "word":
                    trainer(rows, group, "counter", kind, corpus, size)
                rows.add(group, "plain-rules", "estimate", dict(kind=kind, vocab_size=size, corpus=corpus),
                         rows.size_of(corpus))
    big = settings.big_bpe
    group = f"train/bpe-{big}/large"
    # The command-line rows encode the large corpus with these vocabularies.
    trainer(rows, group, "quorvel", "bpe", "large", big, saved_as=big, digest=True)
    # `train` counting on two threads: the same vocabulary file, sooner.
    rows.add(group, "quorvel-2-threads", "train", dict(engine="quorvel", kind="bpe", vocab_size=big, num_threads=2,
             digest=True, corpus_path=rows.path_of("large")), rows.size_of("large"), fresh=True)
    for impl in peers("train-large"):
        trainer(rows, group, impl, "bpe", "large", big, saved_as=keeps(impl, big), soft=settings.smoke)
    rows.add(group, "plain-rules", "estimate", dict(kind="bpe", vocab_size=big, corpus="large"),
             rows.size_of("large"))
    group = "train/bpe-cap/code"
    trainer(rows, group, "quorvel", "bpe", "code", settings.cap_size, saved_as="cap")
    rows.add(group, "plain-rules", "estimate", dict(kind="bpe", vocab_size="cap", corpus="code"),
             rows.size_of("code"))


def goals(settings):
    big, word = settings.big_bpe, settings.word_size
    train_bpe = f"train/bpe-{big}/multilingual"
    bpe_peers = peers("train-bpe")
    return [
        FastestPeer(train_bpe, f"BPE training {big} on multilingual", 3, bpe_peers),
        WithinRow(f"train/bpe-{big}/large/quorvel-2-threads", f"BPE `train` {big} on the large corpus, "
                  "num_threads=2", f"train/bpe-{big}/large/quorvel", 0.67, "`train_from_textfile`", peak=False),
        PeakBelowPeers(train_bpe, f"BPE training {big} on multilingual", bpe_peers),
        TimeLimit("train/bpe-cap/code/quorvel",
                  "BPE training on the code corpus, vocab_size 10**9 (the 50001-step cap)", 60),
        *(Faster(f"train/word-{word}/{corpus}/counter", f"WORD training {word} on {corpus}", 5,
                 "`collections.Counter`") for corpus in MAIN_CORPORA),
        *(FastestPeer(f"train/bpe-{size}/{corpus}", f"BPE training {size} on {corpus}", 2, bpe_peers)
          for size in settings.bpe_sizes for corpus in MAIN_CORPORA if (size, corpus) != (big, "multilingual")),
        PeakLimit(f"{train_bpe}/quorvel", f"BPE training {big} on multilingual", 100),
    ]
