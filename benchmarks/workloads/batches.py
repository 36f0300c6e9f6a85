"""Batch and array rows: quorvel's batch methods beside its own loops, gigatoken, tiktoken
and HF, and Python threads sharing the work."""
from goals import Faster, FastestPeer
from workloads.common import MAIN_CORPORA, Section

SECTIONS = [
    Section("batch", "Batches and arrays (`encode_batch`, `encode_to_array`)", [
        "quorvel's BPE vocabulary of the largest size, `bytes` input for whole texts, fresh "
        "`str` lines for batches. gigatoken gets the same vocabulary as a tiktoken rank file "
        "(ids in order, the four special tokens left out, the missing byte values added) "
        "with GPT-2's split, the only kind of split it offers for a rank file; it returns a "
        "numpy array. A gigatoken tokenizer caches the pieces it has seen, so a second run "
        "on the same text finds them all cached: the goal's row gives each run a new "
        "tokenizer (its threads started by a short text, untimed), the row below it one "
        "that has encoded the same text before (untimed). tiktoken gets an `Encoding` whose mergeable ranks are the same "
        "vocabulary's entries ranked by id (missing byte values added after them) and whose "
        "pattern takes each run of non-whitespace bytes and each whitespace byte as a "
        "piece: no entry holds a whitespace byte, so the split keeps no merge from it "
        "(it gives the same ids as whole lines, and is much faster). Both merge by rank, so "
        "their ids differ from quorvel's longest matches. HF encodes with its own "
        "vocabulary of that size. The goals compare quorvel with the fastest peer row "
        "measured, gigatoken's warm cache included.",
        "Python threads: each of four threads encodes a quarter (of the lines, or of the "
        "bytes cut at line feeds), every call with `num_threads=1`, against one thread "
        "making the same calls on all of it.",
    ], chart="batches and arrays", column=1),
]


def declare(rows):
    """quorvel's batch methods beside its own loops, gigatoken, tiktoken and HF ("batch/...")."""
    settings, add, vocab, path_of, size_of = rows.settings, rows.add, rows.vocab, rows.path_of, rows.size_of
    big, threads = settings.big_bpe, settings.threads
    for corpus in MAIN_CORPORA:
        needs = ("quorvel", "bpe", big, corpus)
        common = dict(vocab=vocab(needs), corpus_path=path_of(corpus), input="bytes")
        group = f"batch/array-bpe-{big}/{corpus}"
        add(group, "quorvel", "batch", dict(engine="quorvel", method="array", **common), size_of(corpus),
            needs=needs, detail="`encode_to_array`, all cores")
        add(group, "quorvel-ids", "batch", dict(engine="quorvel", method="ids", **common), size_of(corpus),
            needs=needs)
        add(group, "gigatoken", "batch", dict(engine="gigatoken", cache="new", **common), size_of(corpus),
            needs=needs, detail="`encode`, the same vocabulary, the text seen for the first time")
        add(group, "gigatoken-warm", "batch", dict(engine="gigatoken", cache="warm", **common), size_of(corpus),
            needs=needs, detail="`encode`, its cache filled by the same text")
    corpus = "multilingual"
    needs = ("quorvel", "bpe", big, corpus)
    common = dict(vocab=vocab(needs), corpus_path=path_of(corpus), input="lines")
    group = f"batch/lines-bpe-{big}/{corpus}"
    add(group, "quorvel", "batch", dict(engine="quorvel", method="batch", num_threads=threads, **common),
        size_of(corpus), needs=needs, detail=f"`encode_batch`, {threads} threads")
    add(group, "quorvel-ids", "batch", dict(engine="quorvel", method="ids", **common), size_of(corpus),
        needs=needs, detail="a Python loop over the lines")
    add(group, "tiktoken", "batch", dict(engine="tiktoken", **common), size_of(corpus), needs=needs,
        detail="`encode_ordinary_batch`, the same vocabulary")
    add(group, "gigatoken", "batch", dict(engine="gigatoken", **common), size_of(corpus), needs=needs,
        detail="`encode_batch_list`, the same vocabulary, the text seen for the first time")
    hf_needs = ("hf", "bpe", big, corpus)
    add(group, "hf", "batch", dict(engine="hf", **dict(common, vocab=vocab(hf_needs))), size_of(corpus),
        needs=hf_needs, detail="`encode_batch`, its own vocabulary")
    # An Arrow column read in place, against the same column turned into Python str first.
    group = f"batch/arrow-bpe-{big}/{corpus}"
    arrow = dict(common, input="arrow", num_threads=threads)
    add(group, "quorvel", "batch", dict(engine="quorvel", method="arrow", **arrow), size_of(corpus),
        needs=needs, detail=f"`encode_batch_to_arrays` of a pyarrow string array, {threads} threads")
    add(group, "to-pylist", "batch", dict(engine="quorvel", method="pylist", **arrow), size_of(corpus),
        needs=needs, detail="the same, the array turned into a list by `to_pylist()` first")
    for method, call in (("batch", "encode_batch"), ("array", "encode_to_array")):
        group = f"batch/threads-{method}/{corpus}"
        for impl, parts, detail in (("quorvel", 4, "four Python threads, a quarter each"),
                                    ("one-thread", 1, "all of it in the calling thread")):
            add(group, impl, "threads", dict(method=method, parts=parts, vocab=vocab(needs),
                corpus_path=path_of(corpus)), size_of(corpus), needs=needs, detail=f"`{call}`, {detail}")


def goals(settings):
    big, threads = settings.big_bpe, settings.threads
    found = []
    for corpus in MAIN_CORPORA:
        group = f"batch/array-bpe-{big}/{corpus}"
        subject = f"`encode_to_array` of the whole {corpus} text (BPE {big}, `bytes`)"
        found += [FastestPeer(group, f"{subject}, beside gigatoken new or warm", 1.5, ("gigatoken", "gigatoken-warm")),
                  Faster(f"{group}/quorvel-ids", subject, 4, "our own `encode_as_ids`")]
    group = f"batch/arrow-bpe-{big}/multilingual"
    found.append(Faster(f"{group}/to-pylist", f"`encode_batch_to_arrays` of a pyarrow column of the multilingual "
                        f"lines, {threads} threads", 1.5, "the same column through `to_pylist()`"))
    group = f"batch/lines-bpe-{big}/multilingual"
    subject = f"`encode_batch` of the multilingual lines, {threads} threads"
    found += [Faster(f"{group}/quorvel-ids", subject, 2, "a Python loop over `encode_as_ids`"),
              FastestPeer(group, f"{subject}, beside tiktoken, HF and gigatoken (all threads)", 1,
                          ("tiktoken", "hf", "gigatoken"))]
    found += [Faster(f"batch/threads-{method}/multilingual/one-thread",
                     f"Four Python threads with `{call}`", 1, "one thread doing it all")
              for method, call in (("batch", "encode_batch"), ("array", "encode_to_array"))]
    return found
