"""Speed and memory of quorvel beside Hugging Face `tokenizers` and `sentencepiece`.

    python benchmarks/run.py                 every workload on the full corpora; writes
                                             benchmarks/results.md and benchmarks/chart.png
    python benchmarks/run.py --smoke         tiny generated corpora in a temporary folder, one
                                             run each, quorvel and the references only; checks
                                             that the harness still works (part of `make test`)
    python benchmarks/run.py --only 'encode/*'   reruns the matching workloads, keeps the other
                                             figures of the last run, and rewrites the report

Every workload runs in a fresh interpreter (`ops.py`), which sends its figures back
through a JSON file: quorvel's BPE training writes progress lines to the process's own
standard output, so that channel is not used. Each run of a workload reports its time
and the process's peak resident set size (getrusage); a first process runs the operation
once (its peak RSS is the one reported), further runs give the median time.
"""
import argparse
import datetime
import fnmatch
import json
import os
import pathlib
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import ops  # noqa: E402

PEERS = ("hf", "hf-1", "spm")
IMPL_NAMES = {
    "quorvel": "quorvel",
    "quorvel-bytes": "quorvel, `bytes` input",
    "hf": "HF tokenizers (default threads)",
    "hf-1": "HF tokenizers (1 thread)",
    "spm": "sentencepiece",
    "floor": "floor: list(range(n))",
    "counter": "collections.Counter",
    "original": "original rules (estimate)",
}


# ============================================================================
# The workloads, the runs, the report
# ============================================================================

class Settings:
    def __init__(self, smoke):
        self.smoke = smoke
        self.bpe_sizes = [300, 600] if smoke else [8000, 32000]
        self.big_bpe = self.bpe_sizes[-1]
        self.word_size = 500 if smoke else 50000
        self.cap_size = 10 ** 9


def _vocab_path(work, engine, kind, size, corpus):
    suffix = {"quorvel": ".txt", "hf": ".json", "spm": ".model"}[engine]
    return str(work / "vocab" / f"{engine}-{kind}-{size}-{corpus}{suffix}")


def build_workloads(settings, corpora, work, peers):
    """Every workload as a dict: id, group, impl, task, params, bytes, fresh."""
    loads = []

    def add(group, impl, task, params, nbytes, fresh=False, **more):
        loads.append(dict(id=f"{group}/{impl}", group=group, impl=impl, task=task,
                          params=params, bytes=nbytes, fresh=fresh, **more))

    def size_of(corpus):
        return corpora[corpus]["bytes"]

    def path_of(corpus):
        return str(corpora[corpus]["path"])

    main = ["multilingual", "code"]
    # 1 and 2: training
    for kind, sizes, names in (("bpe", settings.bpe_sizes, main), ("word", [settings.word_size], main)):
        for size in sizes:
            for corpus in names:
                group = f"train/{kind}-{size}/{corpus}"
                # WORD: quorvel's vocab_size counts the words after the special tokens,
                # the peers' the whole vocabulary; the peers get the same total.
                peer_size = size + 4 if kind == "word" else size
                add(group, "quorvel", "train", dict(engine="quorvel", kind=kind, vocab_size=size,
                    corpus_path=path_of(corpus), save=_vocab_path(work, "quorvel", kind, size, corpus)),
                    size_of(corpus), fresh=True)
                for impl in peers:
                    add(group, impl, "train", dict(engine=impl, kind=kind, vocab_size=peer_size,
                        corpus_path=path_of(corpus), soft=settings.smoke,
                        save=_vocab_path(work, impl, kind, size, corpus) if impl != "hf-1" else None),
                        size_of(corpus), fresh=True)
                if kind == "word":
                    add(group, "counter", "train", dict(engine="counter", kind=kind, vocab_size=size,
                        corpus_path=path_of(corpus)), size_of(corpus), fresh=True)
                add(group, "original", "original", dict(kind=kind, vocab_size=size, corpus=corpus),
                    size_of(corpus))
    group = f"train/bpe-{settings.big_bpe}/large"
    add(group, "quorvel", "train", dict(engine="quorvel", kind="bpe", vocab_size=settings.big_bpe,
        corpus_path=path_of("large")), size_of("large"), fresh=True)
    for impl in peers:
        add(group, impl, "train", dict(engine=impl, kind="bpe", vocab_size=settings.big_bpe,
            corpus_path=path_of("large"), soft=settings.smoke), size_of("large"), fresh=True)
    add(group, "original", "original", dict(kind="bpe", vocab_size=settings.big_bpe, corpus="large"),
        size_of("large"))
    group = "train/bpe-cap/code"
    add(group, "quorvel", "train", dict(engine="quorvel", kind="bpe", vocab_size=settings.cap_size,
        corpus_path=path_of("code"), save=_vocab_path(work, "quorvel", "bpe", "cap", "code")),
        size_of("code"), fresh=True)
    add(group, "original", "original", dict(kind="bpe", vocab_size="cap", corpus="code"), size_of("code"))

    # 3 and 4: encoding and decoding with those vocabularies
    vocabs = [("bpe", s) for s in settings.bpe_sizes] + [("word", settings.word_size)]
    for task in ("encode", "decode"):
        for corpus in main:
            for kind, size in vocabs:
                for shape in ("whole", "lines"):
                    group = f"{task}/{kind}-{size}-{shape}/{corpus}"
                    own = ("quorvel", "quorvel-bytes") if task == "encode" else ("quorvel",)
                    for impl in own + peers:
                        if impl == "hf-1" and shape == "whole":
                            continue  # one text is encoded on one thread anyway
                        vocab_engine = {"hf-1": "hf", "quorvel-bytes": "quorvel"}.get(impl, impl)
                        add(group, impl, task, dict(engine=impl, kind=kind, shape=shape,
                            corpus_path=path_of(corpus),
                            vocab=_vocab_path(work, vocab_engine, kind, size, corpus)),
                            size_of(corpus), needs=(vocab_engine, kind, size, corpus))
                    if task == "encode":
                        add(group, "floor", "floor", dict(kind=kind, shape=shape, corpus_path=path_of(corpus),
                            vocab=_vocab_path(work, "quorvel", kind, size, corpus)), size_of(corpus),
                            needs=("quorvel", kind, size, corpus))
                        add(group, "original", "original", dict(kind=kind, vocab_size=size, corpus=corpus,
                            shape=shape), size_of(corpus))

    # Linearity of BPE encoding: a tenth of the corpus, then that tenth ten times over.
    vocab = _vocab_path(work, "quorvel", "bpe", settings.big_bpe, "multilingual")
    for long_entry in (False, True):
        for times in (1, 10):
            group = f"linear/bpe-{settings.big_bpe}{'+1KB-entry' if long_entry else ''}/x{times}"
            for impl in ("quorvel", "floor"):
                add(group, impl, "linear", dict(corpus_path=path_of("multilingual"), vocab=vocab,
                    times=times, long_entry=long_entry, floor=impl == "floor"),
                    size_of("multilingual") // 10 * times,
                    needs=("quorvel", "bpe", settings.big_bpe, "multilingual"))

    # 5: the vocabulary file
    for action in ("save", "load"):
        group = f"file/{action}-bpe-{settings.big_bpe}/multilingual"
        for impl in ("quorvel",) + tuple(p for p in peers if p != "hf-1"):
            add(group, impl, "file", dict(engine=impl, action=action,
                vocab=_vocab_path(work, impl, "bpe", settings.big_bpe, "multilingual")), 0,
                needs=(impl, "bpe", settings.big_bpe, "multilingual"))
    return loads


