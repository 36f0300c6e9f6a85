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

from goals import Faster, FastestPeer, PeakLimit, PeakNoHigher, Scaling, TimeLimit, WithinFloor, WithinRow
from impls import IMPLS, peers, vocab_engine
from inputs import Input

MAIN_CORPORA = ("multilingual", "code")


class Settings:
    def __init__(self, smoke):
        self.smoke = smoke
        self.bpe_sizes = [300, 600] if smoke else [8000, 32000]
        self.big_bpe = self.bpe_sizes[-1]
        self.word_size = 500 if smoke else 50000
        self.cap_size = 10 ** 9
        # The generated inputs of the adversarial rows: a hundredth of their size in a
        # smoke run (the vocabulary sizes and entry lengths stay).
        self.scale = 0.01 if smoke else 1
        # Threads of the batch and command-line rows that state a count; the peers beside
        # them use all of the machine's.
        self.threads = 2
        # Copies of the large corpus in the corpus of several GB (command-line memory rows).
        self.huge_copies = 20

    def size(self, megabytes):
        """A generated input's size in bytes: `megabytes` MB, scaled."""
        return int(megabytes * 1_000_000 * self.scale)

    def count(self, n):
        """A generated count of keys, scaled."""
        return max(1, int(n * self.scale))


def size_text(n):
    """A size in bytes as the report's notes give it: "50 MB", "200 KB"."""
    for unit, value in (("GB", 10 ** 9), ("MB", 10 ** 6), ("KB", 10 ** 3)):
        if n >= value:
            return f"{n / value:.3g} {unit}"
    return f"{n} bytes"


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
    detail: str = ""             # what the row does, after its implementation's name
    inputs: tuple = ()           # generated files it reads (inputs.Input), made before it runs
    command: str | None = None   # an executable it runs; left out where it is not installed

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
        "to 1 KB); and 100 KB of `a` and ten times that with the three-entry vocabulary "
        "`<unk>`, `a`, 10,000 `a` then `b`. The floor rows show what `list(range(n))` "
        "alone does at those sizes.",
    ]),
    Section("file", "Vocabulary file (`save_model`, `load_model`)", [
        "quorvel writes and reads one entry per line; HF writes and reads its JSON "
        "(vocabulary and merges); sentencepiece: `serialized_model_proto()` written to a "
        "file, and a processor built from the model file.",
    ], chart="vocabulary file", column=0),
    Section("adversarial", "Adversarial inputs (training, loading, encoding)", [
        "quorvel only. Each group times an input of a hostile shape (the quorvel row) beside "
        "the same work on a well-behaved input, mostly the same bytes in a friendly shape; "
        "the ratio column is hostile over well-behaved. The inputs are generated into "
        "`benchmarks/corpora/generated/` on first use (a smoke run makes them a hundredth "
        "of the size): the first 2 MB of the multilingual corpus and the first 3 MB of the "
        "code corpus (cut at a line end), BPE at vocab_size 50001 (next to the 50001-step "
        "cap) against 40000, and the whole code corpus at 50001 for scale; 20 MB of random "
        "A/C/G/T on one line (BPE, 300 entries) against the same letters wrapped at 80 "
        "columns; about 15 MB of the multilingual corpus's Chinese lines (ASCII spaces "
        "removed; pass after pass, each in a new random order) joined into ~2 KB paragraphs "
        "(BPE 32000) against the same lines each on a line of its own; 50 MB of `a` on one "
        "line (26 merges: vocab_size 31) against the same wrapped at 80 columns.",
        "Colliding keys: 80,000 distinct 8-byte words (WORD training, all kept) whose hashes "
        "under the word table's former fixed hash share their low 32 bits, made by running "
        "that invertible hash backwards from chosen values (words holding one of the six "
        "whitespace bytes skipped), against 80,000 random 8-byte words; 160,000 8-byte "
        "vocabulary entries made the same way against the token index's former hash "
        "(`load_model` into a new WORD model), against random entries. A keyed hash spreads "
        "them like any keys.",
        "`load_model` of 100 MB of line feeds (no entries) against an empty file for memory "
        "and against reading the same file's bytes for time; WORD training from a pipe "
        "(`/dev/fd/N`, filled by `cat`) holding one 64 MB word of random letters, against "
        "the same file; `encode_as_tokens` of 50 MB of random letters that no entry holds "
        "(a BPE vocabulary of the four special tokens: every byte is `<unk>`), against "
        "`encode_as_ids` of the same bytes.",
        "Matching: 1 MB of `a` encoded (`encode_as_ids`, bytes) in BPE mode with a "
        "vocabulary of three entries, `<unk>`, `a` and 999 or 10,000 `a` then `b`, against "
        "the same with 9 `a` then `b` (a 10-byte entry).",
    ]),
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
        "vocabulary of that size.",
        "Python threads: each of four threads encodes a quarter (of the lines, or of the "
        "bytes cut at line feeds), every call with `num_threads=1`, against one thread "
        "making the same calls on all of it.",
    ], chart="batches and arrays", column=1),
    Section("cli", "Command line (the `quorvel` command)", [
        "Rows left out when `quorvel` is not installed beside the interpreter (or on PATH). "
        "The command's peak RSS is its own process's (the kernel's account of the finished "
        "child, which counts the ~10 MB interpreter that spawned it). Encoding writes one "
        "`.npy` of every line's ids; beside it, HF `encode_batch` and tiktoken "
        "`encode_ordinary_batch` (all threads, 65,536 lines per call) and a Python loop "
        "over `encode_as_ids` of each line (`bytes`) write the same kind of file (int32), "
        "the file read and the ids written inside the timed call as the command does. "
        "The corpus of several GB is the large corpus repeated, in "
        "`benchmarks/corpora/generated/`.",
    ], chart="command line", column=2),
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

    def keeps(impl, size):
        """A peer that reads another's vocabulary (HF on one thread), or whose vocabulary
        no row reads, keeps none."""
        return size if vocab_engine(impl) == impl and IMPLS[impl].suffix else None

    # Training
    for kind, sizes in (("bpe", settings.bpe_sizes), ("word", [settings.word_size])):
        for size in sizes:
            for corpus in MAIN_CORPORA:
                group = f"train/{kind}-{size}/{corpus}"
                # WORD: quorvel's vocab_size counts the words after the special tokens,
                # the peers' the whole vocabulary; the peers get the same total.
                peer_size = size + 4 if kind == "word" else size
                trainer(group, "quorvel", kind, corpus, size, saved_as=size)
                for impl in peers(f"train-{kind}"):
                    trainer(group, impl, kind, corpus, peer_size, saved_as=keeps(impl, size), soft=settings.smoke)
                if kind == "word":
                    trainer(group, "counter", kind, corpus, size)
                add(group, "original", "original", dict(kind=kind, vocab_size=size, corpus=corpus),
                    size_of(corpus))
    group = f"train/bpe-{settings.big_bpe}/large"
    # The command-line rows encode the large corpus with these vocabularies.
    trainer(group, "quorvel", "bpe", "large", settings.big_bpe, saved_as=settings.big_bpe)
    for impl in peers("train-large"):
        trainer(group, impl, "bpe", "large", settings.big_bpe, saved_as=keeps(impl, settings.big_bpe),
                soft=settings.smoke)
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
                    for impl in own + peers(task):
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
        for impl in ("quorvel",) + peers("file"):
            if vocab_engine(impl) != impl:
                continue  # the same files as another row's
            needs = (impl, "bpe", settings.big_bpe, "multilingual")
            add(group, impl, "file", dict(engine=impl, action=action, vocab=vocab(needs)), needs=needs)

    generated = pathlib.Path(corpora["multilingual"]["path"]).parent / "generated"

    def made(name, maker, **params):
        return Input(str(generated / name), maker, params)

    declare_adversarial(settings, add, made, path_of, size_of)
    declare_batches(settings, add, vocab, path_of, size_of)
    declare_command_line(settings, add, vocab, made, path_of, size_of)
    return loads


