"""Speed and memory of quorvel beside its peers and on hostile inputs.

    python benchmarks/run.py                 every workload on the full corpora; writes
                                             benchmarks/results.md and benchmarks/chart.png
    python benchmarks/run.py --smoke         tiny generated corpora in a temporary folder, one
                                             run each, quorvel and the references only (and the
                                             `quorvel` command where installed); checks that the
                                             harness still works (part of `make test`)
    python benchmarks/run.py --only 'encode/*'   reruns the matching workloads, keeps the other
                                             figures of the last run, and rewrites the report
    python benchmarks/run.py --section tokens    the workloads of one section of the report
                                             (repeatable; --list shows the ids): tokens, growth,
                                             train, encode, ... (workloads.SECTIONS)

A run whose figures cover only some sections (a --section or --only run without the last
full run's figures in benchmarks/work/raw.json) rewrites those sections of the existing
results.md, with their goals, and keeps the others and chart.png as they are
(report_merge.py); the sections that draw their own picture (tokens.png, growth.png)
redraw it.

Every workload runs in a fresh interpreter (child.py), which sends its figures back
through a JSON file: quorvel's BPE training writes progress lines to the process's own
standard output, so that channel is not used. Each run of a workload reports its time
and the process's own peak resident set size (the kernel's high-water mark); a first
process runs the operation once (its peak RSS is the one reported), further runs give
the median time. The implementations of one workload take turns, run by run, so that
the ratios between them hold when the machine's speed drifts.

The parts:
    workloads/           what is measured: one module per part of the report (training,
                         encoding, vocab_file, adversarial, batches, command_line), each with
                         its sections, its rows and its goals; common.py, what they share
    goals.py             the kinds of goal
    engines/             who is measured: every row's name, label and colour (IMPLS, in
                         __init__.py), and one engine per library, the code that drives it
                         (quorvel_engine.py, hf_engine.py, spm_engine.py, ...)
    tasks/               what is timed: training, encoding, decoding, the vocabulary file,
                         batches and arrays, the command; each a function of TASKS
    operation.py         what a task hands the child: prepare, the timed run, what it made
    child.py             the child process: one workload timed; memory.py, its RSS figures
    runner.py            the child processes and how many runs each workload gets
    plain_rules_cost.py  the estimates of what the plain rules cost, transcribed naively
                         in plain_rules.cpp
    report.py            results.md and chart.png; figures.py, reading and writing figures
    corpora.py           the corpora; inputs.py, the generated inputs of particular shapes

To add an engine (a library measured beside quorvel): a file engines/NAME_engine.py with a
class that has the methods its rows use (engines/__init__.py lists them: train, encoder,
decoder, vocab_file, batch_encoder, npy_writer), and one Impl line in engines.IMPLS naming
it, with its package, colour and roles. A role ("train-bpe", "encode", ...) puts it in
those standard rows by itself (workloads/training.py, encoding.py, vocab_file.py); other
rows name it where they are declared. bench.sh installs the peers' packages. To give an
engine another operation (gigatoken's training, say): the method, and the role of those
rows.

To add a task (a new kind of operation): a function (params, scratch) -> Operation in a
module of tasks/, and its name in tasks.TASKS; workloads name it. Figures other than
time (what `after` reports: ids, entries, bytes) are kept with the row's results under
"extra", for the report to show.

To add rows: the `declare` of their part of the report (workloads/) adds them, a group
"section/what/corpus" compared with its quorvel row; its `goals`, their goals. A new part
is a module of workloads/ with SECTIONS (title, notes, chart panel), `declare` and
`goals`, listed in workloads.MODULES (and GOAL_MODULES). The report and the chart take all of it from there.
"""
import argparse
import datetime
import fnmatch
import json
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpora as corpus_module  # noqa: E402
import plain_rules_cost  # noqa: E402
import report  # noqa: E402
import runner  # noqa: E402
import workloads  # noqa: E402
from engines import IMPLS, PEERS, find_command, installed_peers  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny corpora, one run each, into a temp dir")
    parser.add_argument("--peers", action="store_true",
                        help="smoke run: also run the peers when installed (full runs always do)")
    parser.add_argument("--only", action="append", default=[],
                        help="glob over workload ids (e.g. 'encode/*/code/*'); keeps the other results")
    parser.add_argument("--section", action="append", default=[], choices=[s.key for s in workloads.SECTIONS],
                        help="only the workloads of this section (repeatable); keeps the other results")
    parser.add_argument("--list", action="store_true", help="list the workload ids and exit")
    parser.add_argument("--no-plain-rules", action="store_true",
                        help="skip the estimates of the plain rules (naive transcription)")
    parser.add_argument("--out-dir", help="where results.md and chart.png go (default: benchmarks/)")
    args = parser.parse_args()

    started = time.perf_counter()
    settings = workloads.Settings(args.smoke)
    temp = None
    if args.smoke:
        temp = tempfile.TemporaryDirectory(prefix="quorvel-bench-smoke-")
        base = pathlib.Path(temp.name)
        work = base / "work"
        out_dir = pathlib.Path(args.out_dir) if args.out_dir else base
        (base / "corpora").mkdir()
        corpora = corpus_module.make_smoke(base / "corpora")
        peers = installed_peers() if args.peers else ()
    else:
        work = HERE / "work"
        out_dir = pathlib.Path(args.out_dir) if args.out_dir else HERE
        corpora = corpus_module.load()
        peers = installed_peers()
        missing = set(PEERS) - set(peers)
        if missing:
            print(f"warning: peers not installed, left out: {sorted(missing)}", flush=True)
    (work / "vocab").mkdir(parents=True, exist_ok=True)
    out_dir.mkdir(parents=True, exist_ok=True)

    declared = workloads.declare(settings, corpora, work)
    goals = workloads.goals(settings)
    unknown = workloads.unknown_rows(goals, declared)
    if unknown:
        parser.error(f"goals name workloads that are not declared: {', '.join(unknown)}")
    def available(load):
        return ((not IMPLS[load.impl].package or load.impl in peers)
                and (not load.command or find_command(load.command)))
    # A group is compared with its quorvel row: without that row, the others are left out too.
    orphaned = {load.group for load in declared if load.impl == "quorvel" and not available(load)}
    if orphaned and not args.smoke:
        print(f"warning: left out, a command they run is not installed: {sorted(orphaned)}", flush=True)
    loads = [load for load in declared if available(load) and load.group not in orphaned]
    if args.list:
        print("\n".join(load.id for load in loads if not args.section or load.section in args.section))
        return 0
    raw_path = work / "raw.json"
    results = {}
    if (args.only or args.section) and raw_path.exists():
        results = json.loads(raw_path.read_text())
    selected = [load for load in loads
                if (not args.only or any(fnmatch.fnmatch(load.id, pattern) for pattern in args.only))
                and (not args.section or load.section in args.section)]

    def log(message):
        print(message, flush=True)

    def save():
        raw_path.write_text(json.dumps(results))

    chosen = [f"--section {key}" for key in args.section] + [f"--only '{pattern}'" for pattern in args.only]
    command = ("python benchmarks/run.py --smoke" if args.smoke else
               "benchmarks/bench.sh " + " ".join(chosen) if chosen else "make bench")
    info = report.machine_info()
    failures = runner.run(selected, loads, work, args.smoke, results, log, save)
    estimated = [load for load in selected if IMPLS[load.impl].estimate]
    if estimated and not args.no_plain_rules:
        failures += plain_rules_cost.estimate(estimated, results, work, corpora, settings, log, save)
    # Each row keeps which run measured it: a later run of other sections reports it as such.
    stamp = {"command": command, "commit": info["commit"], "date": datetime.date.today().isoformat()}
    for load in selected:
        if load.id in results:
            results[load.id]["run"] = stamp
    save()

    elapsed = time.perf_counter() - started
    outcomes = report.write_report(out_dir, results, loads, corpora, info, args.smoke, goals, elapsed, command)
    charted = report.write_chart(out_dir, results, loads)
    pictures = (["chart.png"] if charted else []) + report.write_figures(out_dir, results, loads)
    log(f"wrote {out_dir / 'results.md'}" + (f" and {', '.join(pictures)}" if pictures else " (no pictures)"))
    for o in outcomes:
        state = "—" if o.met is None else ("met" if o.met else "NOT MET")
        log(f"  {state:>7}  {o.text}: {o.shown}")
    log(f"total {elapsed / 60:.1f} min")
    if temp is not None:
        temp.cleanup()
    if failures:
        log(f"failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
