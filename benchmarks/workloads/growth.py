"""Training growth: BPE training on generated corpora whose vocabulary keeps growing with
their size (zipf_text.py), from 12 MB to 2 GB, for quorvel and the fastest peers; the time
and peak RSS at each size, how they grow, and the peak memory per distinct-word byte."""
import json
import pathlib
import shutil

from engines import IMPLS, peers
from figures import fmt_time, size_text
from goals import GrowthExponent, NoRefusal, fitted_slope
from inputs import stats_path
from workloads.common import Section

# Above these a peer is not run at a size: predicted from its smaller sizes (time and peak
# RSS extrapolated along the growth they showed); a run that outlives the time is stopped.
TIME_LIMIT = 3600
MEMORY_SHARE = 0.8   # of the memory available when the row is about to run
DISK_MARGIN = 2 * 10 ** 9  # free disk kept beyond a corpus about to be generated

QUORVEL_ROWS = ("quorvel", "quorvel-2-threads")
# The generated corpus of each size label ("12MB"), as `declare` names it.
GENERATED = {}


def _label(megabytes):
    return f"{megabytes:g}MB" if megabytes < 1000 else f"{megabytes / 1000:g}GB"


def _available_bytes():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _stats(path):
    """The figures zipf_text wrote beside a generated corpus; {} before it is made."""
    found = stats_path(path)
    return json.loads(found.read_text()) if found.exists() else {}


def _guard(impl, path, nbytes, before):
    """skip_if of one row: the corpus must fit on the disk, and a peer's extrapolated time
    and peak RSS must fit the limits; `before`, the (row id, bytes) of the same
    implementation at the smaller sizes."""
    def skip_if(results):
        target = pathlib.Path(path)
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            free = shutil.disk_usage(target.parent).free
            if free < nbytes + DISK_MARGIN:
                return f"not enough free disk for the {size_text(nbytes)} corpus ({free / 1e9:.1f} GB free)"
        if impl in QUORVEL_ROWS:
            return None
        earlier = [(size, results[row]) for row, size in before if row in results]
        if any(r.get("skipped") or r.get("exceeded") for _, r in earlier):
            return "skipped or stopped at a smaller size"
        measured = [(size, r) for size, r in earlier if r.get("median")]
        if not measured:
            return None
        last_size, last = measured[-1]
        grow = nbytes / last_size
        time_slope = fitted_slope([(s, r["median"]) for s, r in measured[-2:]]) or 1
        peak_slope = fitted_slope([(s, r["rss_kb"]) for s, r in measured[-2:]]) or 1
        time = last["median"] * grow ** max(1, time_slope)
        peak = last["rss_kb"] * 1024 * grow ** max(0.7, peak_slope)
        available = _available_bytes()
        if time > TIME_LIMIT:
            return f"predicted {fmt_time(time)} (over {fmt_time(TIME_LIMIT)})"
        if available and peak > MEMORY_SHARE * available:
            return f"predicted peak RSS {peak / 1e9:.1f} GB (over {MEMORY_SHARE:.0%} of the {available / 1e9:.1f} GB available)"
        return None
    return skip_if


def _rows(loads):
    """{implementation: [(load, corpus bytes)]} of the growth rows, by size."""
    found = {}
    for load in loads:
        if load.section == "growth":
            found.setdefault(load.impl, []).append(load)
    return found


def _seconds(t):
    """A training time in seconds at every size, so the column compares at a glance."""
    return "—" if t is None else fmt_time(t) if t < 100 else f"{t:,.0f} s"


def _why(r):
    for key in ("unavailable", "skipped", "error"):
        if r.get(key):
            return f"{'not run' if key == 'unavailable' else key}: {r[key]}"
    if r.get("exceeded"):
        return f"stopped after {fmt_time(r['exceeded'])}"
    if r.get("extra", {}).get("refused"):
        return f"refused: {r['extra']['refused']}"
    return None