def _vocabulary(made, name, entries):
    return made(f"vocab-{name}.txt", "lines", entries=entries)


def declare_adversarial(settings, add, made, path_of, size_of):
    """Hostile inputs beside well-behaved ones ("adversarial/..."), and the linearity rows
    of the adversarial matching vocabulary ("linear/...")."""
    size, count = settings.size, settings.count

    def trains(group, impl, spec, kind, vocab_size, detail, nbytes, **params):
        add(group, impl, "train", dict(engine="quorvel", kind=kind, vocab_size=vocab_size,
            corpus_path=spec.path, **params), nbytes, fresh=True, detail=detail, inputs=(spec,))

    # The cap: BPE at 50001 beside 40000 on the first megabytes of a corpus.
    for corpus, megabytes in (("multilingual", 2), ("code", 3)):
        spec = made(f"{corpus}-head-{size(megabytes)}.txt", "head", source=path_of(corpus), size=size(megabytes))
        group = f"adversarial/bpe-50001/{corpus}-head"
        first = f"first {size_text(size(megabytes))}"
        trains(group, "quorvel", spec, "bpe", 50001, f"{first}, vocab_size 50001", size(megabytes))
        trains(group, "well-behaved", spec, "bpe", 40000, f"{first}, vocab_size 40000", size(megabytes))
    add("adversarial/bpe-50001/code", "quorvel", "train", dict(engine="quorvel", kind="bpe", vocab_size=50001,
        corpus_path=path_of("code")), size_of("code"), fresh=True, detail="the whole corpus, vocab_size 50001")

    # Long lines against the same bytes in short lines.
    n = size(20)
    trains("adversarial/bpe-300/acgt", "quorvel", made(f"acgt-{n}-one-line.txt", "acgt", size=n, width=0),
           "bpe", 300, f"{size_text(n)}, one line", n)
    trains("adversarial/bpe-300/acgt", "well-behaved", made(f"acgt-{n}-80-columns.txt", "acgt", size=n, width=80),
           "bpe", 300, f"{size_text(n)}, wrapped at 80 columns", n)
    n = size(15)
    source = path_of("multilingual")
    trains("adversarial/bpe-32000/chinese", "quorvel",
           made(f"chinese-{n}-paragraphs.txt", "chinese", source=source, size=n, paragraph=2000),
           "bpe", 32000, f"{size_text(n)}, ~2 KB paragraphs", n)
    trains("adversarial/bpe-32000/chinese", "well-behaved",
           made(f"chinese-{n}-lines.txt", "chinese", source=source, size=n, paragraph=0),
           "bpe", 32000, f"{size_text(n)}, short lines", n)
    n = size(50)
    # 26 merges: the four special tokens and the one byte come first.
    trains("adversarial/bpe-26-merges/a-line", "quorvel", made(f"a-{n}-one-line.txt", "repeat_byte", byte="a",
           size=n, width=0), "bpe", 31, f"{size_text(n)}, one line", n)
    trains("adversarial/bpe-26-merges/a-line", "well-behaved", made(f"a-{n}-80-columns.txt", "repeat_byte",
           byte="a", size=n, width=80), "bpe", 31, f"{size_text(n)}, wrapped at 80 columns", n)

    # Keys that collide under the former fixed hashes, against random keys.
    n = count(80_000)
    group = "adversarial/word-colliding/8-byte-words"
    for impl, collide, what in (("quorvel", True, "colliding"), ("well-behaved", False, "random")):
        spec = made(f"words-{n}-{what}.txt", "words", count=n, collide=collide)
        trains(group, impl, spec, "word", n, f"{n:,} {what} words", 9 * n)
    n = count(160_000)
    group = "adversarial/load-colliding/8-byte-entries"
    for impl, collide, what in (("quorvel", True, "colliding"), ("well-behaved", False, "random")):
        spec = made(f"entries-{n}-{what}.txt", "entries", count=n, collide=collide)
        add(group, impl, "load", dict(vocab=spec.path), 9 * n, detail=f"{n:,} {what} entries", inputs=(spec,))

    # Loading line feeds only: memory against an empty file, time against reading the bytes.
    blank = made(f"blank-lines-{size(100)}.txt", "blank_lines", size=size(100))
    empty = made("empty.txt", "lines", entries=[])
    group = "adversarial/load-blank-lines/vocab-file"
    add(group, "quorvel", "load", dict(vocab=blank.path), size(100),
        detail=f"{size_text(size(100))} of line feeds", inputs=(blank,))
    add(group, "well-behaved", "load", dict(vocab=empty.path), detail="an empty file", inputs=(empty,))
    add(group, "read", "read", dict(path=blank.path), size(100), detail="the same file", inputs=(blank,))

    # Reading a corpus from a pipe.
    word = made(f"one-word-{size(64)}.txt", "long_word", size=size(64))
    group = "adversarial/word-from-pipe/one-long-word"
    trains(group, "quorvel", word, "word", 10, f"{size_text(size(64))}, from a pipe", size(64), pipe=True)
    trains(group, "well-behaved", word, "word", 10, f"{size_text(size(64))}, from the file", size(64))

    # One `str` per token of a long result.
    unknown = made(f"unknown-{size(50)}.txt", "letters", size=size(50), alphabet="cdefghijklmnopqr")
    specials = _vocabulary(made, "specials", ["<pad>", "<unk>", "<sos>", "<eos>"])
    group = "adversarial/tokens-unknown/random-bytes"
    for impl, method in (("quorvel", "encode_as_tokens"), ("well-behaved", "encode_as_ids")):
        add(group, impl, "encode_file", dict(vocab=specials.path, text_path=unknown.path, method=method),
            size(50), detail=f"`{method}`, {size_text(size(50))}", inputs=(unknown, specials))

    # Matching against long entries that share the text's prefix.
    a_text = made(f"a-{size(1)}.txt", "repeat_byte", byte="a", size=size(1), width=0)
    short = _vocabulary(made, "a9b", ["<unk>", "a", "a" * 9 + "b"])
    for length in (1000, 10001):
        long_vocab = _vocabulary(made, f"a{length - 1}b", ["<unk>", "a", "a" * (length - 1) + "b"])
        group = f"adversarial/match-{length}B-entry/a-text"
        for impl, spec, entry in (("quorvel", long_vocab, length), ("well-behaved", short, 10)):
            add(group, impl, "encode_file", dict(vocab=spec.path, text_path=a_text.path, method="encode_as_ids"),
                size(1), detail=f"{size_text(size(1))} of `a`, a {entry:,}-byte entry", inputs=(a_text, spec))

    # Linearity with the same adversarial vocabulary.
    a_tenth = made(f"a-{size(0.1)}.txt", "repeat_byte", byte="a", size=size(0.1), width=0)
    long_vocab = _vocabulary(made, "a10000b", ["<unk>", "a", "a" * 10000 + "b"])
    for times in (1, 10):
        group = f"linear/10001B-entry-on-a/x{times}"
        for impl in ("quorvel", "floor"):
            add(group, impl, "linear", dict(corpus_path=a_tenth.path, vocab=long_vocab.path, times=times,
                whole=True, long_entry=False, floor=impl == "floor"), size(0.1) * times,
                inputs=(a_tenth, long_vocab))


