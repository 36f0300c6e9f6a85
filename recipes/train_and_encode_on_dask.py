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
PATH (`pip install .` from a clone of quorvel, in the workers' environment). Without
--scheduler a local cluster of worker processes is started.

Before any cluster starts, every shard is opened here, and the output folder OUT is
created; it must not exist. Creating a folder is atomic, so of two runs into the same OUT
exactly one gets it, and the other is refused. A refusal is one line and exit status 2,
and leaves nothing behind.

Every task writes its file through `quorvel`, which writes a temporary file and renames it
when complete, so a retried task (a lost worker) rewrites the same bytes and never leaves
a half-written file. Everything goes to a staging folder inside OUT first; only when every
task has succeeded do vocab.txt, ids/, counts.txt (the whole corpus's word counts, to
train again from with other arguments: `quorvel train --counts OUT/counts.txt ...`) and
manifest.json (last) move to their final names. A run that fails or is interrupted
removes OUT with everything in it.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import uuid

STAGING_PREFIX = ".staging-"
PHASES = ("count", "merge", "train", "encode")


class QuorvelFailed(RuntimeError):
    """The quorvel command failed; the message names the file and the reason."""


class Refused(Exception):
    """The run cannot start (a shard that cannot be read, an output folder that exists or
    cannot be made); the message is one line. Nothing was written."""


# ----------------------------------------------------------------------------
# The tasks: each runs on a worker and calls the quorvel command
# ----------------------------------------------------------------------------

def run_quorvel(arguments, threads):
    command = ["quorvel", *arguments, "--quiet", "--threads", str(threads)]
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError:
        raise QuorvelFailed("the quorvel command is not on this worker's PATH (pip install . from a clone of "
                            "quorvel, in the workers' environment)") from None
    if done.returncode != 0:
        raise QuorvelFailed(done.stderr.strip() or f"{' '.join(command)} ended with status {done.returncode}")


def count_shard(shard, output, pretokenize, threads):
    run_quorvel(["count", shard, "--pretokenize", pretokenize, "-o", output], threads)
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
    """The corpus line count a count file holds (its line "lines N": the second, or the
    third after "pretokenize RULE")."""
    with open(count_file, "rb") as lines:
        lines.readline()
        field, value = lines.readline().split(b" ", 1)
        if field == b"pretokenize":
            field, value = lines.readline().split(b" ", 1)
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
# Checks before anything starts, and the output folder
# ----------------------------------------------------------------------------

def shard_problem(shard):
    """Why `shard` cannot be read, or None: it is opened as a worker would open it, without
    waiting (a FIFO nobody writes to answers at once)."""
    try:
        descriptor = os.open(shard, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as error:
        return error.strerror
    try:
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            return os.strerror(errno.EISDIR)
    finally:
        os.close(descriptor)
    return None


def check_shards(shards):
    """Refuses the run, naming the first shard that cannot be read here."""
    if not shards:
        raise Refused("no shards given")
    problems = {}
    for shard in shards:
        problem = shard_problem(shard)
        if problem is not None:
            problems[shard] = problem
    if problems:
        shard, problem = next(iter(problems.items()))
        more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
        raise Refused(f"cannot read shard {shard}: {problem}{more}")


@contextlib.contextmanager
def claimed_output(out):
    """Creates the output folder `out`, which must not exist, for this run alone, and
    removes it with everything in it unless the body completes. Creating a folder either
    succeeds or finds the name taken, atomically: of runs started into the same folder at
    the same time exactly one gets it, and the others are refused before writing anything."""
    try:
        os.mkdir(out)
    except FileExistsError:
        raise Refused(f"{out} exists already; choose another output folder or remove it") from None
    except OSError as error:
        raise Refused(f"cannot create the output folder {out}: {error.strerror}") from None
    try:
        yield out
    except BaseException:
        shutil.rmtree(out, ignore_errors=True)
        raise


# ----------------------------------------------------------------------------
# The run
# ----------------------------------------------------------------------------

def merge_tree(submit, leaves, folder, fan_in, threads):
    """Merges count files `fan_in` at a time, level by level, down to one; `submit` sends a
    task to the cluster. Returns the merge tasks in order, the last one the root (none for
    a single file)."""
    merges = []
    level = 0
    while len(leaves) > 1:
        level += 1
        merged = []
        for start in range(0, len(leaves), fan_in):
            group = leaves[start : start + fan_in]
            output = os.path.join(folder, f"merge-{level}-{start // fan_in:06d}.counts")
            merged.append(submit(merge_counts, group, output, threads, key=f"merge-{level}-{start // fan_in}"))
        merges += merged
        leaves = merged
    return merges


def run(client, shards, out, mode, vocab_size, symbols=(), eos=False, dtype="int32", fan_in=4, threads=1,
        show_progress=None, pretokenize="whitespace"):
    """Counts, merges, trains and encodes on `client`'s cluster; returns the manifest.

    Creates the folder OUT (Refused if it exists) and, once every task has succeeded,
    writes OUT/vocab.txt, OUT/ids/NNNNNN.npy (one per shard, in the order given),
    OUT/counts.txt (the whole corpus's count file, to train again from without
    recounting) and OUT/manifest.json; a failed run removes OUT. The workers read the
    shards and name one they cannot read (QuorvelFailed). show_progress(phase, tasks), if
    given, is called as each phase starts ("count", "merge", "train", "encode").
    `pretokenize` is the command's --pretokenize rule of counting (and so of training)."""
    if fan_in < 2:
        raise ValueError("the fan-in must be 2 or more")
    with claimed_output(os.path.abspath(out)) as claimed:
        return fill_output(client, shards, claimed, mode, vocab_size, symbols, eos, dtype, fan_in, threads,
                           show_progress, pretokenize)


def fill_output(client, shards, out, mode, vocab_size, symbols, eos, dtype, fan_in, threads, show_progress,
                pretokenize="whitespace"):
    """The run, into the folder `out` that this run created."""
    shards = [os.path.abspath(shard) for shard in shards]
    run_id = uuid.uuid4().hex[:12]
    staging = os.path.join(out, STAGING_PREFIX + run_id)
    counts_folder = os.path.join(staging, "counts")
    ids_folder = os.path.join(staging, "ids")
    os.makedirs(counts_folder)
    os.makedirs(ids_folder)
    timings = {}
    submitted = []  # every task, so that a failed run can wait for the rest before cleaning up

    def submit(function, *args, key):
        # Keys name the task and this run: the scheduler keeps a key's result
        # while anyone holds it, so a key shared with another run could hand
        # back that run's file.
        future = client.submit(function, *args, key=f"quorvel-{key}-{run_id}")
        submitted.append(future)
        return future

    def phase(name, tasks):
        """Shows the phase's progress and waits for its results."""
        started = time.perf_counter()
        if show_progress is not None and tasks:
            show_progress(name, tasks)
        results = client.gather(tasks)
        timings[name] = time.perf_counter() - started
        return results

    try:
        counted_files = phase("count", [
            submit(count_shard, shard, os.path.join(counts_folder, f"{i:06d}.counts"), pretokenize, threads,
                   key=f"count-{i}")
            for i, shard in enumerate(shards)
        ])
        merged_files = phase("merge", merge_tree(submit, counted_files, counts_folder, fan_in, threads))
        total_file = merged_files[-1] if merged_files else counted_files[0]
        vocabulary = os.path.join(staging, "vocab.txt")
        phase("train", [submit(train_vocabulary, total_file, vocabulary, mode, vocab_size, list(symbols), threads,
                               key="train")])
        phase("encode", [
            submit(encode_shard, shard, vocabulary, os.path.join(ids_folder, f"{i:06d}.npy"), mode, eos, dtype,
                   threads, key=f"encode-{i}")
            for i, shard in enumerate(shards)
        ])
    except BaseException:
        # Tasks still running would write into the output folder after it is
        # gone; let them end first (their results are not wanted).
        from dask.distributed import wait

        wait(submitted)
        raise

    manifest = {
        "mode": mode,
        "pretokenize": pretokenize,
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
        "seconds": {name: round(timings[name], 3) for name in PHASES},
    }
    with open(os.path.join(staging, "manifest.json"), "w", encoding="utf-8") as file:
        json.dump(manifest, file, indent=1)
        file.write("\n")
    # Every task succeeded: the results take their final names, the manifest last.
    os.rename(vocabulary, os.path.join(out, "vocab.txt"))
    os.rename(ids_folder, os.path.join(out, "ids"))
    os.rename(total_file, os.path.join(out, "counts.txt"))
    os.rename(os.path.join(staging, "manifest.json"), os.path.join(out, "manifest.json"))
    shutil.rmtree(staging)
    return manifest


# ----------------------------------------------------------------------------
# The command
# ----------------------------------------------------------------------------

def progress_bar(phase, tasks, stream=None, interval=0.25):
    """Redraws one line for `phase` on `stream` (standard error) every `interval` seconds
    until its tasks are done or one has failed: the phase's name, a bar, tasks done of
    all, seconds so far."""
    from dask.distributed import wait

    stream = stream if stream is not None else sys.stderr
    started = time.perf_counter()
    width = max(len(name) for name in PHASES)
    while True:
        done = sum(1 for task in tasks if task.done())
        bar = "#" * (30 * done // len(tasks))
        stream.write(f"\r{phase:<{width}} [{bar:<30}] {done}/{len(tasks)} tasks, {time.perf_counter() - started:.1f} s")
        stream.flush()
        if done == len(tasks) or any(task.status == "error" for task in tasks):
            break
        try:
            wait(tasks, timeout=interval)  # returns at once when the last task ends
        except (TimeoutError, asyncio.TimeoutError):
            pass
    stream.write("\n")
    stream.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(__file__),
        description="Count, merge, train and encode a sharded corpus on a Dask cluster with the quorvel command.")
    parser.add_argument("shards", nargs="+", help="the corpus's shard files, in corpus order")
    parser.add_argument("--out", "-o", "--output", required=True,
                        help="the output folder, which must not exist (vocab.txt, ids/, counts.txt, manifest.json)")
    parser.add_argument("--mode", required=True, choices=["word", "bpe"], type=str.lower,
                        help="word or bpe, in any case (BPE, as Python spells it)")
    parser.add_argument("--vocab-size", "--vocab_size", required=True, type=int)
    parser.add_argument("--pretokenize", default="whitespace", choices=["whitespace", "leading_space", "superwords"],
                        help="how the corpus is cut before training (leading_space and superwords: bpe only; "
                             "the text then comes back whole)")
    parser.add_argument("--symbol", action="append", default=[], help="a user-defined symbol (repeat for more)")
    parser.add_argument("--eos", action="store_true", help='the id of "<eos>" after every line')
    parser.add_argument("--dtype", default="int32", choices=["int32", "uint32", "uint16"])
    parser.add_argument("--fan-in", type=int, default=4, help="count files merged per task (default 4)")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=None, help="worker processes of the local cluster")
    parser.add_argument("--threads", type=int, default=1, help="threads each quorvel task uses (default 1; 0: every processor of its worker)")
    args = parser.parse_args(argv)
    for name, value, least in [("--vocab-size", args.vocab_size, 0), ("--fan-in", args.fan_in, 2),
                               ("--threads", args.threads, 0), ("--workers", args.workers or 1, 1)]:
        if value < least:
            parser.error(f"{name} must be {least} or more")
    if args.mode == "word" and args.pretokenize != "whitespace":
        parser.error(f"--mode word trains only with --pretokenize whitespace, not {args.pretokenize}")

    def say(message):
        print(f"{parser.prog}: {message}", file=sys.stderr)

    out = os.path.abspath(args.out)
    try:
        check_shards(args.shards)
        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            raise Refused('this recipe needs Dask: pip install "dask[distributed]"') from None
        with claimed_output(out):
            if args.scheduler:
                client = Client(args.scheduler)
                cluster = None
            else:
                cluster = LocalCluster(n_workers=args.workers or os.cpu_count(), threads_per_worker=1,
                                       processes=True)
                client = Client(cluster)
            print(f"dashboard: {client.dashboard_link}", file=sys.stderr)
            try:
                manifest = fill_output(client, args.shards, out, args.mode, args.vocab_size, args.symbol, args.eos,
                                       args.dtype, args.fan_in, args.threads,
                                       progress_bar if sys.stderr.isatty() else None, args.pretokenize)
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
    except Refused as error:
        say(error)
        return 2
    except QuorvelFailed as error:
        say(f"{error}; nothing was kept")
        return 1
    except KeyboardInterrupt:
        say(f"interrupted; nothing was kept ({out} was removed)")
        return 130
    seconds = ", ".join(f"{phase} {value:.2f} s" for phase, value in manifest["seconds"].items())
    print(f"{len(manifest['shards'])} shards, {manifest['total_lines']} lines: {seconds}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
