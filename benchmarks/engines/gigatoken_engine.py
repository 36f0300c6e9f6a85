"""gigatoken with a quorvel vocabulary written as a tiktoken rank file (engines.ranks,
dense), with GPT-2's split; it returns numpy arrays.

A tokenizer keeps a cache of the pieces it has seen, so a second run on the same text
finds all of them cached. With `cache` "new" each run gets a new tokenizer (untimed), its
thread pool started by a short text: the text seen for the first time. With "warm" the
tokenizer has encoded the same text once before the first run (untimed).
"""
import pathlib

from engines.ranks import ranks_from_quorvel, write_rank_file


class _Encoder:
    """The batch encoder: a fresh (or warm) tokenizer before each run, by `renew`."""

    def __init__(self, path, warm):
        self.path = path
        self.warm = warm
        self.tokenizer = None

    def renew(self, data):
        import gigatoken
        if self.warm and self.tokenizer is not None:
            return
        self.tokenizer = None
        self.tokenizer = gigatoken.Tokenizer.from_tiktoken(str(self.path), pretokenizer="gpt2")
        self.tokenizer.encode(data if self.warm else b"start the threads")

    def __call__(self, data):
        return self.tokenizer.encode(data)


class Gigatoken:
    def batch_encoder(self, p, scratch):
        path = pathlib.Path(scratch) / "quorvel.tiktoken"
        write_rank_file(ranks_from_quorvel(p["vocab"], dense=True), path)
        return _Encoder(path, p.get("cache") == "warm")
