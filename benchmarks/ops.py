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
import contextlib
import json
import os
import pathlib
import resource
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

SPECIALS = ["<pad>", "<unk>", "<sos>", "<eos>"]


@dataclass
class Operation:
    """What a task times: `prepare` makes the input afresh before each run (untimed), `run`
    is the timed call, `after` reports what the last run made."""
    run: Callable[[], object]
    after: Callable[[], dict] = lambda: {}
    prepare: Callable[[], None] = lambda: None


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


# ----------------------------------------------------------------------------
# Engines
# ----------------------------------------------------------------------------
# train(p, scratch) -> Operation; encoder(kind, vocab, shape, scratch) -> (encode, handle),
# where encode takes the whole text or the list of lines, as `shape` says;
# decoder(handle, shape) -> decode; vocab_file(vocab, target, scratch) -> {"save": call,
# "load": call}. The handle is whatever the encoder worked with, for decoding.

class Quorvel:
    def train(self, p, scratch):
        import quorvel
        mode = quorvel.BPE if p["kind"] == "bpe" else quorvel.WORD
        model = quorvel.TokenizerModel()
        corpus, size, save = p["corpus_path"], p["vocab_size"], p.get("save")

        def run():
            model.train_from_textfile(corpus, size, [], mode)

        def after():
            if save:
                model.save_model(save)
            return {"entries": model.get_token_size()}
        return Operation(run, after)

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


ENGINES = {"quorvel": Quorvel(), "hf": HuggingFace(), "hf-1": HuggingFace(), "spm": SentencePiece(),
           "counter": Counter()}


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
    """Whole-text BPE encoding of a slice of the corpus repeated `times` times, with or
    without one extra 1 KB vocabulary entry; with `floor`, list(range(n)) for the same
    number of ids instead."""
    data = pathlib.Path(p["corpus_path"]).read_bytes()
    cut = data.find(b"\n", len(data) // 10) + 1 or len(data)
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


TASKS = {"train": train_task, "encode": encode_task, "decode": decode_task, "floor": floor_task,
         "linear": linear_task, "file": file_task}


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
    pathlib.Path(out_path).write_text(json.dumps(
        {"times": times, "rss_kb": max(setup_peak, op_peak), "op_rss_kb": max(0, op_peak - before),
         "extra": extra}))


if __name__ == "__main__":
    child_main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
