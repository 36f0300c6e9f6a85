"""The command meets its users' habits: a format told by a file's name or first bytes,
choices in any case, --threads 0 for every processor, another tool's --some_name
spelling, a hint for a mistyped option, --version; and its messages show every byte
escaped and a long value cut, whatever the input holds."""
import re

import numpy as np
import pytest

import quorvel
from cli_support import files, hidden_files, npy_bytes, run  # noqa: F401 (a fixture)

TRAIN = ["train", "corpus.txt", "--mode", "bpe", "--vocab-size", "100"]
ENCODE = ["encode", "-m", "vocab.txt", "--mode", "word", "corpus.txt"]
DECODE = ["decode", "-m", "vocab.txt", "--mode", "word"]


@pytest.fixture
def inputs(files):
    """`files` with ids to decode: one array as .npy, the same bytes under a text name,
    and as raw uint16 values."""
    np.save(files / "ids.npy", np.array([4, 5, 1, 4], dtype=np.int32))
    (files / "ids_npy.txt").write_bytes((files / "ids.npy").read_bytes())
    np.array([4, 5, 1, 4], dtype="<u2").tofile(files / "ids.bin")
    (files / "nul.txt").write_bytes(b"4 x\x00y 5\n")
    (files / "long.txt").write_bytes(b"4 " + b"z" * (8 << 20) + b"\n")  # one word beyond a read block
    (files / "nul_descr.npy").write_bytes(npy_bytes("<u\x002", 1, b"\x04\x00"))
    (files / "long_shape.npy").write_bytes(npy_bytes("<u2", "1, " + "9" * 500, b"\x04\x00"))
    return files


# Each row: a command line relying on a convention, and the same asked for in full;
# both write a file named with `suffix`, and the two files are equal.
SAME = [
    ("npy-output", ENCODE, ENCODE + ["--format", "npy"], ".npy"),
    ("npy-output-in-capitals", ENCODE, ENCODE + ["--format", "npy"], ".NPY"),
    ("bin-output", ENCODE + ["--dtype", "uint16"], ENCODE + ["--format", "bin", "--dtype", "uint16"], ".bin"),
    ("other-output-is-ids", ENCODE, ENCODE + ["--format", "ids"], ".txt"),
    ("npy-input", DECODE + ["ids.npy"], DECODE + ["ids.npy", "--format", "npy"], ".txt"),
    ("npy-input-by-its-bytes", DECODE + ["ids_npy.txt"], DECODE + ["ids.npy", "--format", "npy"], ".txt"),
    ("bin-input", DECODE + ["ids.bin", "--dtype", "uint16"],
     DECODE + ["ids.bin", "--format", "bin", "--dtype", "uint16"], ".txt"),
    ("mode-as-python-spells-it", TRAIN[:2] + ["--mode", "BPE"] + TRAIN[4:], TRAIN, ".txt"),
    ("mode-in-any-case", ["encode", "-m", "vocab.txt", "--mode", "Word", "corpus.txt"], ENCODE, ".txt"),
    ("format-in-any-case", ENCODE + ["--format", "NPY"], ENCODE + ["--format", "npy"], ""),
    ("underscores", TRAIN[:4] + ["--vocab_size", "100"], TRAIN, ""),
    ("underscores-with-equals", TRAIN[:4] + ["--vocab_size=100", "--block_size=7"], TRAIN, ""),
    ("threads-0-every-processor", TRAIN + ["--threads", "0"], TRAIN + ["--threads", "1"], ""),
]


@pytest.mark.parametrize("habit, args, explicit, suffix", SAME, ids=[row[0] for row in SAME])
def test_a_habit_gives_what_the_full_command_line_gives(inputs, habit, args, explicit, suffix):
    run(*args, "-o", f"habit{suffix}", cwd=inputs)
    run(*explicit, "-o", f"explicit{suffix}", cwd=inputs)
    assert (inputs / f"habit{suffix}").read_bytes() == (inputs / f"explicit{suffix}").read_bytes()


