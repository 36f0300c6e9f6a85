"""collections.Counter over the file's whitespace-separated words: what counting alone
costs in Python, a yardstick for WORD training."""
from operation import Operation


class Counter:
    def train(self, p, scratch):
        import collections
        corpus = p["corpus_path"]

        def run():
            counts = collections.Counter()
            with open(corpus, "rb") as f:
                for line in f:
                    counts.update(line.split())
            return counts
        return Operation(run)
