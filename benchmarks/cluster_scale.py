"""What the Dask recipe costs, per phase, for 1 and 2 workers; writes benchmarks/cluster.md.

    python benchmarks/cluster_scale.py [--corpus benchmarks/corpora/large.txt] [--shards 16]

Splits the corpus into shards at line feeds (in benchmarks/work/cluster/, never committed),
runs recipes/train_and_encode_on_dask.py on a local cluster of 1 and of 2 worker
processes (one thread each), and beside it the same work done by the quorvel command in
one process (count, train --counts, encode), and writes the phase times, the count files'
sizes and what they let one extrapolate to a corpus of 1 TB.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "recipes"))
import train_and_encode_on_dask as recipe  # noqa: E402

PHASES = ("count", "merge", "train", "encode")


def split(corpus, folder, shards):
    """Cuts `corpus` into `shards` files of about equal size, each ending at a line feed."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"shard{i:03d}.txt" for i in range(shards)]
    if all(p.exists() for p in paths):
        return [str(p) for p in paths]
    size = os.path.getsize(corpus)
    with open(corpus, "rb") as source:
        for i, path in enumerate(paths):
            target = size * (i + 1) // shards
            with open(path, "wb") as out:
                while source.tell() < target:
                    out.write(source.read(min(1 << 20, target - source.tell())))
                out.write(source.readline())  # on to the next line feed
    return [str(p) for p in paths]


def quorvel(*arguments):
    started = time.perf_counter()
    subprocess.run(["quorvel", *arguments, "--quiet", "--threads", "1"], check=True)
    return time.perf_counter() - started


def one_process(corpus, work, mode, vocab_size):
    counts = work / "whole.counts"
    vocab = work / "whole-vocab.txt"
    ids = work / "whole.npy"
    seconds = {
        "count": quorvel("count", corpus, "-o", str(counts)),
        "merge": 0.0,
        "train": quorvel("train", "--counts", str(counts), "--mode", mode, "--vocab-size", str(vocab_size),
                         "-o", str(vocab)),
        "encode": quorvel("encode", "-m", str(vocab), "--mode", mode, corpus, "-o", str(ids), "--format", "npy"),
    }
    sizes = {"counts": os.path.getsize(counts), "ids": os.path.getsize(ids)}
    return seconds, sizes, vocab.read_bytes()


def on_cluster(shards, work, workers, mode, vocab_size, fan_in):
    from dask.distributed import Client, LocalCluster

    out = work / f"out-{workers}"
    shutil.rmtree(out, ignore_errors=True)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=40) as cluster, Client(cluster) as client:
        started = time.perf_counter()
        manifest = recipe.run(client, shards, str(out), mode, vocab_size, fan_in=fan_in)
        total = time.perf_counter() - started
    shard_counts = []  # the shard count files are gone with the staging folder: count two again
    for shard in shards[:2]:
        path = work / "one-shard.counts"
        quorvel("count", shard, "-o", str(path))
        shard_counts.append(os.path.getsize(path))
    sizes = {"counts": os.path.getsize(out / "counts.txt"), "shard_counts": sum(shard_counts) / len(shard_counts)}
    vocab = (out / "vocab.txt").read_bytes()
    return manifest["seconds"], total, sizes, vocab


def megabytes(n):
    return n / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=str(HERE / "corpora" / "large.txt"))
    parser.add_argument("--shards", type=int, default=16)
    parser.add_argument("--mode", default="bpe")
    parser.add_argument("--vocab-size", type=int, default=32000)
    parser.add_argument("--fan-in", type=int, default=4)
    parser.add_argument("--out", default=str(HERE / "cluster.md"))
    parser.add_argument("--distinct-text", default=str(HERE / "corpora" / "multilingual.txt"),
                        help="the text the corpus repeats (the large corpus repeats the multilingual one)")
    args = parser.parse_args()

    os.environ["PATH"] = os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]
    work = HERE / "work" / "cluster"
    work.mkdir(parents=True, exist_ok=True)
    corpus_bytes = os.path.getsize(args.corpus)
    shards = split(args.corpus, work / f"shards-{args.shards}", args.shards)

    single, single_sizes, single_vocab = one_process(args.corpus, work, args.mode, args.vocab_size)
    runs = {}
    for workers in (1, 2):
        seconds, total, sizes, vocab = on_cluster(shards, work, workers, args.mode, args.vocab_size, args.fan_in)
        assert vocab == single_vocab, "the cluster's vocabulary differs from the one process's"
        runs[workers] = (seconds, total, sizes)

    write_report(args, corpus_bytes, single, single_sizes, runs)
    print(pathlib.Path(args.out).read_text())


