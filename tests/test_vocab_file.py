"""The vocabulary file: its exact bytes, how a file loads, and saves and loads that
never lose a file or leave a model half-loaded."""
import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quorvel
from conftest import SPECIAL_TOKENS, model_from_file, vocab_file_bytes

NEW_MODEL_FILE = vocab_file_bytes(SPECIAL_TOKENS)


def saved_bytes(model, tmp_path, name="saved.txt"):
    path = tmp_path / name
    model.save_model(str(path))
    return path.read_bytes()


def observable_state(model):
    """What Python can see of a model's vocabulary and special-token ids."""
    return (
        model.get_vocab(),
        [model.token_to_id(token) for token in SPECIAL_TOKENS + ["absent"]],
        model.id_to_token(-1),
    )


@pytest.fixture
def custom_model(model_of):
    """A model whose vocabulary is not the new model's, so 'unchanged' means something."""
    return model_of(["x", "<unk>", "y"])


def run_python(code, *args, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, timeout=120, **kwargs
    )


class TestSavedBytes:
    def test_new_model_writes_the_four_special_tokens(self, model, tmp_path):
        data = saved_bytes(model, tmp_path)
        assert data == NEW_MODEL_FILE
        assert len(data) == 24

    def test_empty_vocabulary_writes_an_empty_file(self, model, write_file, tmp_path):
        model.load_model(write_file(b""))
        assert saved_bytes(model, tmp_path) == b""

    def test_saving_changes_nothing_in_the_model(self, custom_model, tmp_path):
        before = observable_state(custom_model)
        saved_bytes(custom_model, tmp_path)
        assert observable_state(custom_model) == before

    @pytest.mark.parametrize(
        "tokens",
        [
            pytest.param(["hello", "world", "<unk>"], id="ascii"),
            pytest.param(["héllo", "日本語", "🙂"], id="utf-8"),
            pytest.param(["a\r", "\rb", " c ", "\t"], id="cr-and-blanks-inside"),
            pytest.param([b"a\x00b", b"\x00"], id="nul-bytes"),
            pytest.param([b"\xff", b"\xe6\x97", b"\x80abc"], id="not-utf-8"),
            pytest.param(["a", "b", "a", "a"], id="duplicates"),
            pytest.param(["x" * (3 << 20), "y", "z" * (1 << 20)], id="entries-larger-than-the-buffer"),
            pytest.param([f"token{i}" for i in range(300000)], id="many-entries"),
        ],
    )
    def test_round_trip_is_byte_for_byte(self, model_of, tmp_path, tokens):
        loaded = model_of(tokens)
        assert loaded.get_token_size() == len(tokens)
        first = saved_bytes(loaded, tmp_path, "first.txt")
        assert first == vocab_file_bytes(tokens)
        again = quorvel.TokenizerModel()
        again.load_model(str(tmp_path / "first.txt"))
        assert saved_bytes(again, tmp_path, "second.txt") == first
        # The index points at the last occurrence of each token.
        for token in set(tokens[:3] + tokens[-3:]):
            last_position = len(tokens) - 1 - tokens[::-1].index(token)
            assert again.token_to_id(token) == last_position

    def test_saving_over_the_loaded_file(self, write_file):
        path = write_file(vocab_file_bytes(["x", "<unk>", "y"]))
        loaded = model_from_file(path)
        loaded.save_model(path)
        loaded.load_model(path)
        assert loaded.get_vocab() == ["x", "<unk>", "y"]


