"""Command-line rows: the `quorvel` command run as a process, beside the module and the
peers."""
import pathlib

from workloads.common import Section
from goals import Faster, FastestPeer, WithinRow

SECTIONS = [
    Section("cli", "Command line (the `quorvel` command)", [
        "Rows left out when `quorvel` is not installed beside the interpreter (or on PATH). "
        "The command's peak RSS is its own process's (the kernel's account of the finished "
        "child, which counts the ~10 MB interpreter that spawned it). Encoding writes one "
        "`.npy` of every line's ids; beside it, HF `encode_batch` and tiktoken "
        "`encode_ordinary_batch` (all threads, 65,536 lines per call), gigatoken "
        "`encode_files` of the file's lines (all threads, flattened by awkward) and a Python loop "
        "over `encode_as_ids` of each line (`bytes`) write the same kind of file (int32), "
        "the file read and the ids written inside the timed call as the command does. "
        "The corpus of several GB is the large corpus repeated, in "
        "`benchmarks/corpora/generated/`.",
    ], chart="command line", column=2),
]


def declare(rows):
    """The `quorvel` command run as a process, beside the module and the peers ("cli/...")."""
    settings, add, vocab, made, path_of, size_of = (rows.settings, rows.add, rows.vocab, rows.made, rows.path_of,
                                                    rows.size_of)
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
    add(group, "gigatoken", "npy", dict(engine="gigatoken", vocab=vocab(needs), corpus_path=corpus), large,
        needs=needs, detail="`encode_files` of the lines, the same vocabulary, into a `.npy`")
    add(group, "quorvel-ids", "npy", dict(engine="quorvel", vocab=vocab(needs), corpus_path=corpus), large,
        needs=needs, detail="a Python loop over the lines, into a `.npy`")

    # The same text as Parquet documents of 16 lines, through the dataset recipe; a line
    # feed becomes the id of "<sos>", an entry of every vocabulary (any entry serves here).
    documents = made("large-documents.parquet", "parquet_documents", source=corpus, lines_per_document=16)
    recipe = str(pathlib.Path(__file__).resolve().parents[2] / "recipes" / "encode_dataset.py")
    add(group, "recipe", "command", dict(command="python", out_name="dataset", args=[
        recipe, documents.path, "--column", "text", "--vocab", vocab(needs), "--mode", "bpe", "--out", "{out}",
        "--line-feed-token", "<sos>"]), large, needs=needs, inputs=(documents,), command="python",
        detail="`recipes/encode_dataset.py` of the same text as Parquet documents of 16 lines")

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


def goals(settings):
    big, threads = settings.big_bpe, settings.threads
    encode = f"cli/encode-bpe-{big}-npy/large"
    subject = f"`quorvel encode --format npy` of the large corpus (BPE {big}, {threads} threads)"
    return [
        Faster("cli/count/large/one-thread", f"`quorvel count` of the large corpus, {threads} threads", 1.7,
               "1 thread"),
        Faster(f"{encode}/one-thread", subject, 1.7, "1 thread"),
        FastestPeer(encode, f"{subject}, beside HF, tiktoken and gigatoken (all threads)", 20,
                    ("hf", "tiktoken", "gigatoken")),
        Faster(f"{encode}/quorvel-ids", subject, 1, "a Python loop over `encode_as_ids` writing the `.npy`"),
        WithinRow(f"{encode}/recipe", "`recipes/encode_dataset.py` of the large corpus as Parquet documents "
                  "(at least 80% of the command's MB/s)", f"{encode}/quorvel", 1.25,
                  "`quorvel encode --format npy` of the same text as a plain file", peak=False),
        WithinRow(f"cli/encode-bpe-{big}-npy/huge/quorvel", "`quorvel encode` of a corpus of several GB",
                  f"{encode}/quorvel", 1.25, "the large corpus's (flat)", time=False),
        Faster(f"cli/train-bpe-{big}/large/module", f"`quorvel train --mode bpe --vocab-size {big}` of the "
               "large corpus", 1.5, "`train_from_textfile`", same="sha256"),
    ]