def write_report(args, corpus_bytes, single, single_sizes, runs):
    counts_bytes = runs[1][2]["counts"]
    distinct_bytes = os.path.getsize(args.distinct_text) if os.path.exists(args.distinct_text) else corpus_bytes
    distinct_bytes = min(distinct_bytes, corpus_bytes)
    low_factor, high_factor = (1e12 / distinct_bytes) ** 0.5, (1e12 / distinct_bytes) ** 0.7
    shard_counts = runs[1][2]["shard_counts"]
    lines = [
        "# The Dask recipe: measured here, and extrapolated to 1 TB",
        "",
        f"Written by `benchmarks/cluster_scale.py` on {platform.node() or 'this machine'} "
        f"({os.cpu_count()} cores), {time.strftime('%Y-%m-%d')}. Corpus: `{pathlib.Path(args.corpus).name}`, "
        f"{megabytes(corpus_bytes):.0f} MB, cut into {args.shards} shards at line feeds; "
        f"{args.mode.upper()} {args.vocab_size}; count files merged {args.fan_in} at a time. The vocabulary of "
        "every cluster run was checked byte for byte against the one process's.",
        "",
        "## Measured",
        "",
        "| phase | one process (`quorvel`, 1 thread) | cluster, 1 worker | cluster, 2 workers | 2 workers / 1 |",
        "|---|---|---|---|---|",
    ]
    for phase in PHASES:
        one, two = runs[1][0][phase], runs[2][0][phase]
        lines.append(f"| {phase} | {single[phase]:.2f} s | {one:.2f} s | {two:.2f} s | {two / one:.2f} |")
    lines.append(f"| whole run | {sum(single.values()):.2f} s | {runs[1][1]:.2f} s | {runs[2][1]:.2f} s | "
                 f"{runs[2][1] / runs[1][1]:.2f} |")
    count_rate = megabytes(corpus_bytes) / runs[1][0]["count"]
    encode_rate = megabytes(corpus_bytes) / runs[1][0]["encode"]
    lines += [
        "",
        f"- Count file of the whole corpus: {megabytes(counts_bytes):.1f} MB "
        f"({100 * counts_bytes / corpus_bytes:.2f}% of the corpus); a shard's: {megabytes(shard_counts):.1f} MB.",
        f"- Per worker (one core): counting {count_rate:.0f} MB/s, encoding {encode_rate:.0f} MB/s, each "
        "including the task's start (a `quorvel` process) and the scheduler's round trips.",
        "",
        "## A corpus of 1 TB on N machines of C cores (extrapolated, not measured)",
        "",
        "Counting and encoding are embarrassingly parallel: every shard is read once where it lies, "
        "so they scale with the cores until the storage's bandwidth is the limit. At the rates "
        "above, one core needs about "
        f"{1e6 / count_rate / 3600:.1f} h to count and {1e6 / encode_rate / 3600:.1f} h to encode 1 TB; "
        f"N machines of C cores divide that by N·C (for example, 10 machines of 32 cores: "
        f"{1e6 / count_rate / 320 / 60:.0f} min and {1e6 / encode_rate / 320 / 60:.0f} min), as long as the "
        f"storage delivers N·C times {count_rate:.0f} MB/s. These two phases dominate.",
        "",
        "The merge and the training run where one task lands: their cost follows the distinct words, not "
        f"the corpus. Here the corpus repeats a text of {megabytes(distinct_bytes):.0f} MB, so its count "
        "file is that text's; a real corpus keeps adding words. By Heaps' law (distinct words ≈ k·n^β, "
        f"β about 0.5 to 0.7 for web text), 1 TB of text holds {low_factor:.0f} to {high_factor:.0f} times "
        f"the distinct words of {megabytes(distinct_bytes):.0f} MB, so a 1 TB corpus's count file would be "
        f"of the order of {low_factor * counts_bytes / 1e9:.1f} to {high_factor * counts_bytes / 1e9:.1f} GB. The "
        "merge tree then matters: with a fan-in of F, each level reads F files and writes one, "
        "the root reads F files of up to that size; all levels but the root run in parallel, so the "
        "merge costs about log_F(shards) times reading and writing the largest file (minutes). "
        "A fan-in of all shards at once would make one task read every shard's file, "
        "shards × (a shard's count file) bytes, on one machine.",
        "",
        "Training on the merged file reads it once and learns from the distinct words: time and "
        "memory grow with their bytes (BPE keeps 4 bytes of position per distinct-word byte, "
        "8 beyond 4 GiB of distinct-word bytes). That step, on one machine, is the limit of "
        "this design for very large vocabularies of rare words; it runs once, and "
        "`counts.txt` lets it run again with other arguments without recounting.",
    ]
    pathlib.Path(args.out).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
