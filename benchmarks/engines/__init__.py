"""Who is measured: quorvel, its peers, and the yardsticks beside them.

IMPLS names every row of the report: the last part of a workload id
("train/bpe-8000/code/hf"). A peer that needs a package is left out of a run where the
package is not installed; a workload that runs a command (workloads.Workload.command) is
left out where the command is not installed.

An engine is the code that drives one library in the child process (child.py): one class
per file of this package, named by its rows in IMPLS. A task (tasks/) takes the engine its
`engine` parameter names from ENGINES and calls what it times; an engine has only the
methods its rows use:

    train(p, scratch) -> Operation              p: kind, vocab_size, corpus_path, save, ...
    encoder(kind, vocab, shape, scratch) -> (encode, handle)
                                                encode takes the whole text or the list of
                                                lines, as `shape` says; the handle is what
                                                the encoder worked with, for decoding
    decoder(handle, shape) -> decode
    vocab_file(vocab, target, scratch) -> {"save": call, "load": call}
    batch_encoder(p, scratch) -> encode         an encoder with a state of its own has a
                                                `renew(input)` method, called before each run
                                                (also one that `encoder` returns)
    held_out_encoder(p, scratch) -> (encode, decode)
                                                encode takes a list of lines, decode (None
                                                where the engine has no byte-exact one)
                                                gives one line's bytes back from its ids
    npy_writer(p, scratch) -> write(corpus, target) -> the number of ids written

An engine method raises operation.Unavailable when the installed library lacks what the
row calls (quorvel's `train` before it exists): the row is reported as not run.

`scratch` is a temporary folder of the child's. The peers' packages are imported inside
these methods, so that the parent process and the other engines never load them.
"""
from __future__ import annotations

import importlib.util
import os
import shutil
import sysconfig
from dataclasses import dataclass, field

from engines.bpeasy_engine import Bpeasy
from engines.counter_engine import Counter
from engines.gigatoken_engine import Gigatoken
from engines.hf_engine import HuggingFace
from engines.quorvel_engine import Quorvel, QuorvelArrays
from engines.rustbpe_engine import RustBpe
from engines.spm_engine import SentencePiece
from engines.tiktoken_engine import Tiktoken


@dataclass(frozen=True)
class Impl:
    label: str                   # its name in the report's rows
    short: str                   # its name in the chart and in the goals' figures
    colour: str | None = None    # its bars' colour in the chart; None: not charted
    package: str | None = None   # the Python package it needs; None: always at hand
    engine: type | None = None   # the engine class a task's `engine` parameter names by this
                                 # row's name; None: its tasks name another's, or need none
    vocab_of: str | None = None  # whose vocabulary files it reads, when not its own
    suffix: str | None = None    # the suffix of the vocabulary files it writes
    env: dict = field(default_factory=dict)  # its child process's environment
    estimate: bool = False       # figures estimated by plain_rules_cost.py, not run
    # The standard rows a peer takes part in (workloads/): "train-bpe", "train-word"
    # (the main corpora), "train-large" (BPE on the large corpus), "encode", "decode",
    # "file", "held-out" (the held-out token counts, workloads/tokens.py), "growth" (BPE
    # training on corpora of growing size, workloads/growth.py); the other sections name
    # their rows one by one.
    roles: frozenset = frozenset()


STANDARD = frozenset({"train-bpe", "train-word", "train-large", "encode", "decode", "file"})


