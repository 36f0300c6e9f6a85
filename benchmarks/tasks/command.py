"""The `quorvel` command (or any executable) run as a process of its own."""
import pathlib
import shutil
import subprocess

import memory
from engines import find_command
from engines.common import digest
from operation import Operation


def command(p, scratch):
    """The executable `command` run with `args`, in which "{out}" names an output file (or
    folder) in the scratch folder (deleted after each run, so that large outputs do not
    pile up).
    Its peak RSS is the command's own, from the kernel's account of this process's
    finished children; at its start it counts the interpreter that spawns it (~10 MB)."""
    executable = find_command(p["command"])
    if executable is None:
        raise RuntimeError(f"{p['command']} is not installed")
    out = pathlib.Path(scratch) / p.get("out_name", "out")
    args = [executable] + [arg.replace("{out}", str(out)) for arg in p["args"]]

    def remove():
        if out.is_dir():
            shutil.rmtree(out)
        else:
            out.unlink(missing_ok=True)

    def prepare():
        remove()

    def run():
        result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            tail = result.stderr.decode("utf-8", "replace").strip().splitlines()[-3:]
            raise RuntimeError(f"{' '.join(args)} exited with {result.returncode}: " + " | ".join(tail))

    def after():
        files = [out] if out.is_file() else sorted(out.rglob("*")) if out.exists() else []
        extra = {"out_bytes": sum(f.stat().st_size for f in files if f.is_file())}
        if p.get("digest") and out.is_file():
            extra["sha256"] = digest(out)
        remove()
        return extra
    return Operation(run, after, prepare, memory.children_peak_kb)
