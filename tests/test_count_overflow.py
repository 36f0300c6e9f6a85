"""Counts beyond 64 bits: `quorvel train --counts` refuses a word or pair total that does not
fit, in the words `quorvel count --merge` uses, instead of letting it wrap round to a small
count that trains a different vocabulary; totals just below the limit train in order."""
import pathlib
import subprocess
import sys

import pytest

COMMAND = pathlib.Path(sys.executable).parent / "quorvel"
HALF = 2**63
MOST = 2**64 - 1
SPECIALS = [b"<pad>", b"<unk>", b"<sos>", b"<eos>"]


def write_counts(path, counts, lines=1):
    """A count file as `quorvel count` writes it: the header, the line count, one
    'WORD COUNT' line per word in byte order, and the end line."""
    entries = "".join(f"{word} {count}\n" for word, count in sorted(counts.items(), key=lambda e: e[0].encode()))
    path.write_text(f"quorvel-counts 1\nlines {lines}\n{entries}end\n", encoding="utf-8")
    return path


def train(tmp_path, mode, *count_files):
    output = tmp_path / "vocab.txt"
    done = subprocess.run([str(COMMAND), "train", "--counts", *map(str, count_files), "--mode", mode,
                           "--vocab-size", "100", "-o", str(output)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return done, output


@pytest.mark.parametrize(
    "counts, mode, counted",
    [
        # 'ab' twice in "abab": 2 * 2^63 wraps to 0, and 'ba' (2^63) would be merged first.
        ({"abab": HALF, "xy": HALF - 1}, "bpe", "ab"),
        # 'ab' once in each of four words: 4 * 2^62.
        ({"ab": HALF // 2, "abc": HALF // 2, "abd": HALF // 2, "abe": HALF // 2}, "bpe", "ab"),
    ],
    ids=["one-word-twice", "four-words"],
)
def test_a_pair_total_beyond_64_bits_is_refused(tmp_path, counts, mode, counted):
    done, output = train(tmp_path, mode, write_counts(tmp_path / "c.counts", counts))
    assert done.returncode == 1
    assert done.stderr.decode() == f"quorvel: the counts of '{counted}' add up beyond 64 bits\n"
    assert not output.exists()


@pytest.mark.parametrize("mode", ["word", "bpe"])
def test_a_word_total_beyond_64_bits_is_refused(tmp_path, mode):
    first = write_counts(tmp_path / "a.counts", {"ab": HALF})
    second = write_counts(tmp_path / "b.counts", {"ab": HALF, "cd": 1})
    done, output = train(tmp_path, mode, first, second)
    assert done.returncode == 1
    assert done.stderr.decode().endswith("the counts of 'ab' add up beyond 64 bits\n")
    assert not output.exists()


@pytest.mark.parametrize(
    "counts, mode, learned",
    [
        # 'ab' counts 2^64 - 2, then "abab" (2^63 - 1) ranks before "xy" (2^63 - 2).
        ({"abab": HALF - 1, "xy": HALF - 2}, "bpe", [b"a", b"b", b"x", b"y", b"ab", b"abab", b"xy"]),
        ({"ab": MOST}, "bpe", [b"a", b"b", b"ab"]),
        ({"rare": 1, "most": MOST, "half": HALF}, "word", [b"most", b"half", b"rare"]),
    ],
    ids=["bpe-two-words", "bpe-largest-count", "word-largest-count"],
)
def test_totals_up_to_the_limit_train_in_order(tmp_path, counts, mode, learned):
    done, output = train(tmp_path, mode, write_counts(tmp_path / "c.counts", counts))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert output.read_bytes().split(b"\n")[:-1] == SPECIALS + learned