class TestLoading:
    @pytest.mark.parametrize(
        "data, vocab, ids",
        [
            pytest.param(b"", [], {"<unk>": -1, "<pad>": -1, "": -1, "x": -1}, id="empty-file"),
            pytest.param(b"\n\n\n", [], {"<unk>": -1}, id="only-empty-lines"),
            pytest.param(b"\n\nx", ["x"], {"x": 0, "<unk>": -1}, id="empty-lines-then-no-final-line-feed"),
            pytest.param(b"a\n\nb\n\n", ["a", "b"], {"a": 0, "b": 1}, id="empty-lines-take-no-id"),
            pytest.param(
                b"<pad>\r\n<unk>\r\n", ["<pad>\r", "<unk>\r"], {"<unk>\r": 1, "<unk>": -1, "<pad>": -1}, id="crlf"
            ),
            pytest.param(b"a\nb\na\n", ["a", "b", "a"], {"a": 2, "b": 1, "c": -1}, id="duplicates"),
            pytest.param(
                b"t1\n<unk>\nt3\nt4\nt5\nt6\n<unk>\n",
                ["t1", "<unk>", "t3", "t4", "t5", "t6", "<unk>"],
                {"<unk>": 6, "absent": 6, "t1": 0},
                id="unk-on-lines-2-and-7",
            ),
            pytest.param(b"hello\nworld\n", ["hello", "world"], {"other": -1, "<unk>": -1}, id="no-special-tokens"),
            pytest.param(b"a\x00b\nc", ["a\x00b", "c"], {"a\x00b": 0, "a": -1, "c": 1}, id="nul-byte"),
            pytest.param(
                b"<eos>\n<sos>\n<unk>\n<pad>\n", ["<eos>", "<sos>", "<unk>", "<pad>"],
                {"<eos>": 0, "<sos>": 1, "<unk>": 2, "<pad>": 3, "x": 2}, id="special-tokens-reordered",
            ),
        ],
    )
    def test_file_contents(self, model, write_file, data, vocab, ids):
        model.load_model(write_file(data))
        assert model.get_vocab() == vocab
        assert model.get_token_size() == len(vocab)
        assert {token: model.token_to_id(token) for token in ids} == ids

    @pytest.mark.parametrize(
        "data",
        [
            pytest.param(b"\n" * 3_000_000 + b"a\n" + b"\n" * 1000 + b"b", id="mostly-blank-lines"),
            pytest.param(b"start\n" + b"x" * 3_000_000 + b"\nend", id="entry-longer-than-a-read"),
            pytest.param(b"".join(b"w%d\n" % (i % 5000) for i in range(400_000)), id="entries-across-reads"),
            pytest.param(b"\n".join([b"a\r", b"", b"\x00b"] * 100_000) + b"\n\n", id="crlf-nul-blank-across-reads"),
            pytest.param(b"y" * (2 ** 20 - 5) + b"\n" * 30 + b"z\n\n", id="blank-lines-across-a-read"),
        ],
    )
    def test_large_files_load_line_by_line(self, model, write_file, tmp_path, data):
        model.load_model(write_file(data))
        expected = [line for line in data.split(b"\n") if line]
        assert model.get_token_size() == len(expected)
        assert saved_bytes(model, tmp_path) == vocab_file_bytes(expected)

    @pytest.mark.parametrize("source", ["fifo", "stdin"])
    def test_loading_from_a_pipe(self, model, write_file, tmp_path, source):
        # A pipe delivers a few kilobytes per read: entries and blank lines
        # must come out as from a regular file.
        data = b"\n" * 200_000 + b"".join(b"t%d\n\n" % i for i in range(50_000)) + b"y" * 300_000
        expected = model.__class__()
        expected.load_model(write_file(data))
        if source == "fifo":
            fifo = str(tmp_path / "vocab.fifo")
            os.mkfifo(fifo)
            # Loading holds the interpreter lock: the writer is another process.
            writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', write_file(data), fifo])
            model.load_model(fifo)
            assert writer.wait(timeout=60) == 0
            assert saved_bytes(model, tmp_path) == saved_bytes(expected, tmp_path, "expected.txt")
        else:
            result = run_python(
                """
                import sys, quorvel
                model = quorvel.TokenizerModel()
                model.load_model("/dev/stdin")
                model.save_model(sys.argv[1])
                """,
                str(tmp_path / "from-stdin.txt"),
                input=data,
            )
            assert result.returncode == 0, result.stderr
            assert (tmp_path / "from-stdin.txt").read_bytes() == saved_bytes(expected, tmp_path, "expected.txt")

    def test_duplicates_keep_every_entry(self, model_of):
        loaded = model_of(["a", "b", "a"])
        assert [loaded.id_to_token(i) for i in range(3)] == ["a", "b", "a"]

    def test_loading_replaces_the_whole_vocabulary(self, model, write_file):
        model.load_model(write_file(b"a\nb\nc\n<unk>\n"))
        model.load_model(write_file(b"z\n"))
        assert model.get_vocab() == ["z"]
        assert model.token_to_id("a") == -1
        assert model.token_to_id("<unk>") == -1

    @pytest.mark.parametrize(
        "make_path",
        [
            pytest.param(lambda tmp: str(tmp / "vocab.txt"), id="str"),
            pytest.param(lambda tmp: os.fsencode(str(tmp / "vocab.txt")), id="bytes"),
            pytest.param(lambda tmp: os.fsencode(str(tmp)) + b"/vocab-\xff.txt", id="non-utf-8-bytes"),
        ],
    )
    def test_path_forms(self, model, tmp_path, make_path):
        path = make_path(tmp_path)
        with open(path, "wb") as file:
            file.write(b"q\n")
        model.load_model(path)
        assert model.get_vocab() == ["q"]
        model.save_model(path)
        with open(path, "rb") as file:
            assert file.read() == b"q\n"


