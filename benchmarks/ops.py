"""One benchmark workload, timed in the fresh interpreter that runs this file.

    python benchmarks/ops.py WORKLOAD.json OUT.json REPEATS

The runner (runner.py) starts this program for every batch of runs. WORKLOAD.json names a
task of TASKS and its parameters; the figures go back through OUT.json, because quorvel's
BPE training writes progress lines to the process's own standard output. OUT.json holds
the time of each run, the peak resident set size, how far the operation itself raised
it, and the figures the operation reports about what it made (ids, entries, characters,
file bytes).

Each engine (quorvel and its peers) is one class below that knows how to train, encode,
decode and handle its vocabulary file; the tasks combine them into an Operation.
"""
import array
import base64
import contextlib
import hashlib
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

SPECIALS = ["<pad>", "<unk>", "<sos>", "<eos>"]

# A regular expression for the peers that split text with one before they merge: words as
# quorvel cuts them (runs of bytes other than the six ASCII whitespace bytes), for training;
# and the same words plus each whitespace byte on its own, for encoding, where no
# whitespace may be dropped. No quorvel BPE entry holds a whitespace byte, so neither
# split keeps a peer from any merge that quorvel's vocabulary has.
WORD_PATTERN = r"[^ \t\n\x0b\x0c\r]+"
WORD_OR_SPACE_PATTERN = r"[^ \t\n\x0b\x0c\r]+|[ \t\n\x0b\x0c\r]"


@dataclass
class Operation:
    """What a task times: `prepare` makes the input afresh before each run (untimed), `run`
    is the timed call, `after` reports what the last run made. `peak_kb`, for an operation
    that runs a command as a process of its own, gives that process's peak RSS, which is
    then reported instead of this interpreter's."""
    run: Callable[[], object]
    after: Callable[[], dict] = lambda: {}
    prepare: Callable[[], None] = lambda: None
    peak_kb: Optional[Callable[[], int]] = None


# ----------------------------------------------------------------------------
# Inputs
# ----------------------------------------------------------------------------

def _read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def _fresh(text):
    """An equal str that is a new object: CPython caches a str's UTF-8 form on first use,
    and every run should pay for that conversion as a first call does."""
    return text[:1] + text[1:] if text else ""


def _lines(text):
    return text.split("\n")


@contextlib.contextmanager
def quiet_stdout():
    """Silences the process's own standard output (BPE training's progress lines)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def quorvel_model(vocab, scratch, kind="bpe"):
    """A quorvel model holding the vocabulary file `vocab`. A new model is in WORD mode
    and only training sets the mode, so a BPE model is first trained on an empty corpus
    (written into the folder `scratch`), then loaded."""
    import quorvel
    model = quorvel.TokenizerModel()
    if kind == "bpe":
        empty = pathlib.Path(scratch) / "empty.txt"
        empty.write_bytes(b"")
        with quiet_stdout():
            model.train_from_textfile(str(empty), 0, [], quorvel.BPE)
    model.load_model(str(vocab))
    return model


def _text_lines(path):
    """The lines of a text file as str, read as a peer's training iterator wants them."""
    with open(path, encoding="utf-8", newline="\n") as f:
        yield from f


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_npy(path, ids):
    """Writes `ids` (an array('i')) as a one-dimensional .npy file of little-endian int32,
    version 1.0 of the format: magic, header length, a header padded to a multiple of 64
    bytes, the values."""
    header = "{'descr': '<i4', 'fortran_order': False, 'shape': (%d,), }" % len(ids)
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    if sys.byteorder != "little":
        ids = array.array("i", ids)
        ids.byteswap()
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode("latin-1"))
        ids.tofile(f)


def quorvel_tokens(vocab):
    """The entries of a quorvel vocabulary file, in id order."""
    return [line for line in pathlib.Path(vocab).read_bytes().split(b"\n") if line]


def ranks_from_quorvel(vocab, dense=False):
    """A quorvel vocabulary as the mergeable ranks of the peers that merge by rank: each
    entry ranked by its id (a repeated entry by its last id, as quorvel resolves it), then
    the byte values the vocabulary lacks, which these peers need as single-byte ranks.
    `dense`: for a peer that wants ranks 0 to n-1 and derives its merges from them, the
    four special tokens (which no merge makes) are left out and the others renumbered in
    the same order."""
    ranks = {token: rank for rank, token in enumerate(quorvel_tokens(vocab))}
    if dense:
        order = [t for t in sorted(ranks, key=ranks.get) if t.decode("latin-1") not in SPECIALS]
        ranks = {token: rank for rank, token in enumerate(order)}
    next_rank = max(ranks.values(), default=-1) + 1
    for value in range(256):
        if bytes([value]) not in ranks:
            ranks[bytes([value])] = next_rank
            next_rank += 1
    return ranks


