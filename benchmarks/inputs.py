"""Inputs of particular shapes, made on demand for the workloads that read them.

Every input is a file in the folder `generated/` beside the corpora (git-ignored), named by
the workload declarations (workloads/). The runner makes each one before the first
workload that reads it, writing to a temporary name and renaming, and keeps it for later
runs; the child processes that time the workloads only read them, so making an input never
counts in a workload's time or peak RSS. Every maker is deterministic (fixed seeds).

The colliding keys invert the two hash functions the word table and the token index used
before they were keyed (word_counts.cpp `hash_short` and token_index.hpp `hash` as of the
commit that introduced them): for those hashes they all land in one slot, so every insert
walks the whole cluster before it. A keyed hash spreads them like any other keys, which is
what the rows measure.
"""
from __future__ import annotations

import json
import os
import pathlib
import random
import shutil
from dataclasses import dataclass, field

from zipf_text import zipf_text

MASK64 = (1 << 64) - 1
WHITESPACE = b" \t\n\x0b\x0c\r"  # the six bytes that end a word
CHUNK = 1 << 22


@dataclass
class Input:
    """One generated file: `maker` (a name of MAKERS) writes it with `params`."""
    path: str
    maker: str
    params: dict = field(default_factory=dict)


def stats_path(path):
    """Where the figures a maker returns about its file are kept: beside it, as JSON."""
    path = pathlib.Path(path)
    return path.with_name(path.stem + ".stats.json")


def ensure(spec, log=print):
    """Makes the file of `spec` unless it is there; a maker that returns figures about
    what it wrote (a dict) has them kept beside it (stats_path)."""
    target = pathlib.Path(spec.path)
    if target.exists():
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    log(f"   (making {target.name})")
    tmp = target.with_name(target.name + ".tmp")
    with open(tmp, "wb") as out:
        figures = MAKERS[spec.maker](out, **spec.params)
    if isinstance(figures, dict):
        stats_path(target).write_text(json.dumps(figures))
    tmp.replace(target)


# ----------------------------------------------------------------------------
# Slices and repetitions of the corpora
# ----------------------------------------------------------------------------

def head(out, source, size):
    """The first `size` bytes of `source`, up to the end of the line they end in."""
    with open(source, "rb") as f:
        data = f.read(size)
        if len(data) == size and not data.endswith(b"\n"):
            data += f.readline()
    out.write(data)


def repeat(out, source, copies):
    """`source` `copies` times over, streamed."""
    for _ in range(copies):
        with open(source, "rb") as f:
            shutil.copyfileobj(f, out, CHUNK)


def _is_cjk(char):
    code = ord(char)
    return (0x4E00 <= code <= 0x9FFF or 0x3400 <= code <= 0x4DBF or 0x3000 <= code <= 0x303F
            or 0xFF00 <= code <= 0xFFEF)


def chinese(out, source, size, paragraph, seed=10):
    """About `size` bytes of the Chinese lines of `source` (lines whose non-space characters
    are at least half CJK ideographs or CJK punctuation), ASCII whitespace removed from
    each, taken pass after pass over the lines in a new random order each pass. With
    `paragraph` > 0 the lines are joined into paragraphs of about that many bytes, one per
    line; with 0 each line keeps a line of its own. The two shapes hold the same bytes
    apart from their line feeds."""
    lines = []
    with open(source, encoding="utf-8", errors="replace") as f:
        for line in f:
            text = "".join(line.split())
            cjk = sum(map(_is_cjk, text))
            if cjk and cjk * 2 >= len(text):
                lines.append(text.encode("utf-8"))
    if not lines:
        raise RuntimeError(f"no Chinese lines in {source}")
    rng = random.Random(seed)
    taken, total = [], 0
    while total < size:
        order = lines[:]
        rng.shuffle(order)
        for line in order:
            taken.append(line)
            total += len(line)
            if total >= size:
                break
    if not paragraph:
        out.write(b"\n".join(taken) + b"\n")
        return
    current, length = [], 0
    for line in taken:
        current.append(line)
        length += len(line)
        if length >= paragraph:
            out.write(b"".join(current) + b"\n")
            current, length = [], 0
    if current:
        out.write(b"".join(current) + b"\n")


