"""Runs workloads: each in fresh interpreters (child.py), as many runs as its first one's
time allows, with the vocabularies it reads trained first and the generated inputs it
reads made first (inputs.py) when they are missing."""
import json
import os
import pathlib
import statistics
import subprocess
import sys

import inputs
from figures import fmt_time
from engines import IMPLS, THREAD_VARIABLES
from workloads import vocab_path

CHILD = pathlib.Path(__file__).resolve().parent / "child.py"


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
    result = subprocess.run(
        [sys.executable, str(CHILD), str(workload_path), str(out_path), str(repeats)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_child_env(load.impl), cwd=str(work))
    if result.returncode != 0 or not out_path.exists():
        tail = result.stderr.decode("utf-8", "replace").strip().splitlines()[-5:]
        raise RuntimeError(f"{load.id} failed: " + " | ".join(tail))
    return json.loads(out_path.read_text())


def measure(load, work, smoke):
    """The first process runs the operation once: its peak RSS is reported. More runs,
    as many as the first one's time allows, give the median."""
    first = run_child(load, work, 1)
    times = list(first["times"])
    t1 = times[0]
    if not smoke:
        if load.fresh:
            # Training: every run in a fresh process, like a user's call.
            for _ in range(2 if t1 < 10 else 0):
                times += run_child(load, work, 1)["times"]
        else:
            more = 7 if t1 < 0.5 else 3 if t1 < 3 else 2 if t1 < 10 else 0
            if more:
                times += run_child(load, work, more)["times"]
    return {"times": times, "median": statistics.median(times), "rss_kb": first["rss_kb"],
            "op_rss_kb": first["op_rss_kb"], "extra": first["extra"]}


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


def run(selected, loads, work, smoke, results, log, save):
    """Measures the `selected` workloads into `results` (estimates excepted: see
    plain_rules_cost.py), calling `save` after each; any of `loads` may train a vocabulary
    that one of them needs. Returns the ids of those that failed."""
    makers = {load.makes: load for load in loads if load.makes}
    failures = []
    for index, load in enumerate(selected, 1):
        if IMPLS[load.impl].estimate:
            continue
        try:
            for spec in load.inputs:
                inputs.ensure(spec, log)
            if load.needs:
                ensure_vocab(load.needs, makers, work)
            r = measure(load, work, smoke)
            results[load.id] = r
            rss = r["rss_kb"] / 1024
            log(f"[{index}/{len(selected)}] {load.id:<55} {fmt_time(r['median']):>10}  "
                f"({len(r['times'])} runs)  {rss:7.0f} MB")
        except Exception as error:  # a peer failing must not lose the other figures
            failures.append(load.id)
            results[load.id] = {"times": [], "median": None, "error": str(error)[:200]}
            log(f"[{index}/{len(selected)}] {load.id:<55} FAILED: {error}")
        save()
    return failures
