"""Adversarial rows: quorvel on inputs of a hostile shape beside the same work on
well-behaved ones (training, loading, encoding), and the linearity of encoding with a
long vocabulary entry that shares the text's prefix."""
from goals import Scaling, WithinRow
from workloads.common import Section, size_text

SECTIONS = [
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
]


def declare(rows):
    """Hostile inputs beside well-behaved ones ("adversarial/..."), and the linearity rows
    of the adversarial matching vocabulary ("linear/...")."""
    settings, add, made, path_of, size_of = rows.settings, rows.add, rows.made, rows.path_of, rows.size_of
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
    specials = rows.vocabulary("specials", ["<pad>", "<unk>", "<sos>", "<eos>"])
    group = "adversarial/tokens-unknown/random-bytes"
    for impl, method in (("quorvel", "encode_as_tokens"), ("well-behaved", "encode_as_ids")):
        add(group, impl, "encode_file", dict(vocab=specials.path, text_path=unknown.path, method=method),
            size(50), detail=f"`{method}`, {size_text(size(50))}", inputs=(unknown, specials))

    # Matching against long entries that share the text's prefix.
    a_text = made(f"a-{size(1)}.txt", "repeat_byte", byte="a", size=size(1), width=0)
    short = rows.vocabulary("a9b", ["<unk>", "a", "a" * 9 + "b"])
    for length in (1000, 10001):
        long_vocab = rows.vocabulary(f"a{length - 1}b", ["<unk>", "a", "a" * (length - 1) + "b"])
        group = f"adversarial/match-{length}B-entry/a-text"
        for impl, spec, entry in (("quorvel", long_vocab, length), ("well-behaved", short, 10)):
            add(group, impl, "encode_file", dict(vocab=spec.path, text_path=a_text.path, method="encode_as_ids"),
                size(1), detail=f"{size_text(size(1))} of `a`, a {entry:,}-byte entry", inputs=(a_text, spec))

    # Linearity with the same adversarial vocabulary.
    a_tenth = made(f"a-{size(0.1)}.txt", "repeat_byte", byte="a", size=size(0.1), width=0)
    long_vocab = rows.vocabulary("a10000b", ["<unk>", "a", "a" * 10000 + "b"])
    for times in (1, 10):
        group = f"linear/10001B-entry-on-a/x{times}"
        for impl in ("quorvel", "floor"):
            add(group, impl, "linear", dict(corpus_path=a_tenth.path, vocab=long_vocab.path, times=times,
                whole=True, long_entry=False, floor=impl == "floor"), size(0.1) * times,
                inputs=(a_tenth, long_vocab))


def goals(settings):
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
