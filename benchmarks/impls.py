"""Who is measured: quorvel, its peers, and the yardsticks beside them.

Each name is the last part of a workload id ("train/bpe-8000/code/hf"). A peer that needs a
package is left out of a run where the package is not installed.
"""
from __future__ import annotations

import importlib.util
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Impl:
    label: str                   # its name in the report's rows
    short: str                   # its name in the chart and in the goals' figures
    colour: str | None = None    # its bars' colour in the chart; None: not charted
    package: str | None = None   # the Python package it needs; None: always at hand
    vocab_of: str | None = None  # whose vocabulary files it reads, when not its own
    suffix: str | None = None    # the suffix of the vocabulary files it writes
    env: dict = field(default_factory=dict)  # its child process's environment
    estimate: bool = False       # figures estimated by original_cost.py, not run


IMPLS = {
    "quorvel": Impl("quorvel", "quorvel", suffix=".txt"),
    "quorvel-bytes": Impl("quorvel, `bytes` input", "quorvel bytes", vocab_of="quorvel"),
    "hf": Impl("HF tokenizers (default threads)", "HF", "#1f77b4", package="tokenizers", suffix=".json"),
    "hf-1": Impl("HF tokenizers (1 thread)", "HF 1 thread", "#9ecae1", package="tokenizers", vocab_of="hf",
                 env={"RAYON_NUM_THREADS": "1", "TOKENIZERS_PARALLELISM": "false"}),
    "spm": Impl("sentencepiece", "spm", "#2ca02c", package="sentencepiece", suffix=".model"),
    "floor": Impl("floor: list(range(n))", "floor", "#7f7f7f"),
    "counter": Impl("collections.Counter", "Counter", "#bcbd22"),
    "original": Impl("original rules (estimate)", "original", "#d62728", estimate=True),
}

# The peers, in the order of their rows: the implementations that need a package.
PEERS = tuple(name for name, impl in IMPLS.items() if impl.package)

# Variables that set the peers' thread counts: cleared for every child, so that each peer
# runs with its defaults unless its own `env` says otherwise.
THREAD_VARIABLES = ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS", "TOKENIZERS_PARALLELISM")


def vocab_engine(name):
    """The implementation whose vocabulary files `name` reads."""
    return IMPLS[name].vocab_of or name


def installed_peers():
    return tuple(name for name in PEERS if importlib.util.find_spec(IMPLS[name].package))
