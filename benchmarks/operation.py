"""What a task hands the child process to time (child.py): one Operation, or Unavailable
when the installed library cannot run it."""
from dataclasses import dataclass
from typing import Callable, Optional


@dataclass
class Operation:
    """What a task times: `prepare` makes the input afresh before each run (untimed), `run`
    is the timed call, `after` reports what the last run made. `peak_kb`, for an operation
    that runs a command as a process of its own, gives that process's peak RSS, which is
    then reported instead of this interpreter's."""
    run: Callable[[], object]
    after: Callable[[], dict] = lambda: {}
    prepare: Callable[[], None] = lambda: None
    peak_kb: Optional[Callable[[], int]] = None


class Unavailable(Exception):
    """Raised by a task or an engine when the installed library lacks what the workload
    calls (a method that is not there yet): the row is reported as not run, with this
    message, instead of as a failure."""
