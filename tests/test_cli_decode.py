"""`quorvel decode`: decode_ids line by line from text ids, or over a whole array; the
round trip with --eos; and inputs that lie about themselves."""
import resource

import pytest

import naive
from cli_support import (SPECIAL_TOKENS, ids_text, model_for, module_ids, random_corpus, run,
                         trained, write_vocabulary)


def decoded(model, vocab_path, mode, ids):
    """decode_ids as bytes. The module returns str, so it can only speak for results that
    are UTF-8; the plain rule covers any bytes and must agree with the module where it can."""
    tokens = [line for line in vocab_path.read_bytes().split(b"\n") if line]
    expected = naive.decode_ids(tokens, naive.WORD if mode == "word" else naive.BPE, ids)
    try:
        assert model.decode_ids(ids).encode() == expected
    except UnicodeDecodeError:
        pass
    return expected


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_decode_equals_the_module(tmp_path, mode):
    np = pytest.importorskip("numpy")
    data = random_corpus(6)
    (tmp_path / "c.txt").write_bytes(data)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode)
    model = model_for(vocab, mode, tmp_path)
    lines = module_ids(vocab, mode, data, tmp_path)
    lines[3:3] = [[-5, 99999, 0, 3, 3], []]  # ids outside the vocabulary decode as "<unk>"

    (tmp_path / "ids.txt").write_bytes(ids_text(lines).replace(b" ", b" \t ", 3))  # any blanks between ids
    run("decode", "-m", vocab, "--mode", mode, tmp_path / "ids.txt", "-o", tmp_path / "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == b"".join(decoded(model, vocab, mode, ids) + b"\n"
                                                         for ids in lines)
    flat = [i for ids in lines for i in ids]
    np.array(flat, dtype="<i4").tofile(tmp_path / "ids.bin")
    np.save(tmp_path / "ids.npy", np.array(flat, dtype=np.int32))
    for fmt in ("npy", "bin"):
        run("decode", "-m", vocab, "--mode", mode, tmp_path / f"ids.{fmt}", "--format", fmt, "--dtype", "int32",
            "-o", tmp_path / "whole.txt")
        assert (tmp_path / "whole.txt").read_bytes() == decoded(model, vocab, mode, flat)


@pytest.mark.parametrize("mode", ["word", "bpe"])
@pytest.mark.parametrize("fmt", ["ids", "npy", "bin"])
def test_encode_then_decode_with_eos_gives_the_lines_back(tmp_path, mode, fmt):
    text = b"the cat sat\n\non the mat\nthe end\n"
    (tmp_path / "c.txt").write_bytes(text)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode, vocab_size=1000)
    run("encode", "-m", vocab, "--mode", mode, tmp_path / "c.txt", "--format", fmt, "--eos", "-o",
        tmp_path / "ids")
    run("decode", "-m", vocab, "--mode", mode, tmp_path / "ids", "--format", fmt, "--eos", "-o",
        tmp_path / "back.txt", *(["--dtype", "int32"] if fmt == "bin" else []))
    model = model_for(vocab, mode, tmp_path)
    expected = b"".join(model.decode_ids(model.encode_as_ids(line)).encode() + b"\n"
                        for line in naive.corpus_lines(text))
    assert (tmp_path / "back.txt").read_bytes() == expected


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_an_array_decodes_as_one_text_in_any_number_of_chunks(tmp_path, mode):
    """An array longer than one chunk of ids decodes as decode_ids decodes it at once:
    in WORD mode one space between entries, also where one chunk ends and the next begins."""
    tokens = [token.encode() for token in SPECIAL_TOKENS] + [b"a", b"bb"]
    vocab = write_vocabulary(tmp_path / "v.txt", tokens)
    ids = [4, 5, 1, 99, 5] * 250000  # beyond a million: more than one chunk
    (tmp_path / "ids.bin").write_bytes(b"".join(i.to_bytes(4, "little") for i in ids))
    run("decode", "-m", vocab, "--mode", mode, tmp_path / "ids.bin", "--dtype", "int32", "-o", tmp_path / "out")
    # The plain rule, on one period of the ids; every piece is non-empty, so the
    # whole is the periods joined as the pieces are.
    period = naive.decode_ids(tokens, naive.WORD if mode == "word" else naive.BPE, ids[:5])
    assert (tmp_path / "out").read_bytes() == (b" " if mode == "word" else b"").join([period] * (len(ids) // 5))


# ---------------------------------------------------------------- inputs that lie

def lying_npy(length):
    """A 70-byte .npy (version 2.0) whose header claims `length` bytes."""
    return (b"\x93NUMPY\x02\x00" + length.to_bytes(4, "little")).ljust(70, b" ")


def limit_memory(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.parametrize("source", ["file", "pipe"])
def test_a_lying_npy_header_length_allocates_nothing(tmp_path, source):
    """The header's length is checked against the file's size (when known) and bounded
    before room is made for it: under a 256 MB address-space limit the command reports
    the header, not a failed allocation of 4 GB."""
    write_vocabulary(tmp_path / "v.txt", SPECIAL_TOKENS)
    (tmp_path / "lie.npy").write_bytes(lying_npy(0xFFFFFFF0))
    args = ["decode", "-m", "v.txt", "--mode", "word", "--format", "npy", "-o", "out.txt"]
    if source == "file":
        done = run(*args, "lie.npy", check=False, cwd=tmp_path, preexec_fn=limit_memory(256 << 20))
        assert done.stderr == b"quorvel: lie.npy: its .npy header is cut short\n"
    else:
        done = run(*args, "-", check=False, cwd=tmp_path, preexec_fn=limit_memory(256 << 20),
                   input=lying_npy(0xFFFFFFF0))
        assert done.stderr == (b"quorvel: standard input: its .npy header is 4294967280 bytes long, "
                               b"more than the 65535 this reads\n")
    assert done.returncode == 1
    assert not (tmp_path / "out.txt").exists()


@pytest.mark.parametrize("token, shown", [
    (b"7x" * (5 << 20), b"'" + b"7x" * 20 + b"...' (10485760 bytes)"),
    (b"1\x002", b"'1\\x002'"),
    (b"\x1b[31mred", b"'\\x1b[31mred'"),
], ids=["10 MB", "NUL", "terminal control"])
def test_a_bad_id_is_shown_short_and_escaped(tmp_path, token, shown):
    """The error line shows at most 40 bytes of the word, escaped, with its length."""
    write_vocabulary(tmp_path / "v.txt", SPECIAL_TOKENS)
    (tmp_path / "ids.txt").write_bytes(b"1 2\n3 " + token + b" 4\n")
    done = run("decode", "-m", "v.txt", "--mode", "word", "ids.txt", "-o", "out.txt", check=False, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == (b"quorvel: ids.txt: line 2: " + shown +
                           b" is not an id (a whole number from -2147483648 to 2147483647)\n")
