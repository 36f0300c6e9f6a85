"""The report of a run: results.md and chart.png.

Everything the report shows comes from the workloads, sections and goals of workloads/,
the implementations of engines/ and the run's results; nothing here names a workload.
"""
import datetime
import os
import pathlib
import platform
import subprocess

import plain_rules_cost
import report_merge
from figures import fmt_ratio, fmt_time, group_label
from engines import IMPLS
from workloads import SECTIONS

ROOT = pathlib.Path(__file__).resolve().parent.parent


def machine_info():
    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
                break
    except OSError:
        pass
    versions = {"Python": platform.python_version()}
    from importlib import metadata
    packages = ["quorvel"] + [i.package for i in IMPLS.values() if i.package] + ["matplotlib"]
    for name in dict.fromkeys(packages):
        try:
            versions[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    try:
        first = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
        versions["g++ (plain rules)"] = first
    except (OSError, IndexError):
        pass
    commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": memory, "os": platform.platform(),
            "versions": versions, "commit": commit}


def _groups(results, loads, keep):
    """{group: [(workload, result)]} of the workloads that `keep(load)` keeps and that
    have results, in the workloads' order."""
    groups = {}
    for load in loads:
        if keep(load) and load.id in results:
            groups.setdefault(load.group, []).append((load, results[load.id]))
    return groups


def not_run(r):
    """Why a row has no figures (not run, skipped, stopped, failed), or None."""
    if r.get("unavailable"):
        return f"not run: {r['unavailable']}"
    if r.get("skipped"):
        return f"skipped: {r['skipped']}"
    if r.get("exceeded"):
        return f"stopped after {fmt_time(r['exceeded'])}"
    if r.get("error"):
        return f"failed: {r['error']}"
    return None


def _row(load, r, q, goal_text):
    t = r.get("median")
    runs = "est." if IMPLS[load.impl].estimate else str(len(r["times"]))
    thr = ""
    if t and load.bytes:
        thr = f"{load.bytes / t / 1e6:.3g} MB/s"
    elif t and r.get("extra", {}).get("file_bytes"):
        thr = f"{r['extra']['file_bytes'] / t / 1e6:.3g} MB/s"
    rss = f"{r['rss_kb'] / 1024:.0f} MB" if r.get("rss_kb") else "—"
    op_rss = f"{r['op_rss_kb'] / 1024:.0f} MB" if r.get("op_rss_kb") is not None else "—"
    ratio = ""
    if load.impl != "quorvel" and q and t and q.get("median"):
        ratio = fmt_ratio(q["median"] / t)
    name = IMPLS[load.impl].label + (f": {load.detail}" if load.detail else "")
    why = not_run(r)
    if why:
        name += f" — {why}"
    return (f"| {group_label(load.group)} | {name} | {fmt_time(t)} | {runs} | {thr} | {rss} | "
            f"{op_rss} | {ratio} | {goal_text} |")


