"""What several engines share: the special tokens, the peers' split patterns, the corpus
read as a peer's training iterator wants it, and a file's digest."""
import hashlib

from operation import Operation

SPECIALS = ["<pad>", "<unk>", "<sos>", "<eos>"]

# A regular expression for the peers that split text with one before they merge: words as
# quorvel cuts them (runs of bytes other than the six ASCII whitespace bytes), for training;
# and the same words plus each whitespace byte on its own, for encoding, where no
# whitespace may be dropped. No quorvel BPE entry holds a whitespace byte, so neither
# split keeps a peer from any merge that quorvel's vocabulary has.
WORD_PATTERN = r"[^ \t\n\x0b\x0c\r]+"
WORD_OR_SPACE_PATTERN = r"[^ \t\n\x0b\x0c\r]+|[ \t\n\x0b\x0c\r]"


def text_lines(path):
    """The lines of a text file as str, read as a peer's training iterator wants them."""
    with open(path, encoding="utf-8", newline="\n") as f:
        yield from f


def iterator_training(p, train):
    """Training by a peer that learns from an iterator of str: `train(lines, vocab_size)`
    learns from the corpus's lines and returns the number of entries it made."""
    made = {}

    def run():
        made["entries"] = train(text_lines(p["corpus_path"]), p["vocab_size"])
    return Operation(run, lambda: {"entries": made["entries"]})


def digest(path):
    """The SHA-256 of a file's bytes, in hex: for rows that must make the same file."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
