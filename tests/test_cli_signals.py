"""Ctrl-C and FIFOs: a signal ends the command at once, wherever it waits, leaving no
file behind; a FIFO is opened once and read to its end, whenever its writer comes."""
import os
import signal
import subprocess
import threading
import time

import pytest

from cli_support import (COMMAND, ENCODE, SPECIAL_TOKENS, files, hidden_files, random_corpus, run,  # noqa: F401
                         start, write_vocabulary)


def writes_into(pid, directory):
    """Whether the process holds a file of `directory` open (on Linux, where /proc shows
    it; the output's temporary there may have no name yet)."""
    if not os.path.isdir(f"/proc/{pid}/fd"):
        return True
    directory = os.path.realpath(directory) + "/"
    return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(directory) for fd in os.listdir(f"/proc/{pid}/fd"))


def feed_forever(stream, stop):
    """Writes corpus text into the command's standard input until told to stop."""
    chunk = random_corpus(8, words=20000)
    try:
        while not stop.is_set():
            stream.write(chunk)
    except (BrokenPipeError, OSError, ValueError):
        pass


def end_feeding(process, feeder, stop):
    """Stops `feeder` and closes the command's standard input once the command has ended;
    the bytes still buffered for it go nowhere, which is no error here."""
    stop.set()
    if feeder.is_alive():
        feeder.join(timeout=10)
    try:
        process.stdin.close()
    except (BrokenPipeError, OSError):
        pass


@pytest.mark.parametrize("command, sig, status", [
    (["encode", "-m", "vocab.txt", "--mode", "bpe", "-", "--format", "npy"], signal.SIGINT, 130),
    (["encode", "-m", "vocab.txt", "--mode", "word", "-"], signal.SIGTERM, 143),
    (["count", "-"], signal.SIGINT, 130),
    (["train", "-", "--mode", "bpe", "--vocab-size", "1000"], signal.SIGINT, 130),
])
@pytest.mark.parametrize("busy", [False, True], ids=["waiting", "busy"])
def test_a_signal_stops_the_command_and_leaves_no_file(files, command, sig, status, busy):
    """While the command waits for input, or works on a stream of it, a signal ends it
    within a fraction of a second with 128 + the signal, leaving no output or temporary."""
    process = start(*command, "-o", "out", "--threads", "2", cwd=files)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_forever, args=(process.stdin, stop), daemon=True)
    if busy:
        feeder.start()
    try:
        time.sleep(0.5)
        assert process.poll() is None
        assert writes_into(process.pid, files)  # the work is under way
        started = time.monotonic()
        process.send_signal(sig)
        assert process.wait(timeout=10) == status
        assert time.monotonic() - started < 1.0
    finally:
        stop.set()
        process.kill()
        process.wait()
        end_feeding(process, feeder, stop)
    assert process.stderr.read() == b""
    assert not (files / "out").exists()
    assert not hidden_files(files)


def test_a_second_signal_ends_the_command_at_once(files):
    """A second Ctrl-C, while the first is being honoured, still leaves no file behind."""
    process = start(*ENCODE[:-1], "-", "-o", "out", cwd=files)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_forever, args=(process.stdin, stop), daemon=True)
    feeder.start()
    try:
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
    finally:
        stop.set()
        process.kill()
        process.wait()
        end_feeding(process, feeder, stop)
    assert not (files / "out").exists()
    assert not hidden_files(files)