IMPLS = {
    "quorvel": Impl("quorvel", "quorvel", engine=Quorvel, suffix=".txt"),
    "quorvel-bytes": Impl("quorvel, `bytes` input", "quorvel bytes", vocab_of="quorvel"),
    "quorvel-array": Impl("quorvel, int32 array ids, `decode_ids_bytes`", "quorvel array", engine=QuorvelArrays,
                          vocab_of="quorvel"),
    "quorvel-ids": Impl("quorvel `encode_as_ids`", "encode_as_ids", vocab_of="quorvel"),
    "quorvel-whitespace": Impl('quorvel `train`, pretokenize="whitespace"', "whitespace", "#c7c7c7",
                               suffix=".txt"),
    "quorvel-leading-space": Impl('quorvel `train`, pretokenize="leading_space"', "leading_space", "#17becf",
                                  suffix=".txt"),
    "quorvel-superwords": Impl('quorvel `train`, pretokenize="superwords"', "superwords", "#d62728",
                               suffix=".txt"),
    "quorvel-2-threads": Impl("quorvel `train`, num_threads=2", "train 2 threads", "#ff9896"),
    "module": Impl("quorvel module", "module"),
    "recipe": Impl("`recipes/encode_dataset.py`", "dataset recipe"),
    "to-pylist": Impl("quorvel, the Arrow column through `to_pylist()`", "to_pylist()"),
    "one-thread": Impl("quorvel, one thread", "1 thread", vocab_of="quorvel"),
    "well-behaved": Impl("quorvel, well-behaved input", "well-behaved"),
    "hf": Impl("HF tokenizers (default threads)", "HF", "#1f77b4", package="tokenizers", engine=HuggingFace,
               suffix=".json", roles=STANDARD | {"growth"}),
    "hf-1": Impl("HF tokenizers (1 thread)", "HF 1 thread", "#9ecae1", package="tokenizers", engine=HuggingFace,
                 vocab_of="hf", env={"RAYON_NUM_THREADS": "1", "TOKENIZERS_PARALLELISM": "false"},
                 roles=STANDARD),
    "hf-byte-level": Impl("HF tokenizers BPE, ByteLevel (default threads)", "HF ByteLevel", "#1f77b4",
                          package="tokenizers", suffix=".json", roles=frozenset({"held-out"})),
    "spm": Impl("sentencepiece", "spm", "#2ca02c", package="sentencepiece", engine=SentencePiece,
                suffix=".model", roles=STANDARD | {"growth"}),
    "spm-bpe-bytes": Impl("sentencepiece BPE, byte fallback", "spm BPE", "#2ca02c", package="sentencepiece",
                          suffix=".model", roles=frozenset({"held-out"})),
    "spm-unigram": Impl("sentencepiece unigram, byte fallback", "spm unigram", "#98df8a", package="sentencepiece",
                        suffix=".model", roles=frozenset({"held-out"})),
    "rustbpe": Impl("rustbpe", "rustbpe", "#ff7f0e", package="rustbpe", engine=RustBpe,
                    roles=frozenset({"train-bpe"})),
    "bpeasy": Impl("bpeasy", "bpeasy", "#8c564b", package="bpeasy", engine=Bpeasy, roles=frozenset({"train-bpe"})),
    "tiktoken": Impl("tiktoken (all threads)", "tiktoken", "#9467bd", package="tiktoken", engine=Tiktoken,
                     vocab_of="quorvel"),
    "gigatoken": Impl("gigatoken (all threads)", "gigatoken", "#e377c2", package="gigatoken",
                      engine=Gigatoken, suffix=".tiktoken",
                      roles=frozenset({"train-bpe", "train-large", "encode", "decode", "held-out", "growth"})),
    "gigatoken-warm": Impl("gigatoken (all threads), same text again", "gigatoken warm", "#f7b6d2",
                           package="gigatoken", vocab_of="quorvel"),
    "floor": Impl("floor: list(range(n))", "floor", "#7f7f7f"),
    "read": Impl("reading the file (`read_bytes`)", "read"),
    "counter": Impl("collections.Counter", "Counter", "#bcbd22", engine=Counter),
    "plain-rules": Impl("plain rules (naive transcription, estimate)", "plain rules", "#d62728", estimate=True),
}

# The engines by the names a task's `engine` parameter gives, one instance each.
ENGINES = {name: impl.engine() for name, impl in IMPLS.items() if impl.engine}

# The peers, in the order of their rows: the implementations that need a package.
PEERS = tuple(name for name, impl in IMPLS.items() if impl.package)

# Variables that set the peers' thread counts: cleared for every child, so that each peer
# runs with its defaults unless its own `env` says otherwise.
THREAD_VARIABLES = ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS", "TOKENIZERS_PARALLELISM")


def peers(role):
    """The peers that take part in the standard rows of `role`, in the order of their rows."""
    return tuple(name for name in PEERS if role in IMPLS[name].roles)


def vocab_engine(name):
    """The implementation whose vocabulary files `name` reads."""
    return IMPLS[name].vocab_of or name


def installed_peers():
    return tuple(name for name in PEERS if importlib.util.find_spec(IMPLS[name].package))


def find_command(name):
    """The path of the executable `name`: first in the running interpreter's own scripts
    folder (where `pip install` puts it, also in a virtual environment that is not
    activated), then on PATH; None when it is in neither."""
    folders = [sysconfig.get_path("scripts"), os.environ.get("PATH", "")]
    return shutil.which(name, path=os.pathsep.join(f for f in folders if f))
