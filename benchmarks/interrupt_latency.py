"""How soon Ctrl-C stops a training: SIGINT sent at moments spread over a training of the
200 MB corpus (benchmarks/corpora/large.txt, built on demand), each in a fresh interpreter.

For each workload, one run without a signal gives the training's length (and, in BPE, when
counting ended, from its "Lines read" line; a first run fills the page cache); then SIGINT
goes out at evenly spread moments and the child notes when `KeyboardInterrupt` reached
Python. Latency is that moment minus the moment the signal was sent (both on the machine's
monotonic clock). A signalled BPE run shows by its own progress line whether counting had
ended; WORD and BPE count the corpus alike, so the end of counting measured in BPE splits
the WORD rows.

    python benchmarks/interrupt_latency.py [--runs 20] [--corpus PATH]

Needs quorvel importable by the running interpreter (for instance .venvs/dev/bin/python).
"""
import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

WORKLOADS = [("BPE", 32000), ("WORD", 10000), ("WORD", 0)]

CHILD = r"""
import sys, time
import quorvel
corpus, mode, vocab_size = sys.argv[1], getattr(quorvel, sys.argv[2]), int(sys.argv[3])
model = quorvel.TokenizerModel()
print("go", time.monotonic(), flush=True)
try:
    model.train_from_textfile(corpus, vocab_size, [], mode)
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def run_once(corpus, mode, vocab_size, delay):
    """One training, with SIGINT `delay` seconds after it began (None: no signal).
    Returns (outcome, seconds from start to counted, to the end, latency)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(corpus), mode, str(vocab_size)],
                             stdout=subprocess.PIPE, text=True)
    first = child.stdout.readline().split()
    assert first and first[0] == "go", first
    started = float(first[1])
    seen = []

    def read():
        for line in child.stdout:
            seen.append((time.monotonic(), line.split()))

    reader = threading.Thread(target=read)
    reader.start()
    sent = None
    if delay is not None:
        time.sleep(max(0.0, started + delay - time.monotonic()))
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
    child.wait()
    reader.join()
    counted = next((when - started for when, words in seen if words[:2] == ["Lines", "read:"]), None)
    outcome, ended = next((words[0], float(words[1])) for _, words in seen
                          if words and words[0] in ("finished", "interrupted"))
    latency = ended - sent if sent is not None and outcome == "interrupted" else None
    return outcome, counted, ended - started, latency


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="signals per workload")
    parser.add_argument("--corpus", help="the corpus (default: the 200 MB benchmark corpus)")
    args = parser.parse_args()
    if args.corpus:
        corpus = pathlib.Path(args.corpus)
    else:
        import corpora
        corpus = corpora.ensure(["large"], verbose=False)["large"][0]

    print(f"corpus {corpus} ({corpus.stat().st_size / 1e6:.0f} MB), {args.runs} signals per workload")
    # The first run reads the corpus into the page cache; the timings come from the second.
    run_once(corpus, "BPE", WORKLOADS[0][1], None)
    _, counting, bpe_total, _ = run_once(corpus, "BPE", WORKLOADS[0][1], None)
    print(f"counting takes {counting:.2f} s (from the BPE run's progress line)\n")
    print("| workload | length | phase | signals | median latency | max latency |")
    print("|---|---:|---|---:|---:|---:|")
    for mode, vocab_size in WORKLOADS:
        total = bpe_total if (mode, vocab_size) == WORKLOADS[0] else run_once(corpus, mode, vocab_size, None)[2]
        by_phase = {"counting": [], "after counting": []}
        for i in range(args.runs):
            delay = total * (i + 0.5) / args.runs
            outcome, counted, _, latency = run_once(corpus, mode, vocab_size, delay)
            if latency is not None:
                # A BPE run shows by its own progress line whether counting had ended.
                after = counted is not None if mode == "BPE" else delay >= counting
                by_phase["after counting" if after else "counting"].append(latency)
        for phase, latencies in by_phase.items():
            if latencies:
                print(f"| {mode} {vocab_size} | {total:.2f} s | {phase} | {len(latencies)} | "
                      f"{statistics.median(latencies) * 1000:.1f} ms | {max(latencies) * 1000:.1f} ms |",
                      flush=True)


if __name__ == "__main__":
    main()
