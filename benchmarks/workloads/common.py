"""What every declaration of workloads uses: the run's settings, a workload (one row of the
report), a section of the report, where vocabularies are kept, and Rows, the list being
declared with the corpora, vocabularies and generated inputs its rows refer to."""
from __future__ import annotations

import pathlib
from dataclasses import dataclass
from typing import Callable

from engines import IMPLS
from figures import size_text  # noqa: F401  (the workloads take it from here)
from inputs import Input

MAIN_CORPORA = ("multilingual", "code")


class Settings:
    def __init__(self, smoke):
        self.smoke = smoke
        self.bpe_sizes = [300, 600] if smoke else [8000, 32000]
        self.big_bpe = self.bpe_sizes[-1]
        # The held-out rows' sizes: byte-level peers start from 256 byte entries.
        self.token_sizes = [600, 900] if smoke else self.bpe_sizes
        self.word_size = 500 if smoke else 50000
        self.cap_size = 10 ** 9
        # The generated inputs of the adversarial rows: a hundredth of their size in a
        # smoke run (the vocabulary sizes and entry lengths stay).
        self.scale = 0.01 if smoke else 1
        # Threads of the batch and command-line rows that state a count; the peers beside
        # them use all of the machine's.
        self.threads = 2
        # Copies of the large corpus in the corpus of several GB (command-line memory rows).
        self.huge_copies = 20
        # The generated corpora of the growth rows, in MB, and their BPE vocabulary size.
        self.growth_mb = [0.2, 0.8] if smoke else [12, 50, 200, 800, 2000]
        self.growth_vocab = 600 if smoke else 32000

    def size(self, megabytes):
        """A generated input's size in bytes: `megabytes` MB, scaled."""
        return int(megabytes * 1_000_000 * self.scale)

    def count(self, n):
        """A generated count of keys, scaled."""
        return max(1, int(n * self.scale))


@dataclass
class Workload:
    group: str        # "section/what/corpus"
    impl: str         # a name of engines.IMPLS
    task: str         # the child's operation, a name of tasks.TASKS; "estimate": plain_rules_cost.py
    params: dict      # the task's parameters
    bytes: int        # the input's size, for the throughput column (0: none)
    fresh: bool = False          # every run in a fresh process, like a user's call (training)
    needs: tuple | None = None   # the vocabulary (engine, kind, size, corpus) it reads
    makes: tuple | None = None   # the vocabulary it saves, in the same terms
    detail: str = ""             # what the row does, after its implementation's name
    inputs: tuple = ()           # generated files it reads (inputs.Input), made before it runs
    command: str | None = None   # an executable it runs; left out where it is not installed
    skip_if: Callable | None = None  # skip_if(results) -> why it is not run now (None: run it)
    timeout: float | None = None     # seconds after which a run is stopped and recorded as such

    @property
    def id(self):
        return f"{self.group}/{self.impl}"

    @property
    def section(self):
        return self.group.split("/")[0]


def vocab_path(work, engine, kind, size, corpus):
    """Where the vocabulary that `engine` trains (size, or "cap") is kept."""
    suffix = IMPLS[engine].suffix
    return str(pathlib.Path(work) / "vocab" / f"{engine}-{kind}-{size}-{corpus}{suffix}")



@dataclass
class Section:
    key: str          # the first part of its workloads' ids
    title: str
    notes: list       # how the implementations differ in what they do
    chart: str | None = None  # the title of its chart panel; None: not charted
    column: int = 0           # the chart column of that panel
    # A section whose figures are not (only) times gives its own tables and picture:
    # table(results, loads, standard) -> lines of Markdown, where standard(groups) gives
    # the usual table of the groups named; figure(out_dir, results, loads) -> the name of
    # the PNG it wrote in out_dir, or None.
    table: Callable | None = None
    figure: Callable | None = None


class Rows:
    """The workloads being declared, in the report's order, and the corpora, vocabularies
    and generated inputs they refer to."""

    def __init__(self, settings, corpora, work):
        self.settings = settings
        self.corpora = corpora
        self.work = work
        self.loads = []
        self.generated = pathlib.Path(corpora["multilingual"]["path"]).parent / "generated"

    def add(self, group, impl, task, params, nbytes=0, **more):
        self.loads.append(Workload(group, impl, task, params, nbytes, **more))

    def size_of(self, corpus):
        return self.corpora[corpus]["bytes"]

    def path_of(self, corpus):
        return str(self.corpora[corpus]["path"])

    def vocab(self, key):
        """The path of the vocabulary (engine, kind, size, corpus)."""
        return vocab_path(self.work, *key)

    def made(self, name, maker, **params):
        """A generated input (inputs.py) named `name`, made by `maker` with `params`."""
        return Input(str(self.generated / name), maker, params)

    def vocabulary(self, name, entries):
        """A generated vocabulary file of `entries`, one per line."""
        return self.made(f"vocab-{name}.txt", "lines", entries=entries)
