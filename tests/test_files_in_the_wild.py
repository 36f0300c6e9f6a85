"""Files where users actually run the tokenizer: FIFOs that nobody opens, saves
killed half-way, and targets that only an in-place write can update (a folder the
caller cannot write, a sticky folder, a file bind-mounted into a container)."""
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import vocab_file_bytes as file_bytes
from test_vocab_file import NEW_MODEL_FILE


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


# ---------------------------------------------------------------- saving as another user


def unprivileged_user():
    """The uid and gid of `nobody`, or None where there is no such user."""
    try:
        import pwd

        entry = pwd.getpwnam("nobody")
    except (ImportError, KeyError):
        return None
    return entry.pw_uid, entry.pw_gid


NOBODY = unprivileged_user()
needs_nobody = pytest.mark.skipif(
    NOBODY is None or os.geteuid() != 0,
    reason="needs a 'nobody' user and root to act as it" if NOBODY is not None else "no 'nobody' user",
)
# Owner and group of "another user's" files: ids that belong to nobody who takes part.
OTHER = 4242

# Imports everything while still root (the interpreter's own files may be out of
# nobody's reach), drops to nobody, saves a new model's vocabulary and prints
# "saved" or the error.
SAVE_AS_NOBODY = """
import os
import sys
import quorvel

uid, gid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
model = quorvel.TokenizerModel()
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
try:
    model.save_model(path)
    print("saved")
except RuntimeError as error:
    print(error)
"""


