"""Runs workloads: each in fresh interpreters (child.py), as many runs as its first one's
time allows, with the vocabularies it reads trained first and the generated inputs it
reads made first (inputs.py) when they are missing.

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


def measure(load, work, smoke):
    """The first process runs the operation once: its peak RSS is reported. More runs,
    as many as the first one's time allows, give the median."""
    load_average = os.getloadavg()[0]
    first = run_child(load, work, 1)
    times, cpu = list(first["times"]), list(first["cpu"])
    t1 = times[0]
    if not smoke:
        if load.fresh:
            # Training: every run in a fresh process, like a user's call.
            more = [run_child(load, work, 1) for _ in range(2 if t1 < 10 else 0)]
        else:
            count = 7 if t1 < 0.5 else 3 if t1 < 3 else 2 if t1 < 10 else 0
            more = [run_child(load, work, count)] if count else []
        for out in more:
            times += out["times"]
            cpu += out["cpu"]
    return {"times": times, "median": statistics.median(times), "cpu_median": statistics.median(cpu),
            "rss_kb": first["rss_kb"],
            "op_rss_kb": first["op_rss_kb"], "extra": first["extra"], "load": load_average}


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
        head = f"[{index}/{len(selected)}] {load.id:<55}"
        reason = load.skip_if(results) if load.skip_if else None
        if reason:
            results[load.id] = {"times": [], "median": None, "skipped": reason}
            log(f"{head} skipped: {reason}")
            save()
            continue
        try:
            for spec in load.inputs:
                inputs.ensure(spec, log)
            if load.needs:
                ensure_vocab(load.needs, makers, work)
            r = measure(load, work, smoke)
            results[load.id] = r
            rss = r["rss_kb"] / 1024
            log(f"{head} {fmt_time(r['median']):>10}  ({len(r['times'])} runs)  {rss:7.0f} MB")
        except Unavailable as why:
            results[load.id] = {"times": [], "median": None, "unavailable": str(why)}
            log(f"{head} not run: {why}")
        except Exceeded as why:
            results[load.id] = {"times": [], "median": None, "exceeded": load.timeout}
            log(f"{head} {why}")
        except Exception as error:  # a peer failing must not lose the other figures
            failures.append(load.id)
            results[load.id] = {"times": [], "median": None, "error": str(error)[:200]}
            log(f"{head} FAILED: {error}")
        save()
    return failures
