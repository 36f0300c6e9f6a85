"""A model made from a vocabulary file in the mode it is to be used in
(TokenizerModel.from_file), the mode every model reports (TokenizerModel.mode), and
paths that cannot be opened, refused as open() refuses them."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import quorvel

SAMPLE_CORPUS = pathlib.Path(__file__).resolve().parent.parent / "examples" / "sample_corpus.txt"
TEXTS = ["the baker counts", "der Bäcker zählt die Boote", "", "  unseen\twords  面包师 "]
MODES = [pytest.param(quorvel.WORD, id="WORD"), pytest.param(quorvel.BPE, id="BPE")]


@pytest.fixture
def corpus(write_file):
    if SAMPLE_CORPUS.is_file():
        return str(SAMPLE_CORPUS)
    return write_file("the baker counts the boats\nder Bäcker zählt die Boote\n" * 20)


def trained(corpus, mode, tmp_path):
    """A model trained in `mode`, and the path of its saved vocabulary file."""
    model = quorvel.TokenizerModel()
    model.train_from_textfile(corpus, 300, [" "], mode)
    path = tmp_path / f"{mode.name}.vocab"
    model.save_model(str(path))
    return model, path


# ---------------------------------------------------------------- from_file


@pytest.mark.parametrize("mode", MODES)
def test_a_saved_model_comes_back_in_its_mode(corpus, tmp_path, mode):
    original, path = trained(corpus, mode, tmp_path)
    loaded = quorvel.TokenizerModel.from_file(path, mode=mode)
    assert type(loaded) is quorvel.TokenizerModel
    assert loaded.mode == mode
    assert loaded.get_vocab_bytes() == original.get_vocab_bytes()
    for text in TEXTS:
        assert loaded.encode_as_ids(text) == original.encode_as_ids(text)
        assert loaded.decode_ids(loaded.encode_as_ids(text)) == original.decode_ids(original.encode_as_ids(text))


@pytest.mark.parametrize("mode", MODES)
def test_holds_what_load_model_reads(write_file, mode):
    path = write_file(b"\n<unk>\nthe\r\nt\n\nh\ne\nthe\n\xc3\n")
    loaded = quorvel.TokenizerModel.from_file(path, mode=mode)
    plain = quorvel.TokenizerModel()
    plain.load_model(path)
    assert loaded.get_vocab_bytes() == plain.get_vocab_bytes()
    assert [loaded.token_to_id(t) for t in ["<unk>", "the", "x"]] == [plain.token_to_id(t) for t in ["<unk>", "the", "x"]]
    assert plain.mode == quorvel.WORD and loaded.mode == mode


def test_a_bpe_vocabulary_encodes_by_pieces(corpus, tmp_path):
    # A BPE vocabulary in a model of the wrong mode gives whole words, mostly unknown.
    _, path = trained(corpus, quorvel.BPE, tmp_path)
    wrong = quorvel.TokenizerModel()
    wrong.load_model(str(path))
    assert wrong.encode_as_tokens("the baker counts") == ["the", "<unk>", "<unk>"]
    right = quorvel.TokenizerModel.from_file(path, mode=quorvel.BPE)
    assert "<unk>" not in right.encode_as_tokens("the baker counts")
    assert right.decode_ids(right.encode_as_ids("the baker counts")) == "the baker counts"


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path, PathLike, lambda p: PathLike(os.fsencode(p))],
                         ids=["str", "bytes", "Path", "PathLike-str", "PathLike-bytes"])
def test_paths_as_open_takes_them(write_file, kind):
    path = write_file("<unk>\nwörd\n", name="vocabulary é.txt")
    loaded = quorvel.TokenizerModel.from_file(kind(path), mode=quorvel.WORD)
    assert loaded.get_vocab() == ["<unk>", "wörd"]


def test_a_subclass_makes_instances_of_itself(write_file):
    class Mine(quorvel.TokenizerModel):
        pass

    loaded = Mine.from_file(write_file("a\n"), mode=quorvel.BPE)
    assert type(loaded) is Mine
    assert loaded.get_vocab() == ["a"] and loaded.mode == quorvel.BPE


def test_from_an_instance_too(model, write_file):
    loaded = model.from_file(write_file("a\n"), mode=quorvel.BPE)
    assert loaded is not model and loaded.get_vocab() == ["a"]
    assert model.get_token_size() == 4 and model.mode == quorvel.WORD


def outcome(call):
    """What a call raised: its type, errno, strerror and filename."""
    try:
        call()
    except OSError as error:
        return type(error), error.errno, error.strerror, error.filename
    raise AssertionError("the call raised nothing")


@pytest.mark.parametrize("make_path, expected", [
    (lambda tmp: tmp / "missing.txt", FileNotFoundError),
    (lambda tmp: tmp / "missing-folder" / "v.txt", FileNotFoundError),
    (lambda tmp: tmp, IsADirectoryError),
    (lambda tmp: tmp / "file.txt" / "below", NotADirectoryError),
], ids=["missing", "missing folder", "directory", "below a file"])
@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_paths_that_cannot_be_opened_raise_as_open_does(tmp_path, make_path, expected, kind):
    (tmp_path / "file.txt").write_text("a\n")
    path = kind(make_path(tmp_path))
    got = outcome(lambda: quorvel.TokenizerModel.from_file(path, mode=quorvel.BPE))
    assert got == outcome(lambda: open(path, "rb"))
    assert got[0] is expected
    assert got[3] == os.fspath(path)  # the path as given; a Path as its str


@pytest.mark.parametrize("path", ["", b""], ids=["str", "bytes"])
def test_an_empty_path_is_no_file(path):
    got = outcome(lambda: quorvel.TokenizerModel.from_file(path, mode=quorvel.WORD))
    assert got == outcome(lambda: open(path, "rb"))
    assert got[0] is FileNotFoundError


# Run as the user nobody when the tests run as root, who may read any file: tries the
# file with from_file and with open(), and prints both outcomes.
READ_AS_USER = """
import json, os, sys
import quorvel

