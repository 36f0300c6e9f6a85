"""A generated corpus whose vocabulary keeps growing with its size: words drawn from a
Zipf-Mandelbrot law over an unbounded list of made-up words, with some punctuation and
lines of a sentence or two. Deterministic for a seed; pure Python, so the smoke run needs
nothing else.

The rank r of each word is drawn with P(rank >= r) = (1 + r / OFFSET) ** -(EXPONENT - 1):
the most frequent word takes about 3% of the text, and the number of distinct words grows
about as the 1 / EXPONENT power of the text's length (Heaps' law), as in natural text. A
rank is spelled in bijective base 100 with two-letter syllables (consonant, vowel): rank 0
is "ba", ranks below 100 take one syllable, below 10,100 two, and so on; no two ranks
share a spelling, and frequent words are short, as in natural text.

After a word comes a space (83%), "," and a space (7%), or "." (10%), which ends a sentence
and, three times in four, the line (one line in twenty is followed by a blank line); the
punctuation sticks to the word, as it does in text split at whitespace, so "ba", "ba," and
"ba." are three distinct words. The maker returns what the benchmarks report about the
text: its bytes, lines, words, distinct words and distinct-word bytes (the sum of the
lengths of the distinct whitespace-separated words).
"""
import random

EXPONENT = 1.35
OFFSET = 8.0
SYLLABLES = [c + v for c in "bcdfghjklmnprstvwxyz" for v in "aeiou"]  # 100 two-letter syllables
MAX_RANK = 10 ** 10   # larger draws (a few in a billion) are drawn again
BLOCK = 1 << 16       # words drawn at a time

# What follows a word, chosen by one uniform draw u: the first ending whose bound exceeds u.
# The second field is the word's punctuation: 0 none, 1 ",", 2 ".".
ENDINGS = ((0.07, ", ", 1), (0.095, ". ", 2), (0.16625, ".\n", 2), (0.17, ".\n\n", 2), (1.0, " ", 0))


def spell(rank):
    """The word of `rank`: its digits in bijective base 100, each as a syllable."""
    syllables = []
    rank += 1
    while rank:
        rank, digit = divmod(rank - 1, 100)
        syllables.append(SYLLABLES[digit])
    return "".join(reversed(syllables))


def _spelled_ahead():
    """The words of up to three syllables, in rank order (bijective numeration lists the
    words of one length in lexicographic order of their syllables)."""
    one = SYLLABLES
    two = [a + b for a in one for b in one]
    return one + two + [ab + c for ab in two for c in one]


def _ending(u):
    for bound, text, punctuation in ENDINGS:
        if u < bound:
            return text, punctuation


def zipf_text(out, size, seed=12):
    """Writes `size` bytes or a little more (whole blocks, then a line feed) of generated
    text to the binary file `out`; returns the text's figures."""
    rng = random.Random(seed)
    draw = rng.random
    spelled = _spelled_ahead()
    ahead = len(spelled)
    inverse = -1 / (EXPONENT - 1)
    # The ending of each of 4096 slices of [0, 1): fine enough for the bounds above.
    table = [_ending((i + 0.5) / 4096) for i in range(4096)]
    seen = set()  # rank * 3 + punctuation of every distinct word
    written = words = lines = 0
    while written < size:
        ranks = [int(OFFSET * draw() ** inverse - OFFSET) for _ in range(BLOCK)]
        for index in [i for i, r in enumerate(ranks) if r >= MAX_RANK]:
            while ranks[index] >= MAX_RANK:
                ranks[index] = int(OFFSET * draw() ** inverse - OFFSET)
        endings = [table[int(draw() * 4096)] for _ in range(BLOCK)]
        seen.update([r * 3 + e[1] for r, e in zip(ranks, endings)])
        text = "".join([(spelled[r] if r < ahead else spell(r)) + e[0] for r, e in zip(ranks, endings)])
        data = text.encode("ascii")
        out.write(data)
        written += len(data)
        words += BLOCK
        lines += data.count(b"\n")
    out.write(b"\n")
    written += 1
    lines += 1
    suffix_bytes = (0, 1, 1)
    distinct_bytes = sum(len(spelled[key // 3] if key // 3 < ahead else spell(key // 3)) + suffix_bytes[key % 3]
                         for key in seen)
    return {"bytes": written, "lines": lines, "words": words, "distinct_words": len(seen),
            "distinct_word_bytes": distinct_bytes}