# ----------------------------------------------------------------------------
# Engines
# ----------------------------------------------------------------------------
# train(p, scratch) -> Operation; encoder(kind, vocab, shape, scratch) -> (encode, handle),
# where encode takes the whole text or the list of lines, as `shape` says;
# decoder(handle, shape) -> decode; vocab_file(vocab, target, scratch) -> {"save": call,
# "load": call}. The handle is whatever the encoder worked with, for decoding.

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


class Quorvel:
    def train(self, p, scratch):
        """Training from the corpus file, or with `pipe` from a pipe that `cat` fills with
        it; with `digest`, the vocabulary file's SHA-256 is reported."""
        import quorvel
        mode = quorvel.BPE if p["kind"] == "bpe" else quorvel.WORD
        model = quorvel.TokenizerModel()
        corpus, size, save = p["corpus_path"], p["vocab_size"], p.get("save")
        state = {}

        def close_pipe():
            if state.get("pipe"):
                state.pop("pipe").close()

        def prepare():
            close_pipe()
            if p.get("pipe"):
                state["pipe"] = _PipeFrom(corpus)

        def run():
            model.train_from_textfile(state["pipe"].path if p.get("pipe") else corpus, size, [], mode)

        def after():
            close_pipe()
            if save:
                model.save_model(save)
            extra = {"entries": model.get_token_size()}
            if p.get("digest"):
                saved = str(pathlib.Path(scratch) / "trained.txt")
                model.save_model(saved)
                extra["sha256"] = _digest(saved)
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
        lines; "ids": encode_as_ids of one text, or a Python loop over the lines."""
        model = quorvel_model(p["vocab"], scratch)
        threads = p.get("num_threads", 0)
        if p["method"] == "array":
            return lambda text: model.encode_to_array(text, num_threads=threads)
        if p["method"] == "batch":
            return lambda texts: model.encode_batch(texts, num_threads=threads)
        encode = model.encode_as_ids
        return encode if p["input"] == "bytes" else (lambda texts: [encode(t) for t in texts])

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


class HuggingFace:
    """Hugging Face tokenizers, split at whitespace; its threads are set by the runner."""

    @staticmethod
    def _load(vocab):
        from tokenizers import Tokenizer
        return Tokenizer.from_file(str(vocab))

    def train(self, p, scratch):
        from tokenizers import Tokenizer, models, pre_tokenizers, trainers
        kind, size, corpus, save = p["kind"], p["vocab_size"], p["corpus_path"], p.get("save")
        holder = {}

        def run():
            if kind == "bpe":
                tok = Tokenizer(models.BPE(unk_token="<unk>"))
                trainer = trainers.BpeTrainer(vocab_size=size, show_progress=False, special_tokens=SPECIALS)
            else:
                tok = Tokenizer(models.WordLevel(unk_token="<unk>"))
                trainer = trainers.WordLevelTrainer(vocab_size=size, show_progress=False,
                                                    special_tokens=SPECIALS)
            tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
            tok.train([corpus], trainer)
            holder["tok"] = tok

        def after():
            if save:
                holder["tok"].save(save)
            return {"entries": holder["tok"].get_vocab_size()}
        return Operation(run, after)

    def encoder(self, kind, vocab, shape, scratch):
        tok = self._load(vocab)
        if shape == "whole":
            return (lambda text: tok.encode(text).ids), tok
        return (lambda lines: [e.ids for e in tok.encode_batch(lines)]), tok

    def decoder(self, tok, shape):
        return tok.decode if shape == "whole" else tok.decode_batch

    def vocab_file(self, vocab, target, scratch):
        tok = self._load(vocab)
        return {"save": lambda: tok.save(target), "load": lambda: self._load(vocab)}

    def batch_encoder(self, p, scratch):
        return self.encoder("bpe", p["vocab"], "lines", scratch)[0]

    def npy_writer(self, p, scratch):
        tok = self._load(p["vocab"])
        return _batched_npy_writer(lambda lines: (e.ids for e in tok.encode_batch(lines)))


class SentencePiece:
    @staticmethod
    def _load(vocab):
        import sentencepiece
        return sentencepiece.SentencePieceProcessor(model_file=str(vocab))

    def train(self, p, scratch):
        import sentencepiece
        kind, size, corpus, save = p["kind"], p["vocab_size"], p["corpus_path"], p.get("save")
        prefix = str(pathlib.Path(scratch) / "spm")

        def run():
            sentencepiece.SentencePieceTrainer.train(
                input=corpus, model_prefix=prefix, model_type=kind if kind == "bpe" else "word",
                vocab_size=size, num_threads=os.cpu_count() or 1, minloglevel=2,
                normalization_rule_name="identity", hard_vocab_limit=(kind == "bpe" and not p.get("soft")),
                pad_id=0, unk_id=1, bos_id=2, eos_id=3,
                pad_piece="<pad>", unk_piece="<unk>", bos_piece="<sos>", eos_piece="<eos>")

        def after():
            if save:
                shutil.copyfile(prefix + ".model", save)
            return {"entries": self._load(prefix + ".model").get_piece_size()}
        return Operation(run, after)

    def encoder(self, kind, vocab, shape, scratch):
        sp = self._load(vocab)
        return sp.encode, sp

    def decoder(self, sp, shape):
        return sp.decode

    def vocab_file(self, vocab, target, scratch):
        sp = self._load(vocab)

        def save():
            with open(target, "wb") as f:
                f.write(sp.serialized_model_proto())
        return {"save": save, "load": lambda: self._load(vocab)}


class Counter:
    """collections.Counter over the file's whitespace-separated words: what counting alone
    costs in Python, a yardstick for WORD training."""

    def train(self, p, scratch):
        import collections
        corpus = p["corpus_path"]

        def run():
            counts = collections.Counter()
            with open(corpus, "rb") as f:
                for line in f:
                    counts.update(line.split())
            return counts
        return Operation(run)


class RustBpe:
    """rustbpe: trains from an iterator of str, split with WORD_PATTERN."""

    def train(self, p, scratch):
        import rustbpe
        holder = {}

        def run():
            tok = rustbpe.Tokenizer()
            tok.train_from_iterator(_text_lines(p["corpus_path"]), p["vocab_size"], pattern=WORD_PATTERN)
            holder["tok"] = tok
        return Operation(run, lambda: {"entries": holder["tok"].vocab_size})


# bpeasy needs a cap on the length of its tokens; quorvel and HF have none, so one that
# natural words never reach.
BPEASY_MAX_TOKEN_BYTES = 1024


class Bpeasy:
    """bpeasy: trains from an iterator of str, split with WORD_PATTERN."""

    def train(self, p, scratch):
        import bpeasy
        holder = {}

        def run():
            holder["vocab"] = bpeasy.train_bpe(_text_lines(p["corpus_path"]), WORD_PATTERN,
                                               BPEASY_MAX_TOKEN_BYTES, p["vocab_size"])
        return Operation(run, lambda: {"entries": len(holder["vocab"])})


class Tiktoken:
    """tiktoken with an Encoding made from a quorvel vocabulary (ranks_from_quorvel), split
    with WORD_OR_SPACE_PATTERN; its batch encoder on every core."""

    @staticmethod
    def _encoding(vocab):
        import tiktoken
        return tiktoken.Encoding("quorvel", pat_str=WORD_OR_SPACE_PATTERN,
                                 mergeable_ranks=ranks_from_quorvel(vocab), special_tokens={})

    def batch_encoder(self, p, scratch):
        encoding = self._encoding(p["vocab"])
        return lambda lines: encoding.encode_ordinary_batch(lines, num_threads=os.cpu_count() or 1)

    def npy_writer(self, p, scratch):
        encoding = self._encoding(p["vocab"])
        threads = os.cpu_count() or 1
        return _batched_npy_writer(lambda lines: encoding.encode_ordinary_batch(lines, num_threads=threads))


class Gigatoken:
    """gigatoken with a quorvel vocabulary written as a tiktoken rank file
    (ranks_from_quorvel, dense), with GPT-2's split; returns numpy arrays. A tokenizer
    keeps a cache of the pieces it has seen, so a second run on the same text finds all
    of them cached. With `cache` "new" each run gets a new tokenizer (untimed), its thread
    pool started by a short text: the text seen for the first time. With "warm" the
    tokenizer has encoded the same text once before the first run (untimed)."""

    class _Encoder:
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

    def batch_encoder(self, p, scratch):
        path = pathlib.Path(scratch) / "quorvel.tiktoken"
        ranks = ranks_from_quorvel(p["vocab"], dense=True)
        with open(path, "w") as f:
            for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
                f.write(f"{base64.b64encode(token).decode('ascii')} {rank}\n")
        return self._Encoder(path, p.get("cache") == "warm")


# Lines handed to a peer's batch encoder at once when it writes a whole corpus's ids.
NPY_BATCH_LINES = 1 << 16


def _batched_npy_writer(encode_batch):
    """A writer of the .npy of a corpus's ids that hands its lines (str, line feeds cut
    off) to `encode_batch` NPY_BATCH_LINES at a time; encode_batch returns id lists."""
    def write(corpus, target):
        ids = array.array("i")
        with open(corpus, encoding="utf-8", newline="\n") as f:
            while True:
                lines = [line[:-1] if line.endswith("\n") else line
                         for _, line in zip(range(NPY_BATCH_LINES), f)]
                if not lines:
                    break
                for line_ids in encode_batch(lines):
                    ids.extend(line_ids)
        write_npy(target, ids)
        return len(ids)
    return write


ENGINES = {"quorvel": Quorvel(), "hf": HuggingFace(), "hf-1": HuggingFace(), "spm": SentencePiece(),
           "counter": Counter(), "rustbpe": RustBpe(), "bpeasy": Bpeasy(), "tiktoken": Tiktoken(),
           "gigatoken": Gigatoken()}


# ----------------------------------------------------------------------------
# Tasks: parameters -> Operation
# ----------------------------------------------------------------------------

def train_task(p, scratch):
    return ENGINES[p["engine"]].train(p, scratch)


def encode_task(p, scratch):
    shape = p["shape"]
    as_bytes = p["engine"] == "quorvel-bytes"
    engine = "quorvel" if as_bytes else p["engine"]
    encode, _ = ENGINES[engine].encoder(p["kind"], p["vocab"], shape, scratch)
    state = {}
    if as_bytes:
        # quorvel's own input: bytes are taken as they are, no conversion.
        data = pathlib.Path(p["corpus_path"]).read_bytes()

        def prepare():
            state["input"] = data if shape == "whole" else data.split(b"\n")
            state.pop("ids", None)
    else:
        text = _read_text(p["corpus_path"])

        def prepare():
            state["input"] = _fresh(text) if shape == "whole" else _lines(_fresh(text))
            state.pop("ids", None)

    def run():
        state["ids"] = encode(state["input"])

    def after():
        ids = state["ids"]
        count = len(ids) if shape == "whole" else sum(len(x) for x in ids)
        return {"ids": count}
    return Operation(run, after, prepare)


def decode_task(p, scratch):
    text = _read_text(p["corpus_path"])
    shape = p["shape"]
    engine = ENGINES[p["engine"]]
    encode, handle = engine.encoder(p["kind"], p["vocab"], shape, scratch)
    ids = encode(text if shape == "whole" else _lines(text))
    decode = engine.decoder(handle, shape)
    state = {}

    def run():
        state["out"] = decode(ids)

    def after():
        out = state["out"]
        return {"chars": len(out) if shape == "whole" else sum(len(x) for x in out)}
    return Operation(run, after)


def floor_task(p, scratch):
    """Python's own cost of handing over the same number of ids as quorvel: whole, one
    list of n ints; lines, one list per line."""
    text = _read_text(p["corpus_path"])
    encode, _ = ENGINES["quorvel"].encoder(p["kind"], p["vocab"], p["shape"], scratch)
    if p["shape"] == "whole":
        n = len(encode(text))

        def run():
            return list(range(n))
    else:
        counts = [len(x) for x in encode(_lines(text))]

        def run():
            return [list(range(k)) for k in counts]
    return Operation(run)


def linear_task(p, scratch):
    """Whole-text BPE encoding of a slice of the corpus (a tenth, cut at a line end; with
    `whole`, all of it) repeated `times` times, with or without one extra 1 KB vocabulary
    entry; with `floor`, list(range(n)) for the same number of ids instead."""
    data = pathlib.Path(p["corpus_path"]).read_bytes()
    cut = len(data) if p.get("whole") else data.find(b"\n", len(data) // 10) + 1 or len(data)
    base = data[:cut]
    vocab = p["vocab"]
    if p["long_entry"]:
        longest = max(base.split(b"\n"), key=len)
        entry = (longest * (1024 // max(1, len(longest)) + 1))[:1024]
        vocab = pathlib.Path(scratch) / "vocab_long_entry.txt"
        vocab.write_bytes(pathlib.Path(p["vocab"]).read_bytes() + entry + b"\n")
    model = quorvel_model(vocab, scratch)
    text = (base * p["times"]).decode("utf-8")
    if p.get("floor"):
        n = len(model.encode_as_ids(text))
        return Operation(lambda: list(range(n)), lambda: {"ids": n})
    state = {}

    def prepare():
        state["input"] = _fresh(text)

    def run():
        model.encode_as_ids(state["input"])
    return Operation(run, lambda: {"text_bytes": len(base) * p["times"]}, prepare)


def file_task(p, scratch):
    vocab = p["vocab"]
    target = str(pathlib.Path(scratch) / ("saved" + pathlib.Path(vocab).suffix))
    call = ENGINES[p["engine"]].vocab_file(vocab, target, scratch)[p["action"]]
    measured = target if p["action"] == "save" else vocab
    return Operation(call, lambda: {"file_bytes": os.path.getsize(measured)})


def load_task(p, scratch):
    """load_model of a vocabulary file into a new model (WORD mode, as a new model is)."""
    import quorvel
    state = {}

    def prepare():
        state.pop("model", None)
        state["model"] = quorvel.TokenizerModel()

    def run():
        state["model"].load_model(p["vocab"])
    return Operation(run, lambda: {"entries": state["model"].get_token_size()}, prepare)


def read_task(p, scratch):
    """Reading a file's bytes into one bytes object: what touching every byte costs."""
    path = pathlib.Path(p["path"])
    return Operation(path.read_bytes, lambda: {"file_bytes": path.stat().st_size})