path = sys.argv[1]
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(int(sys.argv[3]))
    os.setuid(int(sys.argv[2]))

def outcome(call):
    try:
        call()
    except OSError as error:
        return [type(error).__name__, error.errno, error.strerror, error.filename]
    return None

print(json.dumps([outcome(lambda: quorvel.TokenizerModel.from_file(path, mode=quorvel.BPE)),
                  outcome(lambda: open(path, "rb"))]))
"""


def nobody():
    try:
        import pwd

        entry = pwd.getpwnam("nobody")
    except (ImportError, KeyError):
        return None
    return entry.pw_uid, entry.pw_gid


@pytest.mark.skipif(os.geteuid() == 0 and nobody() is None, reason="root reads any file, and there is no 'nobody'")
def test_an_unreadable_file_raises_permission_error():
    uid, gid = nobody() or (-1, -1)
    folder = tempfile.mkdtemp(prefix="quorvel-")  # a folder nobody can reach (pytest's are root's alone)
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "locked.vocab")
        with open(path, "w") as file:
            file.write("a\n")
        os.chmod(path, 0)
        result = subprocess.run([sys.executable, "-c", READ_AS_USER, path, str(uid), str(gid)],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        from_file, opened = json.loads(result.stdout)
        assert from_file == opened == ["PermissionError", 13, os.strerror(13), path]
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("call, error, message", [
    (lambda p: quorvel.TokenizerModel.from_file(p), TypeError, "incompatible function arguments"),
    (lambda p: quorvel.TokenizerModel.from_file(p, quorvel.BPE), TypeError, "incompatible function arguments"),
    (lambda p: quorvel.TokenizerModel.from_file(p, mode=1), TypeError, "incompatible function arguments"),
    (lambda p: quorvel.TokenizerModel.from_file(p, mode=quorvel.TokenizerMode(7)), ValueError,
     "Tokenizer mode must be WORD or BPE, not 7"),
    (lambda p: quorvel.TokenizerModel.from_file(1, mode=quorvel.BPE), TypeError,
     "expected str, bytes or os.PathLike object, not int"),
    (lambda p: quorvel.TokenizerModel.from_file(p + "\0", mode=quorvel.BPE), ValueError, "embedded null byte"),
], ids=["no mode", "mode by position", "int mode", "unknown mode", "int path", "null byte"])
def test_arguments_refused(write_file, call, error, message):
    with pytest.raises(error, match=message):
        call(write_file("a\n"))


# ---------------------------------------------------------------- mode


def test_the_mode_follows_training_and_stays_on_loading(model, corpus, write_file):
    assert model.mode == quorvel.WORD
    model.train_from_textfile(corpus, 50, [], quorvel.BPE)
    assert model.mode == quorvel.BPE
    model.load_model(write_file("a\nb\n"))
    assert model.mode == quorvel.BPE
    with pytest.raises(RuntimeError, match="Impossible to open file"):
        model.train_from_textfile(write_file("x") + ".missing", 10, [], quorvel.WORD)
    assert model.mode == quorvel.BPE
    model.train_from_textfile(corpus, 50, [], quorvel.WORD)
    assert model.mode == quorvel.WORD
    with pytest.raises(RuntimeError, match="Cannot open file"):
        model.load_model(write_file("x") + ".missing")
    assert model.mode == quorvel.WORD


def test_the_mode_is_read_only(model):
    with pytest.raises(AttributeError):
        model.mode = quorvel.BPE
    assert model.mode == quorvel.WORD
    assert "WORD" in type(model).mode.__doc__ and "BPE" in type(model).mode.__doc__


def test_an_uninitialised_instance_is_refused():
    with pytest.raises(TypeError, match="__init__"):
        quorvel.TokenizerModel.__new__(quorvel.TokenizerModel).mode
