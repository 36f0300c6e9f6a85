"""Plain, obviously-correct transcriptions of quorvel's rules, for the Python tests.

Each section follows one rule step by step, with no attention to speed; what the
module gives must be exactly the same. Everything here works on bytes. The C++
tests and the fuzz targets check the core against their own transcription,
tests/cpp/plain_rules.hpp, on many more inputs.
"""
import conftest

# The six separator bytes that cut text and corpus lines into words.
SEPARATOR_BYTES = b" \t\n\x0b\x0c\r"

# ============================================================================
# Training: the fixed entries and corpus counting (the learners' plain rules
# are in tests/cpp/plain_rules.hpp, where the C++ tests check them)
# ============================================================================

SPECIAL_TOKENS = [token.encode() for token in conftest.SPECIAL_TOKENS]
# The most merge steps a BPE training runs.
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
