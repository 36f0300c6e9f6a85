"""The `quorvel` command as a program: where pip installs it, what runtime it needs, its
help (made from each command's table of options), and its progress line."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import quorvel
from cli_support import COMMAND, ENCODE, SAMPLE, files, run  # noqa: F401 (a fixture)

COMMANDS = ["train", "count", "encode", "decode"]


def test_installed_beside_the_interpreter():
    assert COMMAND.is_file() and os.access(COMMAND, os.X_OK), f"no quorvel command at {COMMAND}"
    top = run("--help").stdout.decode()
    for command in COMMANDS:
        assert command in top
        assert run(command, "--help").stdout.decode().startswith(f"usage: quorvel {command}")


def symbol_versions(binary):
    """The newest version the binary asks of each runtime library (GLIBC, GLIBCXX, ...)."""
    table = subprocess.run(["objdump", "-T", str(binary)], capture_output=True, text=True, check=True).stdout
    newest = {}
    for library, version in re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\b", table):
        parsed = tuple(int(part) for part in version.split("."))
        newest[library] = max(newest.get(library, parsed), parsed)
    return newest


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("objdump") is None,
                    reason="ELF symbol versions need Linux and objdump")
def test_command_needs_no_newer_runtime_than_the_module():
    """The wheel's manylinux tag follows the newest C and C++ runtime symbols its files
    ask for; the command must not raise it above what the extension needs. (A program
    linked against glibc 2.34 or later asks for 2.34, where the thread functions and the
    program's start moved into libc; no manylinux tag lies between 2.31 and 2.34.)"""
    command = symbol_versions(COMMAND)
    module = symbol_versions(quorvel.__file__)
    assert command.get("GLIBCXX", ()) <= module.get("GLIBCXX", ()), (command, module)
    assert command.get("GLIBC", ()) <= max(module.get("GLIBC", ()), (2, 34)), (command, module)


def test_without_a_command_shows_usage():
    done = run(check=False)
    assert done.returncode == 2 and done.stderr.startswith(b"usage: quorvel")


@pytest.mark.parametrize("command", COMMANDS)
def test_help_lists_every_option_within_80_columns(command, tmp_path):
    """The help is made from the option table: every option the command accepts has a
    row with its help, every row's option is accepted, and no row passes 80 columns."""
    text = run(command, "--help").stdout.decode()
    options = text[text.index("\noptions:\n"):]
    assert all(len(line) < 80 for line in options.splitlines()), options
    rows = re.findall(r"^  (?:-(\w), )?--([\w-]+)(?: (\S+))?  +\S", options, re.M)
    assert ("h", "help", "") in rows
    for letter, name, value in rows:
        # Each listed option is known: an unknown one is refused as such.
        probe = run(command, f"--{name}", *(["x"] if value else []), check=False, cwd=tmp_path).stderr
        assert b"unknown option" not in probe, name
    assert len(rows) == len({name for _, name, _ in rows})


def test_help_keeps_its_usage_and_description():
    text = run("train", "--help").stdout.decode()
    assert text.startswith("usage: quorvel train CORPUS... --mode word|bpe --vocab-size N -o VOCAB [options]\n"
                           "       quorvel train --counts COUNTS... --mode word|bpe --vocab-size N -o VOCAB\n\n"
                           "Learns a vocabulary and writes it as a vocabulary file")
    assert "  --vocab-size N       word: how many words follow the four special tokens" in text
    assert "  -o, --output VOCAB   the vocabulary file to write\n" in text
    assert run("encode", "--help").stdout.decode().endswith("\nOutput is the same for every thread count.\n")


# ---------------------------------------------------------------- progress line

def on_a_terminal(arguments, cwd):
    """Runs the command with stderr on a terminal; its exit and what the terminal shows."""
    import pty
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([str(COMMAND), *arguments], cwd=cwd, stderr=follower, stdout=subprocess.PIPE,
                              timeout=60)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    return done, shown


def test_progress_line_only_on_a_terminal(files):
    done, shown = on_a_terminal([*ENCODE, "-o", "out"], files)
    assert done.returncode == 0 and done.stdout == b""
    assert b"\rencoding" in shown and shown.endswith(b"\r\x1b[K")
    quiet = subprocess.run([str(COMMAND), *ENCODE, "-o", "out", "--quiet"], cwd=files, stderr=subprocess.PIPE)
    assert quiet.returncode == 0 and quiet.stderr == b""


def test_bpe_training_shows_the_merges_done(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(SAMPLE.read_bytes())
    done, shown = on_a_terminal(["train", str(corpus), "--mode", "bpe", "--vocab-size", "400", "-o", "v.txt"],
                                tmp_path)
    assert done.returncode == 0
    assert re.search(rb"\rlearning merges +\d+% \[[# ]+\] \d+/\d+ merges", shown), shown


def test_a_thread_that_cannot_start_is_named(files):
    """Threads that the system refuses (here for want of address space for their stacks)
    fail the command with a line saying which, not the bare reason alone."""
    import resource

    limit = 100 << 20
    done = run("count", "corpus.txt", "-o", "out", "--threads", 64, check=False, cwd=files,
               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert done.returncode == 1
    assert re.fullmatch(rb"quorvel: cannot start worker thread \d+ of 64: .+\n", done.stderr), done.stderr
    assert not (files / "out").exists()
