"""quorvel through its Python module, and the model every quorvel task starts from."""
import array
import os
import pathlib
import subprocess

from engines.common import digest
from engines.npy import write_npy
from operation import Operation, Unavailable


def quorvel_model(vocab, scratch, kind="bpe"):
    """A quorvel model holding the vocabulary file `vocab` in the mode `kind` ("bpe" or
    "word"). (`scratch` is the folder the other engines write into; unused here.)"""
    import quorvel
    return quorvel.TokenizerModel.from_file(str(vocab), mode=quorvel.BPE if kind == "bpe" else quorvel.WORD)


class _PipeFrom:
    """A pipe that `cat` fills with a file's bytes, named by a path (/dev/fd/N) that opens
    like a file's: for reading a corpus from a pipe."""

    def __init__(self, path):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["cat", str(path)], stdout=write_end)
        os.close(write_end)
        self.fd = read_end
        self.path = f"/dev/fd/{read_end}"

    def close(self):
        os.close(self.fd)  # a writer still at work gets SIGPIPE
        self.process.wait()


def _training_call(model, p):
    """The call that trains `model` as `p` says: `train_from_textfile` (with the
    user-defined `symbols` when given), or, with `pretokenize` or `num_threads`, the
    `train` method, which older builds lack (operation.Unavailable)."""
    import quorvel
    mode = quorvel.BPE if p["kind"] == "bpe" else quorvel.WORD
    size = p["vocab_size"]
    options = {name: p[name] for name in ("pretokenize", "num_threads") if p.get(name) is not None}
    if not options:
        symbols = p.get("symbols", [])
        return lambda source: model.train_from_textfile(source, size, symbols, mode)
    if not hasattr(quorvel.TokenizerModel, "train"):
        raise Unavailable("the installed quorvel has no `TokenizerModel.train`")
    return lambda source: model.train([source], size, mode=mode, **options)


class Quorvel:
    def train(self, p, scratch):
        """Training from the corpus file, or with `pipe` from a pipe that `cat` fills with
        it; with `digest`, the vocabulary file's SHA-256 is reported. With `refusal`, an
        error of quorvel's own (a corpus it declines to learn from) is reported as the
        row's `refused` figure instead of failing the row."""
        import quorvel
        model = quorvel.TokenizerModel()
        corpus, save = p["corpus_path"], p.get("save")
        train = _training_call(model, p)
        state = {}

        def close_pipe():
            if state.get("pipe"):
                state.pop("pipe").close()

        def prepare():
            close_pipe()
            if p.get("pipe"):
                state["pipe"] = _PipeFrom(corpus)

        def run():
            source = state["pipe"].path if p.get("pipe") else corpus
            if not p.get("refusal"):
                return train(source)
            try:
                train(source)
            except (RuntimeError, ValueError, MemoryError) as error:
                state["refused"] = f"{type(error).__name__}: {error}"

        def after():
            close_pipe()
            if "refused" in state:
                return {"refused": state["refused"]}
            if save:
                model.save_model(save)
            extra = {"entries": model.get_token_size()}
            if p.get("digest"):
                saved = str(pathlib.Path(scratch) / "trained.txt")
                model.save_model(saved)
                extra["sha256"] = digest(saved)
            return extra
        return Operation(run, after, prepare)

    def encoder(self, kind, vocab, shape, scratch):
        model = quorvel_model(vocab, scratch, kind)
        encode = model.encode_as_ids
        if shape == "whole":
            return encode, model
        return (lambda lines: [encode(line) for line in lines]), model

    def decoder(self, model, shape):
        decode = model.decode_ids
        return decode if shape == "whole" else (lambda batch: [decode(x) for x in batch])

    def vocab_file(self, vocab, target, scratch):
        model = quorvel_model(vocab, scratch)
        return {"save": lambda: model.save_model(target), "load": lambda: model.load_model(str(vocab))}

    def batch_encoder(self, p, scratch):
        """`method` "array": encode_to_array of one text; "batch": encode_batch of the
        lines; "ids": encode_as_ids of one text, or a Python loop over the lines; "arrow":
        encode_batch_to_arrays of an Arrow column, read in place; "pylist": the same column
        turned into a list of str first (`to_pylist()`), as without the Arrow path."""
        model = quorvel_model(p["vocab"], scratch)
        threads = p.get("num_threads", 0)
        if p["method"] == "arrow":
            return lambda column: model.encode_batch_to_arrays(column, num_threads=threads)
        if p["method"] == "pylist":
            return lambda column: model.encode_batch_to_arrays(column.to_pylist(), num_threads=threads)
        if p["method"] == "array":
            return lambda text: model.encode_to_array(text, num_threads=threads)
        if p["method"] == "batch":
            return lambda texts: model.encode_batch(texts, num_threads=threads)
        encode = model.encode_as_ids
        return encode if p["input"] == "bytes" else (lambda texts: [encode(t) for t in texts])

    def held_out_encoder(self, p, scratch):
        """encode_batch of the lines (bytes), and decode_ids_bytes for the lossless check."""
        model = quorvel_model(p["vocab"], scratch)
        return (lambda lines: model.encode_batch(lines)), model.decode_ids_bytes

    def npy_writer(self, p, scratch):
        """A Python loop over the file's lines (bytes), encode_as_ids of each."""
        encode = quorvel_model(p["vocab"], scratch).encode_as_ids

        def write(corpus, target):
            ids = array.array("i")
            with open(corpus, "rb") as f:
                for line in f:
                    ids.extend(encode(line[:-1] if line.endswith(b"\n") else line))
            write_npy(target, ids)
            return len(ids)
        return write


class QuorvelArrays(Quorvel):
    """quorvel's ids as int32 arrays: encode_to_array of the whole text, or
    encode_batch_to_arrays of the lines (each line's ids a slice of the one array), decoded
    to bytes by decode_ids_bytes, which reads an array where it lies."""

    def encoder(self, kind, vocab, shape, scratch):
        model = quorvel_model(vocab, scratch, kind)
        if shape == "whole":
            return model.encode_to_array, model

        def encode_lines(lines):
            ids, offsets = model.encode_batch_to_arrays(lines)
            return [ids[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]
        return encode_lines, model

    def decoder(self, model, shape):
        decode = model.decode_ids_bytes
        return decode if shape == "whole" else (lambda batch: [decode(x) for x in batch])
