"""bpeasy: BPE training from an iterator of str, split with WORD_PATTERN."""
from engines.common import WORD_PATTERN, iterator_training

# bpeasy needs a cap on the length of its tokens; quorvel and HF have none, so one that
# natural words never reach.
BPEASY_MAX_TOKEN_BYTES = 1024


class Bpeasy:
    def train(self, p, scratch):
        import bpeasy

        def train(lines, vocab_size):
            return len(bpeasy.train_bpe(lines, WORD_PATTERN, BPEASY_MAX_TOKEN_BYTES, vocab_size))
        return iterator_training(p, train)
