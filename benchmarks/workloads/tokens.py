"""Held-out token counts: each corpus cut by lines into a training part (the first 90%) and
a held-out part (the rest); quorvel's BPE for each way of cutting the training text
(`pretokenize`) and the peers' byte-level tokenizers trained on the first part at the same
size; every held-out line encoded on its own. Beside them, the trainings' times and the
speed of encoding with a superwords vocabulary against a plain one."""
from engines import IMPLS, peers
from figures import fmt_time
from goals import FastestPeer, FewestTokens, Lossless, WithinRow
from workloads.common import MAIN_CORPORA, Section

# quorvel's rows: today's `train_from_textfile` with whitespace kept as user-defined
# symbols (the group's "quorvel" row, so that text comes back whole), then `train` with
# each way of cutting the training text.
SYMBOLS = [" ", "\t", "\r"]
PRETOKENIZE = {"quorvel-whitespace": "whitespace", "quorvel-leading-space": "leading_space",
               "quorvel-superwords": "superwords"}
QUORVEL_ROWS = ("quorvel",) + tuple(PRETOKENIZE)

# How each peer is trained ("train" task parameters besides the corpus and the size), and
# whether its held-out encoder takes the lines as bytes or as str.
PEER_TRAINING = {
    "hf-byte-level": (dict(engine="hf", kind="byte-level"), "str"),
    "spm-bpe-bytes": (dict(engine="spm", kind="bpe", byte_fallback=True), "str"),
    "spm-unigram": (dict(engine="spm", kind="unigram", byte_fallback=True), "str"),
    "gigatoken": (dict(engine="gigatoken", kind="bpe"), "bytes"),
}


def _peer_rows():
    return peers("held-out")


