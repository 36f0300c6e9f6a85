"""gigatoken: BPE training (`train_bpe`, GPT-2's byte-level split, the corpus's lines as
its documents), its vocabulary kept as a tiktoken rank file; and its encoders, with that
vocabulary or with a quorvel vocabulary written as a rank file (engines.ranks, dense),
both with GPT-2's split. It returns numpy arrays, and works on every core.

A tokenizer keeps a cache of the pieces it has seen, so a second run on the same text
finds all of them cached. Every encoder here has a `renew(input)` method, which the tasks
call before each run (untimed): with `cache` "new" (the default) it makes a new tokenizer,
its thread pool started by a short text, so each run sees the text for the first time;
with "warm" the tokenizer has encoded the same text once before the first run.
"""
import pathlib

from engines.ranks import ranks_from_quorvel, write_rank_file
from operation import Operation


class _Encoder:
    """One of gigatoken's encoding calls, `call(tokenizer, input)`, on a fresh (or warm)
    tokenizer of the rank file `path` before each run, by `renew`."""

    def __init__(self, path, call, warm=False):
        self.path = path
        self.call = call
        self.warm = warm
        self.tokenizer = None

    def renew(self, data):
        import gigatoken
        if self.warm and self.tokenizer is not None:
            return
        self.tokenizer = None
        self.tokenizer = gigatoken.Tokenizer.from_tiktoken(str(self.path), pretokenizer="gpt2")
        self.call(self.tokenizer, data if self.warm else b"start the threads")

    def __call__(self, data):
        return self.call(self.tokenizer, data)


def _encode(tokenizer, data):
    return tokenizer.encode(data)


def _encode_lines(tokenizer, lines):
    if isinstance(lines, bytes):
        lines = [lines]
    return tokenizer.encode_batch_list(lines)


def _quorvel_ranks(vocab, scratch):
    path = pathlib.Path(scratch) / "quorvel.tiktoken"
    write_rank_file(ranks_from_quorvel(vocab, dense=True), path)
    return path


class Gigatoken:
    def train(self, p, scratch):
        """train_bpe of the corpus's lines (documents cut at line feeds), no special tokens."""
        import gigatoken
        holder = {}

        def run():
            source = gigatoken.TextFileSource([str(p["corpus_path"])], separator="\n")
            holder["vocab"], _ = gigatoken.train_bpe(source, p["vocab_size"], [])

        def after():
            vocab = holder["vocab"]
            if p.get("save"):
                write_rank_file({token: rank for rank, token in vocab.items()}, p["save"])
            return {"entries": len(vocab)}
        return Operation(run, after)

    def encoder(self, kind, vocab, shape, scratch):
        encode = _Encoder(vocab, _encode if shape == "whole" else _encode_lines)
        return encode, encode

    def decoder(self, encoder, shape):
        """decode (to bytes) of the arrays its encoder gave: the whole text's, or each line's."""
        decode = encoder.tokenizer.decode
        return decode if shape == "whole" else (lambda batch: [decode(x) for x in batch])

    def held_out_encoder(self, p, scratch):
        """encode_batch_list of the lines (bytes) with its own vocabulary; no decoder."""
        return _Encoder(p["vocab"], _encode_lines), None

    def batch_encoder(self, p, scratch):
        call = _encode if p["input"] == "bytes" else _encode_lines
        return _Encoder(_quorvel_ranks(p["vocab"], scratch), call, p.get("cache") == "warm")

    def npy_writer(self, p, scratch):
        """encode_files of the corpus's lines with a quorvel vocabulary, flattened into
        one .npy of int32."""
        path = _quorvel_ranks(p["vocab"], scratch)

        def write(corpus, target):
            import awkward
            import gigatoken
            import numpy
            tokenizer = gigatoken.Tokenizer.from_tiktoken(str(path), pretokenizer="gpt2")
            ids = awkward.flatten(tokenizer.encode_files(gigatoken.TextFileSource([str(corpus)], separator="\n")))
            flat = numpy.asarray(ids.to_numpy(), dtype="<i4")
            numpy.save(target, flat)
            return len(flat)
        return write