def test_an_npy_output_loads_in_numpy(inputs):
    run(*ENCODE, "-o", "ids_out.npy", cwd=inputs)
    assert np.load(inputs / "ids_out.npy").tolist() == [4, 5, 1]


REFUSED = [
    ("bin-input-without-dtype", DECODE + ["ids.bin"], 2,
     r"the raw values of ids\.bin \(bin\) carry no type: give --dtype uint16, uint32 or int32"),
    ("bin-format-without-dtype", DECODE + ["ids_npy.txt", "--format", "bin"], 2,
     r"the raw values of ids_npy\.txt \(bin\) carry no type"),
    ("typo", TRAIN[:4] + ["--vocab-sise", "100"], 2,
     r"unknown option '--vocab-sise' \(did you mean --vocab-size\?\)"),
    ("start-of-a-name", TRAIN[:4] + ["--vocab", "100"], 2, r"unknown option '--vocab' \(did you mean --vocab-size\?\)"),
    ("one-dash", TRAIN[:4] + ["-vocab-size", "100"], 2,
     r"unknown option '-vocab-size' \(did you mean --vocab-size\?\)"),
    ("capitals", TRAIN + ["--THREADS", "2"], 2, r"unknown option '--THREADS' \(did you mean --threads\?\)"),
    ("nothing-close", TRAIN + ["--frobnicate"], 2, r"unknown option '--frobnicate' \(see 'quorvel train --help'\)"),
    ("option-before-the-command", ["--vocab-size"], 2, r"unknown option '--vocab-size' \(a command comes first"),
    ("no-such-mode", TRAIN[:2] + ["--mode", "Char"] + TRAIN[4:], 2, r"--mode takes one of word, bpe, not 'Char'"),
    ("a-nul-byte", DECODE + ["nul.txt"], 1, r"nul\.txt: line 1: 'x\\x00y' is not an id \(a whole number .*\)"),
    ("a-long-value", DECODE + ["long.txt"], 1, r"long\.txt: line 1: 'z{40}\.\.\.' \(8388608 bytes\) is not an id"),
    ("a-nul-byte-in-a-header", DECODE + ["nul_descr.npy"], 1,
     r"nul_descr\.npy: its values are '\\'<u\\x002\\'', not uint16, uint32 or int32"),
    ("a-long-header-value", DECODE + ["long_shape.npy"], 1,
     r"long_shape\.npy: its shape '\(1, 9{36}\.\.\.' \(506 bytes\) is not one dimension"),
    ("control-bytes-in-a-path", ["encode", "-m", "no\x1b[31mthere\r.txt", "--mode", "word", "corpus.txt"], 1,
     r"cannot open no\\x1b\[31mthere\\x0d\.txt: No such file or directory"),
]


@pytest.mark.parametrize("case, args, status, message", REFUSED, ids=[row[0] for row in REFUSED])
def test_refusals(inputs, case, args, status, message):
    """One line, every byte of it printable, the status, and no output left behind."""
    done = run(args[0], "-o", "out", *args[1:], check=False, cwd=inputs)
    stderr = done.stderr.decode()
    assert done.returncode == status, stderr
    assert re.fullmatch(r"quorvel: " + message + r".*\n", stderr), stderr
    assert stderr.count("\n") == 1 and all(c == "\n" or " " <= c < "\x7f" for c in stderr)
    assert not (inputs / "out").exists() and not hidden_files(inputs)


def test_an_npy_array_on_a_pipe_is_named_as_one(inputs):
    """A pipe is not looked at before decoding, so its text ids fail; the message says
    what the bytes look like and what to ask for."""
    done = run(*DECODE, "-o", "-", input=(inputs / "ids.npy").read_bytes(), check=False, cwd=inputs)
    assert done.returncode == 1
    assert done.stderr.decode().endswith("; the input begins as an .npy file does: give --format npy\n")
    done = run(*DECODE, "--format", "npy", "-o", "-", input=(inputs / "ids.npy").read_bytes(), cwd=inputs)
    assert done.stdout == b"a b <unk> a"


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_is_the_packages(flag):
    done = run(flag)
    assert done.stdout.decode() == f"quorvel {quorvel.__version__}\n"