def _table(results, loads, standard):
    """The held-out figures of every tokenizer, corpus and size, then the usual table of
    the encoding-speed rows."""
    mine = [load for load in loads if load.section == "tokens"]
    sizes = sorted({load.params["vocab_size"] for load in mine if load.task == "train"})
    out = ["| corpus | entries | tokenizer | held-out tokens | bytes / token | tokens / fewest peer's | "
           "lines failing / checked | training time | training peak RSS | held-out encoding |",
           "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for corpus in MAIN_CORPORA:
        for size in sizes:
            counted = f"tokens/held-out-{size}/{corpus}"
            trained = f"tokens/train-{size}/{corpus}"
            peer_tokens = [results.get(f"{counted}/{peer}", {}).get("extra", {}).get("tokens")
                           for peer in _peer_rows()]
            fewest = min((n for n in peer_tokens if n), default=None)
            for impl in QUORVEL_ROWS + _peer_rows():
                r, t = results.get(f"{counted}/{impl}"), results.get(f"{trained}/{impl}")
                if r is None and t is None:
                    continue
                out.append(_token_row(corpus, size, impl, r or {}, t or {}, fewest))
    out.append("")
    out.append("![bytes per token](tokens.png)")
    out.append("")
    speed = [group for group in dict.fromkeys(load.group for load in mine) if "/array-" in group]
    out.extend(standard(speed))
    return out


def _not_run(r):
    """Why a row has no figures: it was not run, or failed; None when it has them."""
    for key, text in (("unavailable", "not run: {}"), ("skipped", "skipped: {}"), ("error", "failed: {}")):
        if r.get(key):
            return text.format(r[key])
    return None


def _token_row(corpus, size, impl, r, t, fewest):
    label = "quorvel `train_from_textfile`, whitespace as symbols" if impl == "quorvel" else IMPLS[impl].label
    extra = r.get("extra", {})
    why = _not_run(r) or _not_run(t)
    tokens = extra.get("tokens")
    if tokens is None:
        cells = ["—"] * 4
    else:
        ratio = f"{tokens / fewest:.3f}" if fewest else "—"
        lossless = f"{extra['failing']:,} / {extra['checked']:,}" if "failing" in extra else "—"
        cells = [f"{tokens:,}", f"{extra['bytes'] / tokens:.3f}", ratio, lossless]
    train_peak = f"{t['rss_kb'] / 1024:.0f} MB" if t.get("rss_kb") else "—"
    cells += [fmt_time(t.get("median")), train_peak, fmt_time(r.get("median"))]
    if why and tokens is None:
        label += f" — {why}"
    return f"| {corpus} | {size} | {label} | " + " | ".join(cells) + " |"


def _figure(out_dir, results, loads):
    """tokens.png: bytes per held-out token of each tokenizer, one panel per corpus, the
    sizes side by side; None when matplotlib is missing or nothing was counted."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    sizes = sorted({load.params["vocab_size"] for load in loads if load.section == "tokens" and load.task == "train"})
    impls = QUORVEL_ROWS + _peer_rows()
    palette = ["#7f7f7f", "#c7c7c7", "#17becf", "#d62728", "#1f77b4", "#2ca02c", "#98df8a", "#e377c2"]
    found = False
    fig, axes = plt.subplots(1, len(MAIN_CORPORA), figsize=(11, 4), layout="constrained", squeeze=False)
    for ax, corpus in zip(axes[0], MAIN_CORPORA):
        width = 0.8 / len(impls)
        for k, impl in enumerate(impls):
            values = []
            for size in sizes:
                extra = results.get(f"tokens/held-out-{size}/{corpus}/{impl}", {}).get("extra", {})
                values.append(extra["bytes"] / extra["tokens"] if extra.get("tokens") else 0)
            found = found or any(values)
            where = [i + (k - len(impls) / 2 + 0.5) * width for i in range(len(sizes))]
            label = ("quorvel, whitespace symbols" if impl == "quorvel" else
                     f"quorvel {IMPLS[impl].short}" if impl in PRETOKENIZE else IMPLS[impl].short)
            ax.bar(where, values, width, color=palette[k % len(palette)], label=label)
            for x, value in zip(where, values):
                if not value:  # a row not run (or failed) says so where its bar would be
                    ax.text(x, 0.05, "not run", rotation=90, fontsize=6, ha="center", va="bottom")
        ax.set_xticks(range(len(sizes)))
        ax.set_xticklabels([f"{size} entries" for size in sizes])
        ax.set_title(f"{corpus}: held-out bytes per token (higher: fewer tokens)", fontsize=9)
        ax.grid(axis="y", alpha=0.3)
    if not found:
        plt.close(fig)
        return None
    axes[0][-1].legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1))
    fig.savefig(out_dir / "tokens.png", dpi=110, bbox_inches="tight")
    plt.close(fig)
    return "tokens.png"


SECTIONS = [
    Section("tokens", "Held-out token counts (BPE, byte-level peers)", [
        "Each corpus is cut by lines (at line feeds; a final line feed starts no line): the first "
        "90% of its lines are the training part, the other 10% are held out (both parts in "
        "`benchmarks/corpora/generated/`). Every tokenizer learns a vocabulary of the given size "
        "from the training part; each held-out line is then encoded on its own (quorvel "
        "`encode_batch` of the lines as bytes; HF `encode_batch` without special tokens; "
        "sentencepiece `encode` of the list; gigatoken `encode_batch_list`). Bytes per token: "
        "the held-out bytes (line feeds excluded) over the tokens; tokens / fewest peer's: over "
        "the fewest tokens of any peer at the same corpus and size.",
        "quorvel: `train_from_textfile(path, size, [\" \", \"\\t\", \"\\r\"], BPE)` (words split at "
        "whitespace; the three whitespace bytes added as user-defined symbols, so that text "
        "comes back whole), and `train([path], size, mode=BPE, pretokenize=...)` with "
        "\"whitespace\" (whitespace dropped), \"leading_space\" (a word keeps the space before "
        "it) and \"superwords\" (entries may span words). Lossless: every held-out line whose "
        "bytes all occur in the training part must decode back byte for byte "
        "(`decode_ids_bytes` of its ids); the column counts the lines that do not. The "
        "\"whitespace\" rule drops the whitespace it cuts at, so most of its lines do not come "
        "back (no goal asks it to); the others must.",
        "Peers: HF tokenizers BPE with the ByteLevel pre-tokenizer (add_prefix_space=False, "
        "the 256 byte symbols as initial alphabet, no special tokens); sentencepiece BPE and "
        "unigram with byte_fallback=True, character_coverage=1.0, max_sentence_length above "
        "the longest line and their other defaults (NFKC normalization, a dummy `▁` before "
        "each line; all cores); gigatoken `train_bpe` of the lines (GPT-2's split, no special "
        "tokens; ids with the same split). Training time: each training in a fresh process, "
        "as in the training section; held-out encoding: the encoder's one call on all the "
        "held-out lines, in a fresh process.",
        "Encoding speed: `encode_to_array` (all cores, `bytes`) of the whole held-out text and "
        "of the whole corpus with the 32000-entry superwords vocabulary beside the plain "
        "whitespace one and today's (whitespace as symbols), all learned from the same "
        "training part.",
    ], table=_table, figure=_figure),
]


def _split(rows, corpus, part):
    return rows.made(f"{corpus}-{part}.txt", "split_lines", source=rows.path_of(corpus), part=part)


def declare(rows):
    settings, add = rows.settings, rows.add
    for corpus in MAIN_CORPORA:
        train, held = _split(rows, corpus, "train"), _split(rows, corpus, "held-out")
        for size in settings.token_sizes:
            made_from = f"{corpus}-train"
            trainings = {"quorvel": (dict(engine="quorvel", kind="bpe", symbols=SYMBOLS), "bytes")}
            trainings.update({impl: (dict(engine="quorvel", kind="bpe", pretokenize=name), "bytes")
                              for impl, name in PRETOKENIZE.items()})
            trainings.update({impl: (dict(PEER_TRAINING[impl][0], soft=settings.smoke), PEER_TRAINING[impl][1])
                              for impl in _peer_rows()})
            for impl, (params, line_input) in trainings.items():
                key = (impl, params["kind"], size, made_from)
                add(f"tokens/train-{size}/{corpus}", impl, "train",
                    dict(params, vocab_size=size, corpus_path=train.path, save=rows.vocab(key)),
                    fresh=True, makes=key, inputs=(train,))
                add(f"tokens/held-out-{size}/{corpus}", impl, "held_out",
                    dict(engine=params["engine"], vocab=rows.vocab(key), held_out_path=held.path,
                         train_path=train.path, input=line_input),
                    fresh=True, needs=key, inputs=(train, held))
        big = settings.token_sizes[-1]
        for text, what in ((held, "held-out"), (None, "whole")):
            group = f"tokens/array-{big}/{corpus}-{what}" if text else f"tokens/array-{big}/{corpus}"
            for impl in ("quorvel", "quorvel-whitespace", "quorvel-superwords"):
                kind_key = (impl, "bpe", big, f"{corpus}-train")
                add(group, impl, "batch", dict(engine="quorvel", method="array", input="bytes",
                    vocab=rows.vocab(kind_key), corpus_path=text.path if text else rows.path_of(corpus)),
                    0 if text else rows.size_of(corpus), needs=kind_key, inputs=(train, held),
                    detail=f"`encode_to_array` of the {'held-out text' if text else 'whole corpus'}")
        # The whole corpus with a leading_space vocabulary, beside gigatoken with the same one.
        key = ("quorvel-leading-space", "bpe", big, f"{corpus}-train")
        whole = dict(input="bytes", vocab=rows.vocab(key), corpus_path=rows.path_of(corpus))
        group = f"tokens/array-{big}/{corpus}"
        add(group, "quorvel-leading-space", "batch", dict(engine="quorvel", method="array", **whole),
            rows.size_of(corpus), needs=key, inputs=(train, held), detail="`encode_to_array` of the whole corpus")
        add(group, "gigatoken-warm", "batch", dict(engine="gigatoken", cache="warm", **whole), rows.size_of(corpus),
            needs=key, inputs=(train, held),
            detail="`encode`, the leading_space vocabulary, its cache filled by the same text")


def goals(settings):
    big = settings.token_sizes[-1]
    found = []
    for corpus in MAIN_CORPORA:
        group = f"tokens/held-out-{big}/{corpus}"
        found += [FewestTokens(f"{group}/quorvel-leading-space", f"leading_space at {big} on {corpus}", 1,
                               _peer_rows()),
                  FewestTokens(f"{group}/quorvel-superwords", f"superwords at {big} on {corpus}", 0.9,
                               _peer_rows())]
    for impl, name in PRETOKENIZE.items():
        if name != "whitespace":
            found.append(Lossless([f"tokens/held-out-{size}/{corpus}/{impl}" for corpus in MAIN_CORPORA
                                   for size in settings.token_sizes], f"{name}, both corpora and sizes"))
    found.append(Lossless([f"tokens/held-out-{size}/{corpus}/quorvel" for corpus in MAIN_CORPORA
                           for size in settings.token_sizes], "`train_from_textfile` with whitespace symbols"))
    for corpus in MAIN_CORPORA:
        for impl, name in PRETOKENIZE.items():
            if name != "whitespace":
                found.append(FastestPeer(f"tokens/train-{big}/{corpus}", f"BPE training {big} on the {corpus} "
                                         f"training part, pretokenize=\"{name}\"", 2, _peer_rows(), impl=impl))
    for corpus in MAIN_CORPORA:
        found.append(FastestPeer(f"tokens/array-{big}/{corpus}", f"`encode_to_array` of the whole {corpus} text, "
                                 f"leading_space vocabulary ({big}), beside gigatoken warm with the same vocabulary",
                                 1.5, ("gigatoken-warm",), impl="quorvel-leading-space"))
    for corpus in MAIN_CORPORA:
        for suffix, what in (("-held-out", "held-out text"), ("", "whole corpus")):
            group = f"tokens/array-{big}/{corpus}{suffix}"
            found.append(WithinRow(f"{group}/quorvel-superwords",
                                   f"`encode_to_array` of the {corpus} {what}, superwords vocabulary ({big})",
                                   f"{group}/quorvel-whitespace", 1.5, "the plain whitespace vocabulary's",
                                   peak=False))
    return found