def save_as_nobody(path):
    result = subprocess.run(
        [sys.executable, "-c", SAVE_AS_NOBODY, str(NOBODY[0]), str(NOBODY[1]), str(path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.fixture
def open_dir():
    """A fresh directory the user nobody can reach (pytest's own lie inside folders only root may enter)."""
    import shutil
    import tempfile

    directory = tempfile.mkdtemp(prefix="quorvel-")
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory)


def make_target(open_dir, dir_owner, dir_mode, file_owner, file_group, file_mode):
    """`open_dir`/d/v.txt holding an old vocabulary, with the given owners and modes."""
    directory = os.path.join(open_dir, "d")
    os.mkdir(directory)
    target = os.path.join(directory, "v.txt")
    with open(target, "wb") as file:
        file.write(b"old\n")
    os.chown(target, file_owner, file_group)
    os.chmod(target, file_mode)
    os.chown(directory, dir_owner, -1)
    os.chmod(directory, dir_mode)
    return target


def identity(path):
    info = os.stat(path)
    return info.st_ino, info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


@needs_nobody
class TestSavingAsAnotherUser:
    # (directory owner, directory mode, file owner, file group, file mode, how it is saved)
    # "user" stands for nobody. "in place" keeps the file's inode, "replaced" makes a new one.
    @pytest.mark.parametrize(
        "dir_owner, dir_mode, file_owner, file_group, file_mode, how",
        [
            pytest.param("user", 0o755, "user", "user", 0o644, "replaced", id="own-file-in-own-directory"),
            pytest.param(0, 0o755, 0, 0, 0o666, "in place", id="writable-file-in-directory-without-write-permission"),
            pytest.param(0, 0o1777, OTHER, OTHER, 0o666, "in place", id="other-owners-writable-file-in-sticky-directory"),
            pytest.param(0, 0o777, 0, 0, 0o666, "in place", id="root-owned-0666-file-keeps-its-owner"),
            pytest.param("user", 0o755, "user", OTHER, 0o664, "in place", id="group-the-user-is-not-in"),
        ],
    )
    def test_saves_what_open_for_writing_could(self, open_dir, dir_owner, dir_mode, file_owner, file_group,
                                               file_mode, how):
        user = {"user": NOBODY[0]}
        group = {"user": NOBODY[1]}
        target = make_target(
            open_dir, user.get(dir_owner, dir_owner), dir_mode, user.get(file_owner, file_owner),
            group.get(file_group, file_group), file_mode,
        )
        inode, uid, gid, mode = identity(target)
        assert save_as_nobody(target) == "saved"
        with open(target, "rb") as file:
            assert file.read() == NEW_MODEL_FILE
        new_inode, new_uid, new_gid, new_mode = identity(target)
        assert (new_uid, new_gid, new_mode) == (uid, gid, mode)
        assert (new_inode == inode) == (how == "in place")
        assert os.listdir(os.path.dirname(target)) == ["v.txt"]

    @pytest.mark.parametrize(
        "dir_mode, file_mode, name",
        [
            pytest.param(0o777, 0o644, "v.txt", id="file-the-user-may-not-write"),
            pytest.param(0o755, 0o666, "new.txt", id="new-file-in-directory-without-write-permission"),
        ],
    )
    def test_refuses_what_open_for_writing_would(self, open_dir, dir_mode, file_mode, name):
        target = make_target(open_dir, 0, dir_mode, 0, 0, file_mode)
        path = os.path.join(os.path.dirname(target), name)
        assert save_as_nobody(path) == "Cannot open file"
        with open(target, "rb") as file:
            assert file.read() == b"old\n"
        assert os.listdir(os.path.dirname(target)) == ["v.txt"]


class TestSavingInPlace:
    def test_hard_links_all_see_the_new_file(self, model, tmp_path):
        target = tmp_path / "v.txt"
        target.write_bytes(b"old\n")
        os.link(str(target), str(tmp_path / "other-name.txt"))
        model.save_model(str(target))
        assert (tmp_path / "other-name.txt").read_bytes() == NEW_MODEL_FILE
        assert os.stat(str(target)).st_ino == os.stat(str(tmp_path / "other-name.txt")).st_ino
        assert sorted(os.listdir(str(tmp_path))) == ["other-name.txt", "v.txt"]


def mount_namespaces_usable():
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def run_in_mount_namespace(mounts, code, *args):
    """Runs `code` in a private mount namespace after the shell commands `mounts`."""
    return subprocess.run(
        ["unshare", "-m", "sh", "-c", mounts + ' && exec "$0" -c "$@"', sys.executable,
         textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.skipif(
    not mount_namespaces_usable(), reason="needs root and `unshare -m` (a private mount namespace) on Linux"
)
class TestInAMountNamespace:
    def test_single_file_bind_mount_is_written_in_place(self, tmp_path):
        # As `docker run -v ./vocab.txt:/app/vocab.txt`: the target is a mount
        # point of its own, which no rename can replace (EBUSY).
        (tmp_path / "host").mkdir()
        (tmp_path / "app").mkdir()
        host_file = tmp_path / "host" / "vocab.txt"
        host_file.write_bytes(b"old\n")
        mount_point = tmp_path / "app" / "vocab.txt"
        mount_point.write_bytes(b"hidden under the mount\n")
        result = run_in_mount_namespace(
            f"mount --bind '{host_file}' '{mount_point}'",
            "import sys, quorvel; quorvel.TokenizerModel().save_model(sys.argv[1]); print('saved')",
            mount_point,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "saved"
        assert host_file.read_bytes() == NEW_MODEL_FILE
        assert mount_point.read_bytes() == b"hidden under the mount\n"
        assert os.listdir(str(tmp_path / "host")) == ["vocab.txt"]
        assert os.listdir(str(tmp_path / "app")) == ["vocab.txt"]

    def test_without_proc_the_temporary_is_named_and_removed(self, tmp_path):
        # An unnamed temporary can only be named through /proc; without it the
        # save falls back to a named one, which must not outlive the save,
        # neither a successful one nor one that fails half-way.
        (tmp_path / "empty").mkdir()
        (tmp_path / "work").mkdir()
        target = tmp_path / "work" / "vocab.txt"
        target.write_bytes(b"old\n")
        large = tmp_path / "large.txt"
        large.write_bytes(file_bytes(f"token{i:08d}" for i in range(60000)))
        result = run_in_mount_namespace(
            f"mount --bind '{tmp_path / 'empty'}' /proc",
            """
            import os, resource, signal, sys
            import quorvel

            target, large = sys.argv[1:3]
            print("proc:", os.path.exists("/proc/self/fd"))
            inode = os.stat(target).st_ino
            quorvel.TokenizerModel().save_model(target)
            print("replaced:", os.stat(target).st_ino != inode, os.listdir(os.path.dirname(target)))
            model = quorvel.TokenizerModel()
            model.load_model(large)
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            try:
                model.save_model(target)
            except RuntimeError as error:
                print("failed:", error, os.listdir(os.path.dirname(target)))
            """,
            target,
            large,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "proc: False",
            "replaced: True ['vocab.txt']",
            "failed: Cannot write file ['vocab.txt']",
        ]
        assert target.read_bytes() == NEW_MODEL_FILE


# ---------------------------------------------------------------- a save killed half-way


def unnamed_files_supported(directory):
    if not hasattr(os, "O_TMPFILE"):
        return False
    try:
        os.close(os.open(str(directory), os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True


def open_files_in(pid, directory):
    """What the process's descriptors name inside `directory` (Linux /proc)."""
    names = []
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            name = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if name.startswith(str(directory) + "/"):
            names.append(name)
    return names


SAVE_LARGE = """
import sys
import quorvel

model = quorvel.TokenizerModel()
model.load_model(sys.argv[1])
print("saving", flush=True)
model.save_model(sys.argv[2])
print("saved", flush=True)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs Linux /proc to see the save's open files")
def test_killed_save_leaves_nothing_beside_the_target(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    if not unnamed_files_supported(work):
        pytest.skip("this file system makes no unnamed files (O_TMPFILE)")
    large = tmp_path / "large.txt"
    filler = b"x" * 992
    large.write_bytes(b"".join(b"%07d" % i + filler + b"\n" for i in range(100000)))  # 100 MB
    target = work / "vocab.txt"
    target.write_bytes(NEW_MODEL_FILE)
    child = start_python(SAVE_LARGE, large, target)
    try:
        assert child.stdout.readline() == "saving\n", child.stderr.read()
        # Kill it as soon as it writes anything but the target itself.
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if any(name != str(target) for name in open_files_in(child.pid, work)):
                child.kill()
                break
            time.sleep(0.0005)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL, "the save ended before it could be killed"
    assert os.listdir(str(work)) == ["vocab.txt"]
    # Killed before the rename or after it: the old file or the whole new one.
    assert target.read_bytes() in (NEW_MODEL_FILE, large.read_bytes())


# ---------------------------------------------------------------- a save interrupted late

# Saves a large vocabulary over a small file again and again, while another process
# sends SIGINT at delays spread over one save's duration and beyond (a thread of this
# process could not: the save holds the interpreter lock). The handler raises only
# while save_model runs (until a profile hook sees it return), noting what the
# target held then; a signal handled once the call has returned is the interpreter's
# to deliver, not the save's.
SAVE_INTERRUPTED = r"""
import os, signal, subprocess, sys, time
import quorvel

target, vocabulary = sys.argv[1:3]
model = quorvel.TokenizerModel()
model.load_model(vocabulary)
with open(vocabulary, "rb") as f:
    new = f.read()
inside = False  # save() is in its call of save_model
seen_return = False

def profile(frame, event, arg):
    # The call's return, seen before the interpreter runs any handler after it.
    global inside, seen_return
    if event in ("c_return", "c_exception") and getattr(arg, "__name__", None) == "save_model":
        inside = False
        seen_return = True

def holds(contents):
    with open(target, "rb") as f:
        return f.read() == contents

raised_with = []
def on_sigint(signum, frame):
    # Inside the call, the handler runs from the save's own check, in the frame
    # that called it; in the profile hook's frame, the call has already returned.
    if inside and frame is not None and frame.f_code is save.__code__:
        raised_with.append("new" if holds(new) else "old")
        raise KeyboardInterrupt

def save():
    global inside
    # The outer try also takes an interrupt raised while `inside` is being
    # cleared, which only an interpreter whose hook misses the return can see.
    try:
        inside = True
        try:
            model.save_model(target)
            return "returned"
        finally:
            inside = False
    except KeyboardInterrupt:
        return "raised"

killer = subprocess.Popen(
    [sys.executable, "-c", "import os, signal, sys, time\n"
     "for line in sys.stdin:\n"
     "    time.sleep(float(line))\n"
     "    os.kill(int(sys.argv[1]), signal.SIGINT)\n"
     "    print('sent', flush=True)\n", str(os.getpid())],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
with open(target, "wb") as f:
    f.write(b"old\n")
started = time.monotonic()
save()
duration = time.monotonic() - started
signal.signal(signal.SIGINT, on_sigint)
# Set once, ahead: an interpreter may miss the first call after the hook is set.
sys.setprofile(profile)
outcomes = []
for attempt in range(30):
    with open(target, "wb") as f:
        f.write(b"old\n")
    killer.stdin.write(f"{duration * 1.5 * attempt / 29}\n")
    outcome = save()
    assert killer.stdout.readline() == "sent\n"
    time.sleep(0.001)  # a signal sent after the save returned is handled here
    outcomes.append((outcome, "new" if holds(new) else "old" if holds(b"old\n") else "other"))
sys.setprofile(None)
killer.stdin.close()
killer.wait()
print(repr((seen_return, raised_with, outcomes)))
"""


def test_sigint_late_in_a_save_never_raises_once_the_file_is_replaced(tmp_path):
    """The save checks for Ctrl-C up to just before its rename: a save that raises
    KeyboardInterrupt leaves the previous file; once the rename is done, the save has
    happened and returns normally."""
    vocabulary = tmp_path / "large.txt"
    vocabulary.write_bytes(file_bytes(f"token{i:08d}" for i in range(1_000_000)))
    result = subprocess.run([sys.executable, "-c", SAVE_INTERRUPTED, str(tmp_path / "v.txt"), str(vocabulary)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    seen_return, raised_with, outcomes = eval(result.stdout)
    if not seen_return:
        pytest.skip("this interpreter's profile hook does not see extension methods return")
    assert "new" not in raised_with, outcomes
    assert all(held == ("old" if outcome == "raised" else "new") for outcome, held in outcomes), outcomes
    assert ("raised", "old") in outcomes and ("returned", "new") in outcomes, outcomes
