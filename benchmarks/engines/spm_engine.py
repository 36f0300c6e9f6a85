"""sentencepiece: BPE, or `word` for WORD training, with the same special tokens at the
same ids as quorvel's; it trains on every core."""
import os
import pathlib
import shutil

from operation import Operation


class SentencePiece:
    @staticmethod
    def _load(vocab):
        import sentencepiece
        return sentencepiece.SentencePieceProcessor(model_file=str(vocab))

    def train(self, p, scratch):
        import sentencepiece
        kind, size, corpus, save = p["kind"], p["vocab_size"], p["corpus_path"], p.get("save")
        prefix = str(pathlib.Path(scratch) / "spm")

        def run():
            sentencepiece.SentencePieceTrainer.train(
                input=corpus, model_prefix=prefix, model_type=kind if kind == "bpe" else "word",
                vocab_size=size, num_threads=os.cpu_count() or 1, minloglevel=2,
                normalization_rule_name="identity", hard_vocab_limit=(kind == "bpe" and not p.get("soft")),
                pad_id=0, unk_id=1, bos_id=2, eos_id=3,
                pad_piece="<pad>", unk_piece="<unk>", bos_piece="<sos>", eos_piece="<eos>")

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

    def vocab_file(self, vocab, target, scratch):
        sp = self._load(vocab)

        def save():
            with open(target, "wb") as f:
                f.write(sp.serialized_model_proto())
        return {"save": save, "load": lambda: self._load(vocab)}
