"""One benchmark workload, timed in the fresh interpreter that runs this file.

    python benchmarks/child.py WORKLOAD.json OUT.json REPEATS

The runner (runner.py) starts this program for every batch of runs. WORKLOAD.json names a
task of tasks.TASKS and its parameters; the figures go back through OUT.json, because
quorvel's BPE training writes progress lines to the process's own standard output.
OUT.json holds the time of each run and the CPU time it took (user and system, all the
process's threads: on a loaded machine it moves less than the time), the peak resident
set size, how far the operation
itself raised it (memory.py), and the figures the operation reports about what it made
(ids, entries, characters, file bytes); or, when the installed library cannot run the
workload (operation.Unavailable), only {"unavailable": why}.
"""
import json
import pathlib
import resource
import sys
import tempfile
import time

import memory
from operation import Unavailable
from tasks import TASKS


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def child_main(workload_path, out_path, repeats):
    workload = json.loads(pathlib.Path(workload_path).read_text())
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as scratch:
        try:
            operation = TASKS[workload["task"]](workload["params"], scratch)
        except Unavailable as why:
            pathlib.Path(out_path).write_text(json.dumps({"unavailable": str(why)}))
            return
        times, cpu = [], []
        setup_peak = before = None
        for index in range(repeats):
            operation.prepare()
            if index == 0:
                setup_peak = memory.peak_rss_kb()
                before = memory.current_rss_kb() if memory.reset_peak_rss() else None
                if before is None:
                    before = setup_peak  # without a reset: what the operation added to the peak
            start, start_cpu = time.perf_counter(), cpu_seconds()
            operation.run()
            times.append(time.perf_counter() - start)
            cpu.append(cpu_seconds() - start_cpu)
        op_peak = memory.peak_rss_kb()
        extra = operation.after()
        if operation.peak_kb:
            # The work ran in a process of its own: its peak is the figure.
            setup_peak = op_peak = operation.peak_kb()
            before = 0
    pathlib.Path(out_path).write_text(json.dumps(
        {"times": times, "cpu": cpu, "rss_kb": max(setup_peak, op_peak), "op_rss_kb": max(0, op_peak - before),
         "extra": extra}))


if __name__ == "__main__":
    child_main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
