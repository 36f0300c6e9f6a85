"""Hugging Face tokenizers, split at whitespace, or (`kind` "byte-level") BPE over GPT-2's
byte-level pieces; its threads are set by the runner (the row's environment,
engines.IMPLS)."""
from engines.common import SPECIALS
from engines.npy import batched_npy_writer
from operation import Operation


def _untrained(kind, size):
    """A tokenizer of `kind` and its trainer for a vocabulary of `size` entries."""
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    if kind == "byte-level":
        # Every byte value starts the vocabulary, no special tokens: any text encodes.
        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        return tok, trainers.BpeTrainer(vocab_size=size, show_progress=False, special_tokens=[],
                                        initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    if kind == "bpe":
        tok = Tokenizer(models.BPE(unk_token="<unk>"))
        trainer = trainers.BpeTrainer(vocab_size=size, show_progress=False, special_tokens=SPECIALS)
    else:
        tok = Tokenizer(models.WordLevel(unk_token="<unk>"))
        trainer = trainers.WordLevelTrainer(vocab_size=size, show_progress=False, special_tokens=SPECIALS)
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return tok, trainer


class HuggingFace:
    @staticmethod
    def _load(vocab):
        from tokenizers import Tokenizer
        return Tokenizer.from_file(str(vocab))

    def train(self, p, scratch):
        corpus, save = p["corpus_path"], p.get("save")
        holder = {}

        def run():
            tok, trainer = _untrained(p["kind"], p["vocab_size"])
            tok.train([corpus], trainer)
            holder["tok"] = tok

        def after():
            if save:
                holder["tok"].save(save)
            return {"entries": holder["tok"].get_vocab_size()}
        return Operation(run, after)

    def encoder(self, kind, vocab, shape, scratch):
        tok = self._load(vocab)
        if shape == "whole":
            return (lambda text: tok.encode(text).ids), tok
        return (lambda lines: [e.ids for e in tok.encode_batch(lines)]), tok

    def decoder(self, tok, shape):
        return tok.decode if shape == "whole" else tok.decode_batch

    def vocab_file(self, vocab, target, scratch):
        tok = self._load(vocab)
        return {"save": lambda: tok.save(target), "load": lambda: self._load(vocab)}

    def batch_encoder(self, p, scratch):
        return self.encoder("bpe", p["vocab"], "lines", scratch)[0]

    def held_out_encoder(self, p, scratch):
        """encode_batch of the lines as str, without special tokens; no decoder."""
        tok = self._load(p["vocab"])
        return (lambda lines: [e.ids for e in tok.encode_batch(lines, add_special_tokens=False)]), None

    def npy_writer(self, p, scratch):
        tok = self._load(p["vocab"])
        return batched_npy_writer(lambda lines: (e.ids for e in tok.encode_batch(lines)))
