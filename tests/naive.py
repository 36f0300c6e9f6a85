"""Plain, obviously-correct transcriptions of quorvel's rules, for differential tests.

Each section follows one rule step by step, with no attention to speed; the fast
C++ code must give exactly the same results. Everything here works on bytes.
"""

# ============================================================================
# Training: corpus counting, WORD selection and BPE merge learning
# ============================================================================

TRAINING_SEPARATORS = b" \t\n\x0b\x0c\r"
SPECIAL_TOKENS = [b"<pad>", b"<unk>", b"<sos>", b"<eos>"]
MAX_MERGE_STEPS = 50001


def corpus_lines(corpus):
    """The corpus's lines: cut at each 0x0A; a final line feed starts no new line."""
    if not corpus:
        return []
    lines = corpus.split(b"\n")
    if corpus.endswith(b"\n"):
        lines.pop()
    return lines


def split_words(line):
    """Maximal runs of bytes other than the six separator bytes."""
    words, current = [], b""
    for value in line:
        if value in TRAINING_SEPARATORS:
            if current:
                words.append(current)
            current = b""
        else:
            current += bytes([value])
    if current:
        words.append(current)
    return words


def count_words(corpus):
    """Maps each distinct word of the corpus to its number of occurrences."""
    counts = {}
    for line in corpus_lines(corpus):
        for word in split_words(line):
            counts[word] = counts.get(word, 0) + 1
    return counts


def add_token(vocab, token):
    """Appends `token` unless the vocabulary already holds it."""
    if token not in vocab:
        vocab.append(token)


def train_word(counts, vocab_size):
    """WORD: special tokens, then words by count (highest first, ties in byte
    order); special tokens are skipped for free; vocab_size 0 takes every word."""
    vocab = list(SPECIAL_TOKENS)
    ranked = sorted(sorted(counts.items()), key=lambda item: -item[1])  # stable
    budget = vocab_size
    for word, _count in ranked:
        if word in vocab:
            continue
        add_token(vocab, word)
        budget -= 1
        if budget == 0:
            break
    return vocab


def merge_pair(symbols, pair, merged):
    """Rewrites one word's symbols left to right, merging non-overlapping pairs."""
    out, j = [], 0
    while j < len(symbols):
        if j + 1 < len(symbols) and (symbols[j], symbols[j + 1]) == pair:
            out.append(merged)
            j += 2
        else:
            out.append(symbols[j])
            j += 1
    return tuple(out)


def train_bpe(counts, vocab_size):
    """BPE: special tokens, every byte in the byte-ordered word list's order,
    then one merge per step with a full recount of every pair at every step."""
    vocab = list(SPECIAL_TOKENS)
    table = {tuple(bytes([value]) for value in word): count for word, count in counts.items()}
    for symbols in sorted(table):  # tuples of one-byte strings: the words' byte order
        for symbol in symbols:
            add_token(vocab, symbol)
    steps = 0
    while len(vocab) < vocab_size and steps < MAX_MERGE_STEPS:
        if not table:
            break
        steps += 1
        pairs = {}
        for symbols, count in table.items():
            for j in range(1, len(symbols)):
                pair = (symbols[j - 1], symbols[j])
                pairs[pair] = pairs.get(pair, 0) + count
        if not pairs:
            break
        # Highest count; then the smallest left symbol; then the smallest right.
        best = min(pairs, key=lambda pair: (-pairs[pair], pair[0], pair[1]))
        merged = best[0] + best[1]
        add_token(vocab, merged)
        table = {merge_pair(symbols, best, merged): count for symbols, count in table.items()}
    return vocab


def train(corpus, vocab_size=10000, user_defined_symbols=(), mode="WORD"):
    """The whole training call on corpus bytes; returns the vocabulary as bytes."""
    counts = count_words(corpus)
    vocab = train_bpe(counts, vocab_size) if mode == "BPE" else train_word(counts, vocab_size)
    for symbol in user_defined_symbols:
        add_token(vocab, symbol)
    return vocab