def declare_batches(settings, add, vocab, path_of, size_of):
    """quorvel's batch methods beside its own loops, gigatoken, tiktoken and HF ("batch/...")."""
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
    hf_needs = ("hf", "bpe", big, corpus)
    add(group, "hf", "batch", dict(engine="hf", **dict(common, vocab=vocab(hf_needs))), size_of(corpus),
        needs=hf_needs, detail="`encode_batch`, its own vocabulary")
    for method, call in (("batch", "encode_batch"), ("array", "encode_to_array")):
        group = f"batch/threads-{method}/{corpus}"
        for impl, parts, detail in (("quorvel", 4, "four Python threads, a quarter each"),
                                    ("one-thread", 1, "all of it in the calling thread")):
            add(group, impl, "threads", dict(method=method, parts=parts, vocab=vocab(needs),
                corpus_path=path_of(corpus)), size_of(corpus), needs=needs, detail=f"`{call}`, {detail}")


def declare_command_line(settings, add, vocab, made, path_of, size_of):
    """The `quorvel` command run as a process, beside the module and the peers ("cli/...")."""
    big, threads = settings.big_bpe, settings.threads
    corpus, large = path_of("large"), size_of("large")

    def command(group, impl, args, nbytes, detail, out_name="out", digest=False, **more):
        add(group, impl, "command", dict(command="quorvel", args=args, out_name=out_name, digest=digest), nbytes,
            detail=detail, command="quorvel", **more)

    group = "cli/count/large"
    for impl, n in (("quorvel", threads), ("one-thread", 1)):
        command(group, impl, ["count", corpus, "-o", "{out}", "--threads", str(n)], large,
                f"`quorvel count --threads {n}`")

    needs = ("quorvel", "bpe", big, "large")
    encode = ["encode", "-m", vocab(needs), "--mode", "bpe"]
    group = f"cli/encode-bpe-{big}-npy/large"
    for impl, n in (("quorvel", threads), ("one-thread", 1)):
        command(group, impl, encode + [corpus, "-o", "{out}", "--format", "npy", "--threads", str(n)], large,
                f"`quorvel encode --format npy --threads {n}`", out_name="ids.npy", needs=needs)
    hf_needs = ("hf", "bpe", big, "large")
    add(group, "hf", "npy", dict(engine="hf", vocab=vocab(hf_needs), corpus_path=corpus), large,
        needs=hf_needs, detail="`encode_batch`, its own vocabulary, into a `.npy`")
    add(group, "tiktoken", "npy", dict(engine="tiktoken", vocab=vocab(needs), corpus_path=corpus), large,
        needs=needs, detail="`encode_ordinary_batch`, the same vocabulary, into a `.npy`")
    add(group, "quorvel-ids", "npy", dict(engine="quorvel", vocab=vocab(needs), corpus_path=corpus), large,
        needs=needs, detail="a Python loop over the lines, into a `.npy`")

    copies = settings.huge_copies
    huge = made(f"large-x{copies}.txt", "repeat", source=corpus, copies=copies)
    command(f"cli/encode-bpe-{big}-npy/huge", "quorvel",
            encode + [huge.path, "-o", "{out}", "--format", "npy", "--threads", str(threads)], large * copies,
            f"`quorvel encode --format npy --threads {threads}`, the large corpus {copies} times over",
            out_name="ids.npy", needs=needs, inputs=(huge,))

    group = f"cli/train-bpe-{big}/large"
    command(group, "quorvel", ["train", corpus, "--mode", "bpe", "--vocab-size", str(big), "-o", "{out}"],
            large, f"`quorvel train --mode bpe --vocab-size {big}`", out_name="vocab.txt", digest=True, fresh=True)
    add(group, "module", "train", dict(engine="quorvel", kind="bpe", vocab_size=big, corpus_path=corpus,
        digest=True), large, fresh=True, detail="`train_from_textfile`")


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
    found += [FastestPeer(f"train/bpe-{size}/{corpus}", f"BPE training {size} on {corpus}", 2, peers("train-bpe"))
              for size in settings.bpe_sizes for corpus in MAIN_CORPORA]
    found.append(PeakLimit(f"{train_bpe}/quorvel", f"BPE training {big} on multilingual", 100))
    found += adversarial_goals()
    found += batch_goals(settings)
    found += command_line_goals(settings)
    return found


