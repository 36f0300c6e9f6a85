"""Every refusal of the command: its status, one line naming the file or option at fault
and the reason, and no output left behind."""
import os
import re
import subprocess

import pytest

from cli_support import COMMAND, ENCODE, TRAIN, files, hidden_files, run  # noqa: F401 (a fixture)


@pytest.mark.parametrize("args, status, message", [
    (["frobnicate"], 2, r"unknown command 'frobnicate' \(train, count, encode or decode\)"),
    (["trian"], 2, r"unknown command 'trian' \(did you mean train\?\)"),
    (["train", "zero.counts", "--mode", "bpe", "--vocab-size", "10"], 2,
     r"'zero\.counts' is a count file, not a corpus: give --counts to read count files"),
    (["count", "zero.counts"], 2, r"'zero\.counts' is a count file, not a corpus: give --merge to read count files"),
    # What the Python methods and the recipes call an option names the command's.
    (["encode", "--vocab", "vocab.txt", "--mode", "word", "corpus.txt"], 2,
     r"unknown option '--vocab' \(did you mean --model\?\)"),
    (TRAIN + ["--num_threads", "2"], 2, r"unknown option '--num_threads' \(did you mean --threads\?\)"),
    (TRAIN + ["--user-defined-symbols", "x"], 2,
     r"unknown option '--user-defined-symbols' \(did you mean --symbol\?\)"),
    (ENCODE + ["-t=2"], 2, r"'-t=2': a one-letter option's value follows it without '=' \(-t VALUE, or "
                           r"--threads=VALUE\)"),
    (["train", "nothere.txt", "--mode", "bpe", "--vocab-size", "10"], 1,
     r"cannot open nothere\.txt: No such file or directory"),
    (["train", "dir", "--mode", "bpe", "--vocab-size", "10"], 1, r"cannot read dir: Is a directory"),
    (TRAIN[:-2], 2, r"missing --vocab-size N \(see 'quorvel train --help'\)"),
    (TRAIN[:2] + ["--vocab-size", "10"], 2, r"missing --mode word\|bpe"),
    (TRAIN[:2] + ["--mode", "char", "--vocab-size", "10"], 2, r"--mode takes one of word, bpe, not 'char'"),
    (TRAIN[:-1] + ["-3"], 2, r"--vocab-size takes a whole number from 0 to \d+, not '-3'"),
    (TRAIN + ["--threads", "1025"], 2, r"--threads takes a whole number from 0 to 1024, not '1025'"),
    (TRAIN + ["--threads", "9" * 100], 2, r"--threads takes a whole number from 0 to 1024, not '9{40}\.\.\.' "
                                          r"\(100 bytes\)"),
    (TRAIN + ["--frobnicate"], 2, r"unknown option '--frobnicate' \(see"),
    (TRAIN + ["--symbol"], 2, r"option --symbol needs a value"),
    (TRAIN + ["--symbol", ""], 2, r"User-defined symbol must not be empty: ''"),
    (TRAIN + ["--symbol", "a\nb"], 2, r"User-defined symbol must not hold a line feed: 'a\\nb'"),
    (TRAIN + ["--quiet=yes"], 2, r"option --quiet takes no value"),
    (["train", "--mode", "bpe", "--vocab-size", "10"], 2, r"no corpus given"),
    (["train", "--counts", "nothere.counts", "--mode", "bpe", "--vocab-size", "10"], 1,
     r"cannot open nothere\.counts: No such file or directory"),
    (["count", "corpus.txt", "--threads", "2", "--threads", "3"], 2, r"option --threads given more than once"),
    (["count", "--merge", "not_counts.counts"], 1, r"not_counts\.counts: line 1: not a count file"),
    (["count", "--merge", "no_lines.counts"], 1, r"no_lines\.counts: line 2: the second line is not 'lines N'"),
    (["count", "--merge", "no_end.counts"], 1, r"no_end\.counts: line 3: ends without its 'end' line"),
    (["count", "--merge", "unordered.counts"], 1, r"unordered\.counts: line 4: the words are not in byte order"),
    (["count", "--merge", "repeated.counts"], 1, r"repeated\.counts: line 4: the words are not in byte order, or repeat"),
    (["count", "--merge", "zero.counts"], 1, r"zero\.counts: line 3: not an entry 'WORD COUNT'"),
    (["count", "--merge", "not_a_number.counts"], 1, r"not_a_number\.counts: line 3: not an entry"),
    (["count", "--merge", "tab_in_word.counts"], 1, r"tab_in_word\.counts: line 3: a word holds a separator byte"),
    (["count", "--merge", "after_end.counts"], 1, r"after_end\.counts: line 5: holds more after its 'end' line"),
    (["count", "--merge", "too_big.counts"], 1, r"too_big\.counts: line 3: not an entry"),
    (["count", "--merge", "overflow.counts", "overflow.counts"], 1,
     r"overflow\.counts: line 3: the counts of 'a' add up beyond 64 bits"),
    (["count", "--merge", "dir"], 1, r"cannot read dir: Is a directory"),
    (["encode", "-m", "nothere.txt", "--mode", "word", "corpus.txt"], 1,
     r"cannot open nothere\.txt: No such file or directory"),
    (["encode", "-m", "dir", "--mode", "word", "corpus.txt"], 1, r"cannot read dir: Is a directory"),
    (["encode", "-m", "blank.txt", "--mode", "bpe", "corpus.txt"], 1,
     r"blank\.txt holds no vocabulary entries \(it is empty or blank lines only\)"),
    (["decode", "-m", "blank.txt", "--mode", "word", "corpus.txt"], 1, r"blank\.txt holds no vocabulary entries"),
    (ENCODE[:-1] + ["nothere.txt"], 1, r"cannot open nothere\.txt: No such file or directory"),
    (ENCODE + ["--format", "csv"], 2, r"--format takes one of ids, npy, bin, not 'csv'"),
    (ENCODE + ["--dtype", "uint16"], 2, r"--dtype is for --format npy and bin"),
    (ENCODE + ["--format", "npy", "--dtype", "int8"], 2, r"--dtype takes one of uint16, uint32, int32, not 'int8'"),
    (["encode", "-m", "big.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "uint16"], 2,
     r"--dtype uint16 holds ids up to 65535, but big\.txt has 65537 entries"),
    (["encode", "-m", "no_unk.txt", "--mode", "word", "corpus.txt", "--format", "bin", "--dtype", "uint32"], 2,
     r"no_unk\.txt has no entry \"<unk>\", so unknown text encodes as -1, which --dtype uint32 cannot hold"),
    (["encode", "-m", "no_unk.txt", "--mode", "bpe", "corpus.txt", "--format", "npy", "--dtype", "uint16"], 2,
     r"no_unk\.txt has no entry \"<unk>\""),
    (["encode", "-m", "no_eos.txt", "--mode", "word", "corpus.txt", "--eos"], 2,
     r"--eos needs an entry \"<eos>\", and no_eos\.txt has none"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "bad.npy", "--format", "npy"], 1,
     r"bad\.npy: its \.npy header is cut short"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt", "--format", "npy"], 1,
     r"corpus\.txt: not an \.npy file"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt"], 1,
     r"corpus\.txt: line 1: 'a' is not an id"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "corpus.txt", "corpus.txt"], 2, r"decode reads one input"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "nothere.npy", "--format", "npy"], 1,
     r"cannot open nothere\.npy: No such file or directory"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "int32.npy", "--format", "npy", "--dtype", "uint16"], 1,
     r"int32\.npy holds int32 values, not uint16"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "short.npy", "--format", "npy"], 1,
     r"short\.npy: cut short: its header says 3 values, it holds 2"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "long.npy", "--format", "npy"], 1,
     r"long\.npy: holds more values than its header says"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "matrix.npy", "--format", "npy"], 1,
     r"matrix\.npy: its shape \(1, 2,\) is not one dimension"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "float.npy", "--format", "npy"], 1,
     r"float\.npy: its values are '<f4', not uint16, uint32 or int32"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "odd.bin", "--dtype", "int32"], 1,
     r"odd\.bin: its size is no whole number of int32 values \(1 byte\(s\) left over\)"),
])
def test_refusals(files, args, status, message):
    """Each refusal: its status, one line naming the file or option and the reason, and no output."""
    done = run(args[0], "-o", "out", *args[1:], check=False, cwd=files)
    stderr = done.stderr.decode()
    assert done.returncode == status, stderr
    assert re.fullmatch(r"quorvel: " + message + r".*\n", stderr), stderr
    assert stderr.count("\n") == 1
    assert not (files / "out").exists()
    assert not hidden_files(files)  # no temporary left