def encode_file_task(p, scratch):
    """One call of a quorvel encoding method (`method`) on the bytes of a file."""
    model = quorvel_model(p["vocab"], scratch, p.get("kind", "bpe"))
    method = getattr(model, p["method"])
    data = pathlib.Path(p["text_path"]).read_bytes()
    state = {}

    def prepare():
        state.pop("out", None)

    def run():
        state["out"] = method(data)
    return Operation(run, lambda: {"ids": len(state["out"])}, prepare)


def batch_task(p, scratch):
    """One call of an engine's batch encoder (`batch_encoder`) on the file's bytes
    (`input` "bytes") or on its lines as new str objects ("lines"). An encoder with a
    state of its own has a `renew` method, called with the input before each run."""
    encode = ENGINES[p["engine"]].batch_encoder(p, scratch)
    renew = getattr(encode, "renew", None)  # an encoder with a state of its own starts afresh
    whole = p["input"] == "bytes"
    state = {}
    if whole:
        data = pathlib.Path(p["corpus_path"]).read_bytes()
    else:
        text = _read_text(p["corpus_path"])

    def prepare():
        state.pop("out", None)
        state["input"] = data if whole else _lines(_fresh(text))
        if renew:
            renew(state["input"])

    def run():
        state["out"] = encode(state["input"])

    def after():
        out = state["out"]
        return {"ids": len(out) if whole else sum(len(x) for x in out)}
    return Operation(run, after, prepare)


