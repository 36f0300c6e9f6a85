"""What quorvel does, step by step, on a sample corpus that ships with the project.

    python examples/demo.py [--corpus FILE]
"""
import argparse
import pathlib
import tempfile
from typing import List, Literal, Optional

import quorvel

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = str(HERE / "sample_corpus.txt")
SENTENCE = "The baker counts the boats on the river; der Bäcker zählt die Boote."
# The ways training can cut a corpus before BPE learns (TokenizerModel.train's pretokenize).
RULES: List[Literal["whitespace", "leading_space", "superwords"]] = ["whitespace", "leading_space", "superwords"]
# Two lines, to show that a line feed cannot be kept by a vocabulary (see below).
PARAGRAPH = "The miller counts the sacks.\nDer Bäcker zählt die Boote, 面包师 and пекарь."


def show(label: str, value: object) -> None:
    # Flushed at once: train_from_textfile's BPE training writes its progress lines
    # straight to the process's standard output, and they should appear in order.
    print(f"{label:<38} {value}", flush=True)


def readable(entry: bytes) -> str:
    """A vocabulary entry for display: a BPE entry may be part of a character, so bytes
    that are not UTF-8 on their own are shown escaped."""
    return entry.decode("utf-8", errors="backslashreplace")


def is_text(entry: bytes) -> bool:
    try:
        entry.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def round_trip(model: quorvel.TokenizerModel, text: str) -> str:
    """Encodes and decodes `text` line by line: no vocabulary entry can hold a line
    feed (the vocabulary file has one entry per line), so line feeds are kept outside."""
    return "\n".join(model.decode_ids(model.encode_as_ids(line)) for line in text.split("\n"))


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(
        description="Trains BPE and WORD vocabularies on a corpus and shows what each does with a sentence.")
    parser.add_argument("--corpus", default=CORPUS,
                        help="the corpus to train on (default: the sample corpus beside this script)")
    corpus = parser.parse_args(argv).corpus

    print(f"quorvel {quorvel.__version__}", flush=True)
    model = quorvel.TokenizerModel()
    show("new model, size", model.get_token_size())
    show("new model, mode", model.mode)
    show("new model, vocabulary", model.get_vocab())
    show("token_to_id('<eos>')", model.token_to_id("<eos>"))
    show("token_to_id('missing')", model.token_to_id("missing"))
    show("id_to_token(2)", model.id_to_token(2))

    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = pathlib.Path(scratch_name)

        print("\n-- BPE: every byte of the corpus, then the most frequent pairs merged", flush=True)
        # pretokenize="leading_space": a word keeps the space before it, so spaces cost
        # no tokens of their own and every line of known bytes comes back whole.
        bpe = quorvel.TokenizerModel()
        bpe.train(corpus, 600, mode=quorvel.BPE, pretokenize="leading_space", user_defined_symbols=["<mask>"])
        show("BPE vocabulary size", bpe.get_token_size())
        show("BPE: the training set the mode", bpe.mode)
        ids = bpe.encode_as_ids(SENTENCE)
        show("BPE, leading_space: ids", ids)
        show("BPE: encode_as_tokens", [readable(entry) for entry in bpe.encode_as_token_bytes(SENTENCE)[:12]])
        show("BPE: decode_ids", bpe.decode_ids(ids))
        show("BPE: decodes to its input", bpe.decode_ids(ids) == SENTENCE)
        show("BPE: two lines, line by line", round_trip(bpe, PARAGRAPH) == PARAGRAPH)

        # The other rules, briefly: "whitespace" drops the whitespace (every space is an
        # unknown piece unless given as a symbol); "superwords" learns entries that span
        # words, and so needs the fewest tokens.
        lines = pathlib.Path(corpus).read_text(encoding="utf-8").splitlines()
        for rule in RULES:
            other = quorvel.TokenizerModel()
            other.train(corpus, 600, mode=quorvel.BPE, pretokenize=rule)
            tokens = sum(len(line_ids) for line_ids in other.encode_batch(lines))
            show(f"BPE, {rule}: corpus tokens", tokens)
            if rule == "whitespace":
                show("BPE, whitespace: decoded", other.decode_ids(other.encode_as_ids(SENTENCE)))

        # get_vocab() would raise UnicodeDecodeError here: some entries are parts of
        # characters. get_vocab_bytes() shows every entry as it is.
        learned = bpe.get_vocab_bytes()
        show("BPE: user-defined symbol, last", learned[-1:])
        show("BPE: last ten merges", [readable(entry) for entry in learned[-11:-1]])
        whole = [readable(entry) for entry in learned if is_text(entry)]
        show("BPE: longest whole-character entries", sorted(whole, key=len)[-5:])

        # The file holds no mode: from_file makes a model of it in the mode given.
        bpe_file = scratch / "bpe.vocab"
        bpe.save_model(str(bpe_file))
        loaded_bpe = quorvel.TokenizerModel.from_file(bpe_file, mode=quorvel.BPE)
        show("BPE: loaded back, mode", loaded_bpe.mode)
        show("BPE: loaded back, same entries", loaded_bpe.get_vocab_bytes() == learned)
        show("BPE: loaded back, same ids", loaded_bpe.encode_as_ids(SENTENCE) == ids)

        print("\n-- WORD: the most frequent whole words", flush=True)
        word = quorvel.TokenizerModel()
        word.train_from_textfile(corpus, vocab_size=200, user_defined_symbols=["<mask>"])
        show("WORD vocabulary size", word.get_token_size())
        show("WORD: most frequent words", word.get_vocab()[4:16])
        show("WORD: user-defined symbol last", word.get_vocab()[-1])
        word_file = scratch / "word.vocab"
        word.save_model(str(word_file))
        loaded_word = quorvel.TokenizerModel.from_file(word_file, mode=quorvel.WORD)
        show("WORD: loaded back, same entries", loaded_word.get_vocab() == word.get_vocab())
        ids = loaded_word.encode_as_ids(SENTENCE)
        show("WORD: encode_as_ids", ids)
        show("WORD: encode_as_tokens", loaded_word.encode_as_tokens(SENTENCE))
        # WORD decoding joins the words with one space; unknown words stay "<unk>".
        show("WORD: decode_ids", loaded_word.decode_ids(ids))


if __name__ == "__main__":
    main()
