"""The command's outputs: written whole or not at all where a file can be replaced, with
its permissions, links, owner and group kept; in place (appending where the descriptor
appends) where only that can update it."""
import io
import os
import resource
import stat
import subprocess

import numpy as np
import pytest

from cli_support import COMMAND, ENCODE, SPECIAL_TOKENS, files, hidden_files, run, write_vocabulary  # noqa: F401


def limit_file_size(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize("command", [
    ["encode", "-m", "vocab.txt", "--mode", "bpe", "big_corpus.txt", "--format", "npy"],
    ["encode", "-m", "vocab.txt", "--mode", "word", "big_corpus.txt"],
    ["count", "big_corpus.txt"],
    ["train", "big_corpus.txt", "--mode", "word", "--vocab-size", "0"],
])
def test_a_failing_write_leaves_the_previous_file(tmp_path, command):
    words = [b"w%d" % i for i in range(40000)]
    (tmp_path / "big_corpus.txt").write_bytes(b" ".join(words) + b"\n")
    write_vocabulary(tmp_path / "vocab.txt", SPECIAL_TOKENS + words[:100])
    (tmp_path / "out").write_bytes(b"previous")
    done = run(*command, "-o", "out", "--block-size", 1000, check=False, cwd=tmp_path,
               preexec_fn=limit_file_size(64 * 1024))
    assert done.returncode == 1
    assert done.stderr == b"quorvel: cannot write out: File too large\n"
    assert (tmp_path / "out").read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["big_corpus.txt", "out", "vocab.txt"]


def test_a_failing_device_is_reported(files):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    done = run(*ENCODE, "-o", "/dev/full", check=False, cwd=files)
    assert done.returncode == 1
    assert done.stderr == b"quorvel: cannot write /dev/full: No space left on device\n"


def test_output_replaces_a_file_keeping_its_permissions_and_links(files):
    target = files / "target.txt"
    target.write_bytes(b"old")
    target.chmod(0o640)
    (files / "link.txt").symlink_to("target.txt")
    run(*ENCODE, "-o", "link.txt", cwd=files)
    assert (files / "link.txt").is_symlink()
    assert target.read_bytes() == b"4 5 1\n"
    assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_an_unwritable_directory_is_refused_before_work(files):
    (files / "locked").mkdir()
    (files / "locked").chmod(0o500)
    try:
        done = run(*ENCODE, "-o", "locked/out.txt", check=False, cwd=files)
        assert done.returncode == 1
        assert done.stderr == b"quorvel: cannot write locked/out.txt: Permission denied\n"
    finally:
        (files / "locked").chmod(0o700)


def nobody():
    try:
        import pwd
        import grp

        user = pwd.getpwnam("nobody")
        group = grp.getgrnam("nogroup").gr_gid if "nogroup" in {g.gr_name for g in grp.getgrall()} else user.pw_gid
        return user.pw_uid, group
    except (ImportError, KeyError):
        return None


@pytest.mark.skipif(os.geteuid() != 0 or nobody() is None, reason="needs root and a 'nobody' user")
def test_root_replacing_another_users_output_keeps_its_owner(files):
    """Run as root, the command replaces an existing output of another user, and the new
    file keeps that user, group and mode, as save_model does."""
    uid, gid = nobody()
    target = files / "theirs.txt"
    target.write_bytes(b"old")
    os.chown(target, uid, gid)
    target.chmod(0o640)
    run(*ENCODE, "-o", "theirs.txt", cwd=files)
    info = target.stat()
    assert target.read_bytes() == b"4 5 1\n"
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (uid, gid, 0o640)
    assert not hidden_files(files)


def test_a_file_with_other_hard_links_is_written_in_place(files):
    (files / "target.txt").write_bytes(b"old")
    os.link(files / "target.txt", files / "other.txt")
    run(*ENCODE, "-o", "target.txt", cwd=files)
    assert (files / "other.txt").read_bytes() == b"4 5 1\n"
    assert (files / "target.txt").stat().st_ino == (files / "other.txt").stat().st_ino


@pytest.mark.skipif(not os.path.exists("/dev/stdout"), reason="needs /dev/stdout")
@pytest.mark.parametrize("output", ["-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("opened", ["append", "truncate"])
def test_standard_output_redirected_to_a_file(files, output, opened):
    """`quorvel ... -o /dev/stdout >> log` appends to log, as `-o -` does; with `>` the
    file holds the output alone. The file is written through the descriptor's own file,
    never replaced by name."""
    if not os.path.exists(output) and output != "-":
        pytest.skip(f"no {output}")
    log = files / "log.txt"
    log.write_bytes(b"earlier lines\n")
    with open(log, "ab" if opened == "append" else "wb") as stdout:
        inode = os.fstat(stdout.fileno()).st_ino
        done = subprocess.run([str(COMMAND), *ENCODE, "-o", output], cwd=files, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert log.read_bytes() == (b"earlier lines\n" if opened == "append" else b"") + b"4 5 1\n"
    assert log.stat().st_ino == inode
    assert not hidden_files(files)


def test_an_npy_array_on_standard_output_begins_where_the_file_stood(files):
    """`{ echo header; quorvel encode ... -o - --format npy; } > f`: the array's length,
    written last, goes into the array's own header, not over the bytes before it."""
    out = files / "out.bin"
    with open(out, "wb") as stdout:
        stdout.write(b"header text\n")
        stdout.flush()
        done = subprocess.run([str(COMMAND), *ENCODE, "--format", "npy", "-o", "-"], cwd=files, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    data = out.read_bytes()
    assert data.startswith(b"header text\n")
    assert np.load(io.BytesIO(data[len(b"header text\n"):])).tolist() == [4, 5, 1]