def _child_env(impl):
    env = dict(os.environ)
    for name in ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS", "TOKENIZERS_PARALLELISM"):
        env.pop(name, None)
    if impl == "hf-1":
        env["RAYON_NUM_THREADS"] = "1"
        env["TOKENIZERS_PARALLELISM"] = "false"
    return env


def run_child(load, work, repeats):
    workload_path = work / "workload.json"
    out_path = work / "child.json"
    workload_path.write_text(json.dumps(load))
    if out_path.exists():
        out_path.unlink()
    result = subprocess.run(
        [sys.executable, str(HERE / "ops.py"), str(workload_path), str(out_path), str(repeats)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_child_env(load["impl"]), cwd=str(work))
    if result.returncode != 0 or not out_path.exists():
        tail = result.stderr.decode("utf-8", "replace").strip().splitlines()[-5:]
        raise RuntimeError(f"{load['id']} failed: " + " | ".join(tail))
    return json.loads(out_path.read_text())


def measure(load, work, smoke):
    """The first process runs the operation once: its peak RSS is reported. More runs,
    as many as the first one's time allows, give the median."""
    first = run_child(load, work, 1)
    times = list(first["times"])
    t1 = times[0]
    if not smoke:
        if load["fresh"]:
            # Training: every run in a fresh process, like a user's call.
            for _ in range(2 if t1 < 10 else 0):
                times += run_child(load, work, 1)["times"]
        else:
            more = 7 if t1 < 0.5 else 3 if t1 < 3 else 2 if t1 < 10 else 0
            if more:
                times += run_child(load, work, more)["times"]
    return {"times": times, "median": statistics.median(times), "rss_kb": first["rss_kb"],
            "op_rss_kb": first["op_rss_kb"], "extra": first["extra"]}


def ensure_vocab(needs, loads_by_key, work, settings):
    engine, kind, size, corpus = needs
    path = pathlib.Path(_vocab_path(work, engine, kind, size, corpus))
    if path.exists():
        return
    trainer = loads_by_key.get((engine, kind, size, corpus))
    if trainer is None:
        raise RuntimeError(f"no training workload makes {path.name}")
    print(f"   (training {path.name} first)", flush=True)
    run_child(trainer, work, 1)


# ----------------------------------------------------------------------------
# The original's costs
# ----------------------------------------------------------------------------

class Original:
    """Estimates of what the original's plain rules cost on the full workloads: the
    transcription in naive_original.cpp runs on slices small enough to finish, its
    per-operation costs are fitted there, and the operations of the full workload are
    counted exactly (from quorvel's own results, which the rules fix) and priced."""

    def __init__(self, work, corpora, settings, log):
        self.work, self.corpora, self.settings, self.log = work, corpora, settings, log
        self.binary = work / "naive_original"
        self.notes = {}
        self.calibration = None
        self.counting = {}
        self.trajectories = {}
        self.word_tables = {}
        self.available = self._compile()

    def _compile(self):
        source = HERE / "naive_original.cpp"
        compiler = shutil.which("g++") or shutil.which("c++")
        if compiler is None:
            self.log("   no C++ compiler: the original's costs are left out")
            return False
        if not self.binary.exists() or self.binary.stat().st_mtime < source.stat().st_mtime:
            subprocess.run([compiler, "-O2", "-std=c++17", "-o", str(self.binary), str(source)], check=True)
        return True

    def _run(self, *args):
        out = subprocess.run([str(self.binary)] + [str(a) for a in args], check=True,
                             capture_output=True).stdout.decode()
        result = {}
        for line in out.splitlines():
            key, _, value = line.partition(" ")
            result[key] = [float(v) for v in value.split()] if key == "step_seconds" else float(value)
        return result

    # -- encoding -------------------------------------------------------------

    def _calibrate(self):
        """Fits seconds = a * lookups + b * bytes on whole-text and line-by-line slices."""
        if self.calibration:
            return self.calibration
        data = self.corpora["multilingual"]["path"].read_bytes()
        vocab = _vocab_path(self.work, "quorvel", "bpe", self.settings.big_bpe, "multilingual")
        sizes = [300, 600] if self.settings.smoke else [1000, 2000, 3000, 4000]
        line_slice = 20000 if self.settings.smoke else 100000
        points = []
        for size in sizes:
            path = self.work / "slice.txt"
            path.write_bytes(data[:size])
            points.append(self._run("encode-bpe", vocab, path))
        path.write_bytes(data[:data.find(b"\n", line_slice) + 1 or len(data)])
        points.append(self._run("encode-bpe", vocab, path, "lines"))
        # Least squares through the origin, two unknowns.
        sll = sum(p["lookups"] ** 2 for p in points)
        sbb = sum(p["bytes"] ** 2 for p in points)
        slb = sum(p["lookups"] * p["bytes"] for p in points)
        slt = sum(p["lookups"] * p["seconds"] for p in points)
        sbt = sum(p["bytes"] * p["seconds"] for p in points)
        det = sll * sbb - slb * slb
        a = (slt * sbb - sbt * slb) / det if det else 0.0
        b = (sbt * sll - slt * slb) / det if det else 0.0
        if a < 0 or b < 0:  # fall back to one term when the two are not separable
            a, b = 0.0, sbt / sbb
        check = None
        if not self.settings.smoke:
            path.write_bytes(data[:data.find(b"\n", 1000000) + 1 or len(data)])
            measured = self._run("encode-bpe", vocab, path, "lines")
            check = {"bytes": path.stat().st_size, "measured": measured["seconds"],
                     "predicted": a * measured["lookups"] + b * measured["bytes"]}
        self.calibration = {"a": a, "b": b, "points": points, "check": check,
                            "whole_sizes": sizes, "line_slice": line_slice}
        return self.calibration

    def _token_lengths(self, vocab):
        return [len(entry) for entry in pathlib.Path(vocab).read_bytes().split(b"\n")[:-1] if entry]

    def _bpe_operations(self, vocab, corpus, shape):
        """Candidates looked up and bytes hashed by the longest-first search over the
        full text, from the lengths of the matches (quorvel's results, which are the
        original's). At a position with r bytes left and a match of m bytes, the search
        builds r - m + 1 candidates of r, r - 1, ..., m bytes; with no match, r of them."""
        model = ops.quorvel_model(vocab, self.work)
        lengths = self._token_lengths(vocab)
        unk = model.token_to_id("<unk>")
        data = self.corpora[corpus]["path"].read_bytes()
        pieces = [data] if shape == "whole" else data.split(b"\n")
        lookups = 0
        hashed = 0.0
        for piece in pieces:
            r = len(piece)
            for i in model.encode_as_ids(piece):
                m = 0 if i == unk else lengths[i]
                if m:
                    lookups += r - m + 1
                    hashed += r * (r + 1) / 2 - m * (m - 1) / 2
                    r -= m
                else:
                    lookups += r
                    hashed += r * (r + 1) / 2
                    r -= 1
        return lookups, hashed

    def encode_estimate(self, p, floor_seconds):
        corpus, kind, shape = p["corpus"], p["kind"], p["shape"]
        vocab = _vocab_path(self.work, "quorvel", kind, p["vocab_size"], corpus)
        path = self.corpora[corpus]["path"]
        if kind == "word":
            run = self._run("encode-word", vocab, path, *(["lines"] if shape == "lines" else []))
            return {"seconds": run["seconds"] + floor_seconds, "how": "word-encode"}
        cal = self._calibrate()
        lookups, hashed = self._bpe_operations(vocab, corpus, shape)
        seconds = cal["a"] * lookups + cal["b"] * hashed
        return {"seconds": seconds + floor_seconds, "how": "bpe-encode",
                "lookups": lookups, "bytes_hashed": hashed}

    # -- training -------------------------------------------------------------

    def _word_counts(self, corpus):
        if corpus not in self.word_tables:
            import collections
            counts = collections.Counter()
            with open(self.corpora[corpus]["path"], "rb") as f:
                for line in f:
                    counts.update(line.split())
            self.word_tables[corpus] = counts
        return self.word_tables[corpus]

    def _steps_measured(self):
        return 2 if self.settings.smoke else 3

    def _counting(self, corpus):
        """The original's reading and counting of the full corpus, measured."""
        if corpus not in self.counting:
            self.counting[corpus] = self._run("train-bpe", self.corpora[corpus]["path"], 0)
        return self.counting[corpus]

    def _longest_vocab(self, corpus):
        """quorvel's longest BPE training on this corpus: every shorter one is a prefix of it."""
        for size in ("cap", self.settings.big_bpe) + tuple(self.settings.bpe_sizes):
            path = pathlib.Path(_vocab_path(self.work, "quorvel", "bpe", size, corpus))
            if path.exists():
                return path
        raise RuntimeError(f"no quorvel BPE vocabulary for {corpus}")

    def _trajectory(self, corpus):
        """The cost of one merge step at points along the training: after k merges, every
        distinct word is split by greedy longest match with the vocabulary's first k merged
        entries (a stand-in for the merge history's split, with about as many symbols), and
        a few steps are timed from that split."""
        if corpus in self.trajectories:
            return self.trajectories[corpus]
        entries = [e for e in self._longest_vocab(corpus).read_bytes().split(b"\n")[:-1] if e]
        initial = 4 + sum(1 for e in entries[4:] if len(e) == 1)
        merged = len(entries) - initial
        fractions = (0, 0.5, 1) if self.settings.smoke else (0, 1 / 16, 1 / 4, 1 / 2, 3 / 4, 1)
        points = []
        for k in sorted({round(f * merged) for f in fractions}):
            vocab = self.work / "vocab_prefix.txt"
            vocab.write_bytes(b"".join(e + b"\n" for e in entries[:initial + k]))
            model = ops.quorvel_model(vocab, self.work)
            table = self.work / "split_table.txt"
            with open(table, "wb") as out:
                for word, count in self._word_counts(corpus).items():
                    out.write(b"%d\t%s\n" % (count, b" ".join(entries[i] for i in model.encode_as_ids(word))))
            run = self._run("merge-steps", table, self._steps_measured())
            points.append({"merges": k, "step_seconds": statistics.median(run["step_seconds"]),
                           "symbols": run["symbols"]})
        self.trajectories[corpus] = points
        return points

    @staticmethod
    def _integrate(points, steps):
        """Seconds for the first `steps` merge steps: the step cost between two measured
        points is taken to move linearly from one to the other (trapezoids)."""
        total = 0.0
        for a, b in zip(points, points[1:]):
            if steps <= a["merges"]:
                break
            end = min(steps, b["merges"])
            slope = (b["step_seconds"] - a["step_seconds"]) / max(1, b["merges"] - a["merges"])
            cost_end = a["step_seconds"] + slope * (end - a["merges"])
            total += (end - a["merges"]) * (a["step_seconds"] + cost_end) / 2
        if steps > points[-1]["merges"]:
            total += (steps - points[-1]["merges"]) * points[-1]["step_seconds"]
        return total

    def train_estimate(self, p):
        corpus, kind, size = p["corpus"], p["kind"], p["vocab_size"]
        # The large corpus is the multilingual one repeated: the same distinct words, so the
        # same merge steps at the same cost; only reading and counting grow with its size.
        source = "multilingual" if corpus == "large" else corpus
        scale = self.corpora[corpus]["bytes"] / self.corpora[source]["bytes"]
        if kind == "word":
            run = self._run("train-word", self.corpora[source]["path"], size)
            return {"seconds": run["seconds"] * scale, "how": "word-train", "scale": scale}
        vocab = _vocab_path(self.work, "quorvel", "bpe", size, source)
        entries = [e for e in pathlib.Path(vocab).read_bytes().split(b"\n")[:-1] if e]
        steps = sum(1 for e in entries[4:] if len(e) > 1)
        counting = self._counting(source)["count_seconds"] * scale
        points = self._trajectory(source)
        seconds = counting + self._integrate(points, steps)
        return {"seconds": seconds, "how": "bpe-train", "count_seconds": counting, "steps": steps,
                "scale": scale, "source": source}


# ----------------------------------------------------------------------------
# Smoke corpora
# ----------------------------------------------------------------------------

SMOKE_WORDS = ("the of and to a in that it is was for on are as with his they at be this from "
               "der die und in den von zu das mit sich des auf für ist im dem nicht ein eine "
               "и в не на я что тот быть с он а весь это как она по но они к у ты из мы "
               "的 一 是 不 了 人 我 在 有 他 这 中 大 来 上 国 个 到 说 们 为 子 和 你 地").split()


def make_smoke_corpora(directory):
    rng = random.Random(0)
    lines = []
    for _ in range(600):
        lines.append(" ".join(rng.choice(SMOKE_WORDS) + rng.choice(["", "", "s", ".", ","])
                              for _ in range(rng.randint(0, 14))))
    multilingual = ("\n".join(lines) + "\n").encode("utf-8")
    import corpora as corpus_module
    code = b""
    for path in corpus_module.stdlib_files():
        code += path.read_bytes().decode("utf-8", "replace").encode("utf-8")
        if len(code) > 60000:
            break
    texts = {"multilingual": multilingual, "code": code, "large": multilingual * 4}
    result = {}
    for name, data in texts.items():
        path = directory / f"{name}.txt"
        path.write_bytes(data)
        result[name] = {"path": path, **corpus_module.describe(path)}
    return result


# ----------------------------------------------------------------------------
# Report
# ----------------------------------------------------------------------------

def _fmt_time(seconds):
    if seconds is None:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    if seconds < 120:
        return f"{seconds:.2f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} h"
    if seconds < 2 * 365 * 86400:
        return f"{seconds / 86400:.0f} days"
    years = seconds / (365.25 * 86400)
    return f"{years:,.0f} years" if years < 1e6 else f"{years:.1e} years"


def _fmt_ratio(r):
    if r is None:
        return ""
    if r >= 0.01:
        return f"{r:.2f}"
    return f"{r:.1e}"


def machine_info():
    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
                break
    except OSError:
        pass
    versions = {"Python": platform.python_version()}
    from importlib import metadata
    for name in ("quorvel", "tokenizers", "sentencepiece", "matplotlib"):
        try:
            versions[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    try:
        first = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
        versions["g++ (original's rules)"] = first
    except (OSError, IndexError):
        pass
    commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": memory, "os": platform.platform(),
            "versions": versions, "commit": commit}


GROUP_TITLES = {
    "train": "1-2. Training (`train_from_textfile`)",
    "encode": "3. Encoding (`encode_as_ids`)",
    "decode": "4. Decoding (`decode_ids`)",
    "linear": "Linearity of BPE encoding (whole text in one call)",
    "file": "5. Vocabulary file (`save_model`, `load_model`)",
}

SEMANTICS = {
    "train/bpe": "quorvel merges bytes of whitespace-separated words; HF BPE merges characters of "
                 "whitespace-separated words; sentencepiece merges characters of each line with "
                 "spaces as `▁`, splits at script and digit changes, keeps 99.95% of characters and "
                 "caps pieces at 16 characters. Same file, same vocabulary size.",
    "train/word": "quorvel, HF WordLevel and sentencepiece `word` all count whitespace-separated "
                  "words (sentencepiece keeps a leading `▁`); quorvel's vocab_size counts the words "
                  "after its 4 special tokens, the peers got the same total (vocab_size + 4). "
                  "Counter only counts (`line.split()` over the file read in binary).",
    "encode": "Each engine encodes with its own vocabulary of that size, from a fresh `str` "
              "(the UTF-8 conversion is paid every run); the `bytes` row gives quorvel the file's "
              "bytes instead, its ratio is quorvel's `str` time over its `bytes` time. quorvel BPE covers the whole text, "
              "whitespace included (no quorvel BPE entry holds a space or a line feed, so each "
              "one becomes `<unk>`); HF splits at whitespace first and drops it; sentencepiece "
              "turns spaces into `▁`. Lines: `[encode_as_ids(l) for l in lines]` for quorvel, "
              "`encode_batch` for HF, `encode(list)` for sentencepiece. Floor: `list(range(n))` "
              "for quorvel's number of ids (per line for lines).",
    "decode": "Each engine decodes the ids its own encoder gave for the same text: quorvel joins "
              "BPE entries directly (WORD: with one space), HF joins tokens with spaces (no "
              "decoder configured), sentencepiece turns `▁` back into spaces.",
    "linear": "quorvel only: a tenth of the multilingual corpus (cut at a line end) and that "
              "tenth ten times over, encoded in one call with the largest BPE vocabulary, "
              "without and with one extra 1024-byte entry (the slice's longest line, repeated "
              "to 1 KB). The floor rows show what `list(range(n))` alone does at those sizes.",
    "file": "quorvel writes and reads one entry per line; HF writes and reads its JSON "
            "(vocabulary and merges); sentencepiece: `serialized_model_proto()` written to a "
            "file, and a processor built from the model file.",
}


def _label(group):
    task, what, corpus = group.split("/")
    return f"{what} · {corpus}"


def _rows_by_group(results, loads):
    groups = {}
    for load in loads:
        if load["id"] in results:
            groups.setdefault(load["group"], []).append((load, results[load["id"]]))
    return groups


def compute_goals(results, settings):
    big, word = settings.big_bpe, settings.word_size

    def med(key):
        r = results.get(key)
        return r["median"] if r and r.get("median") is not None else None

    def ratio(a, b):
        a, b = med(a), med(b)
        return a / b if a is not None and b else None

    def rss(key):
        r = results.get(key)
        return r["rss_kb"] / 1024 if r and r.get("rss_kb") else None

    goals = []

    def goal(text, value, shown, ok, bytes_value=None):
        g = {"goal": text, "value": value, "shown": shown, "met": None if value is None else ok(value)}
        if bytes_value is not None:
            # The same call with quorvel's own input, bytes, which skips CPython's str -> UTF-8.
            g["shown"] += f"; with `bytes` input {_fmt_ratio(bytes_value)}"
            g["met_bytes"] = ok(bytes_value)
        goals.append(g)

    def floor_goal(text, group, limit):
        r = ratio(f"{group}/quorvel", f"{group}/floor")
        rb = ratio(f"{group}/quorvel-bytes", f"{group}/floor")
        goal(text, r, f"quorvel / floor = {_fmt_ratio(r)}" if r else "—", lambda v: v <= limit, rb)

    ml = "multilingual"
    floor_goal(f"BPE encode, whole multilingual text, {big} entries: within 2x of the floor",
               f"encode/bpe-{big}-whole/{ml}", 2)
    r = ratio(f"encode/bpe-{big}-whole/{ml}/quorvel", f"encode/bpe-{big}-whole/{ml}/hf")
    goal(f"BPE encode, same text: ≥ 5x the throughput of HF `encode` ({big} BPE)", r,
         f"quorvel / HF time = {_fmt_ratio(r)} (HF {1 / r:.1f}x slower)" if r else "—", lambda v: v <= 0.2)
    for corpus in ("multilingual", "code"):
        floor_goal(f"WORD encode, whole {corpus} text: within 1.5x of the floor",
                   f"encode/word-{word}-whole/{corpus}", 1.5)
    for tag, name in (("", f"{big}-entry vocabulary"), ("+1KB-entry", "plus one 1 KB entry")):
        r = ratio(f"linear/bpe-{big}{tag}/x10/quorvel", f"linear/bpe-{big}{tag}/x1/quorvel")
        rf = ratio(f"linear/bpe-{big}{tag}/x10/floor", f"linear/bpe-{big}{tag}/x1/floor")
        shown = f"time(10x) / time(1x) = {r:.2f}" if r else "—"
        if r and rf:
            shown += f" (the floor's own: {rf:.2f})"
        goal(f"Linearity, {name}: a text 10x longer takes ≤ 12x the time", r, shown, lambda v: v <= 12)
    r = ratio(f"train/bpe-{big}/{ml}/quorvel", f"train/bpe-{big}/{ml}/hf")
    goal(f"BPE training {big} on multilingual: ≥ 3x faster than HF BpeTrainer (default threads)", r,
         f"quorvel / HF time = {_fmt_ratio(r)} (HF {1 / r:.1f}x slower)" if r else "—", lambda v: v <= 1 / 3)
    a, b = rss(f"train/bpe-{big}/{ml}/quorvel"), rss(f"train/bpe-{big}/{ml}/hf")
    v = a / b if a and b else None
    goal("… with no higher peak RSS than HF", v,
         f"{a:.0f} MB vs {b:.0f} MB (ratio {v:.2f})" if v else "—", lambda x: x <= 1)
    t = med("train/bpe-cap/code/quorvel")
    steps = None
    cap = results.get("train/bpe-cap/code/quorvel")
    if cap:
        steps = cap.get("extra", {}).get("entries")
    goal("BPE training on the code corpus, vocab_size 10**9: the 50001-step cap in under a minute", t,
         f"{_fmt_time(t)} ({steps} entries)" if t else "—", lambda v: v < 60)
    for corpus in ("multilingual", "code"):
        r = ratio(f"train/word-{word}/{corpus}/quorvel", f"train/word-{word}/{corpus}/counter")
        goal(f"WORD training {word} on {corpus}: ≥ 5x faster than `collections.Counter`", r,
             f"quorvel / Counter = {_fmt_ratio(r)} (Counter {1 / r:.1f}x slower)" if r else "—",
             lambda v: v <= 0.2)
    return goals


def write_report(out_dir, results, loads, corpora, info, settings, original, elapsed, command):
    big, word = settings.big_bpe, settings.word_size
    goals = compute_goals(results, settings)
    row_goal = {
        f"encode/bpe-{big}-whole/multilingual/floor": "quorvel ≤ 2x floor",
        f"encode/bpe-{big}-whole/multilingual/hf": "quorvel ≥ 5x HF throughput (ratio ≤ 0.20)",
        f"encode/word-{word}-whole/multilingual/floor": "quorvel ≤ 1.5x floor",
        f"encode/word-{word}-whole/code/floor": "quorvel ≤ 1.5x floor",
        f"train/bpe-{big}/multilingual/hf": "quorvel ≥ 3x faster (ratio ≤ 0.33), peak RSS ≤ HF's",
        "train/bpe-cap/code/quorvel": "50001 steps in < 60 s",
        f"train/word-{word}/multilingual/counter": "quorvel ≥ 5x faster (ratio ≤ 0.20)",
        f"train/word-{word}/code/counter": "quorvel ≥ 5x faster (ratio ≤ 0.20)",
        f"linear/bpe-{big}/x10/quorvel": "≤ 12x the 1x time",
        f"linear/bpe-{big}+1KB-entry/x10/quorvel": "≤ 12x the 1x time",
    }
    L = []
    L.append("# quorvel benchmarks\n")
    L.append(f"Written by `{command}` on {datetime.date.today().isoformat()} "
             f"(the whole run took {elapsed / 60:.1f} min). Every figure below comes from this one run: "
             "quorvel and its peers side by side, on the same machine, the same files and the same "
             "vocabulary sizes. Times are medians over the runs shown; each workload ran in a fresh "
             "interpreter. Peak RSS is that of a process that ran the operation once (interpreter, "
             "library and inputs included); op. RSS is how far the operation itself took the RSS "
             "above what it was just before the call (the kernel's high-water mark, reset before "
             "the call). A ratio is quorvel's time divided by the other row's time: below 1, "
             "quorvel is faster.\n")
    if settings.smoke:
        L.append("**Smoke run**: tiny generated corpora, one run each, small vocabularies; "
                 "the figures only show that the harness works.\n")
    L.append("## Machine and versions\n")
    L.append(f"- CPU: {info['cpu']}, {info['cores']} cores; memory {info['memory']}; {info['os']}")
    L.append("- " + "; ".join(f"{k} {v}" for k, v in info["versions"].items()))
    L.append(f"- quorvel commit: `{info['commit']}`\n")
    L.append("## Corpora\n")
    L.append("| corpus | what | bytes | lines | words | distinct words |")
    L.append("|---|---|---:|---:|---:|---:|")
    what = {"multilingual": "Debian fortunes: en, de, ru, zh", "code": "Python standard library `.py` files",
            "large": "multilingual, repeated"}
    if settings.smoke:
        what = {"multilingual": "generated words: en, de, ru, zh", "code": "a few standard library files",
                "large": "multilingual, repeated"}
    for name, c in corpora.items():
        L.append(f"| {name} | {what[name]} | {c['bytes']:,} | {c['lines']:,} | {c['words']:,} | "
                 f"{c['distinct_words']:,} |")
    L.append("")
    L.append("Words are runs of bytes other than space, tab, line feed, vertical tab, form feed "
             "and carriage return, as quorvel cuts them.\n")
    L.append("## Goals\n")
    L.append("| goal | measured | met |")
    L.append("|---|---|---|")
    for g in goals:
        met = "—" if g["met"] is None else ("yes" if g["met"] else "**no**")
        if "met_bytes" in g and g["met"] is not None and g["met_bytes"] != g["met"]:
            met += f" (`str`); {'yes' if g['met_bytes'] else 'no'} with `bytes`"
        L.append(f"| {g['goal']} | {g['shown']} | {met} |")
    L.append("")
    L.append("![ratios](chart.png)\n")

    groups = _rows_by_group(results, loads)
    for task, title in GROUP_TITLES.items():
        names = [g for g in groups if g.startswith(task + "/")]
        if not names:
            continue
        L.append(f"## {title}\n")
        notes = [v for k, v in SEMANTICS.items() if k == task or k.startswith(task + "/")]
        for n in notes:
            L.append(f"- {n}")
        L.append("")
        L.append("| workload | implementation | time | runs | throughput | peak RSS | op. RSS | "
                 "quorvel / this | goal |")
        L.append("|---|---|---:|---:|---:|---:|---:|---:|---|")
        for group in names:
            rows = groups[group]
            q = results.get(f"{group}/quorvel")
            for load, r in rows:
                t = r.get("median")
                est = load["impl"] == "original"
                runs = "est." if est else str(len(r["times"]))
                thr = ""
                if t and load["bytes"]:
                    thr = f"{load['bytes'] / t / 1e6:.3g} MB/s"
                elif t and r.get("extra", {}).get("file_bytes"):
                    thr = f"{r['extra']['file_bytes'] / t / 1e6:.3g} MB/s"
                rss = f"{r['rss_kb'] / 1024:.0f} MB" if r.get("rss_kb") else "—"
                op_rss = f"{r['op_rss_kb'] / 1024:.0f} MB" if r.get("op_rss_kb") is not None else "—"
                ratio = ""
                if load["impl"] != "quorvel" and q and t and q.get("median"):
                    ratio = _fmt_ratio(q["median"] / t)
                name = IMPL_NAMES[load["impl"]]
                if r.get("error"):
                    name += f" — failed: {r['error']}"
                L.append(f"| {_label(group)} | {name} | {_fmt_time(t)} | {runs} | {thr} | {rss} | "
                         f"{op_rss} | {ratio} | {row_goal.get(load['id'], '')} |")
        L.append("")

    L.append("## How the original's costs were estimated\n")
    L.extend(original_notes(results, loads))
    L.append("")
    L.append("## Reproduce\n")
    L.append("`make bench` (= `benchmarks/bench.sh`): makes `.venvs/bench`, installs quorvel from the "
             "work tree (rebuilt every run) and the peers, builds the corpora into "
             "`benchmarks/corpora/` and runs `benchmarks/run.py`.\n")
    (out_dir / "results.md").write_text("\n".join(L) + "\n", encoding="utf-8")
    return goals


def original_notes(results, loads):
    L = []
    meta = results.get("original/method")
    if not meta:
        L.append("Not estimated in this run.")
        return L
    L.append("The original's rules were transcribed plainly into `benchmarks/naive_original.cpp` "
             "(C++, g++ -O2): BPE encoding tries every candidate from the whole remainder of the "
             "text down to one byte, each a fresh copy hashed in full; BPE training recounts every "
             "pair of every distinct word and rewrites every word into a new ordered table at each "
             "merge step; WORD training and encoding count and look up whole words in ordered and "
             "hash maps. Each estimate adds the floor (handing the ids to Python) to the C++ time "
             "for encoding; the C++ program itself pays no Python conversions.\n")
    cal = meta.get("calibration")
    if cal:
        pts = ", ".join(f"{int(p['bytes']):,} bytes hashed in {p['seconds'] * 1e3:.0f} ms"
                        for p in cal["points"])
        L.append(f"- **BPE encoding** (every BPE encode row): the program ran on whole-text slices of "
                 f"{', '.join(str(s) for s in cal['whole_sizes'])} bytes and line by line on the first "
                 f"{cal['line_slice'] // 1000} KB of the multilingual corpus ({pts}). A least-squares fit "
                 f"gives {cal['a'] * 1e9:.2f} ns per candidate plus {cal['b'] * 1e9:.4f} ns per byte "
                 "copied and hashed. The candidates and bytes of each full workload were then counted "
                 "exactly: at a position with r bytes left whose longest match has m bytes, the search "
                 "builds r − m + 1 candidates of r down to m bytes (r candidates when nothing matches); "
                 "the matches are quorvel's own, since the rules fix the result. A whole text of n bytes "
                 "thus costs about n³/6 bytes hashed, which is why one call on the multilingual corpus "
                 "comes out in years, while a line costs only its own length cubed.")
        if cal.get("check"):
            c = cal["check"]
            L.append(f"  Check of the model: line by line on the first {c['bytes'] / 1e6:.1f} MB, "
                     f"predicted {_fmt_time(c['predicted'])}, measured {_fmt_time(c['measured'])}.")
    if meta.get("trajectories"):
        L.append(f"- **BPE training**: the program read and counted each full corpus (measured), then "
                 f"its merge steps were timed ({meta['steps_measured']} steps, median) at points along "
                 "the training: after k merges, every distinct word split by greedy longest match "
                 "with the first k merged entries of quorvel's vocabulary (the same entries the rules "
                 "create, in the same order; a greedy split has about as many symbols as the merge "
                 "history leaves). A step walks every symbol of every distinct word and fills a pair table "
                 "whose entries get longer and more varied as merges go on, so its cost changes along "
                 "the way and is measured at several points; the estimate is counting + the sum of the step costs, linear between the "
                 "measured points. The steps are the merged entries of quorvel's vocabulary. The "
                 "large corpus has the same distinct words as the multilingual one, so its steps cost "
                 "the same and only its counting is scaled by size.")
        for corpus, points in meta["trajectories"].items():
            shown = ", ".join(f"{p['merges']:,}: {_fmt_time(p['step_seconds'])} ({int(p['symbols']):,} symbols)"
                              for p in points)
            L.append(f"  - {corpus}, seconds per step after k merges: {shown}.")
        for l in loads:
            r = results.get(l["id"])
            if l["impl"] == "original" and r and r.get("how") == "bpe-train":
                L.append(f"  - {_label(l['group'])}: counting {_fmt_time(r['count_seconds'])} + "
                         f"{r['steps']:,} steps = {_fmt_time(r['seconds'])}.")
    L.append("- **WORD training and encoding** cost time linear in the corpus, so the program ran on "
             "the full corpus itself (the large corpus's figure, where it appears, scaled by size).")
    L.append("- Decoding and the vocabulary file follow plain linear rules in the original too; "
             "they are not estimated.")
    L.append("\nThese are estimates of the rules' cost on this machine, not measurements of the "
             "original program.")
    return L


SHORT_IMPL = {"hf": "HF", "hf-1": "HF 1 thread", "spm": "spm", "floor": "floor", "counter": "Counter",
              "original": "original", "quorvel-bytes": "quorvel bytes"}
SHORT_CORPUS = {"multilingual": "ml", "code": "code", "large": "large"}


def write_chart(out_dir, results, loads):
    """One horizontal bar per comparison, quorvel's time over the other's on a log scale,
    in three columns: training and the vocabulary file, encoding, decoding; the original's
    estimates get a panel of their own, their ratios being far smaller."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    colours = {"hf": "#1f77b4", "hf-1": "#9ecae1", "spm": "#2ca02c", "floor": "#7f7f7f",
               "counter": "#bcbd22", "original": "#d62728"}

    def bars(keep):
        out = []
        for load in loads:
            r = results.get(load["id"])
            q = results.get(f"{load['group']}/quorvel")
            if (load["impl"] not in colours or not keep(load) or not r or not q
                    or not r.get("median") or not q.get("median")):
                continue
            task, what, corpus = load["group"].split("/")
            label = f"{task} {what} {SHORT_CORPUS.get(corpus, corpus)} vs {SHORT_IMPL[load['impl']]}"
            out.append((label, q["median"] / r["median"], colours[load["impl"]]))
        return out

    def task_is(*tasks):
        return lambda load: load["group"].split("/")[0] in tasks and load["impl"] != "original"

    columns = [
        [("training", bars(task_is("train"))), ("vocabulary file", bars(task_is("file"))),
         ("the original's rules (estimates)", bars(lambda load: load["impl"] == "original"))],
        [("encoding", bars(task_is("encode")))],
        [("decoding", bars(task_is("decode")))],
    ]
    columns = [[panel for panel in column if panel[1]] for column in columns]
    columns = [column for column in columns if column]
    if not columns:
        return False
    tallest = max(sum(len(b) + 3 for _, b in column) for column in columns)
    fig = plt.figure(figsize=(7.5 * len(columns), 0.16 * tallest + 1.5), layout="constrained")
    subfigs = fig.subfigures(1, len(columns), squeeze=False)[0]
    for subfig, column in zip(subfigs, columns):
        spare = tallest - sum(len(b) + 3 for _, b in column)
        ratios = [len(b) + 3 for _, b in column] + ([spare] if spare > 0 else [])
        axes = subfig.subplots(len(ratios), 1, gridspec_kw={"height_ratios": ratios}, squeeze=False)[:, 0]
        for ax, (title, data) in zip(axes, column):
            values = [v for _, v, _ in data][::-1]
            ax.barh(range(len(data)), [v - 1 for v in values], left=1,
                    color=[c for _, _, c in data][::-1])
            ax.set_yticks(range(len(data)))
            ax.set_yticklabels([label for label, _, _ in data][::-1], fontsize=6.5)
            ax.set_xscale("log")
            ax.axvline(1.0, color="black", linewidth=0.8)
            ax.set_ylim(-0.6, len(data) - 0.4)
            ax.set_title(f"{title}: quorvel time / other time", fontsize=8.5)
            ax.tick_params(axis="x", labelsize=7)
            ax.grid(axis="x", which="major", alpha=0.3)
        for ax in axes[len(column):]:
            ax.set_visible(False)
    fig.suptitle("quorvel against its peers: below 1, quorvel is faster "
                 "(HF: Hugging Face tokenizers; spm: sentencepiece; ml: multilingual)", fontsize=9)
    fig.savefig(out_dir / "chart.png", dpi=110, bbox_inches="tight")
    plt.close(fig)
    return True


# ----------------------------------------------------------------------------
# Main
# ----------------------------------------------------------------------------

def _peers_available():
    import importlib.util
    found = []
    if importlib.util.find_spec("tokenizers"):
        found += ["hf", "hf-1"]
    if importlib.util.find_spec("sentencepiece"):
        found.append("spm")
    return tuple(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny corpora, one run each, into a temp dir")
    parser.add_argument("--peers", action="store_true",
                        help="smoke run: also run the peers when installed (full runs always do)")
    parser.add_argument("--only", action="append", default=[],
                        help="glob over workload ids (e.g. 'encode/*/code/*'); keeps the other results")
    parser.add_argument("--list", action="store_true", help="list the workload ids and exit")
    parser.add_argument("--no-original", action="store_true", help="skip the original's estimates")
    parser.add_argument("--out-dir", help="where results.md and chart.png go (default: benchmarks/)")
    args = parser.parse_args()

    started = time.perf_counter()
    settings = Settings(args.smoke)
    temp = None
    if args.smoke:
        temp = tempfile.TemporaryDirectory(prefix="quorvel-bench-smoke-")
        base = pathlib.Path(temp.name)
        work = base / "work"
        out_dir = pathlib.Path(args.out_dir) if args.out_dir else base
        (base / "corpora").mkdir()
        corpora = make_smoke_corpora(base / "corpora")
        peers = _peers_available() if args.peers else ()
    else:
        import corpora as corpus_module
        work = HERE / "work"
        out_dir = pathlib.Path(args.out_dir) if args.out_dir else HERE
        built = corpus_module.ensure()
        corpora = {name: {"path": path, **stats} for name, (path, stats) in built.items()}
        peers = _peers_available()
        missing = {"hf", "hf-1", "spm"} - set(peers)
        if missing:
            print(f"warning: peers not installed, left out: {sorted(missing)}", flush=True)
    (work / "vocab").mkdir(parents=True, exist_ok=True)
    out_dir.mkdir(parents=True, exist_ok=True)

    loads = build_workloads(settings, corpora, work, peers)
    if args.list:
        print("\n".join(l["id"] for l in loads))
        return 0
    raw_path = work / "raw.json"
    results = {}
    if args.only and raw_path.exists():
        results = json.loads(raw_path.read_text())
    selected = [l for l in loads if not args.only or any(fnmatch.fnmatch(l["id"], pat) for pat in args.only)]
    trainers = {}
    for l in loads:
        p = l["params"]
        if l["task"] == "train" and p.get("save"):
            trainers[(l["impl"], p["kind"], p["vocab_size"] if l["group"] != "train/bpe-cap/code" else "cap",
                      pathlib.Path(p["corpus_path"]).stem)] = l

    def log(message):
        print(message, flush=True)

    original = None
    failures = []
    for index, load in enumerate(selected, 1):
        if load["impl"] == "original":
            continue
        try:
            if load.get("needs"):
                ensure_vocab(load["needs"], trainers, work, settings)
            r = measure(load, work, args.smoke)
            results[load["id"]] = r
            rss = r["rss_kb"] / 1024
            log(f"[{index}/{len(selected)}] {load['id']:<55} {_fmt_time(r['median']):>10}  "
                f"({len(r['times'])} runs)  {rss:7.0f} MB")
        except Exception as error:  # a peer failing must not lose the other figures
            failures.append(load["id"])
            results[load["id"]] = {"times": [], "median": None, "error": str(error)[:200]}
            log(f"[{index}/{len(selected)}] {load['id']:<55} FAILED: {error}")
        raw_path.write_text(json.dumps(results))

    wanted_original = [l for l in selected if l["impl"] == "original"]
    if wanted_original and not args.no_original:
        log("== the original's rules: slices and estimates")
        original = Original(work, corpora, settings, log)
        if original.available:
            for load in wanted_original:
                p = load["params"]
                try:
                    if load["group"].startswith("encode/"):
                        floor = results.get(f"{load['group']}/floor", {}).get("median") or 0.0
                        est = original.encode_estimate(p, floor)
                    else:
                        size = p["vocab_size"]
                        if size == "cap":
                            p = dict(p, vocab_size="cap")
                        est = original.train_estimate(p)
                    results[load["id"]] = {"times": [], "median": est["seconds"], "rss_kb": None,
                                           "op_rss_kb": None, "extra": {}, **est}
                    log(f"   {load['id']:<55} {_fmt_time(est['seconds']):>12} (estimate)")
                    results["original/method"] = {"calibration": original.calibration,
                                                  "steps_measured": original._steps_measured(),
                                                  "trajectories": original.trajectories}
                except Exception as error:
                    failures.append(load["id"])
                    results[load["id"]] = {"times": [], "median": None, "error": str(error)[:200]}
                    log(f"   {load['id']:<55} FAILED: {error}")
                raw_path.write_text(json.dumps(results))

    elapsed = time.perf_counter() - started
    command = "python benchmarks/run.py --smoke" if args.smoke else "make bench"
    info = machine_info()
    goals = write_report(out_dir, results, loads, corpora, info, settings, original, elapsed, command)
    charted = write_chart(out_dir, results, loads)
    log(f"wrote {out_dir / 'results.md'}" + (f" and {out_dir / 'chart.png'}" if charted else
                                              " (no chart: matplotlib is not installed)"))
    for g in goals:
        state = "—" if g["met"] is None else ("met" if g["met"] else "NOT MET")
        log(f"  {state:>7}  {g['goal']}: {g['shown']}")
    log(f"total {elapsed / 60:.1f} min")
    if temp is not None:
        temp.cleanup()
    if failures:
        log(f"failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