def adversarial_goals():
    def within(group, subject, limit, against="its well-behaved row", time=True, peak=True, base="well-behaved"):
        return WithinRow(f"{group}/quorvel", subject, f"{group}/{base}", limit, against, time=time, peak=peak)

    found = [
        within("adversarial/bpe-50001/multilingual-head", "BPE 50001 on the multilingual corpus's first 2 MB", 3,
               "the same at 40000"),
        within("adversarial/bpe-50001/code-head", "BPE 50001 on the code corpus's first 3 MB", 3,
               "the same at 40000"),
        within("adversarial/bpe-300/acgt", "BPE 300 on 20 MB of ACGT on one line", 2.5, "the same wrapped"),
        within("adversarial/bpe-32000/chinese", "BPE 32000 on 15 MB of Chinese in ~2 KB paragraphs", 2.5,
               "the same in short lines"),
        within("adversarial/word-colliding/8-byte-words", "WORD training on 80,000 colliding words", 2.5,
               "80,000 random words"),
        within("adversarial/load-colliding/8-byte-entries", "Loading 160,000 colliding entries", 2.5,
               "160,000 random entries"),
        within("adversarial/load-blank-lines/vocab-file", "Loading 100 MB of line feeds", 2.5,
               "loading an empty file", time=False),
        within("adversarial/load-blank-lines/vocab-file", "Loading 100 MB of line feeds", 2.5,
               "reading the file's bytes", peak=False, base="read"),
        within("adversarial/word-from-pipe/one-long-word", "WORD training from a pipe, one 64 MB word", 2.5,
               "the same from the file"),
        within("adversarial/tokens-unknown/random-bytes", "`encode_as_tokens` of 50 MB of unknown bytes", 2.5,
               "`encode_as_ids` of them"),
    ]
    found += [within(f"adversarial/match-{n}B-entry/a-text", f"BPE encode of 1 MB of `a`, a {n:,}-byte entry", 2,
                     "the 10-byte entry's", peak=False) for n in (1000, 10001)]
    found.append(Scaling("linear/10001B-entry-on-a/x10/quorvel", "Linearity, `a` with a 10,001-byte entry",
                         base="linear/10001B-entry-on-a/x1/quorvel", longer=10, limit=12))
    return found


