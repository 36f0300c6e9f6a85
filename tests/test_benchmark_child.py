"""The benchmark harness's child process (benchmarks/child.py) reports its own memory."""
import json
import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "child.py"
MB = 1024 * 1024


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="peak RSS comes from /proc")
def test_child_peak_rss_leaves_out_the_process_that_started_it(tmp_path, write_file):
    workload = tmp_path / "workload.json"
    workload.write_text(json.dumps({"task": "train",
                                    "params": {"engine": "counter", "corpus_path": write_file("a b c\n" * 1000)}}))
    out = tmp_path / "out.json"
    ballast = bytearray(256 * MB)  # the starter's peak RSS, far above a small child's
    ballast[::4096] = b"\1" * len(range(0, len(ballast), 4096))
    subprocess.run([sys.executable, str(CHILD), str(workload), str(out), "2"], check=True)
    del ballast
    figures = json.loads(out.read_text())
    assert len(figures["times"]) == 2
    assert 0 < figures["rss_kb"] < 128 * 1024
    assert 0 <= figures["op_rss_kb"] < figures["rss_kb"]
