"""sentencepiece: BPE, or `word` for WORD training, with the same special tokens at the
same ids as quorvel's; with `byte_fallback`, BPE or unigram (`kind`) with byte fallback,
every character kept and sentencepiece's other defaults. It trains on every core."""
import os
import pathlib
import shutil

from operation import Operation


def _longest_line(path):
    """The length in bytes of the file's longest line, line feed included."""
    longest = 0
    with open(path, "rb") as f:
        for line in f:
            longest = max(longest, len(line))
    return longest


def _options(p):
    """The trainer's options for the row's parameters `p`, input and output aside."""
    kind = p["kind"]
    if p.get("byte_fallback"):
        # Sentences longer than max_sentence_length are dropped: code has long lines.
        return dict(model_type=kind, byte_fallback=True, character_coverage=1.0,
                    max_sentence_length=max(4192, _longest_line(p["corpus_path"]) + 1),
                    hard_vocab_limit=not p.get("soft"))
    return dict(model_type=kind if kind == "bpe" else "word", normalization_rule_name="identity",
                hard_vocab_limit=(kind == "bpe" and not p.get("soft")),
                pad_id=0, unk_id=1, bos_id=2, eos_id=3,
                pad_piece="<pad>", unk_piece="<unk>", bos_piece="<sos>", eos_piece="<eos>")


class SentencePiece:
    @staticmethod
    def _load(vocab):
        import sentencepiece
        return sentencepiece.SentencePieceProcessor(model_file=str(vocab))

    def train(self, p, scratch):
        import sentencepiece
        size, corpus, save = p["vocab_size"], p["corpus_path"], p.get("save")
        prefix = str(pathlib.Path(scratch) / "spm")
        options = _options(p)

        def run():
            sentencepiece.SentencePieceTrainer.train(
                input=corpus, model_prefix=prefix, vocab_size=size, num_threads=os.cpu_count() or 1,
                minloglevel=2, **options)

        def after():
            if save:
                shutil.copyfile(prefix + ".model", save)
            return {"entries": self._load(prefix + ".model").get_piece_size()}
        return Operation(run, after)

    def encoder(self, kind, vocab, shape, scratch):
        sp = self._load(vocab)
        return sp.encode, sp

    def decoder(self, sp, shape):
        return sp.decode

    def held_out_encoder(self, p, scratch):
        """encode of the list of lines as str; no decoder."""
        return self._load(p["vocab"]).encode, None

    def vocab_file(self, vocab, target, scratch):
        sp = self._load(vocab)

        def save():
            with open(target, "wb") as f:
                f.write(sp.serialized_model_proto())
        return {"save": save, "load": lambda: self._load(vocab)}