def permission_checks_apply():
    """False where this process may open any file (root), so permission tests mean nothing."""
    with tempfile.TemporaryDirectory() as directory:
        probe = os.path.join(directory, "probe")
        open(probe, "w").close()
        os.chmod(probe, 0)
        try:
            open(probe).close()
        except PermissionError:
            return True
        return False


needs_permission_checks = pytest.mark.skipif(not permission_checks_apply(), reason="this process may open any file")


def without_permissions(tmp):
    """The path of tmp/v.txt after taking every permission away from it."""
    os.chmod(str(tmp / "v.txt"), 0)
    return str(tmp / "v.txt")


class TestFailuresLeaveTheModelUnchanged:
    @pytest.mark.parametrize(
        "make_path, message",
        [
            pytest.param(lambda tmp: str(tmp / "missing.txt"), "Cannot open file", id="missing-file"),
            pytest.param(lambda tmp: str(tmp / "missing-dir" / "v.txt"), "Cannot open file", id="missing-directory"),
            pytest.param(lambda tmp: str(tmp), "Cannot open file", id="directory"),
            pytest.param(lambda tmp: "", "Cannot open file", id="empty-path"),
            pytest.param(lambda tmp: str(tmp / "v.txt") + "\0ignored", "Cannot open file", id="nul-in-path"),
            pytest.param(
                without_permissions, "Cannot open file", id="no-read-permission", marks=needs_permission_checks
            ),
            pytest.param(
                lambda tmp: "/proc/self/mem", "Cannot read file", id="read-error",
                marks=pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="needs /proc"),
            ),
        ],
    )
    def test_load_failure(self, custom_model, tmp_path, make_path, message):
        (tmp_path / "v.txt").write_bytes(b"would be loaded\n")
        before = observable_state(custom_model)
        with pytest.raises(RuntimeError) as error:
            custom_model.load_model(make_path(tmp_path))
        assert str(error.value) == message
        assert observable_state(custom_model) == before

    def test_path_is_positional_only(self, custom_model, tmp_path):
        with pytest.raises(TypeError):
            custom_model.save_model(path=str(tmp_path / "v.txt"))
        with pytest.raises(TypeError):
            custom_model.load_model(path=str(tmp_path / "v.txt"))
        with pytest.raises(TypeError):
            custom_model.load_model(None)