def _table(results, loads, standard):
    out = ["| corpus | bytes | distinct words | distinct-word bytes | implementation | time | CPU time | peak RSS | "
           "peak RSS per distinct-word byte | load average |",
           "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
    summary = []
    for impl, rows in _rows(loads).items():
        points, peaks, cpu_points = [], [], []
        for load in rows:
            r = results.get(load.id)
            if r is None:
                continue
            stats = _stats(load.params["corpus_path"])
            distinct = stats.get("distinct_word_bytes")
            label = IMPLS[impl].label
            why = _why(r)
            if why:
                label += f" — {why}"
            peak = r.get("rss_kb", 0) * 1024
            per = f"{peak / distinct:.1f}" if peak and distinct and not why else "—"
            load_average = f"{r['load']:.1f}" if r.get("load") is not None else "—"
            out.append(f"| {load.group.split('/')[2]} | {stats.get('bytes', load.bytes):,} | "
                       f"{stats.get('distinct_words', 0):,} | {distinct or 0:,} | {label} | {_seconds(r.get('median'))} | {_seconds(r.get('cpu_median'))} | "
                       f"{f'{peak / 2 ** 20:.0f} MB' if peak else '—'} | {per} | {load_average} |")
            if r.get("median") and not why:
                points.append((stats.get("bytes", load.bytes), r["median"]))
                peaks.append((stats.get("bytes", load.bytes), peak))
                if r.get("cpu_median"):
                    cpu_points.append((stats.get("bytes", load.bytes), r["cpu_median"]))
        if points:
            slopes = [fitted_slope(found) if len(found) == len(points) else None
                      for found in (points, cpu_points, peaks)]
            summary.append(f"| {IMPLS[impl].label} | {len(points)}: {size_text(points[0][0])} to "
                           f"{size_text(points[-1][0])} | " +
                           " | ".join("—" if slope is None else f"{slope:.2f}" for slope in slopes) + " |")
    out += ["", "| implementation | sizes measured | growth exponent of time | of CPU time | of peak RSS |",
            "|---|---|---:|---:|---:|"] + summary
    out += ["", "![growth](growth.png)", ""]
    return out


def _figure(out_dir, results, loads):
    """growth.png: time and peak RSS against corpus size, log-log, one line per
    implementation; None when matplotlib is missing or nothing was measured."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained")
    drawn = False
    for impl, rows in _rows(loads).items():
        got = [(_stats(load.params["corpus_path"]).get("bytes", load.bytes), results[load.id])
               for load in rows if results.get(load.id, {}).get("median") and not _why(results[load.id])]
        if not got:
            continue
        drawn = True
        sizes = [s / 1e6 for s, _ in got]
        colour = IMPLS[impl].colour or "#000000"
        left.plot(sizes, [r["median"] for _, r in got], "o-", color=colour, label=IMPLS[impl].short)
        right.plot(sizes, [r["rss_kb"] / 1024 for _, r in got], "o-", color=colour, label=IMPLS[impl].short)
    if not drawn:
        plt.close(fig)
        return None
    from matplotlib.ticker import FixedLocator, NullFormatter
    measured = sorted({_stats(load.params["corpus_path"]).get("bytes", load.bytes) / 1e6
                       for rows in _rows(loads).values() for load in rows if results.get(load.id, {}).get("median")})
    for ax, what in ((left, "training time (s)"), (right, "peak RSS (MB)")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_locator(FixedLocator(measured))
        ax.xaxis.set_major_formatter(lambda value, _: f"{value:,.0f}" if value >= 1 else f"{value:g}")
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("corpus size (MB)")
        ax.set_title(what, fontsize=9)
        ax.grid(which="both", alpha=0.3)
    left.legend(fontsize=7)
    fig.suptitle("BPE training on generated corpora of growing vocabulary", fontsize=9)
    fig.savefig(out_dir / "growth.png", dpi=110, bbox_inches="tight")
    plt.close(fig)
    return "growth.png"


SECTIONS = [
    Section("growth", "Training growth (BPE on corpora of growing vocabulary)", [
        "Generated corpora (`benchmarks/zipf_text.py`, fixed seed, made on first use into "
        "`benchmarks/corpora/generated/`): made-up words drawn from a Zipf-Mandelbrot law "
        "(exponent 1.35) over an unbounded list, in lines of a sentence or two with commas and "
        "full stops, so the number of distinct words keeps growing with the size (about as "
        "its 0.7th power), unlike the repeated large corpus. Distinct-word bytes: the sum of "
        "the lengths of the distinct whitespace-separated words.",
        "BPE training at 32000 entries, one fresh process per run: quorvel "
        "`train_from_textfile` and `train(..., num_threads=2)`; HF BpeTrainer and "
        "sentencepiece BPE as in the training section; gigatoken `train_bpe` of the lines. "
        "A peer is not run at a size where its time or peak RSS, extrapolated from its "
        "smaller sizes, would pass an hour or 80% of the memory available; a size whose "
        "corpus would not fit on the disk is skipped. A quorvel refusal (an error of its own, "
        "such as memory running out; its BPE training has no bound on distinct-word bytes, "
        "keeping 64-bit positions beyond 4 GiB of them) is recorded as such. The growth "
        "exponent is the least-squares slope of log time against log size over the sizes "
        "measured; CPU time: user and system time of the training process's threads, which "
        "a loaded machine stretches less than the time; load average: the machine's "
        "1-minute load when the row started (2 cores).",
    ], table=_table, figure=_figure),
]


def declare(rows):
    settings = rows.settings
    size = settings.growth_vocab
    before = {}
    for megabytes in settings.growth_mb:
        nbytes = int(megabytes * 1_000_000)
        spec = rows.made(f"growth-{_label(megabytes)}.txt", "zipf_text", size=nbytes)
        GENERATED[_label(megabytes)] = spec.path
        group = f"growth/bpe-{size}/{_label(megabytes)}"
        trainings = {"quorvel": dict(engine="quorvel", refusal=True),
                     "quorvel-2-threads": dict(engine="quorvel", refusal=True, num_threads=2)}
        trainings.update({impl: dict(engine=impl, soft=settings.smoke) for impl in peers("growth")})
        for impl, params in trainings.items():
            mine = before.setdefault(impl, [])
            rows.add(group, impl, "train", dict(params, kind="bpe", vocab_size=size, corpus_path=spec.path),
                     nbytes, fresh=True, inputs=(spec,), skip_if=_guard(impl, spec.path, nbytes, list(mine)),
                     timeout=TIME_LIMIT)
            mine.append((f"{group}/{impl}", nbytes))


def goals(settings):
    labels = [_label(mb) for mb in settings.growth_mb]
    nominal = {_label(mb): int(mb * 1_000_000) for mb in settings.growth_mb}
    group = f"growth/bpe-{settings.growth_vocab}"

    def size_of(row):
        """A row's corpus bytes: as generated once its figures are there, else nominal."""
        label = row.split("/")[2]
        return _stats(GENERATED[label]).get("bytes") if label in GENERATED else nominal[label]
    found = []
    for impl in QUORVEL_ROWS:
        found_rows = [f"{group}/{label}/{impl}" for label in labels]
        what = IMPLS[impl].label
        found += [GrowthExponent(found_rows, size_of, f"{what}, {labels[0]} to {labels[-1]}", 1.1),
                  NoRefusal(found_rows, f"{what} below the machine's memory")]
    return found
