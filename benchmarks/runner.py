"""Runs workloads: each in fresh interpreters (child.py), as many runs as its first one's
time allows, the rows of a group taking turns, with the vocabularies it reads trained
first and the generated inputs it reads made first (inputs.py) when they are missing.

A row is not run, and says why, when the installed library lacks what it calls
(operation.Unavailable, raised in the child), when its `skip_if` gives a reason (a peer
whose time or memory at that size would exceed the machine's, predicted from the sizes
before), or when a run outlives its `timeout` (recorded as such, with the limit)."""
import json
import os
import pathlib
import statistics
import subprocess
import sys

import inputs
from figures import fmt_time
from engines import IMPLS, THREAD_VARIABLES
from operation import Unavailable
from workloads import vocab_path

CHILD = pathlib.Path(__file__).resolve().parent / "child.py"


class Exceeded(Exception):
    """A run outlived its workload's timeout; the child was stopped."""


def _child_env(impl):
    env = dict(os.environ)
    for name in THREAD_VARIABLES:
        env.pop(name, None)
    env.update(IMPLS[impl].env)
    return env


def run_child(load, work, repeats):
    workload_path = work / "workload.json"
    out_path = work / "child.json"
    workload_path.write_text(json.dumps({"id": load.id, "task": load.task, "params": load.params}))
    if out_path.exists():
        out_path.unlink()
    try:
        result = subprocess.run(
            [sys.executable, str(CHILD), str(workload_path), str(out_path), str(repeats)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_child_env(load.impl), cwd=str(work),
            timeout=load.timeout)
    except subprocess.TimeoutExpired:
        raise Exceeded(f"stopped after {fmt_time(load.timeout)}") from None
    if result.returncode != 0 or not out_path.exists():
        tail = result.stderr.decode("utf-8", "replace").strip().splitlines()[-5:]
        raise RuntimeError(f"{load.id} failed: " + " | ".join(tail))
    out = json.loads(out_path.read_text())
    if "unavailable" in out:
        raise Unavailable(out["unavailable"])
    return out


class Measurement:
    """One row's runs. The first process runs the operation once: its peak RSS is
    reported. More runs, as many as the first one's time allows, give the median; they are
    taken in turns with the other rows of the same group (see run)."""

    def __init__(self, load, work, smoke):
        self.load, self.work = load, work
        self.load_average = os.getloadavg()[0]
        self.first = run_child(load, work, 1)
        self.times, self.cpu = list(self.first["times"]), list(self.first["cpu"])
        t1 = self.times[0]
        if smoke:
            self.pending = []
        elif load.fresh:
            # Training: every run in a fresh process, like a user's call.
            self.pending = [1] * (2 if t1 < 10 else 0)
        else:
            count = 7 if t1 < 0.5 else 3 if t1 < 3 else 2 if t1 < 10 else 0
            self.pending = [count] if count else []

    def run_next(self):
        """Runs the next of its processes still to run."""
        out = run_child(self.load, self.work, self.pending.pop(0))
        self.times += out["times"]
        self.cpu += out["cpu"]

    def result(self):
        return {"times": self.times, "median": statistics.median(self.times),
                "cpu_median": statistics.median(self.cpu), "rss_kb": self.first["rss_kb"],
                "op_rss_kb": self.first["op_rss_kb"], "extra": self.first["extra"],
                "load": self.load_average}


def ensure_vocab(needs, makers, work):
    """Trains the vocabulary `needs` (engine, kind, size, corpus) unless it is there."""
    path = pathlib.Path(vocab_path(work, *needs))
    if path.exists():
        return
    maker = makers.get(needs)
    if maker is None:
        raise RuntimeError(f"no training workload makes {path.name}")
    print(f"   (training {path.name} first)", flush=True)
    run_child(maker, work, 1)


def _groups(selected):
    """The workloads in runs of one group (their ids without the last component), in order."""
    groups = []
    for load in selected:
        group = load.id.rsplit("/", 1)[0]
        if not groups or groups[-1][0] != group:
            groups.append((group, []))
        groups[-1][1].append(load)
    return [loads for _, loads in groups]


def run(selected, loads, work, smoke, results, log, save):
    """Measures the `selected` workloads into `results` (estimates excepted: see
    plain_rules_cost.py), calling `save` after each; any of `loads` may train a vocabulary
    that one of them needs. Returns the ids of those that failed.

    The rows of a group (the implementations of one workload, which its goals compare)
    take turns: every row's first run, then every row's second, and so on, so that a
    machine whose speed drifts over the minutes weighs on all of them alike."""
    makers = {load.makes: load for load in loads if load.makes}
    failures = []
    index = 0

    def record_failure(load, head, error):
        """Records how a row failed; its figures so far are dropped."""
        if isinstance(error, Unavailable):
            results[load.id] = {"times": [], "median": None, "unavailable": str(error)}
            log(f"{head} not run: {error}")
        elif isinstance(error, Exceeded):
            results[load.id] = {"times": [], "median": None, "exceeded": load.timeout}
            log(f"{head} {error}")
        else:  # a peer failing must not lose the other figures
            failures.append(load.id)
            results[load.id] = {"times": [], "median": None, "error": str(error)[:200]}
            log(f"{head} FAILED: {error}")
        save()

    for group in _groups(selected):
        started = []  # (head, Measurement) of the group's rows that ran once
        for load in group:
            index += 1
            if IMPLS[load.impl].estimate:
                continue
            head = f"[{index}/{len(selected)}] {load.id:<55}"
            reason = load.skip_if(results) if load.skip_if else None
            if reason:
                results[load.id] = {"times": [], "median": None, "skipped": reason}
                log(f"{head} skipped: {reason}")
                save()
                continue
            try:
                for needed in load.inputs:
                    inputs.ensure(needed, log)
                if load.needs:
                    ensure_vocab(load.needs, makers, work)
                measurement = Measurement(load, work, smoke)
            except Exception as error:
                record_failure(load, head, error)
                continue
            results[load.id] = measurement.result()  # a later row's skip_if may read it
            save()
            started.append((head, measurement))
        while any(m.pending for _, m in started):
            for head, measurement in list(started):
                if not measurement.pending:
                    continue
                try:
                    measurement.run_next()
                except Exception as error:
                    started.remove((head, measurement))
                    record_failure(measurement.load, head, error)
        for head, measurement in started:
            r = results[measurement.load.id] = measurement.result()
            rss = r["rss_kb"] / 1024
            log(f"{head} {fmt_time(r['median']):>10}  ({len(r['times'])} runs)  {rss:7.0f} MB")
            save()
    return failures
