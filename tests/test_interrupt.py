"""Ctrl-C and other signal handlers stop a long training or load, and the model stays as it was.

Each case runs a training in a child interpreter and interrupts it from outside (SIGINT
sent by the test) or from inside (a SIGALRM handler that raises an exception of its own).
The child reports how the call ended, whether its model is exactly as before (vocabulary
file, size, ids, the encoding its mode gives) and whether it still trains afterwards.
Timing figures for a 200 MB corpus come from benchmarks/interrupt_latency.py; here the
bound is loose, because the machine running the tests may be busy.
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import quorvel

if not hasattr(signal, "setitimer"):
    pytest.skip("needs POSIX signals", allow_module_level=True)

# A generous bound for a busy machine; a stopped training answers in milliseconds.
PROMPT_SECONDS = 1.0

CHILD = r"""
import os, signal, sys, time
import quorvel

corpus, mode_name, vocab_size, how, scratch = sys.argv[1:6]
mode = getattr(quorvel, mode_name)
other_mode = quorvel.BPE if mode == quorvel.WORD else quorvel.WORD

class Stop(Exception):
    pass

SMALL = os.path.join(scratch, "small.txt")
with open(SMALL, "w") as f:
    f.write("low lower lowest newer wider low low newer\n")

def state(model):
    # Everything a caller can see: the file's bytes, the size, one id, and an
    # encoding whose result depends on the mode.
    path = os.path.join(scratch, "state.vocab")
    model.save_model(path)
    with open(path, "rb") as f:
        data = f.read()
    return data, model.get_token_size(), model.token_to_id("low"), model.encode_as_ids("lower newest")

# Before the call: a vocabulary learned in the other mode, so a changed mode shows.
model = quorvel.TokenizerModel()
model.train_from_textfile(SMALL, 30, [], other_mode)
before = state(model)

asked = float("nan")
if how.startswith("alarm"):
    # A handler of the program's own that raises; "alarm:S" also sets a timer
    # for S seconds, plain "alarm" leaves the signal to the test.
    def on_alarm(signum, frame):
        raise Stop()
    signal.signal(signal.SIGALRM, on_alarm)
    if ":" in how:
        delay = float(how.split(":")[1])
        asked = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)

print("go", flush=True)
try:
    model.train_from_textfile(corpus, int(vocab_size), [], mode)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Stop:
    outcome = "Stop"
print("ended", outcome, time.monotonic(), asked, flush=True)
print("unchanged", state(model) == before, flush=True)

# Still usable: a complete training now gives what a fresh model gives.
fresh = quorvel.TokenizerModel()
fresh.train_from_textfile(SMALL, 30, [], mode)
model.train_from_textfile(SMALL, 30, [], mode)
print("works", state(model) == state(fresh), flush=True)
"""


def random_text(rng, size):
    """`size` bytes of random lowercase words, separated by spaces and line feeds."""
    table = bytes(b"abcdefghijklmnopqrstuvwxyz"[i % 26] for i in range(224)) + b" " * 28 + b"\n" * 4
    return rng.getrandbits(8 * size).to_bytes(size, "little").translate(table)


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    """Two generated corpora. "counting": 48 MB repeating one 1 MB block, so reading
    and counting it take a while and its word table stays small. "merging": 12 MB of
    over a million distinct words, read in a moment and merged for over a second."""
    rng = random.Random(20261212)
    directory = tmp_path_factory.mktemp("interrupt")
    counting = directory / "counting.txt"
    block = random_text(rng, 1 << 20)
    with open(counting, "wb") as out:
        for _ in range(48):
            out.write(block)
    merging = directory / "merging.txt"
    merging.write_bytes(random_text(rng, 12 << 20))
    return {"counting": str(counting), "merging": str(merging)}


class Child:
    """A training in a child interpreter; its report, line by line."""

    def __init__(self, scratch, corpus, mode, vocab_size, how="sigint"):
        scratch.mkdir(exist_ok=True)
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, corpus, mode, str(vocab_size), how, str(scratch)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        # Nothing here may hang the test run.
        self.watchdog = threading.Timer(60, self.process.kill)
        self.watchdog.start()
        self.lines = []
        self.sent = None

    def read_until(self, prefix):
        """Reads the child's output up to a line starting with `prefix`."""
        for line in iter(self.process.stdout.readline, ""):
            self.lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return
        raise AssertionError(f"no {prefix!r} line; output {self.lines}, errors {self.process.stderr.read()}")

    def interrupt(self, after, signum=signal.SIGINT):
        time.sleep(after)
        self.sent = time.monotonic()
        self.process.send_signal(signum)

    def report(self):
        """{'ended': (outcome, latency), 'unchanged': bool, 'works': bool, 'lines': [...]}"""
        # The rest is read through the same buffered reader as read_until:
        # communicate() reads the pipe itself and would miss the lines that
        # reader has already taken in but not handed out yet.
        out = self.process.stdout.read()
        err = self.process.stderr.read()
        self.process.wait()
        self.watchdog.cancel()
        self.lines += out.splitlines()
        assert self.process.returncode == 0, err
        fields = {line.split()[0]: line.split()[1:] for line in self.lines}
        outcome, ended, asked = fields["ended"]
        started = self.sent if self.sent is not None else float(asked)
        return {
            "ended": (outcome, float(ended) - started),
            "unchanged": fields["unchanged"] == ["True"],
            "works": fields["works"] == ["True"],
            "lines": self.lines,
        }