def batch_goals(settings):
    big, threads = settings.big_bpe, settings.threads
    found = []
    for corpus in MAIN_CORPORA:
        group = f"batch/array-bpe-{big}/{corpus}"
        subject = f"`encode_to_array` of the whole {corpus} text (BPE {big}, `bytes`)"
        found += [Faster(f"{group}/gigatoken", subject, 1.5, "gigatoken returning numpy"),
                  Faster(f"{group}/quorvel-ids", subject, 4, "our own `encode_as_ids`")]
    group = f"batch/lines-bpe-{big}/multilingual"
    subject = f"`encode_batch` of the multilingual lines, {threads} threads"
    found += [Faster(f"{group}/quorvel-ids", subject, 2, "a Python loop over `encode_as_ids`"),
              Faster(f"{group}/tiktoken", subject, 1, "tiktoken `encode_ordinary_batch` (all threads)"),
              Faster(f"{group}/hf", subject, 1, "HF `encode_batch` (all threads)")]
    found += [Faster(f"batch/threads-{method}/multilingual/one-thread",
                     f"Four Python threads with `{call}`", 1, "one thread doing it all")
              for method, call in (("batch", "encode_batch"), ("array", "encode_to_array"))]
    return found


def command_line_goals(settings):
    big, threads = settings.big_bpe, settings.threads
    encode = f"cli/encode-bpe-{big}-npy/large"
    subject = f"`quorvel encode --format npy` of the large corpus (BPE {big}, {threads} threads)"
    return [
        Faster("cli/count/large/one-thread", f"`quorvel count` of the large corpus, {threads} threads", 1.7,
               "1 thread"),
        Faster(f"{encode}/one-thread", subject, 1.7, "1 thread"),
        Faster(f"{encode}/hf", subject, 20, "HF `encode_batch` (all threads)"),
        Faster(f"{encode}/tiktoken", subject, 1, "tiktoken `encode_ordinary_batch` (all threads)"),
        Faster(f"{encode}/quorvel-ids", subject, 1, "a Python loop over `encode_as_ids` writing the `.npy`"),
        WithinRow(f"cli/encode-bpe-{big}-npy/huge/quorvel", "`quorvel encode` of a corpus of several GB",
                  f"{encode}/quorvel", 1.25, "the large corpus's (flat)", time=False),
        Faster(f"cli/train-bpe-{big}/large/module", f"`quorvel train --mode bpe --vocab-size {big}` of the "
               "large corpus", 1.5, "`train_from_textfile`", same="sha256"),
    ]


def unknown_rows(goal_list, loads):
    """The workload ids that goals name but no workload has: a goal with a mistyped row
    would otherwise never be measured."""
    ids = {load.id for load in loads}
    return sorted({row for g in goal_list for row in g.named_rows} - ids)