def test_a_signal_ignored_by_whoever_started_the_command_stays_ignored(files):
    """Started with SIGINT ignored (a script's background job, nohup), the command keeps
    it so: the interruption goes to whoever it was meant for, and the work finishes."""
    process = start(*ENCODE[:-1], "-", "-o", "out", cwd=files,
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        assert process.poll() is None
        process.stdin.write(b"a b\n")
        process.stdin.close()
        assert process.wait(timeout=10) == 0
    finally:
        process.kill()
        process.wait()
    assert (files / "out").read_bytes() == b"4 5\n"


# ---------------------------------------------------------------- FIFOs

class FifoWriter:
    """Writes `data` into the FIFO from a thread: the open waits for the command's, as a
    shell's `cat data > fifo` does. If the command never opens the FIFO, release() lets
    the waiting open go."""

    def __init__(self, fifo, data):
        self.fifo, self.data = fifo, data
        self.thread = threading.Thread(target=self.write, daemon=True)

    def write(self):
        try:
            with open(self.fifo, "wb") as out:
                out.write(self.data)
        except (BrokenPipeError, OSError):
            pass

    def release(self):
        self.thread.join(timeout=0.5)
        if self.thread.is_alive():
            fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(timeout=5)
            os.close(fd)


@pytest.fixture
def fifo_case(tmp_path):
    """A small corpus as a file and a FIFO, and a vocabulary trained on it."""
    data = random_corpus(9, words=1500) + b"\n"
    (tmp_path / "corpus.txt").write_bytes(data)
    os.mkfifo(tmp_path / "fifo")
    run("train", "corpus.txt", "--mode", "word", "--vocab-size", 100, "-o", "vocab.txt", cwd=tmp_path)
    return tmp_path, data


FIFO_COMMANDS = {
    "count": ["count", "{input}"],
    "train": ["train", "{input}", "--mode", "bpe", "--vocab-size", "300"],
    "encode": ["encode", "-m", "vocab.txt", "--mode", "word", "{input}"],
}


@pytest.mark.parametrize("command", sorted(FIFO_COMMANDS))
def test_a_fifo_is_read_whole_whenever_its_writer_comes(fifo_case, command):
    """The writer opens the FIFO before the command starts, as it starts, or once it
    waits: a hundred runs, each of which reads all of the data, once."""
    directory, data = fifo_case
    args = FIFO_COMMANDS[command]
    run(*[a.format(input="corpus.txt") for a in args], "-o", "expected", cwd=directory)
    expected = (directory / "expected").read_bytes()
    for attempt in range(100):
        timing = ("before", "as it starts", "once it waits")[attempt % 3]
        writer = FifoWriter(directory / "fifo", data)
        if timing == "before":
            writer.thread.start()
            time.sleep(0.002)
        process = start(*[a.format(input="fifo") for a in args], "-o", "out", "-q", cwd=directory,
                        stdin=subprocess.DEVNULL)
        if timing == "as it starts":
            writer.thread.start()
        elif timing == "once it waits":
            time.sleep(0.005 * (attempt % 4))
            writer.thread.start()
        try:
            out, err = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            pytest.fail(f"run {attempt} (writer {timing}) hung")
        finally:
            writer.release()
        assert process.returncode == 0, (attempt, timing, err)
        assert (directory / "out").read_bytes() == expected, (attempt, timing)


def test_a_writer_that_stops_early_ends_the_input(fifo_case):
    """What a writer sent before it went away is the input, not an empty one."""
    directory, data = fifo_case
    half = data[:data.index(b"\n", len(data) // 2) + 1]
    (directory / "half.txt").write_bytes(half)
    run("count", "half.txt", "-o", "expected", cwd=directory)
    writer = subprocess.Popen(["sh", "-c", 'head -c "$0" "$1" > fifo; exit 1', str(len(half)), "corpus.txt"],
                              cwd=directory)
    try:
        run("count", "fifo", "-o", "out", cwd=directory)
    finally:
        writer.wait(timeout=10)
    assert (directory / "out").read_bytes() == (directory / "expected").read_bytes()


@pytest.mark.parametrize("args", [
    ["count", "fifo"],
    ["train", "fifo", "--mode", "word", "--vocab-size", "10"],
    ["encode", "-m", "vocab.txt", "--mode", "word", "fifo"],
    ["encode", "-m", "fifo", "--mode", "word", "corpus.txt"],
    ["decode", "-m", "vocab.txt", "--mode", "word", "fifo"],
    ["decode", "-m", "vocab.txt", "--mode", "word", "fifo", "--format", "npy"],
    ["count", "--merge", "fifo"],
    ["train", "--counts", "fifo", "--mode", "word", "--vocab-size", "10"],
    ["count", "corpus.txt", "-o", "fifo"],
], ids=lambda args: " ".join(args))
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_ends_a_wait_for_a_fifo(fifo_case, args, sig):
    """No writer (or reader) ever comes: the command waits in its open, and a signal ends
    it at once with 128 + the signal, leaving nothing behind."""
    directory, _ = fifo_case
    output = [] if "-o" in args else ["-o", "out"]
    # The signal starts at its default action, whatever the tests inherited: under nohup
    # SIGHUP comes ignored, and the command rightly keeps it so.
    process = start(*args, *output, cwd=directory, stdin=subprocess.DEVNULL,
                    preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    try:
        time.sleep(0.3)
        assert process.poll() is None, process.stderr.read()
        sent = time.monotonic()
        process.send_signal(sig)
        assert process.wait(timeout=10) == 128 + sig
        elapsed = time.monotonic() - sent
    finally:
        process.kill()
        process.wait()
    assert process.stderr.read() == b""
    assert elapsed < 0.5, f"ended {elapsed:.3f} s after the signal"
    assert sorted(os.listdir(directory)) == ["corpus.txt", "fifo", "vocab.txt"]
