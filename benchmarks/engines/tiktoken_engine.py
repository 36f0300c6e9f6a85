"""tiktoken with an Encoding made from a quorvel vocabulary (engines.ranks), split with
WORD_OR_SPACE_PATTERN; its batch encoder on every core."""
import os

from engines.common import WORD_OR_SPACE_PATTERN
from engines.npy import batched_npy_writer
from engines.ranks import ranks_from_quorvel


class Tiktoken:
    @staticmethod
    def _encode_batch(vocab):
        import tiktoken
        encoding = tiktoken.Encoding("quorvel", pat_str=WORD_OR_SPACE_PATTERN,
                                     mergeable_ranks=ranks_from_quorvel(vocab), special_tokens={})
        threads = os.cpu_count() or 1
        return lambda lines: encoding.encode_ordinary_batch(lines, num_threads=threads)

    def batch_encoder(self, p, scratch):
        return self._encode_batch(p["vocab"])

    def npy_writer(self, p, scratch):
        return batched_npy_writer(self._encode_batch(p["vocab"]))
