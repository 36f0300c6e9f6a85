"""`quorvel encode`: the ids of encode_as_ids for every line, as text or as an array, the
same for every thread count and block size."""
import pytest

from cli_support import (THREADS, concatenation, corpus, ids_text, model_for, module_ids,  # noqa: F401
                         random_corpus, run, trained, write_vocabulary)


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_encode_ids_equal_the_module(corpus, tmp_path, mode):
    path, data = corpus
    vocab = trained(tmp_path, path, mode)
    expected = module_ids(vocab, mode, data, tmp_path)
    eos = model_for(vocab, mode, tmp_path).token_to_id("<eos>")
    for threads in THREADS:
        out = tmp_path / f"ids{threads}.txt"
        run("encode", "-m", vocab, "--mode", mode, path, "-o", out, "--threads", threads, "--block-size", 50)
        assert out.read_bytes() == ids_text(expected)
        run("encode", "-m", vocab, "--mode", mode, path, "-o", out, "--threads", threads, "--eos")
        assert out.read_bytes() == ids_text([ids + [eos] for ids in expected])


@pytest.mark.parametrize("fmt", ["npy", "bin"])
@pytest.mark.parametrize("dtype", ["uint16", "uint32", "int32"])
def test_encode_arrays_equal_the_module(corpus, tmp_path, fmt, dtype):
    np = pytest.importorskip("numpy")
    path, data = corpus
    vocab = trained(tmp_path, path, "bpe")
    lines = module_ids(vocab, "bpe", data, tmp_path)
    for eos in (False, True):
        flat = [i for ids in lines for i in ids + ([3] if eos else [])]
        results = []
        for threads in THREADS:
            out = tmp_path / f"ids{threads}.{fmt}"
            run("encode", "-m", vocab, "--mode", "bpe", path, "-o", out, "--format", fmt, "--dtype", dtype,
                "--threads", threads, "--block-size", 77, *(["--eos"] if eos else []))
            if fmt == "npy":
                array = np.load(out, mmap_mode="r")
                assert array.dtype == np.dtype(dtype) and array.shape == (len(flat),)
            else:
                array = np.fromfile(out, dtype=np.dtype(dtype).newbyteorder("<"))
            assert array.tolist() == flat
            results.append(out.read_bytes())
        assert results.count(results[0]) == len(results)


def test_encode_several_inputs_and_standard_input(tmp_path):
    parts = [b"the cat", b"", b"ab ba\nabc", b"a b\n"]
    paths = []
    for i, part in enumerate(parts):
        paths.append(tmp_path / f"in{i}.txt")
        paths[-1].write_bytes(part)
    whole = concatenation(parts)
    (tmp_path / "whole.txt").write_bytes(whole)
    vocab = trained(tmp_path, tmp_path / "whole.txt", "word")
    expected = ids_text(module_ids(vocab, "word", whole, tmp_path))
    run("encode", "-m", vocab, "--mode", "word", *paths, "-o", tmp_path / "out.txt")
    assert (tmp_path / "out.txt").read_bytes() == expected
    assert run("encode", "-m", vocab, "--mode", "word", "-o", "-", input=whole).stdout == expected
    assert run("encode", "-m", vocab, "--mode", "word", "-", "-o", "-", input=whole).stdout == expected


def test_encode_without_unk_gives_minus_one(tmp_path):
    vocab = write_vocabulary(tmp_path / "v.txt", [b"a", b"b", b"<eos>"])
    out = run("encode", "-m", vocab, "--mode", "word", "-o", "-", input=b"a c b\n\nb\n").stdout
    assert out == b"0 -1 1\n\n1\n"


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_cutting_at_line_feeds_changes_nothing(tmp_path, mode):
    """Encoding a text whole gives the lines' ids, with (BPE) the unknown id of each line
    feed between them: no entry holds a line feed, so no match crosses one."""
    data = random_corpus(4) + b"\n"
    (tmp_path / "c.txt").write_bytes(data)
    vocab = trained(tmp_path, tmp_path / "c.txt", mode, vocab_size=500)
    model = model_for(vocab, mode, tmp_path)
    whole = model.encode_as_ids(data)
    for block, source in [(1, "file"), (13, "file"), (4096, "file"), (1, "pipe"), (13, "pipe")]:
        # A file is cut into ranges that threads read; a pipe is read in blocks by one thread.
        out = run("encode", "-m", vocab, "--mode", mode, tmp_path / "c.txt" if source == "file" else "-", "-o", "-",
                  "--block-size", block, "--threads", 3, input=data if source == "pipe" else None).stdout
        lines = [[int(i) for i in line.split()] for line in out.split(b"\n")[:-1]]
        joined = []
        for ids in lines:
            joined += ids + ([model.token_to_id("\n")] if mode == "bpe" else [])
        assert joined == whole, block