def _standard_table(results, loads, groups, row_goals):
    """The usual table of the `groups` named: one line per row measured."""
    rows = _groups(results, loads, lambda load: load.group in groups)
    if not rows:
        return []
    out = ["| workload | implementation | time | runs | throughput | peak RSS | op. RSS | quorvel / this | goal |",
           "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for group, found in rows.items():
        q = results.get(f"{group}/quorvel")
        for load, r in found:
            out.append(_row(load, r, q, ", ".join(row_goals.get(load.id, []))))
    return out + [""]


def _measured_line(results, loads, section, command, info):
    """Which runs measured a section's figures (command, date, commit), and under which
    load; a row without its run's stamp counts as this run's."""
    found = [results[load.id] for load in loads if load.section == section and load.id in results]
    here = {"command": command, "commit": info["commit"], "date": datetime.date.today().isoformat()}
    stamps = {}
    for r in found:
        stamp = r.get("run") or here
        stamps.setdefault(stamp["command"], stamp)
    line = "Measured by " + "; and by ".join(
        f"`{stamp['command']}` on {stamp['date']} at commit `{stamp['commit']}`" for stamp in stamps.values())
    averages = [r["load"] for r in found if r.get("load") is not None]
    if averages:
        low, high = min(averages), max(averages)
        line += (f"; the machine's load average (1 minute, {info['cores']} cores) at the rows' starts: "
                 + (f"{low:.1f}" if round(low, 1) == round(high, 1) else f"{low:.1f} to {high:.1f}"))
    return line + "."


def _goal_line(o):
    met = "—" if o.met is None else ("yes" if o.met else "**no**")
    if o.met is not None and o.met_bytes is not None and o.met_bytes != o.met:
        met += f" (`str`); {'yes' if o.met_bytes else 'no'} with `bytes`"
    return f"| {o.text} | {o.shown} | {met} |"


def _section_lines(section, results, loads, row_goals, command, info):
    """The block of one section: heading, notes, when it was measured, its tables."""
    out = [f"## {section.title}", ""] + [f"- {note}" for note in section.notes] + [""]
    out += [_measured_line(results, loads, section.key, command, info), ""]

    def standard(groups):
        return _standard_table(results, loads, set(groups), row_goals)
    if section.table:
        out += section.table(results, loads, standard)
    else:
        out += standard({load.group for load in loads if load.section == section.key})
    return out


PLAIN_RULES = "How the plain rules' costs were estimated"


def _plain_rules_lines(results, loads):
    return [f"## {PLAIN_RULES}", ""] + plain_rules_cost.notes(results, loads) + [""]


def _reproduce_lines():
    return ["## Reproduce", "",
            "`make bench` (= `benchmarks/bench.sh`): makes `.venvs/bench`, installs quorvel from the "
            "work tree (rebuilt every run) and the peers, builds the corpora into "
            "`benchmarks/corpora/` and runs `benchmarks/run.py`. One section alone: "
            "`benchmarks/bench.sh --section KEY` (KEY: " + ", ".join(f"`{s.key}`" for s in SECTIONS) +
            "), which rewrites that section of this file (and its goals) and keeps the others.", "",
            "The Dask recipe's phases on 1 and 2 workers, and what they let one extrapolate to a "
            "corpus of 1 TB: [cluster.md](cluster.md) (`python benchmarks/cluster_scale.py`).", ""]


def write_report(out_dir, results, loads, corpora, info, smoke, goals, elapsed, command):
    """Writes results.md; returns the goals' outcomes. When some sections have no figures
    in `results` (a run of some sections only) and results.md exists, only the sections
    measured are rewritten in it (report_merge.py)."""
    outcomes = [g.evaluate(results) for g in goals]
    row_goals = {}
    for g in goals:
        row_goals.setdefault(g.row, []).append(g.short)
    measured = {load.section for load in loads if load.id in results}
    sections = {section.title: _section_lines(section, results, loads, row_goals, command, info)
                for section in SECTIONS if section.key in measured}
    declared = {load.section for load in loads}
    target = out_dir / "results.md"
    if declared - measured and target.exists() and not smoke:
        goal_lines = [(o.text, _goal_line(o), all(row.split("/")[0] in measured for row in g.named_rows))
                      for g, o in zip(goals, outcomes)]
        if plain_rules_cost.METHOD in results:
            sections[PLAIN_RULES] = _plain_rules_lines(results, loads)
        sections["Reproduce"] = _reproduce_lines()
        text = report_merge.merge(target.read_text(encoding="utf-8"), [s.title for s in SECTIONS], sections,
                                  goal_lines)
        target.write_text(text, encoding="utf-8")
        return outcomes
    L = []
    L.append("# quorvel benchmarks\n")
    L.append(f"Written by `{command}` on {datetime.date.today().isoformat()} "
             f"(the whole run took {elapsed / 60:.1f} min). Every figure below comes from this one run: "
             "quorvel and its peers side by side, on the same machine, the same files and the same "
             "vocabulary sizes. Times are medians over the runs shown; each workload ran in a fresh "
             "interpreter, the implementations of one workload taking turns run by run. Peak RSS is that of a process that ran the operation once (interpreter, "
             "library and inputs included); op. RSS is how far the operation itself took the RSS "
             "above what it was just before the call (the kernel's high-water mark, reset before "
             "the call). A ratio is quorvel's time divided by the other row's time: below 1, "
             "quorvel is faster. A section run on its own later (`run.py --section`) says so "
             "under its heading.\n")
    if smoke:
        L.append("**Smoke run**: tiny generated corpora, one run each, small vocabularies; "
                 "the figures only show that the harness works.\n")
    L.append("## Machine and versions\n")
    L.append(f"- CPU: {info['cpu']}, {info['cores']} cores; memory {info['memory']}; {info['os']}")
    L.append("- " + "; ".join(f"{k} {v}" for k, v in info["versions"].items()))
    L.append(f"- quorvel commit: `{info['commit']}`\n")
    L.append("## Corpora\n")
    L.append("| corpus | what | bytes | lines | words | distinct words |")
    L.append("|---|---|---:|---:|---:|---:|")
    for name, c in corpora.items():
        L.append(f"| {name} | {c['what']} | {c['bytes']:,} | {c['lines']:,} | {c['words']:,} | "
                 f"{c['distinct_words']:,} |")
    L.append("")
    L.append("Words are runs of bytes other than space, tab, line feed, vertical tab, form feed "
             "and carriage return, as quorvel cuts them.\n")
    L.append("## Goals\n")
    L.append("| goal | measured | met |")
    L.append("|---|---|---|")
    L.extend(_goal_line(o) for o in outcomes)
    L.append("")
    L.append("![ratios](chart.png)\n")
    for lines in sections.values():
        L.extend(lines)

    L.extend(_plain_rules_lines(results, loads))
    L.extend(_reproduce_lines())
    target.write_text("\n".join(L) + "\n", encoding="utf-8")
    return outcomes


def write_figures(out_dir, results, loads):
    """The pictures of the sections that draw their own (Section.figure); their names."""
    return [name for section in SECTIONS if section.figure
            for name in [section.figure(out_dir, results, loads)] if name]


SHORT_CORPUS = {"multilingual": "ml", "code": "code", "large": "large"}


def write_chart(out_dir, results, loads):
    """One horizontal bar per comparison, quorvel's time over the other's on a log scale,
    one column of panels per chart column of the sections (training and the vocabulary
    file, encoding, decoding); the plain rules' estimates get a panel of their own, their
    ratios being far smaller. False when matplotlib is missing or nothing is charted, or
    when some charted sections were not measured in this run and chart.png exists (it is
    kept as it is, like those sections' figures in results.md)."""
    charted_keys = {s.key for s in SECTIONS if s.chart}
    declared = {load.section for load in loads} & charted_keys
    if declared - {load.section for load in loads if load.id in results} and (out_dir / "chart.png").exists():
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False

    def bars(keep):
        out = []
        for load in loads:
            impl = IMPLS[load.impl]
            r = results.get(load.id)
            q = results.get(f"{load.group}/quorvel")
            if (impl.colour is None or not keep(load) or not r or not q
                    or not r.get("median") or not q.get("median")):
                continue
            task, what, corpus = load.group.split("/")
            label = f"{task} {what} {SHORT_CORPUS.get(corpus, corpus)} vs {impl.short}"
            out.append((label, q["median"] / r["median"], impl.colour))
        return out

    def measured_in(key):
        return lambda load: load.section == key and not IMPLS[load.impl].estimate

    charted = [s for s in SECTIONS if s.chart]
    columns = [[] for _ in range(max(s.column for s in charted) + 1)]
    for s in charted:
        columns[s.column].append((s.chart, bars(measured_in(s.key))))
    columns[0].append(("plain rules, naive transcription (estimates)", bars(lambda load: IMPLS[load.impl].estimate)))
    columns = [[panel for panel in column if panel[1]] for column in columns]
    columns = [column for column in columns if column]
    if not columns:
        return False
    tallest = max(sum(len(b) + 3 for _, b in column) for column in columns)
    fig = plt.figure(figsize=(7.5 * len(columns), 0.16 * tallest + 1.5), layout="constrained")
    subfigs = fig.subfigures(1, len(columns), squeeze=False)[0]
    for subfig, column in zip(subfigs, columns):
        spare = tallest - sum(len(b) + 3 for _, b in column)
        ratios = [len(b) + 3 for _, b in column] + ([spare] if spare > 0 else [])
        axes = subfig.subplots(len(ratios), 1, gridspec_kw={"height_ratios": ratios}, squeeze=False)[:, 0]
        for ax, (title, data) in zip(axes, column):
            values = [v for _, v, _ in data][::-1]
            ax.barh(range(len(data)), [v - 1 for v in values], left=1,
                    color=[c for _, _, c in data][::-1])
            ax.set_yticks(range(len(data)))
            ax.set_yticklabels([label for label, _, _ in data][::-1], fontsize=6.5)
            ax.set_xscale("log")
            ax.axvline(1.0, color="black", linewidth=0.8)
            ax.set_ylim(-0.6, len(data) - 0.4)
            ax.set_title(f"{title}: quorvel time / other time", fontsize=8.5)
            ax.tick_params(axis="x", labelsize=7)
            ax.grid(axis="x", which="major", alpha=0.3)
        for ax in axes[len(column):]:
            ax.set_visible(False)
    fig.suptitle("quorvel against its peers: below 1, quorvel is faster "
                 "(HF: Hugging Face tokenizers; spm: sentencepiece; ml: multilingual)", fontsize=9)
    fig.savefig(out_dir / "chart.png", dpi=110, bbox_inches="tight")
    plt.close(fig)
    return True
