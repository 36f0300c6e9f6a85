"""The child process's memory figures: its own peak and current resident set size (RSS),
the reset of the peak before a timed call, and the peak of the processes it ran."""
import resource


def _status_kb(field):
    """A figure of /proc/self/status (Linux), in KB; None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_rss_kb():
    """This process's own peak RSS. getrusage's ru_maxrss serves only where /proc does
    not: after exec it keeps the peak of the process image it replaced, the runner's
    copy, which would put the runner's peak under every figure."""
    peak = _status_kb("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def current_rss_kb():
    return _status_kb("VmRSS")


def reset_peak_rss():
    """Lowers the process's recorded peak RSS to its current RSS (Linux), so that the
    peak seen after the operation is the operation's own; False where unsupported."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def children_peak_kb():
    """The largest peak RSS of this process's finished children (the kernel's account);
    a child counts from its start, so a command spawned by this interpreter counts the
    interpreter's pages it began with (~10 MB)."""
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