# ----------------------------------------------------------------------------
# Generated text
# ----------------------------------------------------------------------------

def _wrapped(out, data, width):
    """`data` as it is (width 0: one line without a line feed), or cut into lines of
    `width` bytes, each ended by a line feed."""
    if not width:
        out.write(data)
        return
    for start in range(0, len(data), CHUNK - CHUNK % width):
        piece = data[start:start + CHUNK - CHUNK % width]
        out.write(b"\n".join(piece[i:i + width] for i in range(0, len(piece), width)) + b"\n")


def _random_letters(size, letters, seed):
    """`size` random bytes drawn evenly from `letters` (whose count divides 256)."""
    table = bytes(letters[i % len(letters)] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


def acgt(out, size, width, seed=1):
    """`size` random bytes of A, C, G and T, on one line or wrapped at `width` columns."""
    _wrapped(out, _random_letters(size, b"ACGT", seed), width)


def repeat_byte(out, byte, size, width):
    """`size` times the byte `byte` (a one-character str), on one line or wrapped."""
    _wrapped(out, byte.encode("latin-1") * size, width)


def long_word(out, size, seed=2):
    """One word of `size` random lowercase letters (a to p), no line feed."""
    out.write(_random_letters(size, b"abcdefghijklmnop", seed))


def letters(out, size, alphabet, seed=3):
    """`size` random bytes from `alphabet` (a str whose length divides 256)."""
    out.write(_random_letters(size, alphabet.encode("ascii"), seed))


def blank_lines(out, size):
    """`size` line feeds."""
    chunk = b"\n" * CHUNK
    for start in range(0, size, CHUNK):
        out.write(chunk[:min(CHUNK, size - start)])


def split_lines(out, source, part, train_percent=90):
    """The lines of `source` (cut at line feeds; a final line feed starts no new line):
    the first train_percent % of them, rounded down (`part` "train"), or the others
    ("held-out"), each ended by a line feed. Returns the part's figures (bytes, lines)."""
    with open(source, "rb") as f:
        data = f.read()
    all_lines = data.split(b"\n")
    if data.endswith(b"\n"):
        all_lines.pop()
    cut = len(all_lines) * train_percent // 100
    taken = all_lines[:cut] if part == "train" else all_lines[cut:]
    out.write(b"".join(line + b"\n" for line in taken))
    return {"bytes": sum(len(line) + 1 for line in taken), "lines": len(taken)}


def lines(out, entries):
    """A vocabulary file (or corpus) of the given lines (str), each ended by a line feed."""
    out.write(b"".join(entry.encode("utf-8") + b"\n" for entry in entries))


# ----------------------------------------------------------------------------
# Keys that collide under the old fixed hashes
# ----------------------------------------------------------------------------

def _inverse(odd):
    return pow(odd, -1, 1 << 64)


# The word table's hash of a word of 8 bytes (`low`, little-endian; no bytes beyond):
# mix(((low ^ (8 << 56)) * A) ^ (0 * B)), with mix(h) = xorshift 32, multiply by C,
# xorshift 29. Every step is invertible, so any hash value has exactly one such word;
# the table's slot is the hash's low bits.
WORD_A = 0x9E3779B97F4A7C15
WORD_C = 0x94D049BB133111EB


def old_word_hash(word):
    """The old word-table hash of an 8-byte word (kept here to check the inversion)."""
    h = ((int.from_bytes(word, "little") ^ (8 << 56)) * WORD_A) & MASK64
    h ^= h >> 32
    h = (h * WORD_C) & MASK64
    return h ^ (h >> 29)


def _word_with_hash(value):
    y = value ^ (value >> 29) ^ (value >> 58)
    y = (y * _inverse(WORD_C)) & MASK64
    y ^= y >> 32
    return (((y * _inverse(WORD_A)) & MASK64) ^ (8 << 56)).to_bytes(8, "little")


# The token index's hash of a key of 8 bytes (`head`, little-endian): (head ^ 8) * M; the
# slot is the product's high bits.
INDEX_M = 0x9E3779B97F4A7C15


def old_index_hash(key):
    """The old token-index hash of an 8-byte key (kept here to check the inversion)."""
    return ((int.from_bytes(key, "little") ^ 8) * INDEX_M) & MASK64


def _key_with_hash(value):
    return (((value * _inverse(INDEX_M)) & MASK64) ^ 8).to_bytes(8, "little")


def _keys(count, craft, forbidden, seed):
    """`count` distinct 8-byte keys free of the `forbidden` bytes: crafted by
    `craft(i)` for i = 1, 2, ... (a bijection, so they are distinct), or random."""
    keys, seen = [], set()
    rng = random.Random(seed)
    i = 0
    while len(keys) < count:
        i += 1
        key = craft(i) if craft else rng.randbytes(8)
        if any(b in forbidden for b in key) or key in seen:
            continue
        seen.add(key)
        keys.append(key)
    return keys


def words(out, count, collide, seed=4):
    """`count` distinct 8-byte words, one per line: words whose old word-table hashes share
    their low 32 bits (one slot in any table of up to 2**32 slots), or random words."""
    craft = (lambda i: _word_with_hash((i << 32) | 0x2545F491)) if collide else None
    out.write(b"\n".join(_keys(count, craft, WHITESPACE, seed)) + b"\n")


def entries(out, count, collide, seed=5):
    """`count` distinct 8-byte vocabulary entries, one per line: entries whose old
    token-index hashes share their high 32 bits (one slot in any table of up to 2**32
    slots), or random entries."""
    craft = (lambda i: _key_with_hash((0x2545F491 << 32) | i)) if collide else None
    out.write(b"\n".join(_keys(count, craft, b"\n", seed)) + b"\n")


def parquet_documents(out, source, lines_per_document, documents_per_group=8192):
    """The lines of `source` as documents of `lines_per_document` lines each (joined by line
    feeds, the source's last line feed left out) in the column "text" of a Parquet file,
    written a row group at a time (pyarrow)."""
    import pyarrow
    import pyarrow.parquet

    schema = pyarrow.schema([("text", pyarrow.large_string())])
    with open(source, "rb") as f, pyarrow.parquet.ParquetWriter(out, schema) as writer:
        documents, lines = [], []
        for line in f:
            lines.append(line[:-1] if line.endswith(b"\n") else line)
            if len(lines) == lines_per_document:
                documents.append(b"\n".join(lines).decode("utf-8", "replace"))
                lines = []
            if len(documents) == documents_per_group:
                writer.write_table(pyarrow.table({"text": pyarrow.array(documents, pyarrow.large_string())}))
                documents = []
        if lines:
            documents.append(b"\n".join(lines).decode("utf-8", "replace"))
        if documents:
            writer.write_table(pyarrow.table({"text": pyarrow.array(documents, pyarrow.large_string())}))


MAKERS = {f.__name__: f for f in (head, repeat, chinese, acgt, repeat_byte, long_word, letters,
                                  blank_lines, split_lines, lines, words, entries, zipf_text, parquet_documents)}


if __name__ == "__main__":
    # A self-check of the inversions: every crafted key has the wanted hash.
    for i in (1, 2, 12345, 80000):
        value = (i << 32) | 0x2545F491
        assert old_word_hash(_word_with_hash(value)) == value
        value = (0x2545F491 << 32) | i
        assert old_index_hash(_key_with_hash(value)) == value
    print("ok", os.path.basename(__file__))
