"""What quorvel does, step by step, on a sample corpus that ships with the project."""
import pathlib
import tempfile

import quorvel

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = str(HERE / "sample_corpus.txt")
SENTENCE = "The baker counts the boats on the river; der Bäcker zählt die Boote."


def show(label, value):
    # Flushed at once: BPE training writes its progress lines straight to the
    # process's standard output, and they should appear in order.
    print(f"{label:<38} {value}", flush=True)


def entries(path):
    """A vocabulary file's entries; a BPE entry may be part of a character, so
    bytes that are not UTF-8 on their own are shown escaped."""
    data = pathlib.Path(path).read_bytes()
    return [line.decode("utf-8", errors="backslashreplace") for line in data.split(b"\n")[:-1]]


def encode_and_decode(label, model):
    ids = model.encode_as_ids(SENTENCE)
    show(f"{label}: encode_as_ids", ids)
    show(f"{label}: encode_as_tokens", model.encode_as_tokens(SENTENCE))
    show(f"{label}: decode_ids", model.decode_ids(ids))


def main():
    model = quorvel.TokenizerModel()
    show("new model, size", model.get_token_size())
    show("new model, vocabulary", model.get_vocab())
    show("token_to_id('<eos>')", model.token_to_id("<eos>"))
    show("token_to_id('missing')", model.token_to_id("missing"))
    show("id_to_token(2)", model.id_to_token(2))

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)

        print("\n-- BPE: every byte of the corpus, then the most frequent pairs merged", flush=True)
        bpe = quorvel.TokenizerModel()
        # BPE training prints two progress lines of its own.
        bpe.train_from_textfile(CORPUS, vocab_size=600, mode=quorvel.BPE)
        show("BPE vocabulary size", bpe.get_token_size())
        bpe_file = scratch / "bpe.vocab"
        bpe.save_model(str(bpe_file))
        learned = entries(bpe_file)
        show("BPE: last ten merges", learned[-10:])
        whole = [entry for entry in learned if "\\x" not in entry]
        show("BPE: longest whole-character entries", sorted(whole, key=len)[-5:])

        # The file holds no mode; a model is in BPE mode only after a BPE
        # training, so train one on an empty corpus before loading.
        empty = scratch / "empty.txt"
        empty.write_bytes(b"")
        loaded_bpe = quorvel.TokenizerModel()
        loaded_bpe.train_from_textfile(str(empty), 0, [], quorvel.BPE)
        loaded_bpe.load_model(str(bpe_file))
        again = scratch / "bpe-again.vocab"
        loaded_bpe.save_model(str(again))
        show("BPE: loaded back, same file", again.read_bytes() == bpe_file.read_bytes())
        encode_and_decode("BPE", loaded_bpe)

        print("\n-- WORD: the most frequent whole words", flush=True)
        word = quorvel.TokenizerModel()
        word.train_from_textfile(CORPUS, vocab_size=200, user_defined_symbols=["<mask>"])
        show("WORD vocabulary size", word.get_token_size())
        show("WORD: most frequent words", word.get_vocab()[4:16])
        show("WORD: user-defined symbol last", word.get_vocab()[-1])
        word_file = scratch / "word.vocab"
        word.save_model(str(word_file))
        loaded_word = quorvel.TokenizerModel()
        loaded_word.load_model(str(word_file))
        show("WORD: loaded back, same entries", loaded_word.get_vocab() == word.get_vocab())
        encode_and_decode("WORD", loaded_word)


if __name__ == "__main__":
    main()