def _share(items, parts):
    """`items` cut into `parts` runs of about equal length, in order."""
    size = -(-len(items) // parts)
    return [items[i:i + size] for i in range(0, len(items), size)] or [items]


def _share_at_lines(data, parts):
    """`data` (bytes) cut into `parts` pieces of about equal length, each cut just after a
    line feed."""
    pieces, start = [], 0
    for k in range(1, parts):
        cut = data.find(b"\n", max(start, len(data) * k // parts)) + 1 or len(data)
        pieces.append(data[start:cut])
        start = cut
    pieces.append(data[start:])
    return pieces


def _in_threads(work, shares):
    """work(share) for every share, each in a Python thread of its own; the results in
    order. A failure in any thread is raised here."""
    results = [None] * len(shares)
    errors = []

    def one(index):
        try:
            results[index] = work(shares[index])
        except BaseException as error:  # handed to the caller below
            errors.append(error)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(shares))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def threads_task(p, scratch):
    """The corpus encoded by `parts` Python threads, each taking an equal share (of the
    lines with encode_batch, `method` "batch"; of the bytes, cut at line feeds, with
    encode_to_array, "array"); `parts` 1: the calling thread does it all. Every call runs
    on one native thread (num_threads=1), so only the Python threads share the work."""
    model = quorvel_model(p["vocab"], scratch)
    parts = p["parts"]
    state = {}
    if p["method"] == "batch":
        text = _read_text(p["corpus_path"])

        def work(share):
            return model.encode_batch(share, num_threads=1)

        def prepare():
            state["shares"] = _share(_lines(_fresh(text)), parts)
    else:
        data = pathlib.Path(p["corpus_path"]).read_bytes()
        shares = _share_at_lines(data, parts)

        def work(share):
            return model.encode_to_array(share, num_threads=1)

        def prepare():
            state["shares"] = shares

    def run():
        if parts == 1:
            state["out"] = [work(state["shares"][0])]
        else:
            state["out"] = _in_threads(work, state["shares"])

    def after():
        if p["method"] == "batch":
            return {"ids": sum(len(ids) for out in state["out"] for ids in out)}
        return {"ids": sum(len(out) for out in state["out"])}
    return Operation(run, after, prepare)


def npy_task(p, scratch):
    """A corpus file's lines encoded into one .npy file of all their ids, by an engine's
    `npy_writer` (Python code around the engine's encoder)."""
    write = ENGINES[p["engine"]].npy_writer(p, scratch)
    target = pathlib.Path(scratch) / "ids.npy"
    state = {}

    def prepare():
        target.unlink(missing_ok=True)

    def run():
        state["ids"] = write(p["corpus_path"], target)
    return Operation(run, lambda: {"ids": state["ids"], "out_bytes": target.stat().st_size}, prepare)


def command_task(p, scratch):
    """The executable `command` run with `args`, in which "{out}" names an output file in
    the scratch folder (deleted after each run, so that large outputs do not pile up).
    Its peak RSS is the command's own, from the kernel's account of this process's
    finished children; at its start it counts the interpreter that spawns it (~10 MB)."""
    from impls import find_command
    executable = find_command(p["command"])
    if executable is None:
        raise RuntimeError(f"{p['command']} is not installed")
    out = pathlib.Path(scratch) / p.get("out_name", "out")
    args = [executable] + [arg.replace("{out}", str(out)) for arg in p["args"]]

    def prepare():
        out.unlink(missing_ok=True)

    def run():
        result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            tail = result.stderr.decode("utf-8", "replace").strip().splitlines()[-3:]
            raise RuntimeError(f"{' '.join(args)} exited with {result.returncode}: " + " | ".join(tail))

    def after():
        extra = {"out_bytes": out.stat().st_size if out.exists() else 0}
        if p.get("digest") and out.exists():
            extra["sha256"] = _digest(out)
        out.unlink(missing_ok=True)
        return extra

    def peak_kb():
        return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return Operation(run, after, prepare, peak_kb)


TASKS = {"train": train_task, "encode": encode_task, "decode": decode_task, "floor": floor_task,
         "linear": linear_task, "file": file_task, "load": load_task, "read": read_task,
         "encode_file": encode_file_task, "batch": batch_task, "threads": threads_task,
         "npy": npy_task, "command": command_task}


# ----------------------------------------------------------------------------
# Timing and memory
# ----------------------------------------------------------------------------

def _status_kb(field):
    """A figure of /proc/self/status (Linux), in KB; None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _peak_rss_kb():
    """This process's own peak RSS. getrusage's ru_maxrss serves only where /proc does
    not: after exec it keeps the peak of the process image it replaced, the runner's
    copy, which would put the runner's peak under every figure."""
    peak = _status_kb("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _current_rss_kb():
    return _status_kb("VmRSS")


def _reset_peak_rss():
    """Lowers the process's recorded peak RSS to its current RSS (Linux), so that the
    peak seen after the operation is the operation's own; False where unsupported."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_main(workload_path, out_path, repeats):
    workload = json.loads(pathlib.Path(workload_path).read_text())
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as scratch:
        operation = TASKS[workload["task"]](workload["params"], scratch)
        times = []
        setup_peak = before = None
        for index in range(repeats):
            operation.prepare()
            if index == 0:
                setup_peak = _peak_rss_kb()
                before = _current_rss_kb() if _reset_peak_rss() else None
                if before is None:
                    before = setup_peak  # without a reset: what the operation added to the peak
            start = time.perf_counter()
            operation.run()
            times.append(time.perf_counter() - start)
        op_peak = _peak_rss_kb()
        extra = operation.after()
        if operation.peak_kb:
            # The work ran in a process of its own: its peak is the figure.
            setup_peak = op_peak = operation.peak_kb()
            before = 0
    pathlib.Path(out_path).write_text(json.dumps(
        {"times": times, "rss_kb": max(setup_peak, op_peak), "op_rss_kb": max(0, op_peak - before),
         "extra": extra}))


if __name__ == "__main__":
    child_main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
