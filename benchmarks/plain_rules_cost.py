"""What the plain rules, transcribed naively, would cost on the full workloads: an estimate.

The rules are transcribed naively in plain_rules.cpp (C++). That program runs on slices
small enough to finish; its per-operation costs are fitted there, and the operations of
each full workload are counted exactly (from quorvel's own results, which the rules fix)
and priced. `estimate` fills the rows of implementation "plain-rules"; `notes` explains
the method in the report.
"""
import collections
import pathlib
import shutil
import statistics
import subprocess

from engines.quorvel_engine import quorvel_model
from figures import fmt_time, group_label
from workloads import vocab_path

HERE = pathlib.Path(__file__).resolve().parent
METHOD = "plain-rules/method"  # the results entry that keeps the fitted figures for the report


class PlainRules:
    """The transcription's runs and fits, kept for every estimate of one run."""

    def __init__(self, work, corpora, settings, log):
        self.work, self.corpora, self.settings, self.log = work, corpora, settings, log
        self.binary = work / "plain_rules"
        self.calibration = None
        self.counting = {}
        self.trajectories = {}
        self.word_tables = {}
        self.available = self._compile()

    def _compile(self):
        source = HERE / "plain_rules.cpp"
        compiler = shutil.which("g++") or shutil.which("c++")
        if compiler is None:
            self.log("   no C++ compiler: the plain rules' costs are left out")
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
        vocab = vocab_path(self.work, "quorvel", "bpe", self.settings.big_bpe, "multilingual")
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
        full text, from the lengths of the matches (quorvel's results, which the rules
        fix). At a position with r bytes left and a match of m bytes, the search
        builds r - m + 1 candidates of r, r - 1, ..., m bytes; with no match, r of them."""
        model = quorvel_model(vocab, self.work)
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
        vocab = vocab_path(self.work, "quorvel", kind, p["vocab_size"], corpus)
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
            counts = collections.Counter()
            with open(self.corpora[corpus]["path"], "rb") as f:
                for line in f:
                    counts.update(line.split())
            self.word_tables[corpus] = counts
        return self.word_tables[corpus]

    def steps_measured(self):
        return 2 if self.settings.smoke else 3

    def _counting(self, corpus):
        """The transcription's reading and counting of the full corpus, measured."""
        if corpus not in self.counting:
            self.counting[corpus] = self._run("train-bpe", self.corpora[corpus]["path"], 0)
        return self.counting[corpus]

    def _longest_vocab(self, corpus):
        """quorvel's longest BPE training on this corpus: every shorter one is a prefix of it."""
        for size in ("cap", self.settings.big_bpe) + tuple(self.settings.bpe_sizes):
            path = pathlib.Path(vocab_path(self.work, "quorvel", "bpe", size, corpus))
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
            model = quorvel_model(vocab, self.work)
            table = self.work / "split_table.txt"
            with open(table, "wb") as out:
                for word, count in self._word_counts(corpus).items():
                    out.write(b"%d\t%s\n" % (count, b" ".join(entries[i] for i in model.encode_as_ids(word))))
            run = self._run("merge-steps", table, self.steps_measured())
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
        vocab = vocab_path(self.work, "quorvel", "bpe", size, source)
        entries = [e for e in pathlib.Path(vocab).read_bytes().split(b"\n")[:-1] if e]
        steps = sum(1 for e in entries[4:] if len(e) > 1)
        counting = self._counting(source)["count_seconds"] * scale
        points = self._trajectory(source)
        seconds = counting + self._integrate(points, steps)
        return {"seconds": seconds, "how": "bpe-train", "count_seconds": counting, "steps": steps,
                "scale": scale, "source": source}


def estimate(wanted, results, work, corpora, settings, log, save):
    """Estimates the rows `wanted` into `results`, calling `save` after each; returns the
    ids of those that failed."""
    failures = []
    log("== the plain rules (naive transcription): slices and estimates")
    plain = PlainRules(work, corpora, settings, log)
    if not plain.available:
        return failures
    for load in wanted:
        try:
            if load.section == "encode":
                floor = results.get(f"{load.group}/floor", {}).get("median") or 0.0
                est = plain.encode_estimate(load.params, floor)
            else:
                est = plain.train_estimate(load.params)
            results[load.id] = {"times": [], "median": est["seconds"], "rss_kb": None,
                                "op_rss_kb": None, "extra": {}, **est}
            log(f"   {load.id:<55} {fmt_time(est['seconds']):>12} (estimate)")
            results[METHOD] = {"calibration": plain.calibration,
                               "steps_measured": plain.steps_measured(),
                               "trajectories": plain.trajectories}
        except Exception as error:
            failures.append(load.id)
            results[load.id] = {"times": [], "median": None, "error": str(error)[:200]}
            log(f"   {load.id:<55} FAILED: {error}")
        save()
    return failures


def notes(results, loads):
    """The report's account of how the estimates were made, with the fitted figures."""
    L = []
    meta = results.get(METHOD)
    if not meta:
        L.append("Not estimated in this run.")
        return L
    L.append("The plain rules were transcribed naively into `benchmarks/plain_rules.cpp` "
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
                     f"predicted {fmt_time(c['predicted'])}, measured {fmt_time(c['measured'])}.")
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
            shown = ", ".join(f"{p['merges']:,}: {fmt_time(p['step_seconds'])} ({int(p['symbols']):,} symbols)"
                              for p in points)
            L.append(f"  - {corpus}, seconds per step after k merges: {shown}.")
        for l in loads:
            r = results.get(l.id)
            if l.impl == "plain-rules" and r and r.get("how") == "bpe-train":
                L.append(f"  - {group_label(l.group)}: counting {fmt_time(r['count_seconds'])} + "
                         f"{r['steps']:,} steps = {fmt_time(r['seconds'])}.")
    L.append("- **WORD training and encoding** cost time linear in the corpus, so the program ran on "
             "the full corpus itself (the large corpus's figure, where it appears, scaled by size).")
    L.append("- Decoding and the vocabulary file take linear time under the plain rules too; "
             "they are not estimated.")
    L.append("\nThese are estimates of the naive transcription's cost on this machine, made from "
             "timed slices and counted operations, not timings of whole runs.")
    return L
