"""rustbpe: BPE training from an iterator of str, split with WORD_PATTERN."""
from engines.common import WORD_PATTERN, iterator_training


class RustBpe:
    def train(self, p, scratch):
        import rustbpe

        def train(lines, vocab_size):
            tok = rustbpe.Tokenizer()
            tok.train_from_iterator(lines, vocab_size, pattern=WORD_PATTERN)
            return tok.vocab_size
        return iterator_training(p, train)
