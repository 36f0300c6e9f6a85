"""Files where users actually run the tokenizer: FIFOs that nobody opens, saves
killed half-way, and targets that only an in-place write can update (a folder the
caller cannot write, a sticky folder, a file bind-mounted into a container)."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from test_vocab_file import NEW_MODEL_FILE, file_bytes


def start_python(code, *args, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


# Loads a vocabulary, prints "ready", then runs one operation on the FIFO and
# prints how it ended and whether the model kept its vocabulary.
BLOCKED_ON_A_FIFO = """
import sys
import quorvel

operation, fifo, vocabulary = sys.argv[1:4]
model = quorvel.TokenizerModel()
model.load_model(vocabulary)
before = model.get_vocab()
run = {
    "load_model": lambda: model.load_model(fifo),
    "save_model": lambda: model.save_model(fifo),
    "train_from_textfile": lambda: model.train_from_textfile(fifo),
}[operation]
print("ready", flush=True)
try:
    run()
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt", "unchanged" if model.get_vocab() == before else "changed")
"""


class TestInterruptingAWaitOnAFifo:
    # "open": nobody opens the FIFO's other end, so the open waits. "transfer":
    # the other end is open but sends nothing after a first line (a read waits)
    # or reads nothing (a write waits once the pipe is full).
    @pytest.mark.parametrize("phase", ["open", "transfer"])
    @pytest.mark.parametrize("operation", ["load_model", "save_model", "train_from_textfile"])
    def test_sigint_raises_keyboard_interrupt_at_once(self, tmp_path, operation, phase):
        fifo = tmp_path / "pipe"
        os.mkfifo(str(fifo))
        vocabulary = tmp_path / "vocab.txt"
        # Larger than a pipe holds, so that a save into a FIFO nobody reads waits.
        vocabulary.write_bytes(file_bytes(f"token{i:07d}" for i in range(100000)))
        other_end = None
        if phase == "transfer":
            # Read-write, so this open does not wait; the child's open then
            # finds its other end.
            other_end = os.open(str(fifo), os.O_RDWR | os.O_NONBLOCK)
            if operation != "save_model":
                os.write(other_end, b"first line\n")
        child = start_python(BLOCKED_ON_A_FIFO, operation, fifo, vocabulary)
        try:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            time.sleep(0.5)  # well into the wait
            assert child.poll() is None, "the call returned without waiting"
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            try:
                out, err = child.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{operation} kept waiting after SIGINT")
            elapsed = time.monotonic() - sent
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            if other_end is not None:
                os.close(other_end)
        assert out == "KeyboardInterrupt unchanged\n", err
        assert elapsed < 1.0
        assert sorted(os.listdir(str(tmp_path))) == ["pipe", "vocab.txt"]
