"""Plain, obviously-correct transcriptions of quorvel's rules, for differential tests.

Each section follows one rule step by step, with no attention to speed; the fast
C++ code must give exactly the same results. Everything here works on bytes.
"""
import conftest

# The six separator bytes that cut text and corpus lines into words.
SEPARATOR_BYTES = b" \t\n\x0b\x0c\r"

# ============================================================================
# Training: corpus counting, WORD selection and BPE merge learning
# ============================================================================

SPECIAL_TOKENS = [token.encode() for token in conftest.SPECIAL_TOKENS]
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
    """Maximal runs of bytes other than the six separator bytes (training and WORD encoding)."""
    words, current = [], b""
    for value in line:
        if value in SEPARATOR_BYTES:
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


# ============================================================================
# Encoding and decoding
# ============================================================================

WORD, BPE = 0, 1
UNKNOWN = b"<unk>"


def vocabulary_index(vocab):
    """Token -> id; a token that occurs several times maps to its last position."""
    index = {}
    for position, token in enumerate(vocab):
        index[token] = position
    return index


def greedy_cut(index, text, max_length=None):
    """Greedy longest match: at each position try every candidate from the whole
    rest of the text down to one byte (or from `max_length` bytes, which changes
    nothing when no entry is longer); the first one the index holds wins, else
    one byte is unmatched. Returns (bytes, id or None) pairs."""
    units, position = [], 0
    while position < len(text):
        longest = len(text) - position
        if max_length is not None:
            longest = min(longest, max_length)
        for length in range(longest, 0, -1):
            candidate = text[position:position + length]
            if candidate in index:
                units.append((candidate, index[candidate]))
                position += length
                break
        else:
            units.append((text[position:position + 1], None))
            position += 1
    return units


def encode_units(vocab, mode, text):
    """The (bytes, id or None) units of `text` in `mode`; no units in any other mode."""
    index = vocabulary_index(vocab)
    if mode == WORD:
        return [(word, index.get(word)) for word in split_words(text)]
    if mode == BPE:
        return greedy_cut(index, text)
    return []


def encode_as_ids(vocab, mode, text):
    unknown_id = vocabulary_index(vocab).get(UNKNOWN, -1)
    return [unknown_id if token_id is None else token_id for _, token_id in encode_units(vocab, mode, text)]


def encode_as_tokens(vocab, mode, text):
    return [UNKNOWN if token_id is None else unit for unit, token_id in encode_units(vocab, mode, text)]


def join_pieces(mode, pieces):
    """WORD: one space before each piece once the text so far is non-empty; BPE: nothing."""
    text = b""
    if mode not in (WORD, BPE):
        return text
    for piece in pieces:
        if mode == WORD and text:
            text += b" "
        text += piece
    return text


def decode_ids(vocab, mode, ids):
    return join_pieces(mode, [vocab[i] if 0 <= i < len(vocab) else UNKNOWN for i in ids])


def decode_tokens(vocab, mode, tokens):
    known = set(vocab)
    return join_pieces(mode, [token if token in known else UNKNOWN for token in tokens])
