"""The figures of a run and how they are written.

A run's results map each workload id to {"times", "median", "rss_kb", "op_rss_kb",
"extra"}; a workload that failed has "median" None and an "error"; the estimates of the
plain rules add how they were made (plain_rules_cost.py).
"""


def median(results, key):
    r = results.get(key)
    return r["median"] if r and r.get("median") is not None else None


def ratio(results, a, b):
    """The median time of row `a` over that of row `b`; None when either is missing."""
    a, b = median(results, a), median(results, b)
    return a / b if a is not None and b else None


def peak_mb(results, key):
    r = results.get(key)
    return r["rss_kb"] / 1024 if r and r.get("rss_kb") else None


def group_label(group):
    """How a row names its workload: "bpe-8000 · code" for "train/bpe-8000/code"."""
    _, what, corpus = group.split("/")
    return f"{what} · {corpus}"


def size_text(n):
    """A size in bytes as the report gives it: "50 MB", "200 KB"."""
    for unit, value in (("GB", 10 ** 9), ("MB", 10 ** 6), ("KB", 10 ** 3)):
        if n >= value:
            return f"{n / value:.3g} {unit}"
    return f"{n} bytes"


def fmt_time(seconds):
    if seconds is None:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    if seconds < 120:
        return f"{seconds:.2f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} h"
    if seconds < 2 * 365 * 86400:
        return f"{seconds / 86400:.0f} days"
    years = seconds / (365.25 * 86400)
    return f"{years:,.0f} years" if years < 1e6 else f"{years:.1e} years"


def fmt_ratio(r):
    if r is None:
        return ""
    if r >= 0.01:
        return f"{r:.2f}"
    return f"{r:.1e}"
