"""Train a vocabulary on a sharded corpus and encode every shard, on a Dask cluster.

    python recipes/train_and_encode_on_dask.py SHARD... --mode bpe --vocab-size 32000 --out OUT
        [--scheduler tcp://HOST:8786] [--workers N] [--symbol S]... [--eos] [--fan-in 4]

Training depends on a corpus only through its word counts and its line count, and counts
add up, so the work splits: every shard is counted on the workers (`quorvel count`), the
count files are merged in a tree of a few files per task (`quorvel count --merge`), the
vocabulary is learned once from the total (`quorvel train --counts`), and every shard is
encoded on the workers (`quorvel encode --format npy`). The vocabulary is byte for byte the
one `TokenizerModel.train_from_textfile` learns from the shards joined in the order given
(a line feed added after a non-empty shard that lacks one), and the .npy shards, joined in
that order, hold the ids `quorvel encode` gives for the joined corpus.

The shards must lie on storage every worker sees, and every worker needs `quorvel` on its
PATH (`pip install quorvel` in the workers' environment). Without --scheduler a local
cluster of worker processes is started.

Every task writes its file through `quorvel`, which writes a temporary file and renames it
when complete, so a retried task (a lost worker) rewrites the same bytes and never leaves
a half-written file. Everything goes to a staging folder inside OUT first; only when every
task has succeeded do vocab.txt, ids/, counts.txt (the whole corpus's word counts, to
train again from with other arguments: `quorvel train --counts OUT/counts.txt ...`) and
manifest.json move to their final names, so a failed run leaves none of them.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

STAGING_PREFIX = ".staging-"


# ----------------------------------------------------------------------------
# The tasks: each runs on a worker and calls the quorvel command
# ----------------------------------------------------------------------------

class QuorvelFailed(RuntimeError):
    """The quorvel command failed; the message names the file and the reason."""


def run_quorvel(arguments, threads):
    command = ["quorvel", *arguments, "--quiet", "--threads", str(threads)]
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError:
        raise QuorvelFailed("the quorvel command is not on this worker's PATH (pip install quorvel)") from None
    if done.returncode != 0:
        raise QuorvelFailed(done.stderr.strip() or f"{' '.join(command)} ended with status {done.returncode}")


def count_shard(shard, output, threads):
    run_quorvel(["count", shard, "-o", output], threads)
    return output


def merge_counts(inputs, output, threads):
    run_quorvel(["count", "--merge", *inputs, "-o", output], threads)
    return output


def train_vocabulary(counts, output, mode, vocab_size, symbols, threads):
    arguments = ["train", "--counts", counts, "--mode", mode, "--vocab-size", str(vocab_size), "-o", output]
    for symbol in symbols:
        arguments += ["--symbol", symbol]
    run_quorvel(arguments, threads)
    return output


def encode_shard(shard, vocabulary, output, mode, eos, dtype, threads):
    arguments = ["encode", "-m", vocabulary, "--mode", mode, shard, "-o", output, "--format", "npy",
                 "--dtype", dtype]
    if eos:
        arguments.append("--eos")
    run_quorvel(arguments, threads)
    return output


# ----------------------------------------------------------------------------
# Reading what the tasks wrote, for the manifest
# ----------------------------------------------------------------------------

def line_count(count_file):
    """The corpus line count a count file holds (its second line, "lines N")."""
    with open(count_file, "rb") as lines:
        lines.readline()
        field, value = lines.readline().split()
    if field != b"lines":
        raise ValueError(f"{count_file} is no count file")
    return int(value)


def npy_length(path):
    """The number of items of a one-dimensional .npy file, from its header."""
    with open(path, "rb") as array:
        magic = array.read(8)
        if magic[:6] != b"\x93NUMPY":
            raise ValueError(f"{path} is no .npy file")
        header_size = int.from_bytes(array.read(2 if magic[6] == 1 else 4), "little")
        header = array.read(header_size).decode("latin-1")
    shape = header.split("'shape':", 1)[1].split(")", 1)[0]
    return int(shape.strip(" (,"))


# ----------------------------------------------------------------------------
# The run
# ----------------------------------------------------------------------------

def merge_tree(submit, leaves, folder, fan_in, threads):
    """Merges count files `fan_in` at a time, level by level, down to one; `submit`
    sends a task to the cluster."""
    level = 0
    while len(leaves) > 1:
        level += 1
        merged = []
        for start in range(0, len(leaves), fan_in):
            group = leaves[start : start + fan_in]
            output = os.path.join(folder, f"merge-{level}-{start // fan_in:06d}.counts")
            merged.append(submit(merge_counts, group, output, threads, key=f"merge-{level}-{start // fan_in}"))
        leaves = merged
    return leaves[0]


def run(client, shards, out, mode, vocab_size, symbols=(), eos=False, dtype="int32", fan_in=4, threads=1,
        show_progress=None):
    """Counts, merges, trains and encodes on `client`'s cluster; returns the manifest.

    Writes OUT/vocab.txt, OUT/ids/NNNNNN.npy (one per shard, in the order given),
    OUT/counts.txt (the whole corpus's count file, to train again from without
    recounting) and OUT/manifest.json, only once every task has succeeded."""
    if fan_in < 2:
        raise ValueError("the fan-in must be 2 or more")
    shards = [os.path.abspath(shard) for shard in shards]
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    finals = [os.path.join(out, name) for name in ("vocab.txt", "ids", "counts.txt", "manifest.json")]
    existing = [path for path in finals if os.path.exists(path)]
    if existing:
        raise FileExistsError(f"{existing[0]} exists already; choose another output folder or remove it")
    run_id = uuid.uuid4().hex[:12]
    staging = os.path.join(out, STAGING_PREFIX + run_id)
    counts_folder = os.path.join(staging, "counts")
    ids_folder = os.path.join(staging, "ids")
    os.makedirs(counts_folder)
    os.makedirs(ids_folder)
    show = show_progress if show_progress is not None else (lambda futures: None)
    timings = {}
    submitted = []  # every task, so that a failed run can wait for the rest before cleaning up

    def submit(function, *args, key):
        # Keys name the task and this run: the scheduler keeps a key's result
        # while anyone holds it, so a key shared with another run could hand
        # back that run's file.
        future = client.submit(function, *args, key=f"quorvel-{key}-{run_id}")
        submitted.append(future)
        return future

    try:
        started = time.perf_counter()
        counted = [
            submit(count_shard, shard, os.path.join(counts_folder, f"{i:06d}.counts"), threads,
                          key=f"count-{i}")
            for i, shard in enumerate(shards)
        ]
        show(counted)
        counted_files = client.gather(counted)
        timings["count"] = time.perf_counter() - started

        started = time.perf_counter()
        total = merge_tree(submit, counted_files, counts_folder, fan_in, threads)
        total_file = total.result() if hasattr(total, "result") else total
        timings["merge"] = time.perf_counter() - started

        started = time.perf_counter()
        vocabulary = os.path.join(staging, "vocab.txt")
        trained = submit(train_vocabulary, total_file, vocabulary, mode, vocab_size, list(symbols), threads,
                                key="train")
        trained.result()
        timings["train"] = time.perf_counter() - started

        started = time.perf_counter()
        encoded = [
            submit(encode_shard, shard, vocabulary, os.path.join(ids_folder, f"{i:06d}.npy"), mode, eos, dtype,
                          threads, key=f"encode-{i}")
            for i, shard in enumerate(shards)
        ]
        show(encoded)
        client.gather(encoded)
        timings["encode"] = time.perf_counter() - started
    except BaseException:
        # Tasks still running would write into the staging folder after it is
        # gone; let them end first (their results are not wanted).
        from dask.distributed import wait

        wait(submitted)
        shutil.rmtree(staging, ignore_errors=True)
        raise

    manifest = {
        "mode": mode,
        "vocab_size": vocab_size,
        "symbols": list(symbols),
        "eos": eos,
        "dtype": dtype,
        "vocabulary": "vocab.txt",
        "counts": "counts.txt",
        "total_lines": line_count(total_file),
        "shards": [
            {
                "shard": shard,
                "input_bytes": os.path.getsize(shard),
                "lines": line_count(os.path.join(counts_folder, f"{i:06d}.counts")),
                "ids": npy_length(os.path.join(ids_folder, f"{i:06d}.npy")),
                "output": os.path.join("ids", f"{i:06d}.npy"),
            }
            for i, shard in enumerate(shards)
        ],
        "seconds": {phase: round(seconds, 3) for phase, seconds in timings.items()},
    }
    with open(os.path.join(staging, "manifest.json"), "w", encoding="utf-8") as file:
        json.dump(manifest, file, indent=1)
        file.write("\n")
    # Every task succeeded: the results take their final names, the manifest last.
    os.replace(os.path.join(staging, "vocab.txt"), finals[0])
    os.replace(ids_folder, finals[1])
    os.replace(total_file, finals[2])
    os.replace(os.path.join(staging, "manifest.json"), finals[3])
    shutil.rmtree(staging, ignore_errors=True)
    return manifest


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Count, merge, train and encode a sharded corpus on a Dask cluster with the quorvel command.")
    parser.add_argument("shards", nargs="+", help="the corpus's shard files, in corpus order")
    parser.add_argument("--out", required=True, help="the output folder (vocab.txt, ids/, manifest.json)")
    parser.add_argument("--mode", required=True, choices=["word", "bpe"])
    parser.add_argument("--vocab-size", required=True, type=int)
    parser.add_argument("--symbol", action="append", default=[], help="a user-defined symbol (repeat for more)")
    parser.add_argument("--eos", action="store_true", help='the id of "<eos>" after every line')
    parser.add_argument("--dtype", default="int32", choices=["int32", "uint32", "uint16"])
    parser.add_argument("--fan-in", type=int, default=4, help="count files merged per task (default 4)")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=None, help="worker processes of the local cluster")
    parser.add_argument("--threads", type=int, default=1, help="threads each quorvel task uses (default 1)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster, progress

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers or os.cpu_count(), threads_per_worker=1, processes=True)
        client = Client(cluster)
    print(f"dashboard: {client.dashboard_link}", file=sys.stderr)
    show = (lambda futures: progress(futures)) if sys.stderr.isatty() else None
    try:
        manifest = run(client, args.shards, args.out, args.mode, args.vocab_size, args.symbol, args.eos, args.dtype,
                       args.fan_in, args.threads, show_progress=show)
    except QuorvelFailed as error:
        print(f"\n{os.path.basename(sys.argv[0])}: {error}", file=sys.stderr)
        return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    seconds = ", ".join(f"{phase} {value:.2f} s" for phase, value in manifest["seconds"].items())
    print(f"{len(manifest['shards'])} shards, {manifest['total_lines']} lines: {seconds}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