def assert_stopped(report, outcome, during):
    got, latency = report["ended"]
    assert got == outcome, report["lines"]
    assert latency < PROMPT_SECONDS, f"stopped {latency:.3f} s after the signal"
    assert report["unchanged"], "the interrupted call changed the model"
    assert report["works"], "the model no longer trains like a fresh one"
    # The progress lines of a BPE training show where it was: a stop while
    # counting comes before its line count, one while merging after it.
    lines = report["lines"]
    call = lines[lines.index("go") + 1 : next(i for i, line in enumerate(lines) if line.startswith("ended"))]
    counted = any(line.startswith("Lines read") for line in call)
    assert counted == (during == "merging"), lines


@pytest.mark.parametrize(
    "mode, corpus, vocab_size, wait_for, after, during",
    [
        ("WORD", "counting", 0, "go", 0.05, "counting"),
        ("BPE", "counting", 32000, "Start train_bpe", 0.05, "counting"),
        ("BPE", "merging", 60000, "Lines read", 0.3, "merging"),
    ],
    ids=["word-counting", "bpe-counting", "bpe-merging"],
)
def test_sigint_raises_keyboard_interrupt_and_keeps_the_model(
    tmp_path, corpora, mode, corpus, vocab_size, wait_for, after, during
):
    child = Child(tmp_path / "scratch", corpora[corpus], mode, vocab_size)
    child.read_until(wait_for)
    child.interrupt(after)
    assert_stopped(child.report(), "KeyboardInterrupt", during)


def test_exception_from_a_signal_handler_ends_the_call_while_counting(tmp_path, corpora):
    child = Child(tmp_path / "scratch", corpora["counting"], "BPE", 60000, how="alarm:0.05")
    assert_stopped(child.report(), "Stop", "counting")


def test_exception_from_a_signal_handler_ends_the_call_while_merging(tmp_path, corpora):
    # The signal comes once the line count shows that merging has begun, however
    # long a busy machine took to count.
    child = Child(tmp_path / "scratch", corpora["merging"], "BPE", 60000, how="alarm")
    child.read_until("Lines read")
    child.interrupt(0.3, signal.SIGALRM)
    assert_stopped(child.report(), "Stop", "merging")


@pytest.mark.parametrize("mode", ["WORD", "BPE"])
def test_sigint_while_waiting_for_corpus_data(tmp_path, mode):
    # A corpus read from a pipe waits for its writer; Ctrl-C must not wait with it.
    fifo = tmp_path / "corpus.fifo"
    os.mkfifo(fifo)
    child = Child(tmp_path / "scratch", str(fifo), mode, 1000)
    child.read_until("go")
    with open(fifo, "wb") as writer:  # opens once the child's training opens the other end
        writer.write(b"some words\nand more words\n")
        writer.flush()
        child.interrupt(0.2)
        report = child.report()
    assert_stopped(report, "KeyboardInterrupt", "counting")


def test_a_stopped_training_can_be_repeated_in_the_same_process(tmp_path, write_file):
    # In this process: a handler that raises stops the training, then the same
    # training on the same model runs to its end.
    class Stop(Exception):
        pass

    def on_alarm(signum, frame):
        raise Stop()

    corpus = write_file(random_text(random.Random(5), 4 << 20))
    model = quorvel.TokenizerModel()
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Stop):
            model.train_from_textfile(corpus, 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert model.get_vocab() == ["<pad>", "<unk>", "<sos>", "<eos>"]
    model.train_from_textfile(corpus, 0)
    fresh = quorvel.TokenizerModel()
    fresh.train_from_textfile(corpus, 0)
    assert model.get_vocab() == fresh.get_vocab()


LOAD_CHILD = r"""
import sys, time
import quorvel

vocabulary, small = sys.argv[1:3]

def bpe_model():
    model = quorvel.TokenizerModel()
    model.train_from_textfile(small, 30, [], quorvel.BPE)
    return model

def state(model):
    return model.get_vocab(), model.encode_as_ids("lower newest")

# How long the whole load takes here, uninterrupted, so that the signal can
# be sent well inside it on a machine of any speed.
timed = bpe_model()
start = time.monotonic()
timed.load_model(vocabulary)
print("took", time.monotonic() - start, flush=True)
del timed

model = bpe_model()
before = state(model)
print("go", flush=True)
try:
    model.load_model(vocabulary)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print("ended", outcome, time.monotonic(), flush=True)
print("unchanged", state(model) == before, flush=True)
"""


def test_sigint_during_a_bpe_load_keeps_the_model(tmp_path):
    """Loading in BPE mode builds the index encoding cuts texts with, which takes a while
    for a vocabulary of long entries that share little (4 MB of random digits here): a
    Ctrl-C in the middle of it stops the load at once, and the model keeps its vocabulary."""
    rng = random.Random(7)
    vocabulary = tmp_path / "long_entries.txt"
    vocabulary.write_text("".join("%0100x\n" % rng.getrandbits(400) for _ in range(40000)))
    small = tmp_path / "small.txt"
    small.write_text("low lower lowest newer wider low low newer\n")
    process = subprocess.Popen([sys.executable, "-c", LOAD_CHILD, str(vocabulary), str(small)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, process.kill)
    watchdog.start()
    try:
        lines = iter(process.stdout.readline, "")  # training prints its progress lines too
        took = float(next(line for line in lines if line.startswith("took")).split()[1])
        next(line for line in lines if line.startswith("go"))
        time.sleep(took / 3)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate()
    finally:
        watchdog.cancel()
    assert process.returncode == 0, err
    fields = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
    outcome, ended = fields["ended"]
    assert outcome == "KeyboardInterrupt", out
    assert float(ended) - sent < PROMPT_SECONDS, f"stopped {float(ended) - sent:.3f} s after the signal ({took:.3f} s load)"
    assert fields["unchanged"] == ["True"], "the interrupted load changed the model"