@pytest.mark.parametrize("args", [
    ["encode", "-m", "no_unk.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "int32"],
    ["encode", "-m", "all_bytes.txt", "--mode", "bpe", "corpus.txt", "--format", "npy", "--dtype", "uint16"],
    ["encode", "-m", "big.txt", "--mode", "word", "corpus.txt", "--format", "npy", "--dtype", "uint32"],
])
def test_what_the_dtype_can_hold_is_accepted(files, args):
    """int32 holds -1; a BPE vocabulary with every byte but the line feed never gives -1;
    uint32 holds any vocabulary's ids."""
    run(*args, "-o", "out", cwd=files)
    assert (files / "out").exists()


@pytest.mark.parametrize("output", ["-", "/dev/stdout"])
def test_npy_needs_a_file(files, output):
    done = run(*ENCODE, "--format", "npy", "-o", output, check=False, cwd=files)
    assert done.returncode == 2 and b"-o must name a file" in done.stderr and done.stdout == b""


@pytest.mark.parametrize("args, output", [
    (TRAIN, "corpus.txt"),
    (["count", "corpus.txt"], "corpus.txt"),
    (ENCODE, "corpus.txt"),
    (ENCODE, "vocab.txt"),
    (ENCODE, "linked.txt"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "ids.txt"], "ids.txt"),
    (["decode", "-m", "vocab.txt", "--mode", "word", "ids.txt"], "vocab.txt"),
])
def test_an_output_that_is_an_input_is_refused_and_the_input_kept(files, args, output):
    """Writing it would replace a file the command reads (the corpus, the vocabulary,
    the ids), under its own name or another link's."""
    (files / "ids.txt").write_bytes(b"4 5\n")
    os.link(files / "corpus.txt", files / "linked.txt")
    before = {name: (files / name).read_bytes() for name in ("corpus.txt", "vocab.txt", "ids.txt")}
    done = run(*args, "-o", output, check=False, cwd=files)
    assert done.returncode == 2
    assert re.fullmatch(rf"quorvel: the output '{re.escape(output)}' is also an input( \('corpus\.txt'\))?: writing "
                        r"it would replace what is read; choose another -o \(see 'quorvel \w+ --help'\)\n",
                        done.stderr.decode()), done.stderr
    assert {name: (files / name).read_bytes() for name in before} == before
    assert not hidden_files(files)


def test_an_output_that_is_the_file_on_standard_input_is_refused(files):
    before = (files / "corpus.txt").read_bytes()
    with open(files / "corpus.txt", "rb") as stdin:
        done = subprocess.run([str(COMMAND), "count", "-", "-o", "corpus.txt"], stdin=stdin, capture_output=True,
                              cwd=files, timeout=60)
    assert done.returncode == 2
    assert b"the output 'corpus.txt' is also an input (standard input)" in done.stderr
    assert (files / "corpus.txt").read_bytes() == before


def test_help_for_a_command_is_its_own_help(files):
    for command in ("train", "count", "encode", "decode"):
        assert run("help", command).stdout == run(command, "--help").stdout
