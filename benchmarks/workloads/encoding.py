"""Encoding and decoding rows: each engine with its own vocabulary of each size, on the
whole text and on its lines, beside the floor of handing the ids to Python; and the
linearity of BPE encoding in the length of the text."""
from engines import IMPLS, peers, vocab_engine
from goals import FastestPeer, Scaling, WithinFloor
from workloads.common import MAIN_CORPORA, Section

SECTIONS = [
    Section("encode", "Encoding (`encode_as_ids`)", [
        "Each engine encodes with its own vocabulary of that size, from a fresh `str` "
        "(the UTF-8 conversion is paid every run); the `bytes` row gives quorvel the file's "
        "bytes instead, its ratio is quorvel's `str` time over its `bytes` time. quorvel BPE covers the whole text, "
        "whitespace included (no quorvel BPE entry holds a space or a line feed, so each "
        "one becomes `<unk>`); HF splits at whitespace first and drops it; sentencepiece "
        "turns spaces into `▁`. Lines: `[encode_as_ids(l) for l in lines]` for quorvel, "
        "`encode_batch` for HF, `encode(list)` for sentencepiece, `encode_batch_list` for "
        "gigatoken (its own BPE vocabulary, GPT-2's split; a new tokenizer before each run, "
        "so the text is seen for the first time, as its cache would otherwise hold it). "
        "Floor: `list(range(n))` for quorvel's number of ids (per line for lines).",
    ], chart="encoding", column=1),
    Section("decode", "Decoding (`decode_ids`)", [
        "Each engine decodes the ids its own encoder gave for the same text: quorvel joins "
        "BPE entries directly (WORD: with one space), HF joins tokens with spaces (no "
        "decoder configured), sentencepiece turns `▁` back into spaces; gigatoken decodes "
        "the numpy arrays of its own encoder (its own BPE vocabulary, GPT-2's split) to "
        "bytes. quorvel decodes the list of `encode_as_ids` to `str`; the array row, the "
        "int32 arrays of `encode_to_array` (lines: slices of `encode_batch_to_arrays`) "
        "to bytes with `decode_ids_bytes`.",
    ], chart="decoding", column=2),
    Section("linear", "Linearity of BPE encoding (whole text in one call)", [
        "quorvel only: a tenth of the multilingual corpus (cut at a line end) and that "
        "tenth ten times over, encoded in one call with the largest BPE vocabulary, "
        "without and with one extra 1024-byte entry (the slice's longest line, repeated "
        "to 1 KB); and 100 KB of `a` and ten times that with the three-entry vocabulary "
        "`<unk>`, `a`, 10,000 `a` then `b`. The floor rows show what `list(range(n))` "
        "alone does at those sizes.",
    ]),
]


def declare(rows):
    settings = rows.settings
    vocabs = [("bpe", s) for s in settings.bpe_sizes] + [("word", settings.word_size)]
    for task in ("encode", "decode"):
        for corpus in MAIN_CORPORA:
            for kind, size in vocabs:
                for shape in ("whole", "lines"):
                    group = f"{task}/{kind}-{size}-{shape}/{corpus}"
                    common = dict(kind=kind, shape=shape, corpus_path=rows.path_of(corpus))
                    own = ("quorvel", "quorvel-bytes") if task == "encode" else ("quorvel", "quorvel-array")
                    for impl in own + peers(task):
                        if impl == "hf-1" and shape == "whole":
                            continue  # one text is encoded on one thread anyway
                        peer = IMPLS[vocab_engine(impl)]
                        if kind == "word" and peer.package and "train-word" not in peer.roles:
                            continue  # a peer that learns no WORD vocabulary
                        needs = (vocab_engine(impl), kind, size, corpus)
                        rows.add(group, impl, task, dict(engine=impl, **common, vocab=rows.vocab(needs)),
                                 rows.size_of(corpus), needs=needs)
                    if task == "encode":
                        needs = ("quorvel", kind, size, corpus)
                        rows.add(group, "floor", "floor", dict(**common, vocab=rows.vocab(needs)),
                                 rows.size_of(corpus), needs=needs)
                        rows.add(group, "plain-rules", "estimate", dict(kind=kind, vocab_size=size, corpus=corpus,
                                 shape=shape), rows.size_of(corpus))

    # Linearity of BPE encoding: a tenth of the corpus, then that tenth ten times over.
    needs = ("quorvel", "bpe", settings.big_bpe, "multilingual")
    for long_entry in (False, True):
        for times in (1, 10):
            group = f"linear/bpe-{settings.big_bpe}{'+1KB-entry' if long_entry else ''}/x{times}"
            for impl in ("quorvel", "floor"):
                rows.add(group, impl, "linear", dict(corpus_path=rows.path_of("multilingual"),
                         vocab=rows.vocab(needs), times=times, long_entry=long_entry, floor=impl == "floor"),
                         rows.size_of("multilingual") // 10 * times, needs=needs)


def goals(settings):
    big, word = settings.big_bpe, settings.word_size
    bpe_whole = f"encode/bpe-{big}-whole/multilingual"
    found = [
        WithinFloor(f"{bpe_whole}/floor", f"BPE encode, whole multilingual text, {big} entries", 2),
        FastestPeer(bpe_whole, "BPE encode, same text, each with its own vocabulary", 5,
                    tuple(impl for impl in peers("encode") if impl != "hf-1")),
    ]
    found += [WithinFloor(f"encode/word-{word}-whole/{corpus}/floor", f"WORD encode, whole {corpus} text", 1.5)
              for corpus in MAIN_CORPORA]
    for tag, name in (("", f"{big}-entry vocabulary"), ("+1KB-entry", "plus one 1 KB entry")):
        found.append(Scaling(f"linear/bpe-{big}{tag}/x10/quorvel", f"Linearity, {name}",
                             base=f"linear/bpe-{big}{tag}/x1/quorvel", longer=10, limit=12))
    return found
