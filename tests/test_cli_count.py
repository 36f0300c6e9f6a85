"""`quorvel count`: the plain counts of a corpus for every thread count, and count files
that add up: the merged counts of shards are the counts of the whole."""
import collections
import os
import random

import pytest

import naive
from cli_support import (MODES, THREADS, concatenation, corpus, module_vocabulary,  # noqa: F401 (a fixture)
                         parse_count_file, random_corpus, run)


def test_count_file_holds_the_plain_counts(corpus, tmp_path):
    path, data = corpus
    for threads in THREADS:
        out = tmp_path / f"counts{threads}.txt"
        run("count", path, "-o", out, "--threads", threads, "--block-size", 100)
        lines, counts = parse_count_file(out.read_bytes())
        assert counts == naive.count_words(data)
        assert lines == len(naive.corpus_lines(data))
        assert out.read_bytes() == (tmp_path / "counts1.txt").read_bytes()
    run("count", "-", "-o", tmp_path / "piped.txt", "--threads", 2, "--block-size", 100, input=data)
    assert (tmp_path / "piped.txt").read_bytes() == (tmp_path / "counts1.txt").read_bytes()


@pytest.mark.parametrize("rule", ["leading_space", "superwords"])
def test_count_files_of_units_that_keep_whitespace_are_the_same_for_every_thread_count(corpus, tmp_path, rule):
    path, data = corpus
    outputs = []
    for threads in THREADS:
        out = tmp_path / f"counts{threads}.txt"
        run("count", path, "-o", out, "--pretokenize", rule, "--threads", threads, "--block-size", 100)
        outputs.append(out.read_bytes())
    assert outputs == [outputs[0]] * len(THREADS)
    lines = outputs[0].split(b"\n")
    assert lines[:2] == [b"quorvel-counts 2", b"pretokenize " + rule.encode()]
    assert lines[2] == b"lines %d" % len(naive.corpus_lines(data)) and lines[-2:] == [b"end", b""]
    entries = [line.split(b" ", 1) for line in lines[3:-2]]
    units = [unit for _, unit in entries]
    assert units == sorted(units) and len(set(units)) == len(units)  # byte order, each once
    if rule == "superwords":  # the units are the distinct non-empty lines
        assert {unit: int(count) for count, unit in entries} == collections.Counter(
            line for line in naive.corpus_lines(data) if line)


@pytest.mark.parametrize("shards", [1, 2, 5])
def test_merged_shard_counts_equal_the_counts_of_the_whole(tmp_path, shards):
    data = random_corpus(7, words=6000)
    rng = random.Random(shards)
    cuts = sorted(rng.sample(range(len(data)), shards - 1))
    pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    whole = tmp_path / "whole.txt"
    whole.write_bytes(concatenation(pieces))
    run("count", whole, "-o", tmp_path / "whole.counts")
    shard_counts = []
    for i, piece in enumerate(pieces):
        (tmp_path / f"shard{i}.txt").write_bytes(piece)
        shard_counts.append(tmp_path / f"shard{i}.counts")
        run("count", tmp_path / f"shard{i}.txt", "-o", shard_counts[-1])
    run("count", "--merge", *shard_counts, "-o", tmp_path / "merged.counts")
    assert (tmp_path / "merged.counts").read_bytes() == (tmp_path / "whole.counts").read_bytes()
    # Training from the shards' counts gives the corpus's vocabulary.
    for mode in MODES:
        expected = module_vocabulary(whole, mode, 500, ["<mask>"], tmp_path)
        run("train", "--counts", *shard_counts, "--mode", mode, "--vocab-size", 500, "--symbol", "<mask>",
            "-o", tmp_path / "v.txt")
        assert (tmp_path / "v.txt").read_bytes() == expected


def test_count_files_merged_with_themselves_double(tmp_path):
    data = random_corpus(3)
    (tmp_path / "c.txt").write_bytes(data)
    run("count", tmp_path / "c.txt", "-o", tmp_path / "c.counts")
    run("count", "--merge", tmp_path / "c.counts", tmp_path / "c.counts", "-o", tmp_path / "twice.counts")
    lines, counts = parse_count_file((tmp_path / "twice.counts").read_bytes())
    assert lines == 2 * len(naive.corpus_lines(data))
    assert counts == {word: 2 * count for word, count in naive.count_words(data).items()}


@pytest.mark.parametrize("data, expected", [
    (b"", b"quorvel-counts 1\nlines 0\nend\n"),
    (b"a b ", b"quorvel-counts 1\nlines 1\na 1\nb 1\nend\n"),
    (b"a\n\nb", b"quorvel-counts 1\nlines 3\na 1\nb 1\nend\n"),
], ids=["empty", "last line ends with a blank", "last line without a line feed"])
def test_count_of_a_small_corpus(tmp_path, data, expected):
    (tmp_path / "c.txt").write_bytes(data)
    for block in (1, 2, 100):
        run("count", tmp_path / "c.txt", "-o", tmp_path / "c.counts", "--block-size", block, "--threads", 2)
        assert (tmp_path / "c.counts").read_bytes() == expected, block


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs Linux /proc")
def test_a_file_of_size_zero_is_read_to_its_end(tmp_path):
    """The files of /proc say they are empty and are not: read as streams, they count."""
    run("count", "/proc/self/status", "-o", tmp_path / "c.counts")
    lines, counts = parse_count_file((tmp_path / "c.counts").read_bytes())
    assert lines > 5 and b"State:" in counts