class TestSaveFailures:
    @pytest.mark.parametrize(
        "make_path",
        [
            pytest.param(lambda tmp: str(tmp / "missing-dir" / "v.txt"), id="missing-directory"),
            pytest.param(lambda tmp: str(tmp / "existing-dir"), id="directory"),
            pytest.param(lambda tmp: str(tmp / "new-dir") + "/", id="trailing-slash"),
            pytest.param(lambda tmp: "", id="empty-path"),
            pytest.param(lambda tmp: str(tmp / "v.txt") + "\0ignored", id="nul-in-path"),
        ],
    )
    def test_cannot_open(self, model, tmp_path, make_path):
        (tmp_path / "existing-dir").mkdir()
        with pytest.raises(RuntimeError) as error:
            model.save_model(make_path(tmp_path))
        assert str(error.value) == "Cannot open file"
        assert sorted(os.listdir(str(tmp_path))) == ["existing-dir"]
        assert os.listdir(str(tmp_path / "existing-dir")) == []

    @needs_permission_checks
    def test_directory_without_write_permission(self, model, tmp_path):
        # The file may be written, so it is, in place; only a new file is refused.
        # (tests/test_files_in_the_wild.py runs this and its kin as another user.)
        target = tmp_path / "v.txt"
        target.write_bytes(b"previous\n")
        os.chmod(str(tmp_path), 0o555)
        try:
            model.save_model(str(target))
            with pytest.raises(RuntimeError, match="^Cannot open file$"):
                model.save_model(str(tmp_path / "new.txt"))
        finally:
            os.chmod(str(tmp_path), 0o755)
        assert target.read_bytes() == NEW_MODEL_FILE
        assert os.listdir(str(tmp_path)) == ["v.txt"]

    @needs_permission_checks
    def test_read_only_file_is_not_replaced(self, model, tmp_path):
        target = tmp_path / "v.txt"
        target.write_bytes(b"previous\n")
        os.chmod(str(target), 0o444)
        with pytest.raises(RuntimeError, match="^Cannot open file$"):
            model.save_model(str(target))
        assert target.read_bytes() == b"previous\n"
        assert os.listdir(str(tmp_path)) == ["v.txt"]

    @pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
    def test_full_device_reports_the_failed_write(self, model):
        with pytest.raises(RuntimeError) as error:
            model.save_model("/dev/full")
        assert str(error.value) == "Cannot write file"

    def test_file_size_limit_keeps_the_previous_file(self, tmp_path):
        # A save that fails half-way must neither truncate the target nor leave
        # a temporary behind. Run under a lowered file-size limit, in a
        # subprocess so the limit stays there; SIGXFSZ ignored turns hitting the
        # limit into a failed write.
        work = tmp_path / "work"
        work.mkdir()
        big = tmp_path / "big.txt"
        big.write_bytes(vocab_file_bytes(f"token{i:08d}" for i in range(60000)))
        target = work / "vocab.txt"
        target.write_bytes(NEW_MODEL_FILE)
        result = run_python(
            """
            import resource, signal, sys
            import quorvel
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            model = quorvel.TokenizerModel()
            model.load_model(sys.argv[1])
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, hard))
            try:
                model.save_model(sys.argv[2])
            except RuntimeError as error:
                print(error)
            """,
            str(big),
            str(target),
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().strip() == "Cannot write file"
        assert target.read_bytes() == NEW_MODEL_FILE
        assert os.listdir(str(work)) == ["vocab.txt"]


class TestReplacingTheTarget:
    def test_previous_contents_are_replaced_and_nothing_else_is_left(self, model, tmp_path):
        target = tmp_path / "vocab.txt"
        target.write_bytes(b"a much longer previous vocabulary\n" * 100)
        model.save_model(str(target))
        assert target.read_bytes() == NEW_MODEL_FILE
        assert os.listdir(str(tmp_path)) == ["vocab.txt"]

    @pytest.mark.parametrize("bits", [0o640, 0o600, 0o604, 0o777], ids=oct)
    def test_permission_bits_are_kept(self, model, tmp_path, bits):
        target = tmp_path / "vocab.txt"
        target.write_bytes(b"old\n")
        os.chmod(str(target), bits)
        model.save_model(str(target))
        assert stat.S_IMODE(os.stat(str(target)).st_mode) == bits
        assert target.read_bytes() == NEW_MODEL_FILE

    @pytest.mark.parametrize("umask", [0o022, 0o077], ids=oct)
    def test_new_file_gets_the_default_permissions(self, model, tmp_path, umask):
        previous = os.umask(umask)
        try:
            model.save_model(str(tmp_path / "vocab.txt"))
        finally:
            os.umask(previous)
        assert stat.S_IMODE(os.stat(str(tmp_path / "vocab.txt")).st_mode) == 0o666 & ~umask

    @pytest.mark.parametrize("relative", [False, True], ids=["absolute-link", "relative-link"])
    def test_symbolic_link_is_followed_and_kept(self, model, tmp_path, relative):
        (tmp_path / "data").mkdir()
        target = tmp_path / "data" / "vocab.txt"
        target.write_bytes(b"old\n")
        link = tmp_path / "link.txt"
        link_text = "data/vocab.txt" if relative else str(target)
        os.symlink(link_text, str(link))
        chain = tmp_path / "chain.txt"
        os.symlink("link.txt", str(chain))
        model.save_model(str(chain))
        assert os.readlink(str(chain)) == "link.txt"
        assert os.readlink(str(link)) == link_text
        assert target.read_bytes() == NEW_MODEL_FILE
        assert os.listdir(str(tmp_path / "data")) == ["vocab.txt"]

    def test_dangling_link_creates_the_file_it_names(self, model, tmp_path):
        link = tmp_path / "link.txt"
        os.symlink("new.txt", str(link))
        model.save_model(str(link))
        assert os.path.islink(str(link))
        assert (tmp_path / "new.txt").read_bytes() == NEW_MODEL_FILE

    def test_link_loop_cannot_be_opened(self, model, tmp_path):
        os.symlink("b", str(tmp_path / "a"))
        os.symlink("a", str(tmp_path / "b"))
        with pytest.raises(RuntimeError, match="^Cannot open file$"):
            model.save_model(str(tmp_path / "a"))

    def test_fifo_is_written_in_place(self, model, tmp_path):
        fifo = str(tmp_path / "pipe")
        os.mkfifo(fifo)
        # A reader must exist before the save opens the FIFO, or the open waits.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            model.save_model(fifo)
            assert os.read(reader, 1000) == NEW_MODEL_FILE
        finally:
            os.close(reader)
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        assert os.listdir(str(tmp_path)) == ["pipe"]

    @pytest.mark.skipif(not os.path.exists("/dev/stdout"), reason="needs /dev/stdout")
    @pytest.mark.parametrize("to_file", [None, "wb", "ab"], ids=["pipe", "redirected-to-a-file", "appended-to-a-file"])
    def test_standard_output_is_written_in_place(self, tmp_path, to_file):
        # Standard output redirected to a file must receive the bytes through
        # its own descriptor; replacing that file by name would lose them, and
        # truncating a file opened for appending (`>> log`) would lose its lines.
        code = "import quorvel; quorvel.TokenizerModel().save_model('/dev/stdout')"
        if to_file is None:
            result = run_python(code)
            assert result.returncode == 0, result.stderr
            assert result.stdout == NEW_MODEL_FILE
            return
        out = tmp_path / "out.txt"
        out.write_bytes(b"earlier\n")
        with open(str(out), to_file) as stdout:
            inode = os.fstat(stdout.fileno()).st_ino
            result = subprocess.run([sys.executable, "-c", code], stdout=stdout, stderr=subprocess.PIPE, timeout=120)
        assert result.returncode == 0, result.stderr
        assert os.stat(str(out)).st_ino == inode
        assert out.read_bytes() == (b"earlier\n" if to_file == "ab" else b"") + NEW_MODEL_FILE
        assert os.listdir(str(tmp_path)) == ["out.txt"]
